// One connection: a client of a named service, a listener, or a peer accepted by a listener.
//
// Threads: the socket, the frame queue and the table of pending replies are guarded by
// io_mutex_. The I/O thread waits for every socket and does the reading. User calls do their
// own connection's work under that lock when they can: resume starts the watch, the first send
// connects, a send on an idle connection goes out at once, cancel closes. A send that finds
// work ahead of it is handed to the I/O thread, which keeps the order. Handlers run on
// dispatch queues, never under io_mutex_. The event handler is fed through a serial queue, so
// its calls never overlap and an error event always runs, and returns, before the reply
// handlers that the same failure fails.
//
// Lifetime: while a connection is active (resumed, or accepted, until its final invalid event
// has run) it holds a reference on its own object, so the I/O thread may use it; every other
// piece of work carries a reference of its own.
#pragma once

#include "engine.h"
#include "object.h"
#include "wire.h"

#include <platform/unique_fd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xpcimpl {

struct OutFrame {
    std::vector<uint8_t> bytes;  // header and body
    std::vector<platform::UniqueFd> fds;
    size_t sent = 0;
};

struct PendingReply {
    xpc_handler_t handler;
    dispatch_queue_t queue = nullptr;
};

class Conn final : public IoHandler, public std::enable_shared_from_this<Conn> {
public:
    enum class Kind { kClient, kListener, kPeer };

    Conn(Kind kind, std::string name, bool privileged, dispatch_queue_t queue,
         xpc_connection_t self);
    ~Conn() override;

    // User side.
    void set_handler(xpc_handler_t handler);
    void resume();
    void send(OutFrame frame, bool is_reply, uint64_t reply_to, PendingReply* reply);
    void cancel();
    void credentials(pid_t& pid, uid_t& euid, gid_t& egid);
    std::string invalidation_reason();
    const std::string& name() const { return name_; }

    // A listening socket made elsewhere (socket activation), before resume.
    void adopt_listening_socket(platform::UniqueFd socket);
    // Under io_mutex_.
    void adopt_socket(platform::UniqueFd socket, bool listening);

    // I/O side.
    void on_io(uint64_t token, uint32_t events) override;
    void on_retry() override;

private:
    // I/O thread.
    void io_send(OutFrame frame, bool is_reply, uint64_t reply_to, PendingReply reply,
                 bool wants_reply);
    bool io_queue(OutFrame& frame, bool is_reply, uint64_t reply_to, PendingReply& reply,
                  bool wants_reply);
    bool send_now(OutFrame& frame, bool is_reply, uint64_t reply_to, PendingReply* reply);
    void io_start();
    bool io_connect();
    void io_cancel();
    void io_read();
    bool io_read_frame(bool& again);
    bool io_flush();
    void io_accept();
    void io_receive(wire::Header header, Dictionary* message);
    void io_watch_output(bool on);
    void io_close_socket();
    void io_peer_gone();
    void io_fail(xpc_object_t error, bool final_event);

    // Any thread.
    std::string bind_listener();
    void activate();
    void post_event(xpc_object_t event, bool final_event);
    void post_failure(xpc_object_t error, std::vector<PendingReply> replies, bool final_event);
    void schedule_reply(PendingReply reply, xpc_object_t value);
    void reply_done();
    void schedule_final();

    const Kind kind_;
    const std::string name_;
    const bool privileged_;
    dispatch_queue_t queue_;
    dispatch_queue_t events_;
    xpc_connection_t self_;

    std::mutex mutex_;
    xpc_handler_t handler_;
    bool active_ = false;
    bool resumed_ = false;
    bool invalid_ = false;  // the final event is scheduled: no other event may follow
    int inflight_ = 0;      // reply handlers scheduled and not yet finished
    bool final_pending_ = false;
    std::string reason_;
    pid_t pid_ = 0;
    uid_t euid_ = static_cast<uid_t>(-1);
    gid_t egid_ = static_cast<gid_t>(-1);

    // Guarded by io_mutex_; the I/O thread holds it whenever it works on this connection.
    std::mutex io_mutex_;
    int posted_sends_ = 0;  // sends handed to the I/O thread and not yet queued by it
    platform::UniqueFd socket_;
    uint64_t token_ = 0;
    bool listening_ = false;
    bool watching_output_ = false;
    bool io_dead_ = false;  // cancelled or invalid: nothing more goes out
    std::deque<OutFrame> out_;
    size_t queued_ = 0;
    uint8_t header_bytes_[wire::kHeaderSize];
    size_t header_got_ = 0;
    wire::Header header_;
    std::vector<uint8_t> body_;
    size_t body_got_ = 0;
    std::vector<platform::UniqueFd> frame_fds_;
    std::map<uint64_t, PendingReply> pending_;
    uint64_t next_id_ = 1;
    platform::UniqueFd lock_;
    std::string socket_path_;  // unlinked at cancel when this listener created it
};

}  // namespace xpcimpl

struct _xpc_connection_s final : xpcimpl::Object {
    _xpc_connection_s() : Object(XPC_TYPE_CONNECTION) {}
    std::shared_ptr<xpcimpl::Conn> core;
};
