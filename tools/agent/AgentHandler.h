// What the agent answers. One handler serves one XPC request: it knows the request's client
// version and the reply dictionary, so a socket it opens can travel in the reply.
#pragma once

#include "QuordXPCAgent.h"

#include <xpc/xpc.h>

#include <functional>
#include <string>

namespace quord {
namespace agent {

namespace contract = tovi::oskel::thrift::quord::xpc;

// Called with the agent's end of every socket handed out; it serves that end from then on.
using SessionSink = std::function<void(int fd)>;

contract::AgentVersion describe_agent();

[[noreturn]] void throw_service_error(contract::ErrorCode::type code, const std::string& context);

class XpcRequestHandler : public contract::QuordXPCAgentIf {
public:
    // client_version may be null (missing from the request).
    XpcRequestHandler(const char* client_version, xpc_object_t reply, SessionSink sessions);

    void getVersion(contract::AgentVersion& result) override;
    void openSocket(contract::OpenSocketResponse& result,
                    const contract::ServiceSocket::type serviceSocket) override;
    void runExperience(contract::OpenSocketResponse& result, const int64_t clientPid) override;

private:
    void check_version() const;

    std::string client_version_;
    bool has_version_;
    xpc_object_t reply_;
    SessionSink sessions_;
};

// On a socket the agent handed out, only getVersion is answered.
class SessionHandler : public contract::QuordXPCAgentIf {
public:
    void getVersion(contract::AgentVersion& result) override;
    void openSocket(contract::OpenSocketResponse& result,
                    const contract::ServiceSocket::type serviceSocket) override;
    void runExperience(contract::OpenSocketResponse& result, const int64_t clientPid) override;
};

}  // namespace agent
}  // namespace quord
