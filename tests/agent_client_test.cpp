// The agent client wrapper against a listener that plays the agent's replies byte by byte.
#include "QuordXPCAgentClientWrapper.h"
#include "QuordXPCAgentService_constants.h"
#include "engine.h"
#include "log_capture.h"
#include "scripted_service.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>

namespace {

using namespace testsupport;
namespace agent = tovi::oskel::thrift::quord::xpc;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// The ScriptedService listens under this name, and the wrapper dials the same name, so the client
// reaches the script.
const std::string& agent_name() { return agent::g_QuordXPCAgentService_constants.kAgentServiceName; }

// Builds raw binary-protocol bytes for one message with sequence number 0. The callback writes the
// struct, so a test can send bodies that generated code would never produce.
std::string thrift_reply(const std::string& method, TMessageType type,
                         const std::function<void(TBinaryProtocol&)>& body) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    protocol.writeMessageBegin(method, type, 0);
    body(protocol);
    protocol.writeMessageEnd();
    return buffer->getBufferAsString();
}

// The result's own descriptor field is set to field. A later test shows that the wrapper ignores
// this field when the reply carries no descriptor.
std::string success(int32_t field) {
    return thrift_reply("openSocket", apache::thrift::protocol::T_REPLY, [&](TBinaryProtocol& p) {
        agent::QuordXPCAgent_openSocket_result r;
        r.success.socketFileDescriptor = field;
        r.__isset.success = true;
        r.write(&p);
    });
}

// The code is cast without a check, so values with no ErrorCode name, such as 42 below, can be
// sent.
std::string declared_error(int32_t code, const std::string& context) {
    return thrift_reply("openSocket", apache::thrift::protocol::T_REPLY, [&](TBinaryProtocol& p) {
        agent::QuordXPCAgent_openSocket_result r;
        r.serviceError.errorCode = static_cast<agent::ErrorCode::type>(code);
        r.serviceError.context = context;
        r.__isset.serviceError = true;
        r.write(&p);
    });
}

// Answers every request with the given Thrift bytes and, if fd >= 0, a descriptor under key.
ScriptedService::Script answer(std::string bytes, int fd = -1, const char* key = "socket_fd") {
    // The bytes, descriptor and key are captured by value, because the script runs after this
    // function has returned.
    return [bytes, fd, key](xpc_object_t request, xpc_connection_t peer) {
        ScriptedService::reply(request, peer, [&](xpc_object_t r) {
            xpc_dictionary_set_data(r, "thrift_data", bytes.data(), bytes.size());
            if (fd >= 0) xpc_dictionary_set_fd(r, key, fd);
        });
    };
}

// Lower-case hex, high nibble first, so that an exact byte sequence can be compared as a string.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class AgentClientTest : public ::testing::Test {
protected:
    // Calls Engine::get at the start of every test, after the domain_ and log_ members have been
    // constructed.
    void SetUp() override { xpcimpl::Engine::get(); }
    PrivateDomain domain_;
    LogCapture log_;
};

TEST_F(AgentClientTest, ServiceNamesFollowTheDaemonsName) {
    const auto& c = agent::g_QuordXPCAgentService_constants;
    const std::string daemon = c.kDaemonServiceName;
    ASSERT_GT(daemon.size(), 4u);
    ASSERT_EQ(daemon.substr(daemon.size() - 4), ".xpc");
    EXPECT_EQ(c.kAgentServiceName, daemon.substr(0, daemon.size() - 4) + ".agent.xpc");
    EXPECT_EQ(c.kErrorMessages.size(), 11u);
    EXPECT_EQ(c.kErrorMessages.at(agent::ErrorCode::kInvalidServiceSocket),
              "The client provided an unknown or invalid service socket number. Perhaps Sorvane "
              "is too old for this client.");
    EXPECT_STREQ(agent::_Version_VALUES_TO_NAMES.at(1), "kVersion1");
}

// The service answers with pair[0]. The descriptor returned to the caller must reach the same
// socket, which is shown by writing through it and reading at pair[1].
TEST_F(AgentClientTest, OpenSocketSendsTheExactCallAndReturnsTheRepliedDescriptor) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ScriptedService service(agent_name().c_str(), answer(success(-1), pair[0]));
    auto client = tovi::xpc::makeAgentClientWrapper();
    agent::OpenSocketResponse response;
    client->openSocket(response, agent::ServiceSocket::kAgentServiceSocket);
    // The client is destroyed before the checks, which shows that the returned descriptor stays
    // usable after the wrapper is gone.
    client.reset();
    ::close(pair[0]);  // the reply carried a duplicate

    // Strict header: version|call, name "openSocket", sequence 0; field 1 i32 = 101; stop.
    ASSERT_EQ(service.requests().size(), 1u);
    size_t length = 0;
    // The recorded request's thrift_data is compared as hex with the exact bytes expected for this
    // call.
    const void* data = xpc_dictionary_get_data(service.requests().at(0), "thrift_data", &length);
    EXPECT_EQ(hex(std::string(static_cast<const char*>(data), length)),
              "80010001" "0000000a" + hex("openSocket") + "00000000" "08" "0001" "00000065" "00");

    ASSERT_TRUE(response.__isset.socketFileDescriptor);
    ASSERT_GE(response.socketFileDescriptor, 0);
    ASSERT_EQ(::write(response.socketFileDescriptor, "via agent", 9), 9);
    char buf[16] = {};
    ASSERT_EQ(::read(pair[1], buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "via agent");
    ::close(response.socketFileDescriptor);
    ::close(pair[1]);
    // A successful call writes nothing to the captured log.
    EXPECT_TRUE(log_.messages().empty());
}

