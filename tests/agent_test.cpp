// The reference agent, as a real process, through the project's own client.
#include "QuordXPCAgentClientWrapper.h"
#include "QuordXPCAgentService_constants.h"
#include "engine.h"
#include "xpc_test_support.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

using namespace testsupport;
namespace contract = tovi::oskel::thrift::quord::xpc;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// The agent binds this name, and makeAgentClientWrapper dials it.
const std::string& agent_name() {
    return contract::g_QuordXPCAgentService_constants.kAgentServiceName;
}

// getVersion over a socket the agent handed out (framed binary Thrift).
contract::AgentVersion version_through(int fd) {
    // Works on a close-on-exec duplicate, so closing the transport leaves the caller's fd open for
    // the caller to close. The 5000 ms receive timeout makes a silent agent fail the call instead
    // of blocking the test.
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(
        ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    socket->setRecvTimeout(5000);
    auto framed = std::make_shared<apache::thrift::transport::TFramedTransport>(socket);
    contract::QuordXPCAgentClient client(std::make_shared<TBinaryProtocol>(framed));
    contract::AgentVersion version;
    client.getVersion(version);
    framed->close();
    return version;
}

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        xpcimpl::Engine::get();
        // Both paths live inside the private domain. socket_ is the listening socket the agent
        // creates, which start_agent waits for.
        log_ = domain_.root() + "/agent.log";
        socket_ = domain_.dir() + "/" + agent_name();
    }
    void start_agent() {
        // Runs the agent binary with its output in log_. Waiting for the socket file ensures that
        // tests connect only after the agent listens.
        agent_.reset(new Child({QUORD_AGENT}, log_));
        ASSERT_TRUE(wait_for_path(socket_));
    }
    std::string agent_log() { return read_file(log_); }

    PrivateDomain domain_;
    std::string log_;
    std::string socket_;
    std::unique_ptr<Child> agent_;
};

TEST_F(AgentTest, OpenSocketHandsOutASocketTheAgentServes) {
    // The handed-out descriptor must be served by the agent itself: getVersion through it reports
    // the agent child's pid, this process's effective uid and interface version 1.
    start_agent();
    auto client = tovi::xpc::makeAgentClientWrapper();
    contract::OpenSocketResponse response;
    client->openSocket(response, contract::ServiceSocket::kAgentServiceSocket);
    client.reset();
    ASSERT_GE(response.socketFileDescriptor, 0);
    const contract::AgentVersion version = version_through(response.socketFileDescriptor);
    EXPECT_EQ(version.pid, agent_->pid());
    EXPECT_EQ(version.uid, static_cast<int32_t>(geteuid()));
    EXPECT_EQ(version.interfaceVersion, 1);
    ::close(response.socketFileDescriptor);
}

TEST_F(AgentTest, RefusedCallsAnswerWithTheMatchingErrorCode) {
    start_agent();
    auto client = tovi::xpc::makeAgentClientWrapper();
    contract::OpenSocketResponse response;
    try {
        // Value 2 is not a served socket, so the agent must refuse it with kInvalidServiceSocket
        // and a context that names the number.
        client->openSocket(response, static_cast<contract::ServiceSocket::type>(2));
        ADD_FAILURE() << "accepted";
    } catch (const contract::QuordXPCException& e) {
        EXPECT_EQ(e.errorCode, contract::ErrorCode::kInvalidServiceSocket);
        EXPECT_EQ(e.context, "service socket 2 is not served by this agent");
    }
    EXPECT_EQ(response.socketFileDescriptor, -1);
    try {
        // After two refused calls, the same client must still complete getVersion.
        client->runExperience(response, 1234);
        ADD_FAILURE() << "accepted";
    } catch (const contract::QuordXPCException& e) {
        EXPECT_EQ(e.errorCode, contract::ErrorCode::kErrorLaunchingExperience);
    }
    contract::AgentVersion version;
    client->getVersion(version);
    EXPECT_EQ(version.pid, agent_->pid());
}

// Sends one raw request dictionary and returns the reply (retained) or an error object.
xpc_object_t raw_request(xpc_object_t message) {
    // Uses its own connection instead of the wrapper, so tests can send dictionaries the wrapper
    // never builds. The caller owns the returned reference and must release it.
    xpc_connection_t c = xpc_connection_create_mach_service(agent_name().c_str(), nullptr, 0);
    Recorder events;
    xpc_connection_set_event_handler(c, events.handler());
    xpc_connection_resume(c);
    Recorder replies;
    xpc_connection_send_message_with_reply(c, message, nullptr, replies.handler());
    EXPECT_TRUE(replies.wait_for(1));
    xpc_object_t reply = xpc_retain(replies.at(0));
    // After cancelling, it waits for one connection event before releasing the connection.
    xpc_connection_cancel(c);
    events.wait_for(1);
    xpc_release(c);
    return reply;
}

