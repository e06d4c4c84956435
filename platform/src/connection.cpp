#include "connection.h"

#include "domain.h"

#include <platform/scm_rights.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xpcimpl {

namespace {

constexpr int kFramesPerWakeup = 64;
constexpr int kAcceptsPerWakeup = 64;

union ControlBuffer {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int) * wire::kMaxFds)];
};

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace

Conn::Conn(Kind kind, std::string name, bool privileged, dispatch_queue_t queue,
           xpc_connection_t self)
    : kind_(kind),
      name_(std::move(name)),
      privileged_(privileged),
      queue_(queue ? queue : dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0)),
      events_(dispatch_queue_create("xpc.connection.events", DISPATCH_QUEUE_SERIAL)),
      self_(self) {}

Conn::~Conn() { dispatch_release(events_); }

void Conn::set_handler(xpc_handler_t handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!invalid_) handler_ = std::move(handler);
}

void Conn::credentials(pid_t& pid, uid_t& euid, gid_t& egid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pid = pid_;
    euid = euid_;
    egid = egid_;
}

std::string Conn::invalidation_reason() {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalid_ ? (reason_.empty() ? std::string("Connection invalid") : reason_)
                    : std::string();
}

void Conn::activate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ || invalid_) return;
    active_ = true;
    xpc_retain(self_);
}

void Conn::adopt_listening_socket(platform::UniqueFd socket) {
    std::lock_guard<std::mutex> io(io_mutex_);
    adopt_socket(std::move(socket), true);
}

void Conn::adopt_socket(platform::UniqueFd socket, bool listening) {
    socket_ = std::move(socket);
    listening_ = listening;
    if (!listening) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            pid_ = cred.pid;
            euid_ = cred.uid;
            egid_ = cred.gid;
        }
    }
}

// ---- events and replies -------------------------------------------------------------------

void Conn::post_event(xpc_object_t event, bool final_event) {
    xpc_retain(self_);
    auto core = shared_from_this();
    dispatch_async(events_, [core, event, final_event] {
        xpc_handler_t handler;
        {
            std::lock_guard<std::mutex> lock(core->mutex_);
            handler = core->handler_;
        }
        if (handler) handler(event);
        xpc_release(event);
        bool release_active = false;
        if (final_event) {
            std::lock_guard<std::mutex> lock(core->mutex_);
            handler = nullptr;
            core->handler_ = nullptr;  // drops what the handler captured
            release_active = core->active_;
            core->active_ = false;
        }
        if (release_active) xpc_release(core->self_);
        xpc_release(core->self_);
    });
}

void Conn::post_failure(xpc_object_t error, std::vector<PendingReply> replies, bool final_event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inflight_ += static_cast<int>(replies.size());
        if (final_event) invalid_ = true;
    }
    // The event handler sees the failure, and returns, before any reply handler hears of it.
    xpc_retain(self_);
    auto core = shared_from_this();
    dispatch_async(events_, [core, error, final_event, replies = std::move(replies)]() mutable {
        xpc_handler_t handler;
        {
            std::lock_guard<std::mutex> lock(core->mutex_);
            handler = core->handler_;
        }
        if (handler) handler(error);
        handler = nullptr;
        for (auto& reply : replies) {
            xpc_retain(core->self_);
            dispatch_async(reply.queue, [core, reply, error] {
                reply.handler(error);
                core->reply_done();
                xpc_release(core->self_);
            });
        }
        bool release_active = false;
        if (final_event) {
            std::lock_guard<std::mutex> lock(core->mutex_);
            core->handler_ = nullptr;
            release_active = core->active_;
            core->active_ = false;
        }
        if (release_active) xpc_release(core->self_);
        xpc_release(core->self_);
    });
}

void Conn::schedule_reply(PendingReply reply, xpc_object_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++inflight_;
    }
    xpc_retain(self_);
    auto core = shared_from_this();
    dispatch_async(reply.queue, [core, reply = std::move(reply), value] {
        reply.handler(value);
        xpc_release(value);
        core->reply_done();
        xpc_release(core->self_);
    });
}

