// One client connection to a named XPC service, made synchronous: the calling thread sends a
// message and blocks until the reply handler has finished with it.
//
// Handlers capture this object's address without owning it. That is safe because of two rules:
// internal_send_message returns only after its reply handler has finished with the object, and
// disconnect (also run by the destructor) returns only after the connection's final
// invalidation event, after which the platform runs no handler of it. So disconnect and the
// destructor must never run on the XPC queue.
//
// Lock order: mutex_, then the logger's locks (records are written while mutex_ is held).
#pragma once

#include <xpc/xpc.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tovi {
namespace xpc {

class XPCClient {
public:
    XPCClient(const char* service_name, bool connect_now);
    virtual ~XPCClient();

    XPCClient(const XPCClient&) = delete;
    XPCClient& operator=(const XPCClient&) = delete;

    void connect();
    void disconnect();
    bool is_connected() const;

    // Takes over the caller's reference to message. -1: refused (closed, never connected);
    // 0: replied; 1: the reply was an error, or an error was recorded while it was pending.
    int32_t internal_send_message(xpc_object_t message);

    virtual void handle_event(xpc_object_t event);
    virtual void handle_reply(xpc_object_t reply);

    std::string last_error() const;

protected:
    // The caller holds mutex_.
    void record_error(xpc_object_t error);

    mutable std::mutex mutex_;

private:
    std::string service_name_;
    xpc_connection_t connection_ = nullptr;
    bool closing_ = false;
    bool invalidated_ = false;
    std::unique_ptr<std::condition_variable> cancel_condition_;
    std::condition_variable reply_condition_;
    bool reply_received_ = false;
    std::string last_error_;
};

}  // namespace xpc
}  // namespace tovi
