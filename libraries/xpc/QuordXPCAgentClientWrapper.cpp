/*
 * Builds the agent client on an XPC transport: each socket call runs the generated Thrift call,
 * then moves the descriptor its reply carried from the transport into the response.
 * makeAgentClientWrapper connects the transport while building it and shares it between the
 * protocol and the wrapper.
 */
#include "QuordXPCAgentClientWrapper.h"

#include "QuordXPCAgentService_constants.h"
#include "libtoviutil/ExceptionHandler.h"
#include "libtoviutil/ToviFormatter.h"

#include <thrift/protocol/TBinaryProtocol.h>

namespace tovi {
namespace xpc {

namespace agent = oskel::thrift::quord::xpc;

// Keeps the agent interface version in step with the "1" that ThriftXPCTransport sends.
static_assert(agent::Version::kCurrentVersion == 1,
              "the transport announces version 1 in every request");

const std::string QuordXPCAgentClientWrapper::kClassNamePrefix = "QuordXPCAgentClientWrapper::";

QuordXPCAgentClientWrapper::QuordXPCAgentClientWrapper(
    std::shared_ptr<ThriftXPCTransport> transport,
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol)
    : QuordXPCAgentClient(std::move(protocol)), transport_(std::move(transport)) {}

// Close errors go to a logging handler with rethrow suppressed, so even a memory error is only
// logged; handle deletes each formatter.
QuordXPCAgentClientWrapper::~QuordXPCAgentClientWrapper() {
    if (transport_) {
        try {
            const std::string context = kClassNamePrefix + "~QuordXPCAgentClientWrapper";
            ExceptionHandlerLog handler;
            handler.setSuppressRethrow(true);
            try {
                transport_->close();
            } catch (const std::exception& e) {
                auto* formatter = new ToviFormatter("%s Error: ");
                *formatter % context;
                handler.handle(&e, formatter);
            } catch (...) {
                auto* formatter = new ToviFormatter("%s Error: ");
                *formatter % context;
                // Null means the thrown object was not a std::exception; it is logged with type
                // "Unknown".
                handler.handle(nullptr, formatter);
            }
        } catch (...) {
            // Nothing leaves a destructor, not even a failure to report a failure.
        }
    }
    // Drops only this object's reference; the protocol holds another.
    transport_.reset();
}

void QuordXPCAgentClientWrapper::takeSocket(agent::OpenSocketResponse& response) {
    // take_fd gives -1 when the reply held no descriptor under the key, and the field is marked
    // set either way.
    response.socketFileDescriptor = transport_->take_fd(kSocketFdKey);
    response.__isset.socketFileDescriptor = true;
}

void QuordXPCAgentClientWrapper::openSocket(agent::OpenSocketResponse& response,
                                            const agent::ServiceSocket::type serviceSocket) {
    QuordXPCAgentClient::openSocket(response, serviceSocket);
    takeSocket(response);
}

void QuordXPCAgentClientWrapper::runExperience(agent::OpenSocketResponse& response,
                                               const int64_t clientPid) {
    QuordXPCAgentClient::runExperience(response, clientPid);
    takeSocket(response);
}

std::shared_ptr<QuordXPCAgentClientWrapper> makeAgentClientWrapper() {
    const std::string& name = agent::g_QuordXPCAgentService_constants.kAgentServiceName;
    auto transport = std::make_shared<ThriftXPCTransport>(name.c_str());
    auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
    return std::make_shared<QuordXPCAgentClientWrapper>(transport, protocol);
}

}  // namespace xpc
}  // namespace tovi