void Conn::reply_done() {
    bool final_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        final_now = --inflight_ == 0 && final_pending_;
        if (final_now) final_pending_ = false;
    }
    if (final_now) post_event(XPC_ERROR_CONNECTION_INVALID, true);
}

// After a cancel the final event waits for every reply handler already scheduled.
void Conn::schedule_final() {
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        invalid_ = true;
        if (inflight_ == 0) {
            now = true;
        } else {
            final_pending_ = true;
        }
    }
    if (now) post_event(XPC_ERROR_CONNECTION_INVALID, true);
}

// ---- user calls ---------------------------------------------------------------------------

void Conn::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (resumed_ || invalid_) return;
        resumed_ = true;
    }
    activate();
    std::unique_lock<std::mutex> io(io_mutex_);
    if (kind_ == Kind::kListener && !socket_) {
        const std::string problem = bind_listener();
        if (!problem.empty()) {
            io.unlock();
            {
                // Invalid from now on, so the caller can ask why as soon as resume returns.
                std::lock_guard<std::mutex> lock(mutex_);
                reason_ = problem;
                invalid_ = true;
            }
            xpc_retain(self_);
            auto core = shared_from_this();
            Engine::get().post([core] {
                {
                    std::lock_guard<std::mutex> io(core->io_mutex_);
                    core->io_dead_ = true;
                }
                core->post_failure(XPC_ERROR_CONNECTION_INVALID, {}, true);
                xpc_release(core->self_);
            });
            return;
        }
    }
    // The client connects on its first send; a listener or a peer is watched from now on.
    if (kind_ != Kind::kClient) io_start();
}

void Conn::send(OutFrame frame, bool is_reply, uint64_t reply_to, PendingReply* reply) {
    activate();
    if (send_now(frame, is_reply, reply_to, reply)) return;
    xpc_retain(self_);
    auto core = shared_from_this();
    PendingReply pending;
    const bool wants_reply = reply != nullptr;
    if (reply) pending = std::move(*reply);
    // Work items must be copyable; the frame owns descriptors, so it travels by pointer.
    auto owned = std::make_shared<OutFrame>(std::move(frame));
    Engine::get().post([core, owned, is_reply, reply_to, pending = std::move(pending),
                        wants_reply]() mutable {
        {
            std::lock_guard<std::mutex> io(core->io_mutex_);
            --core->posted_sends_;
            core->io_send(std::move(*owned), is_reply, reply_to, std::move(pending), wants_reply);
        }
        xpc_release(core->self_);
    });
}

// The caller's thread sends the frame itself when nothing is ahead of it: connected, watched,
// nothing queued and no earlier send still on its way to the I/O thread (order is kept). When
// the socket cannot take it all, or fails, the I/O thread takes over. False: the I/O thread
// must do the whole send (and posted_sends_ counts it).
bool Conn::send_now(OutFrame& frame, bool is_reply, uint64_t reply_to, PendingReply* reply) {
    std::lock_guard<std::mutex> io(io_mutex_);
    const bool connect_first = kind_ == Kind::kClient && !socket_;
    if (posted_sends_ != 0 || io_dead_ || !out_.empty() || kind_ == Kind::kListener ||
        (!connect_first && token_ == 0)) {
        ++posted_sends_;
        return false;
    }
    PendingReply pending;
    if (reply) pending = std::move(*reply);
    io_queue(frame, is_reply, reply_to, pending, reply != nullptr);
    if (connect_first) {
        // A service that is missing fails every pending reply from here, as on the I/O thread;
        // a listener whose backlog is full is tried again from the I/O thread.
        io_connect();
        return true;
    }
    // The connection is watched already (token_), so flushing changes no watch set, only the
    // events of this connection's own watch, which is safe from any thread.
    if (io_flush()) return true;
    // The socket failed: the I/O thread fails this connection, unless it has already moved on.
    xpc_retain(self_);
    auto core = shared_from_this();
    const uint64_t token = token_;
    Engine::get().post([core, token] {
        {
            std::lock_guard<std::mutex> io(core->io_mutex_);
            if (core->token_ == token && core->socket_) core->io_peer_gone();
        }
        xpc_release(core->self_);
    });
    return true;
}