// The Thrift result says 17, but the reply carries no descriptor. The wrapper must report -1 and
// still mark the field as set.
TEST_F(AgentClientTest, ReplyWithoutADescriptorGivesMinusOneWhateverTheResultSays) {
    ScriptedService service(agent_name().c_str(), answer(success(17)));
    auto client = tovi::xpc::makeAgentClientWrapper();
    agent::OpenSocketResponse response;
    // The flag is cleared first, so the second expectation proves that the wrapper sets it.
    response.__isset.socketFileDescriptor = false;
    client->openSocket(response, agent::ServiceSocket::kAgentServiceSocket);
    EXPECT_EQ(response.socketFileDescriptor, -1);
    EXPECT_TRUE(response.__isset.socketFileDescriptor);
}

TEST_F(AgentClientTest, DeclaredExceptionPropagatesAndItsDescriptorIsClosedWithTheWrapper) {
    // Row 4 maps to a named error code in the message. Row 42 has no name, so it prints as a
    // number, and its empty context prints nothing after the equals sign.
    const struct {
        int code;
        const char* context;
        const char* what;
    } rows[] = {
        {4, "x",
         "TException - service has thrown: QuordXPCException(errorCode=kOpenSocketError, "
         "context=x)"},
        {42, "", "TException - service has thrown: QuordXPCException(errorCode=42, context=)"},
    };
    for (const auto& row : rows) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ScriptedService service(agent_name().c_str(),
                                answer(declared_error(row.code, row.context), pair[0]));
        auto client = tovi::xpc::makeAgentClientWrapper();
        agent::OpenSocketResponse response;
        try {
            client->openSocket(response, agent::ServiceSocket::kAgentServiceSocket);
            ADD_FAILURE() << "no exception";
        } catch (const agent::QuordXPCException& e) {
            EXPECT_STREQ(e.what(), row.what);
        }
        EXPECT_EQ(response.socketFileDescriptor, -1);
        ::close(pair[0]);
        // pair[0] is closed here, so the far end sees no hang-up while another copy is still open.
        // After client.reset it must become readable, and a read returns 0 (end of file), which
        // shows the last copy was closed with the wrapper.
        pollfd far{pair[1], POLLIN, 0};
        EXPECT_EQ(::poll(&far, 1, 0), 0);  // the transport still holds the descriptor
        client.reset();
        ASSERT_EQ(::poll(&far, 1, 5000), 1);  // and closed it with the wrapper
        char b;
        EXPECT_EQ(::read(pair[1], &b, 1), 0);
        ::close(pair[1]);
    }
}

TEST_F(AgentClientTest, MalformedRepliesFailTheCall) {
    // A result struct with no fields at all, so neither success nor serviceError is set, which
    // must end as MISSING_RESULT.
    const std::string empty_result =
        thrift_reply("openSocket", apache::thrift::protocol::T_REPLY,
                     [](TBinaryProtocol& p) {
                         p.writeStructBegin("r");
                         p.writeFieldStop();
                         p.writeStructEnd();
                     });
    {
        ScriptedService service(agent_name().c_str(), answer(empty_result));
        auto client = tovi::xpc::makeAgentClientWrapper();
        agent::OpenSocketResponse response;
        try {
            client->openSocket(response, agent::ServiceSocket::kAgentServiceSocket);
            ADD_FAILURE() << "no exception";
        } catch (const TApplicationException& e) {
            EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
            EXPECT_STREQ(e.what(), "openSocket failed: unknown result");
        }
    }
    const std::string other_method =
        thrift_reply("getVersion", apache::thrift::protocol::T_REPLY, [](TBinaryProtocol& p) {
            agent::QuordXPCAgent_getVersion_result r;
            r.__isset.success = true;
            r.write(&p);
        });
    // A reply written for another method and an empty thrift_data are both expected to surface as
    // a transport exception with this message.
    for (const std::string& bytes : {other_method, std::string()}) {
        ScriptedService service(agent_name().c_str(), answer(bytes));
        auto client = tovi::xpc::makeAgentClientWrapper();
        agent::OpenSocketResponse response;
        try {
            client->openSocket(response, agent::ServiceSocket::kAgentServiceSocket);
            ADD_FAILURE() << "no exception";
        } catch (const TTransportException& e) {
            EXPECT_STREQ(e.what(), "No more data to read.");
        }
    }
}

// close always throws here, which drives the wrapper destructor's error path.
class ThrowingCloseTransport : public tovi::xpc::ThriftXPCTransport {
public:
    using ThriftXPCTransport::ThriftXPCTransport;
    void close() override { throw std::runtime_error("close failed"); }
};

TEST_F(AgentClientTest, DestructorLogsWhatClosingThrowsAndReturns) {
    // The service name is never contacted. Only the throwing close matters for this test.
    auto transport = std::make_shared<ThrowingCloseTransport>("test.unused");
    auto protocol = std::make_shared<TBinaryProtocol>(transport);
    {
        tovi::xpc::QuordXPCAgentClientWrapper wrapper(transport, protocol);
        // The local pointers are dropped so that the wrapper's destruction at the end of the scope
        // is where close runs. The exception must be logged as exactly one line, not propagated.
        transport.reset();
        protocol.reset();
    }
    const auto lines = log_.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "QuordXPCAgentClientWrapper::~QuordXPCAgentClientWrapper Error:  "
              "std::runtime_error: close failed");
}

}  // namespace