std::string open_socket_call() {
    // Has the generated client write the exact call bytes into memory, with no transport or agent
    // involved.
    auto buffer = std::make_shared<TMemoryBuffer>();
    contract::QuordXPCAgentClient writer(std::make_shared<TBinaryProtocol>(buffer));
    writer.send_openSocket(contract::ServiceSocket::kAgentServiceSocket);
    return buffer->getBufferAsString();
}

TEST_F(AgentTest, AnotherClientVersionIsRefusedInTheThriftReply) {
    start_agent();
    const std::string call = open_socket_call();
    xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
    // With client_version "2", the agent still replies with Thrift data but no descriptor, and the
    // data decodes as a declared kInvalidOperation exception.
    xpc_dictionary_set_string(request, "client_version", "2");
    xpc_dictionary_set_data(request, "thrift_data", call.data(), call.size());
    xpc_object_t reply = raw_request(request);
    xpc_release(request);
    size_t length = 0;
    const void* bytes = xpc_dictionary_get_data(reply, "thrift_data", &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(xpc_dictionary_get_value(reply, "socket_fd"), nullptr);
    // in reads the reply's bytes, and reply is released only at the end, after they have been
    // read.
    auto in = std::make_shared<TMemoryBuffer>(static_cast<uint8_t*>(const_cast<void*>(bytes)),
                                              static_cast<uint32_t>(length));
    contract::QuordXPCAgentClient reader(std::make_shared<TBinaryProtocol>(in));
    contract::OpenSocketResponse response;
    try {
        reader.recv_openSocket(response);
        ADD_FAILURE() << "accepted";
    } catch (const contract::QuordXPCException& e) {
        EXPECT_EQ(e.errorCode, contract::ErrorCode::kInvalidOperation);
        EXPECT_EQ(e.context, "unsupported client_version \"2\"");
    }
    xpc_release(reply);
}

TEST_F(AgentTest, RequestsWithoutUsableThriftDataGetAReplyWithoutData) {
    start_agent();
    // The cases are a missing key, a value of the wrong type, and bytes that do not decode as a
    // call. Each must get a dictionary reply with neither key, plus a log line naming the error.
    const struct {
        const char* what;
        std::function<void(xpc_object_t)> fill;
        const char* logged;
    } cases[] = {
        {"no thrift_data", [](xpc_object_t) {}, "(kMissingThriftData)"},
        {"thrift_data of another type",
         [](xpc_object_t d) { xpc_dictionary_set_string(d, "thrift_data", "text"); },
         "(kMissingThriftData)"},
        {"bytes that do not decode",
         [](xpc_object_t d) { xpc_dictionary_set_data(d, "thrift_data", "\x80\x01\xff", 3); },
         "(kUnexpectedException)"},
    };
    for (const auto& c : cases) {
        xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
        xpc_dictionary_set_string(request, "client_version", "1");
        c.fill(request);
        xpc_object_t reply = raw_request(request);
        xpc_release(request);
        EXPECT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY) << c.what;
        EXPECT_EQ(xpc_dictionary_get_value(reply, "thrift_data"), nullptr) << c.what;
        EXPECT_EQ(xpc_dictionary_get_value(reply, "socket_fd"), nullptr) << c.what;
        xpc_release(reply);
        // The log line is awaited with wait_for_text instead of being read once.
        EXPECT_TRUE(wait_for_text(log_, c.logged)) << c.what;
    }
    EXPECT_NE(agent_log().find("The client did not provide the required flattened Thrift data."),
              std::string::npos);
    // Still serving.
    auto client = tovi::xpc::makeAgentClientWrapper();
    // After the bad requests, a normal wrapper call still reaches the same agent process.
    contract::AgentVersion version;
    client->getVersion(version);
    EXPECT_EQ(version.pid, agent_->pid());
}