// Done on the caller's thread: it only closes and queues (the final event goes through the
// event queue, after any handler that is running), so it never blocks for long and may be
// called from inside a handler, which never holds io_mutex_.
void Conn::cancel() {
    std::lock_guard<std::mutex> io(io_mutex_);
    io_cancel();
}

std::string Conn::bind_listener() {
    const std::string dir = domain::directory(privileged_);
    std::string problem = domain::prepare_directory(dir);
    if (!problem.empty()) return problem;
    const std::string path = domain::socket_path(dir, name_, problem);
    if (path.empty()) return problem;

    platform::UniqueFd lock(
        ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return "cannot open the lock file of " + path + ": " + std::strerror(errno);
    int rc;
    while ((rc = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        return errno == EWOULDBLOCK ? "service " + name_ + " already has a listener"
                                    : "cannot lock " + path + ".lock: " + std::strerror(errno);
    }
    // Holding the lock, any socket file left here belongs to a listener that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return "cannot remove the stale socket " + path + ": " + std::strerror(errno);
    }
    // Bound under a temporary name and renamed into place once listening, so a client never
    // finds a socket file that refuses it.
    const std::string staging = path + ".new";
    if (staging.size() >= sizeof(sockaddr_un{}.sun_path)) return "socket path " + path + " is too long";
    ::unlink(staging.c_str());
    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return std::string("socket: ") + std::strerror(errno);
    const sockaddr_un addr = unix_address(staging);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return "cannot bind " + staging + ": " + std::strerror(errno);
    }
    if (::chmod(staging.c_str(), 0600) != 0 || ::listen(sock.get(), SOMAXCONN) != 0 ||
        ::rename(staging.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(staging.c_str());
        return "cannot listen on " + path + ": " + why;
    }
    socket_ = std::move(sock);
    listening_ = true;
    lock_ = std::move(lock);
    socket_path_ = path;
    return {};
}

// ---- socket work, always under io_mutex_: on the I/O thread, or a caller's ----------------

void Conn::io_start() {
    if (io_dead_ || !socket_ || token_ != 0) return;
    token_ = Engine::get().watch(socket_.get(), EPOLLIN, shared_from_this());
    if (token_ == 0) io_peer_gone();
    else if (!out_.empty()) io_flush();
}

void Conn::io_send(OutFrame frame, bool is_reply, uint64_t reply_to, PendingReply reply,
                   bool wants_reply) {
    if (io_dead_ || kind_ == Kind::kListener) {
        if (wants_reply) schedule_reply(std::move(reply), XPC_ERROR_CONNECTION_INVALID);
        return;
    }
    if (!io_queue(frame, is_reply, reply_to, reply, wants_reply)) {
        io_peer_gone();  // a peer that does not read is dropped
        return;
    }
    if (!socket_) {
        if (kind_ == Kind::kClient && !io_connect()) return;
        if (!socket_) return;  // waiting to connect
    }
    if (!io_flush()) io_peer_gone();
}

// Numbers the frame, records who waits for its reply, and queues it. False when the queue is
// over its limit (one frame alone always fits).
bool Conn::io_queue(OutFrame& frame, bool is_reply, uint64_t reply_to, PendingReply& reply,
                    bool wants_reply) {
    wire::Header header;
    header.id = next_id_++;
    header.kind = is_reply ? wire::kReply : wants_reply ? wire::kRequest : wire::kMessage;
    header.reply_to = is_reply ? reply_to : 0;
    header.body_length = static_cast<uint32_t>(frame.bytes.size() - wire::kHeaderSize);
    header.fd_count = static_cast<uint32_t>(frame.fds.size());
    wire::encode_header(header, frame.bytes.data());
    if (wants_reply) pending_.emplace(header.id, std::move(reply));
    if (queued_ > 0 && queued_ + frame.bytes.size() > wire::kMaxQueued) return false;
    queued_ += frame.bytes.size();
    out_.push_back(std::move(frame));
    return true;
}

// A false result means the connection failed for good (service not found).
bool Conn::io_connect() {
    std::string problem;
    const std::string dir = domain::directory(privileged_);
    std::string path;
    problem = domain::check_directory(dir);
    if (problem.empty()) path = domain::socket_path(dir, name_, problem);
    platform::UniqueFd sock;
    if (problem.empty()) {
        sock.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!sock) problem = std::string("socket: ") + std::strerror(errno);
    }
    if (problem.empty()) {
        const sockaddr_un addr = unix_address(path);
        int rc;
        while ((rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr),
                               sizeof addr)) != 0 &&
               errno == EINTR) {
        }
        if (rc != 0 && errno == EAGAIN) {  // the listener's backlog is full: try again soon
            Engine::get().retry_later(shared_from_this());
            return true;
        }
        if (rc != 0) problem = path + ": " + std::strerror(errno);
    }
    if (!problem.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reason_ = "service " + name_ + " not found: " + problem;
        }
        io_fail(XPC_ERROR_CONNECTION_INVALID, true);
        return false;
    }
    adopt_socket(std::move(sock), false);
    io_start();
    return true;
}

