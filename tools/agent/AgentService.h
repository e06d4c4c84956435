// The agent's XPC side: a listener on the agent's service name, a policy on who may talk to it
// (its own user or root, decided before a peer is resumed), and one Thrift call answered per
// request dictionary. Every request gets exactly one reply, whatever it holds.
#pragma once

#include "SessionServer.h"

#include <xpc/xpc.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace quord {
namespace agent {

class AgentService {
public:
    explicit AgentService(std::string name);
    ~AgentService();

    // listen_fd >= 0: a socket that is already listening (socket activation). False when the
    // listener could not start; the reason has been logged.
    bool start(int listen_fd);
    // Cancels the listener and every peer, and waits until the listener is gone.
    void stop();

    size_t session_count() const { return sessions_.session_count(); }

private:
    void on_listener_event(xpc_object_t event);
    void on_peer(xpc_connection_t peer);
    void on_peer_event(xpc_connection_t peer, xpc_object_t event);
    void answer(xpc_connection_t peer, xpc_object_t request);

    std::string name_;
    xpc_connection_t listener_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool listener_gone_ = false;
    bool stopping_ = false;
    std::set<xpc_connection_t> peers_;  // each retained until its final event
    SessionServer sessions_;
};

}  // namespace agent
}  // namespace quord
