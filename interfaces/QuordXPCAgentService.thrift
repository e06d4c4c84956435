// The per-user agent's interface. Calls travel over XPC: one request dictionary carries the
// call's bytes, the reply dictionary carries the reply's bytes and, beside them, the socket
// that openSocket and runExperience hand out, as a descriptor value under "socket_fd".
namespace cpp tovi.oskel.thrift.quord.xpc

enum Version {
  kVersion1 = 1,
  kCurrentVersion = 1
}

enum ErrorCode {
  kNoError = 0,
  kUnexpectedException = 1,
  kMissingThriftData = 2,
  kInvalidOperation = 3,
  kOpenSocketError = 4,
  kMissingServiceSocket = 5,
  kInvalidServiceSocket = 6,
  kMissingExperienceSocket = 7,
  kMissingClientPid = 8,
  kErrorLaunchingExperience = 9,
  kErrorOpeningExperienceSocket = 10,
  kNumErrorCodes = 11
}

// Values 1 to 3 belong to other service sockets of the wider service.
enum ServiceSocket {
  kUnknownSocket = 0,
  kAgentServiceSocket = 101
}

struct OpenSocketResponse {
  // Meaningless across processes: the socket itself travels in the XPC reply.
  1: i32 socketFileDescriptor = -1
}

struct AgentVersion {
  1: i32 interfaceVersion,
  2: string agentVersion,
  3: i64 pid,
  4: i32 uid
}

exception QuordXPCException {
  1: ErrorCode errorCode = ErrorCode.kNoError,
  2: string context
}

const string kDaemonServiceName = "com.quelmar.oskel.quord.xpc"
const string kAgentServiceName = "com.quelmar.oskel.quord.agent.xpc"

const map<ErrorCode, string> kErrorMessages = {
  ErrorCode.kNoError: "No error happened.",
  ErrorCode.kUnexpectedException: "The service got an unexpected exception.",
  ErrorCode.kMissingThriftData: "The client did not provide the required flattened Thrift data.",
  ErrorCode.kInvalidOperation: "The client provided an unknown or invalid operation number.",
  ErrorCode.kOpenSocketError: "The service had an error attempting to open a socket for the client.",
  ErrorCode.kMissingServiceSocket: "The client did not provide the required service socket number.",
  ErrorCode.kInvalidServiceSocket: "The client provided an unknown or invalid service socket number. Perhaps Sorvane is too old for this client.",
  ErrorCode.kMissingExperienceSocket: "The client did not provide the required Experience proxy Unix domain socket to use.",
  ErrorCode.kMissingClientPid: "The client did not provide their process ID.",
  ErrorCode.kErrorLaunchingExperience: "The service could not launch the Experience proxy.",
  ErrorCode.kErrorOpeningExperienceSocket: "The service could not open the socket to the Experience proxy."
}

service QuordXPCAgent {
  AgentVersion getVersion() throws (1: QuordXPCException serviceError),
  OpenSocketResponse openSocket(1: ServiceSocket serviceSocket)
      throws (1: QuordXPCException serviceError),
  OpenSocketResponse runExperience(1: i64 clientPid) throws (1: QuordXPCException serviceError)
}
