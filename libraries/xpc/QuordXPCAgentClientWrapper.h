// The client through which the helper talks to the per-user agent: the generated Thrift client
// plus ownership of the XPC transport. Calls that hand out a socket get it from the XPC reply
// (a descriptor value under kSocketFdKey), not from the Thrift result, and write it into the
// response. The destructor closes the transport and logs, never throws, what closing raised.
#pragma once

#include "QuordXPCAgent.h"
#include "ThriftXPCTransport.h"

#include <thrift/protocol/TProtocol.h>

#include <memory>
#include <string>

namespace tovi {
namespace xpc {

class QuordXPCAgentClientWrapper : public oskel::thrift::quord::xpc::QuordXPCAgentClient {
public:
    QuordXPCAgentClientWrapper(std::shared_ptr<ThriftXPCTransport> transport,
                               std::shared_ptr<apache::thrift::protocol::TProtocol> protocol);
    ~QuordXPCAgentClientWrapper() override;

    // After a normal return socketFileDescriptor is -1 (no descriptor came) or an open
    // descriptor that the caller owns. If the call throws, nothing was taken.
    void openSocket(oskel::thrift::quord::xpc::OpenSocketResponse& response,
                    const oskel::thrift::quord::xpc::ServiceSocket::type serviceSocket) override;
    void runExperience(oskel::thrift::quord::xpc::OpenSocketResponse& response,
                       const int64_t clientPid) override;

    static const std::string kClassNamePrefix;

private:
    void takeSocket(oskel::thrift::quord::xpc::OpenSocketResponse& response);

    std::shared_ptr<ThriftXPCTransport> transport_;
};

// A wrapper connected to the agent's service in the caller's own domain.
std::shared_ptr<QuordXPCAgentClientWrapper> makeAgentClientWrapper();

}  // namespace xpc
}  // namespace tovi
