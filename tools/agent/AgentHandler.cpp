/*
 * Answers the agent's Thrift calls in two settings. XpcRequestHandler serves one XPC request: each
 * call first checks that request's client_version, and openSocket makes a socket pair, puts one
 * end in the request's reply dictionary and passes the other to the SessionSink. SessionHandler
 * serves the sockets handed out that way and answers getVersion alone. Failures leave through
 * throw_service_error as a QuordXPCException carrying an error code and a context text.
 */
#include "AgentHandler.h"

#include "ThriftXPCTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quord {
namespace agent {

// Each of the four fields is marked set so that all of them are written out; pid and uid are those
// of this process, the uid being the effective one.
contract::AgentVersion describe_agent() {
    contract::AgentVersion v;
    v.interfaceVersion = contract::Version::kCurrentVersion;
    v.agentVersion = "1.0.0";
    v.pid = ::getpid();
    v.uid = static_cast<int32_t>(::geteuid());
    v.__isset.interfaceVersion = v.__isset.agentVersion = v.__isset.pid = v.__isset.uid = true;
    return v;
}

// Both fields are marked set before the throw; the function never returns normally.
void throw_service_error(contract::ErrorCode::type code, const std::string& context) {
    contract::QuordXPCException e;
    e.errorCode = code;
    e.context = context;
    e.__isset.errorCode = e.__isset.context = true;
    throw e;
}

// client_version_ turns null into an empty string, so has_version_ keeps the difference for the
// error text. reply_ is stored without a retain, so the reply must outlive the handler.
XpcRequestHandler::XpcRequestHandler(const char* client_version, xpc_object_t reply,
                                     SessionSink sessions)
    : client_version_(client_version ? client_version : ""),
      has_version_(client_version != nullptr),
      reply_(reply),
      sessions_(std::move(sessions)) {}

// Only an exact match passes; a request carrying some other value v fails with unsupported
// client_version "v", and one carrying none fails with its own text.
void XpcRequestHandler::check_version() const {
    if (client_version_ == tovi::xpc::kClientVersion) return;
    throw_service_error(contract::ErrorCode::kInvalidOperation,
                        has_version_ ? "unsupported client_version \"" + client_version_ + "\""
                                     : std::string("the request has no client_version"));
}

void XpcRequestHandler::getVersion(contract::AgentVersion& result) {
    check_version();
    result = describe_agent();
}

void XpcRequestHandler::openSocket(contract::OpenSocketResponse& result,
                                   const contract::ServiceSocket::type serviceSocket) {
    check_version();
    // Only the agent's own service socket is served; any other value is refused before a socket
    // pair is made.
    if (serviceSocket != contract::ServiceSocket::kAgentServiceSocket) {
        throw_service_error(contract::ErrorCode::kInvalidServiceSocket,
                            "service socket " + std::to_string(serviceSocket) +
                                " is not served by this agent");
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw_service_error(contract::ErrorCode::kOpenSocketError,
                            std::string("socketpair: ") + std::strerror(errno));
    }
    xpc_dictionary_set_fd(reply_, tovi::xpc::kSocketFdKey, ends[0]);  // the reply holds a copy
    ::close(ends[0]);
    // If the descriptor did not make it into the reply, the agent's end is closed as well, so
    // neither end is left open and no session starts.
    if (xpc_dictionary_get_value(reply_, tovi::xpc::kSocketFdKey) == nullptr) {
        ::close(ends[1]);
        throw_service_error(contract::ErrorCode::kOpenSocketError,
                            "the socket could not be attached to the reply");
    }
    // From here ends[1] belongs to the sink.
    sessions_(ends[1]);
    result.socketFileDescriptor = -1;  // a number means nothing in another process
    result.__isset.socketFileDescriptor = true;
}

// After the version check this always throws, leaving result untouched.
void XpcRequestHandler::runExperience(contract::OpenSocketResponse&, const int64_t clientPid) {
    check_version();
    throw_service_error(contract::ErrorCode::kErrorLaunchingExperience,
                        "this agent does not launch the Experience proxy (client pid " +
                            std::to_string(clientPid) + ")");
}

// No version check here: a session socket carries no XPC request to take a client_version from.
void SessionHandler::getVersion(contract::AgentVersion& result) { result = describe_agent(); }

void SessionHandler::openSocket(contract::OpenSocketResponse&, const contract::ServiceSocket::type) {
    throw_service_error(contract::ErrorCode::kInvalidOperation,
                        "openSocket is answered over XPC only");
}

void SessionHandler::runExperience(contract::OpenSocketResponse&, const int64_t) {
    throw_service_error(contract::ErrorCode::kInvalidOperation,
                        "runExperience is answered over XPC only");
}

}  // namespace agent
}  // namespace quord