void Conn::on_retry() {
    std::lock_guard<std::mutex> io(io_mutex_);
    if (io_dead_) return;
    if (listening_) {
        if (socket_) Engine::get().modify(socket_.get(), token_, EPOLLIN);
        return;
    }
    if (!socket_ && kind_ == Kind::kClient && !out_.empty()) io_connect();
}

void Conn::io_cancel() {
    if (io_dead_) return;
    io_dead_ = true;
    io_close_socket();
    if (!socket_path_.empty()) {
        ::unlink(socket_path_.c_str());  // still ours: the lock is held until below
        socket_path_.clear();
    }
    lock_.reset();
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& entry : pending) schedule_reply(std::move(entry.second), XPC_ERROR_CONNECTION_INVALID);
    schedule_final();
}

void Conn::io_close_socket() {
    if (token_ != 0) Engine::get().unwatch(socket_.get(), token_);
    token_ = 0;
    watching_output_ = false;
    socket_.reset();
    out_.clear();
    queued_ = 0;
    header_got_ = 0;
    body_.clear();
    body_got_ = 0;
    frame_fds_.clear();
}

void Conn::io_fail(xpc_object_t error, bool final_event) {
    if (final_event) io_dead_ = true;
    io_close_socket();
    std::vector<PendingReply> replies;
    for (auto& entry : pending_) replies.push_back(std::move(entry.second));
    pending_.clear();
    post_failure(error, std::move(replies), final_event);
}

// A client survives its service going away: the next send connects again. A peer does not.
void Conn::io_peer_gone() {
    if (kind_ == Kind::kClient) {
        io_fail(XPC_ERROR_CONNECTION_INTERRUPTED, false);
    } else {
        io_fail(XPC_ERROR_CONNECTION_INVALID, true);
    }
}

void Conn::on_io(uint64_t token, uint32_t events) {
    std::lock_guard<std::mutex> io(io_mutex_);
    if (!socket_ || token != token_) return;  // events of a socket that is gone
    if (listening_) {
        io_accept();
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        io_read();
        if (!socket_) return;
    }
    if ((events & EPOLLOUT) && !io_flush()) io_peer_gone();
}

void Conn::io_watch_output(bool on) {
    if (watching_output_ == on || token_ == 0) return;
    watching_output_ = on;
    Engine::get().modify(socket_.get(), token_, on ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
}

bool Conn::io_flush() {
    while (!out_.empty()) {
        OutFrame& frame = out_.front();
        iovec iov{frame.bytes.data() + frame.sent, frame.bytes.size() - frame.sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ControlBuffer control;
        if (frame.sent == 0 && !frame.fds.empty()) {
            // Descriptors travel with the frame's first chunk only.
            const size_t size = sizeof(int) * frame.fds.size();
            msg.msg_control = control.bytes;
            msg.msg_controllen = CMSG_SPACE(size);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(size);
            for (size_t i = 0; i < frame.fds.size(); ++i) {
                const int fd = frame.fds[i].get();
                std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
            }
        }
        const ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (token_ == 0) io_start();  // only ever on the I/O thread: see send_now
                io_watch_output(true);
                return true;
            }
            return false;
        }
        frame.sent += static_cast<size_t>(n);
        if (frame.sent > 0) frame.fds.clear();  // the kernel holds its own references now
        if (frame.sent == frame.bytes.size()) {
            queued_ -= frame.bytes.size();
            out_.pop_front();
        }
    }
    io_watch_output(false);
    return true;
}

