/*
 * Runs the agent's XPC listener and answers each request on it. Peers of this user or of root are
 * retained in peers_, and each of their requests is decoded as a binary Thrift call on a fresh
 * XpcRequestHandler whose result, with any socket it opened, goes back in the request's reply.
 * mutex_ and changed_ tie the handlers to stop: the listener's final event sets listener_gone_,
 * each peer's final event removes it from peers_, and stop blocks until both have happened for
 * everything it knows of. The destructor calls stop, and a second stop returns at once.
 */
#include "AgentService.h"

#include "AgentHandler.h"
#include "QuordXPCAgentService_constants.h"
#include "ThriftXPCTransport.h"
#include "libtoviutil/LogUtils.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <unistd.h>

#include <cstdlib>

namespace quord {
namespace agent {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using tovi::log::error;
using tovi::log::norm;

namespace {
// at throws std::out_of_range for a code the table lacks.
const std::string& message_of(contract::ErrorCode::type code) {
    return contract::g_QuordXPCAgentService_constants.kErrorMessages.at(code);
}
}  // namespace

AgentService::AgentService(std::string name) : name_(std::move(name)) {}

AgentService::~AgentService() { stop(); }

// A descriptor of 0 or more is listened on as given; a negative one makes the service create its
// own listener under name_. A listener already invalid right after resume is logged, torn down
// through stop and reported as false.
bool AgentService::start(int listen_fd) {
    dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    listener_ = listen_fd >= 0
                    ? xpc_connection_create_listener_from_fd(listen_fd, name_.c_str(), queue)
                    : xpc_connection_create_mach_service(name_.c_str(), queue,
                                                         XPC_CONNECTION_MACH_SERVICE_LISTENER);
    xpc_connection_set_event_handler(listener_, [this](xpc_object_t e) { on_listener_event(e); });
    xpc_connection_resume(listener_);
    // The reason is an allocated copy, hence the std::free below.
    char* reason = xpc_connection_copy_invalidation_reason(listener_);
    if (reason != nullptr) {
        TOVI_LOG(error, "quordAgent: cannot listen on %s: %s", name_, reason);
        std::free(reason);
        stop();
        return false;
    }
    TOVI_LOG(norm, "quordAgent: serving %s (pid %d)", name_, ::getpid());
    return true;
}

// stopping_ is set under the same lock the peers_ snapshot is taken under, so a peer arriving
// later is cancelled by on_peer instead of being missed; the cancels themselves run with the lock
// released, since the handlers they lead to take mutex_.
void AgentService::stop() {
    if (listener_ == nullptr) return;
    std::set<xpc_connection_t> peers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        peers = peers_;
    }
    for (auto peer : peers) xpc_connection_cancel(peer);
    // Cancelling the listener closes its socket, removes the socket file and releases the
    // lock; its final event comes after every peer it had still to hand over.
    xpc_connection_cancel(listener_);
    std::unique_lock<std::mutex> lock(mutex_);
    // No deadline: the wait ends only once the listener's final event has come and the last peer
    // has been erased.
    changed_.wait(lock, [this] { return listener_gone_ && peers_.empty(); });
    lock.unlock();
    // Released only after the wait, since the listener's handler could still run until its final
    // event.
    xpc_release(listener_);
    listener_ = nullptr;
}

void AgentService::on_listener_event(xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_CONNECTION) {
        on_peer(static_cast<xpc_connection_t>(event));
        return;
    }
    if (event == XPC_ERROR_CONNECTION_INVALID) {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_gone_ = true;
        changed_.notify_all();
    }
}

void AgentService::on_peer(xpc_connection_t peer) {
    const uid_t euid = xpc_connection_get_euid(peer);
    // Root is let in alongside this user. A refused peer is cancelled before any handler is set
    // and never enters peers_, so stop does not wait for it.
    if (euid != ::geteuid() && euid != 0) {
        TOVI_LOG(error, "quordAgent: refused a connection from pid %d, uid %d: not this user",
                 xpc_connection_get_pid(peer), static_cast<int>(euid));
        xpc_connection_cancel(peer);
        return;
    }
    // The handler is in place before anyone can cancel the peer, so its final event is seen.
    xpc_connection_set_event_handler(peer,
                                     [this, peer](xpc_object_t e) { on_peer_event(peer, e); });
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peers_.insert(static_cast<xpc_connection_t>(xpc_retain(peer)));
        stopping = stopping_;
    }
    // The peer was inserted even while stopping, so stop's wait covers it; cancelling it leads to
    // the final event that erases it again.
    if (stopping) {
        xpc_connection_cancel(peer);
    } else {
        xpc_connection_resume(peer);
    }
}

void AgentService::on_peer_event(xpc_connection_t peer, xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_DICTIONARY) {
        answer(peer, event);
        return;
    }
    // Other errors, such as an interruption, are ignored; only the final event drops the peer and
    // the retain taken in on_peer.
    if (event != XPC_ERROR_CONNECTION_INVALID) return;
    // The peer's last event: nothing runs on it after this.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peers_.erase(peer);
        changed_.notify_all();
    }
    xpc_release(peer);
}

void AgentService::answer(xpc_connection_t peer, xpc_object_t request) {
    xpc_object_t reply = xpc_dictionary_create_reply(request);
    if (reply == nullptr) return;  // a one-way message: nobody waits for an answer
    const pid_t pid = xpc_connection_get_pid(peer);

    size_t length = 0;
    const void* bytes = xpc_dictionary_get_data(request, tovi::xpc::kThriftDataKey, &length);
    if (bytes == nullptr) {
        TOVI_LOG(error, "quordAgent: request from pid %d: %s (kMissingThriftData)", pid,
                 message_of(contract::ErrorCode::kMissingThriftData));
    } else {
        // The request's bytes are copied into a buffer of their own before decoding.
        auto in = std::make_shared<TMemoryBuffer>(length);
        in->write(static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(length));
        auto out = std::make_shared<TMemoryBuffer>();
        // The handler writes into this very reply, and any session socket it opens goes to
        // sessions_.
        auto handler = std::make_shared<XpcRequestHandler>(
            xpc_dictionary_get_string(request, tovi::xpc::kClientVersionKey), reply,
            [this](int fd) { sessions_.add(fd); });
        contract::QuordXPCAgentProcessor processor(handler);
        try {
            processor.process(std::make_shared<TBinaryProtocol>(in),
                              std::make_shared<TBinaryProtocol>(out), nullptr);
            const std::string answer_bytes = out->getBufferAsString();
            xpc_dictionary_set_data(reply, tovi::xpc::kThriftDataKey, answer_bytes.data(),
                                    answer_bytes.size());
        } catch (const std::exception& e) {
            // Undecodable bytes: the reply goes without Thrift data, and without any socket
            // that may have been opened before the failure.
            xpc_dictionary_set_value(reply, tovi::xpc::kSocketFdKey, nullptr);
            TOVI_LOG(error, "quordAgent: request from pid %d: %s (kUnexpectedException): %s", pid,
                     message_of(contract::ErrorCode::kUnexpectedException), e.what());
        }
    }
    // Sent whether decoding worked or not, so a request that wanted an answer always gets one.
    xpc_connection_send_message(peer, reply);
    xpc_release(reply);
}

}  // namespace agent
}  // namespace quord
