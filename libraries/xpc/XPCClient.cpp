/*
 * Wraps one XPC connection to a named service and makes sends blocking. connect creates and
 * resumes the connection; internal_send_message sends, then waits on reply_condition_ until the
 * reply handler has run; handle_event records connection errors and wakes disconnect on the final
 * invalidation. All this state is guarded by mutex_, which the handlers take on XPC's global
 * queue.
 */
#include "XPCClient.h"

#include "libtoviutil/LogUtils.h"

namespace tovi {
namespace xpc {

namespace {
// Handlers run on a concurrent global queue, never on the sending thread, so the sender can block
// while it waits.
dispatch_queue_t xpc_queue() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }
}  // namespace

XPCClient::XPCClient(const char* service_name, bool connect_now) : service_name_(service_name) {
    if (connect_now) connect();
}

XPCClient::~XPCClient() { disconnect(); }

void XPCClient::connect() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Connecting twice is a no-op.
    if (connection_ != nullptr) return;
    connection_ = xpc_connection_create_mach_service(service_name_.c_str(), xpc_queue(), 0);
    // Events that arrive before resume returns wait for mutex_ in handle_event.
    xpc_connection_set_event_handler(connection_, [this](xpc_object_t event) { handle_event(event); });
    xpc_connection_resume(connection_);
}

bool XPCClient::is_connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_ != nullptr;
}

std::string XPCClient::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
}

int32_t XPCClient::internal_send_message(xpc_object_t message) {
    xpc_connection_t connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ || connection_ == nullptr) {
            TOVI_LOG(tovi::log::error,
                     "XPCClient::%s - Attempted to send message on closed connection",
                     "internal_send_message");
            xpc_release(message);
            return -1;
        }
        last_error_.clear();
        reply_received_ = false;
        // The retain keeps the connection alive for the send made after the lock is released, even
        // if disconnect releases connection_ meanwhile.
        connection = static_cast<xpc_connection_t>(xpc_retain(connection_));
    }

    // Set to 1 only when last_error_, cleared above, is non-empty after the reply, whether the
    // error came from the reply or from handle_event while waiting.
    auto result = std::make_shared<int32_t>(0);
    xpc_connection_send_message_with_reply(
        connection, message, xpc_queue(), [this, result](xpc_object_t reply) {
            handle_reply(reply);
            // The last touch of this object: once the waiter wakes it may be destroyed.
            std::lock_guard<std::mutex> lock(mutex_);
            reply_received_ = true;
            if (!last_error_.empty()) *result = 1;
            reply_condition_.notify_one();
        });
    // The send holds its own reference to the message; these drop the ones this function owned.
    xpc_release(message);
    xpc_release(connection);

    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a reply that arrived before the wait began.
    reply_condition_.wait(lock, [this] { return reply_received_; });
    return *result;
}

void XPCClient::handle_event(xpc_object_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (xpc_get_type(event) != XPC_TYPE_ERROR) return;  // unprompted messages are not ours
    // The last event of a cancelled connection: during disconnect it only wakes the waiter;
    // otherwise it is recorded as an error.
    if (event == XPC_ERROR_CONNECTION_INVALID) {
        invalidated_ = true;
        if (closing_) {
            if (cancel_condition_) cancel_condition_->notify_all();
            return;
        }
        record_error(event);
        TOVI_LOG(tovi::log::error, "XPCClient::%s - Connection invalidated: %s", "handle_event",
                 last_error_);
        return;
    }
    record_error(event);
    TOVI_LOG(tovi::log::error, "XPCClient::%s - Error: %s", "handle_event", last_error_);
}

void XPCClient::handle_reply(xpc_object_t reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (xpc_get_type(reply) != XPC_TYPE_ERROR) return;
    record_error(reply);
    TOVI_LOG(tovi::log::error, "XPCClient::%s - Error in reply: %s", "handle_reply", last_error_);
}

void XPCClient::record_error(xpc_object_t error) {
    const char* description = xpc_dictionary_get_string(error, XPC_ERROR_KEY_DESCRIPTION);
    // A missing or empty description becomes the fixed text.
    last_error_ = (description != nullptr && description[0] != '\0') ? description
                                                                      : "Unknown XPC error.";
}

void XPCClient::disconnect() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closing_ || connection_ == nullptr) return;
    closing_ = true;
    // An already invalidated connection sends no further event, so it is released without waiting.
    // The wait releases mutex_ so handle_event can set invalidated_.
    if (!invalidated_) {
        cancel_condition_ = std::make_unique<std::condition_variable>();
        xpc_connection_cancel(connection_);
        cancel_condition_->wait(lock, [this] { return invalidated_; });
        cancel_condition_.reset();
    }
    xpc_release(connection_);
    connection_ = nullptr;
}

}  // namespace xpc
}  // namespace tovi
