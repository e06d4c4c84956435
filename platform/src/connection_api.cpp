// The xpc_connection_* entry points: argument checks and message copying on the caller's
// thread, everything else in the connection core.
#include "connection.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

using namespace xpcimpl;

namespace {

// Returns null for anything that is not a connection object, so each entry point below turns a
// null or wrongly typed argument into a no-op or a default result instead of a bad cast.
Conn* core(xpc_connection_t c) {
    return is(c, XPC_TYPE_CONNECTION) ? c->core.get() : nullptr;
}

// Copies the message now, so the caller may change or release it as soon as we return.
bool encode(xpc_object_t message, OutFrame& frame) {
    // The frame starts with kHeaderSize zero bytes as room for a header written elsewhere, and the
    // body is appended after it; the size test then measures the body alone against
    // wire::kMaxBody.
    if (!is(message, XPC_TYPE_DICTIONARY)) return false;
    frame.bytes.assign(wire::kHeaderSize, 0);
    return wire::encode_body(*static_cast<Dictionary*>(message), frame.bytes, frame.fds) &&
           frame.bytes.size() - wire::kHeaderSize <= wire::kMaxBody;
}

xpc_connection_t make_connection(Conn::Kind kind, const char* name, bool privileged,
                                 dispatch_queue_t queue) {
    auto* object = new _xpc_connection_s;
    // The object and its core point at each other: the core gets the raw object as self, and a
    // null name becomes an empty string.
    object->core = std::make_shared<Conn>(kind, name ? name : "", privileged, queue, object);
    return object;
}

}  // namespace

xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t queue,
                                                    uint64_t flags) {
    const auto kind = (flags & XPC_CONNECTION_MACH_SERVICE_LISTENER) ? Conn::Kind::kListener
                                                                     : Conn::Kind::kClient;
    return make_connection(kind, name, (flags & XPC_CONNECTION_MACH_SERVICE_PRIVILEGED) != 0,
                           queue);
}

xpc_connection_t xpc_connection_create_listener_from_fd(int listen_fd, const char* name,
                                                        dispatch_queue_t queue) {
    xpc_connection_t c = make_connection(Conn::Kind::kListener, name, false, queue);
    ::fcntl(listen_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    c->core->adopt_listening_socket(platform::UniqueFd(listen_fd));
    return c;
}

void xpc_connection_set_event_handler(xpc_connection_t c, xpc_handler_t handler) {
    if (Conn* conn = core(c)) conn->set_handler(std::move(handler));
}

void xpc_connection_resume(xpc_connection_t c) {
    if (Conn* conn = core(c)) conn->resume();
}

void xpc_connection_cancel(xpc_connection_t c) {
    if (Conn* conn = core(c)) conn->cancel();
}

void xpc_connection_send_message(xpc_connection_t c, xpc_object_t message) {
    Conn* conn = core(c);
    OutFrame frame;
    // A missing connection, a non-dictionary or an oversized message is dropped without any error
    // reaching the caller.
    if (!conn || !encode(message, frame)) return;
    auto* d = static_cast<Dictionary*>(message);
    // The reply fields come from the dictionary itself, so a dictionary made by
    // xpc_dictionary_create_reply travels as the answer to its request.
    conn->send(std::move(frame), d->is_reply, d->reply_to, nullptr);
}

void xpc_connection_send_message_with_reply(xpc_connection_t c, xpc_object_t message,
                                            dispatch_queue_t replyq, xpc_handler_t handler) {
    Conn* conn = core(c);
    if (!conn || !handler) return;
    PendingReply reply;
    reply.handler = std::move(handler);
    // With no reply queue given, the handler runs on the global queue.
    reply.queue = replyq ? replyq : dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    OutFrame frame;
    if (!encode(message, frame)) {
        // A message that cannot travel fails alone, later, like any other failed request.
        dispatch_async(reply.queue, [handler = std::move(reply.handler)] {
            handler(XPC_ERROR_CONNECTION_INTERRUPTED);
        });
        return;
    }
    // Plain messages pass nullptr here; a non-null reply is what tells the core to expect an
    // answer.
    conn->send(std::move(frame), false, 0, &reply);
}

const char* xpc_connection_get_name(xpc_connection_t c) {
    Conn* conn = core(c);
    // The pointer refers to the core's const name and stays usable while the connection exists.
    return conn ? conn->name().c_str() : nullptr;
}

namespace {
struct Credentials {
    pid_t pid = 0;
    // The defaults are what a caller gets for anything that is not a connection: pid 0 and
    // all-bits-set ids.
    uid_t euid = static_cast<uid_t>(-1);
    gid_t egid = static_cast<gid_t>(-1);
};
Credentials credentials_of(xpc_connection_t c) {
    Credentials out;
    if (Conn* conn = core(c)) conn->credentials(out.pid, out.euid, out.egid);
    return out;
}
}  // namespace

uid_t xpc_connection_get_euid(xpc_connection_t c) { return credentials_of(c).euid; }
gid_t xpc_connection_get_egid(xpc_connection_t c) { return credentials_of(c).egid; }
pid_t xpc_connection_get_pid(xpc_connection_t c) { return credentials_of(c).pid; }

char* xpc_connection_copy_invalidation_reason(xpc_connection_t c) {
    Conn* conn = core(c);
    if (!conn) return nullptr;
    const std::string reason = conn->invalidation_reason();
    // An empty reason gives null; otherwise the caller owns the strdup copy and must free it.
    return reason.empty() ? nullptr : ::strdup(reason.c_str());
}