TEST_F(AgentTest, PeersOfAnotherUserAreRefused) {
    // Switching to another uid needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    start_agent();
    // Let nobody reach the socket: the client below connects without the domain checks.
    ::chmod(domain_.root().c_str(), 0711);
    ::chmod(domain_.dir().c_str(), 0711);
    ::chmod(socket_.c_str(), 0666);
    // The child drops to uid and gid 65534 and connects straight to the socket file. Exit codes 3
    // and 4 mark setup failures, 5 means it got data or an error instead of end of file, and 0
    // means it was cancelled.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_.c_str());
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
        // The agent cancels us: we read end of file, never a reply.
        char b;
        _exit(::read(s, &b, 1) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The agent must also log the refused uid.
    EXPECT_TRUE(wait_for_text(log_, "uid 65534: not this user"));
}

TEST_F(AgentTest, StopsCleanlyOnSigterm) {
    start_agent();
    // SIGTERM must give exit status 0, remove the socket file and free the lock, so that a second
    // start_agent succeeds at once.
    agent_->kill(SIGTERM);
    const int status = agent_->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st;
    EXPECT_NE(::lstat(socket_.c_str(), &st), 0);  // socket file removed
    // The lock is free: a new agent starts at once.
    start_agent();
    EXPECT_NE(agent_log().find("stopping on signal 15"), std::string::npos);
}

TEST_F(AgentTest, SecondAgentIsRefusedAndTheFirstKeepsServing) {
    start_agent();
    // A second agent in the same domain must exit with status 1 and report the existing listener,
    // while the first one keeps answering with its own pid.
    Child second({QUORD_AGENT}, domain_.root() + "/second.log");
    const int status = second.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(read_file(domain_.root() + "/second.log").find("already has a listener"),
              std::string::npos);
    auto client = tovi::xpc::makeAgentClientWrapper();
    contract::AgentVersion version;
    client->getVersion(version);
    EXPECT_EQ(version.pid, agent_->pid());
}

TEST_F(AgentTest, SocketActivationServesThePassedSocket) {
    // Skipped when the activation tool is absent. The domain directory is created with mode 0700
    // before the activator binds the socket inside it.
    if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    ::mkdir(domain_.dir().c_str(), 0700);
    // The activator binds socket_ itself and starts the agent with the bound socket. The pid check
    // below and the missing .lock file show how the agent was run.
    Child activator({"/usr/bin/systemd-socket-activate", "-l", socket_, QUORD_AGENT}, log_);
    ASSERT_TRUE(wait_for_path(socket_));
    auto client = tovi::xpc::makeAgentClientWrapper();
    contract::OpenSocketResponse response;
    client->openSocket(response, contract::ServiceSocket::kAgentServiceSocket);
    ASSERT_GE(response.socketFileDescriptor, 0);
    const auto version = version_through(response.socketFileDescriptor);
    ::close(response.socketFileDescriptor);
    // The agent runs as the activator's child, in place of it (exec), with the same pid.
    EXPECT_EQ(version.pid, activator.pid());
    struct stat st;
    EXPECT_NE(::lstat((domain_.dir() + "/" + agent_name() + ".lock").c_str(), &st), 0)
        << "an activated agent binds nothing itself";
}

TEST_F(AgentTest, ThousandOpenSocketCallsLeaveNoDescriptorBehind) {
    start_agent();
    auto client = tovi::xpc::makeAgentClientWrapper();
    contract::OpenSocketResponse response;
    // A first call, with its descriptor closed, sets up the session before the baseline count of
    // the agent's descriptors is taken.
    client->openSocket(response, contract::ServiceSocket::kAgentServiceSocket);
    ::close(response.socketFileDescriptor);
    // Once the first session is gone, the agent's count is the baseline.
    const int baseline = settled_fd_count_of(agent_->pid());
    // Each of the 1000 calls must return a descriptor, which is closed at once.
    for (int i = 0; i < 1000; ++i) {
        client->openSocket(response, contract::ServiceSocket::kAgentServiceSocket);
        ASSERT_GE(response.socketFileDescriptor, 0);
        ::close(response.socketFileDescriptor);
    }
    // The count is polled every 10 ms for up to 10 s until it returns to the baseline, then
    // compared a final time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd_count_of(agent_->pid()) != baseline && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fd_count_of(agent_->pid()), baseline);
}

TEST(AgentCommandLine, HelpAndUnknownArguments) {
    // --help must exit 0 and an unknown flag must exit 2. Output goes to /dev/null.
    Child help({QUORD_AGENT, "--help"}, "/dev/null");
    EXPECT_EQ(WEXITSTATUS(help.wait()), 0);
    Child unknown({QUORD_AGENT, "--bogus"}, "/dev/null");
    EXPECT_EQ(WEXITSTATUS(unknown.wait()), 2);
}

}  // namespace