void Conn::io_read() {
    for (int i = 0; i < kFramesPerWakeup && socket_; ++i) {
        bool again = false;
        if (!io_read_frame(again)) {
            io_peer_gone();
            return;
        }
        if (again) return;
    }
}

// Reads at most up to the end of the current frame, so every descriptor received belongs to
// the frame being read. False: the peer is gone or sent something malformed.
bool Conn::io_read_frame(bool& again) {
    for (;;) {
        uint8_t* into;
        size_t want;
        if (header_got_ < wire::kHeaderSize) {
            into = header_bytes_ + header_got_;
            want = wire::kHeaderSize - header_got_;
        } else {
            into = body_.data() + body_got_;
            want = body_.size() - body_got_;
        }
        if (want > 0) {
            iovec iov{into, want};
            ControlBuffer control;
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.bytes;
            msg.msg_controllen = sizeof control.bytes;
            const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    again = true;
                    return true;
                }
                return false;
            }
            platform::take_descriptors(msg, frame_fds_);
            if ((msg.msg_flags & MSG_CTRUNC) || n == 0) return false;
            if (header_got_ < wire::kHeaderSize) {
                header_got_ += static_cast<size_t>(n);
                if (header_got_ < wire::kHeaderSize) continue;
                if (!wire::decode_header(header_bytes_, header_)) return false;
                body_.assign(header_.body_length, 0);
                body_got_ = 0;
            } else {
                body_got_ += static_cast<size_t>(n);
            }
            if (frame_fds_.size() > header_.fd_count && header_got_ == wire::kHeaderSize) {
                return false;
            }
            if (body_got_ < body_.size()) continue;
        }
        if (frame_fds_.size() != header_.fd_count) return false;
        Dictionary* message = wire::decode_body(body_.data(), body_.size(), frame_fds_);
        header_got_ = 0;
        body_.clear();
        body_got_ = 0;
        if (!message) return false;
        io_receive(header_, message);
        return true;
    }
}

void Conn::io_receive(wire::Header header, Dictionary* message) {
    if (header.kind == wire::kReply) {
        auto it = pending_.find(header.reply_to);
        if (it == pending_.end()) {
            xpc_release(message);  // nobody waits for it
            return;
        }
        PendingReply reply = std::move(it->second);
        pending_.erase(it);
        schedule_reply(std::move(reply), message);
        return;
    }
    message->remote = static_cast<xpc_connection_t>(xpc_retain(self_));
    message->message_id = header.id;
    message->expects_reply = header.kind == wire::kRequest;
    bool deliver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deliver = !invalid_;
    }
    if (deliver) {
        post_event(message, false);
    } else {
        xpc_release(message);
    }
}

void Conn::io_accept() {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
        platform::UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!peer) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop listening for a moment instead of spinning.
                Engine::get().modify(socket_.get(), token_, 0);
                Engine::get().retry_later(shared_from_this());
            }
            return;
        }
        auto* object = new _xpc_connection_s;
        object->core = std::make_shared<Conn>(Kind::kPeer, name_, privileged_, queue_, object);
        {
            std::lock_guard<std::mutex> io(object->core->io_mutex_);
            object->core->adopt_socket(std::move(peer), false);
        }
        {
            // The creation reference is the peer's own while it is active.
            std::lock_guard<std::mutex> lock(object->core->mutex_);
            object->core->active_ = true;
        }
        bool deliver;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            deliver = !invalid_;
        }
        if (deliver) {
            post_event(xpc_retain(object), false);
        } else {
            std::lock_guard<std::mutex> io(object->core->io_mutex_);
            object->core->io_cancel();
        }
    }
}

}  // namespace xpcimpl
