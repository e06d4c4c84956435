// The synchronous XPC client and the Thrift transport over it, against real listeners.
#include "ThriftXPCTransport.h"
#include "XPCClient.h"
#include "engine.h"
#include "log_capture.h"
#include "object.h"
#include "scripted_service.h"

#include <thrift/transport/TTransportException.h>

#include <poll.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

namespace {

using namespace testsupport;
using apache::thrift::transport::TTransportException;
using tovi::xpc::ThriftXPCTransport;
using tovi::xpc::XPCClient;

// A dictionary with no entries; the caller holds its one reference, and handing it to
// internal_send_message gives that reference away, as the refused-send test checks by counting.
xpc_object_t empty_message() { return xpc_dictionary_create(nullptr, nullptr, 0); }

// A Script that answers each request with an empty reply, enough for a send to count as answered
// and return 0.
void reply_empty(xpc_object_t request, xpc_connection_t peer) {
    ScriptedService::reply(request, peer, [](xpc_object_t) {});
}

// domain_ gives each test a fresh XDG_RUNTIME_DIR, so names such as test.svc are reused without
// clashing, and log_ holds what the client logs; SetUp makes sure the engine exists before any
// connection is made.
class XpcClientTest : public ::testing::Test {
protected:
    void SetUp() override { xpcimpl::Engine::get(); }
    PrivateDomain domain_;
    LogCapture log_;
};

// With no listener behind the name the client still reports itself connected; only the first send
// finds out, returning 1 after the event handler and then the reply handler have logged the
// invalidation.
TEST_F(XpcClientTest, MissingServiceFailsTheSendAndInvalidatesTheConnection) {
    XPCClient client("test.none", true);
    EXPECT_TRUE(client.is_connected());
    EXPECT_EQ(client.internal_send_message(empty_message()), 1);
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{
                  "XPCClient::handle_event - Connection invalidated: Connection invalid",
                  "XPCClient::handle_reply - Error in reply: Connection invalid"}));
    // Already invalid: released without a cancel, and nothing more is logged.
    client.disconnect();
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(log_.messages().size(), 2u);
}

// A send after disconnect returns -1, logs one line and still drops the reference it was given; a
// client built with false never connects, so its sends are refused the same way.
TEST_F(XpcClientTest, SendAfterDisconnectIsRefusedAndReleasesTheMessage) {
    ScriptedService service("test.svc", reply_empty);
    XPCClient client("test.svc", true);
    EXPECT_EQ(client.internal_send_message(empty_message()), 0);
    client.disconnect();
    xpc_object_t message = empty_message();
    xpc_retain(message);
    EXPECT_EQ(client.internal_send_message(message), -1);
    EXPECT_EQ(xpcimpl::obj(message)->refs.load(), 1);  // only our extra reference is left
    xpc_release(message);
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{
                  "XPCClient::internal_send_message - Attempted to send message on closed connection"});

    XPCClient never("test.svc", false);
    EXPECT_EQ(never.internal_send_message(empty_message()), -1);
    never.disconnect();  // nothing to do
}

// The script cancels the peer on the second request only: that send returns 1 with last_error set
// to the interruption, and the third, answered again, returns 0 and clears last_error. Nothing
// logs an invalidation, so the client stays usable. The counter is atomic because the script runs
// from the service's handlers.
TEST_F(XpcClientTest, InterruptionBetweenRequestsIsLoggedAndTheNextRequestSucceeds) {
    std::atomic<int> count{0};
    ScriptedService service("test.flaky", [&](xpc_object_t request, xpc_connection_t peer) {
        if (++count == 2) {
            xpc_connection_cancel(peer);  // the first connection goes away unanswered
            return;
        }
        reply_empty(request, peer);
    });
    XPCClient client("test.flaky", true);
    EXPECT_EQ(client.internal_send_message(empty_message()), 0);
    EXPECT_EQ(client.internal_send_message(empty_message()), 1);
    EXPECT_EQ(client.last_error(), "Connection interrupted");
    EXPECT_EQ(client.internal_send_message(empty_message()), 0);
    EXPECT_EQ(client.last_error(), "");
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{
                  "XPCClient::handle_event - Error: Connection interrupted",
                  "XPCClient::handle_reply - Error in reply: Connection interrupted"}));
}

// Before each reply the service sends an unrelated message on the same peer; both sends still
// return 0 and nothing is logged, so a send waits for the reply to its own request, not for the
// next message.
TEST_F(XpcClientTest, UnpromptedMessagesAreIgnored) {
    ScriptedService service("test.chatty", [](xpc_object_t request, xpc_connection_t peer) {
        xpc_object_t note = empty_message();
        xpc_dictionary_set_string(note, "note", "unprompted");
        xpc_connection_send_message(peer, note);
        xpc_release(note);
        reply_empty(request, peer);
    });
    XPCClient client("test.chatty", true);
    EXPECT_EQ(client.internal_send_message(empty_message()), 0);
    EXPECT_EQ(client.internal_send_message(empty_message()), 0);
    EXPECT_TRUE(log_.messages().empty());
}

// Reaches the protected record_error on a client built with false, so no connection is involved;
// record builds an error object, calls record_error with mutex_ held, drops its reference and
// returns what last_error then reports.
class ErrorRecorder : public XPCClient {
public:
    ErrorRecorder() : XPCClient("test.unused", false) {}
    std::string record(const char* description) {
        auto* error = new xpcimpl::Dictionary(XPC_TYPE_ERROR);
        if (description) xpc_dictionary_set_string(error, XPC_ERROR_KEY_DESCRIPTION, description);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            record_error(error);
        }
        xpc_release(error);
        return last_error();
    }
};

// A null description and an empty one both give the fixed fallback text; a non-empty one is kept
// as given.
TEST_F(XpcClientTest, ErrorWithoutADescriptionIsUnknown) {
    ErrorRecorder client;
    EXPECT_EQ(client.record(nullptr), "Unknown XPC error.");
    EXPECT_EQ(client.record(""), "Unknown XPC error.");
    EXPECT_EQ(client.record("Connection interrupted"), "Connection interrupted");
}

// Counts handler calls, and any that come after the object is gone.
std::atomic<int> g_events{0};
// True only between a client's destruction and the check that follows it; handler calls in that
// window count in g_late.
std::atomic<bool> g_destroyed{false};
std::atomic<int> g_late{0};

class CountingClient : public XPCClient {
public:
    explicit CountingClient(const char* name) : XPCClient(name, true) {}
    // Disconnecting here, while the override still exists, lets it see the final event.
    ~CountingClient() override { disconnect(); }
    // Counts each event, then passes it on so the base handler's own handling still runs.
    void handle_event(xpc_object_t event) override {
        if (g_destroyed) ++g_late;
        ++g_events;
        XPCClient::handle_event(event);
    }
};

// Twenty rounds of construct, one answered send and destroy: each must see exactly one event by
// the end of the block, so the destructor's disconnect waits for the final event and the reply
// never reaches handle_event.
TEST_F(XpcClientTest, DestructionCancelsAndWaitsForTheFinalEvent) {
    ScriptedService service("test.svc", reply_empty);
    for (int round = 0; round < 20; ++round) {
        g_events = 0;
        {
            CountingClient client("test.svc");
            EXPECT_EQ(client.internal_send_message(empty_message()), 0);
        }
        g_destroyed = true;
        EXPECT_EQ(g_events.load(), 1);  // the invalidation, before the destructor returned
        g_destroyed = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_late.load(), 0);
    EXPECT_TRUE(log_.messages().empty());  // the final event of a disconnect is not logged
}

// ---- the transport ------------------------------------------------------------------------

std::string data_of(xpc_object_t d, const char* key) {
    // An absent key and zero-length data both come back as an empty string, which is why the flush
    // test checks the value's type separately.
    size_t length = 0;
    const void* bytes = xpc_dictionary_get_data(d, key, &length);
    return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

// readAll either fills all n bytes or throws, so the string is never shorter than asked.
std::string read_some(ThriftXPCTransport& t, uint32_t n) {
    std::string out(n, '\0');
    t.readAll(reinterpret_cast<uint8_t*>(&out[0]), n);
    return out;
}

// One more byte must fail with END_OF_FILE and this exact text; a successful read fails the test.
void expect_end_of_data(ThriftXPCTransport& t) {
    uint8_t b;
    try {
        t.readAll(&b, 1);
        ADD_FAILURE() << "read succeeded";
    } catch (const TTransportException& e) {
        EXPECT_EQ(e.getType(), TTransportException::END_OF_FILE);
        EXPECT_STREQ(e.what(), "No more data to read.");
    }
}

// The first request is answered with r1xyz, later ones with r2; a plain counter suffices because
// each flush waits for its answer. Reading two bytes, then flushing again, shows the new answer
// replaces the unread xyz.
TEST_F(XpcClientTest, FlushSendsVersionAndBytesAndReadsTheReply) {
    int call = 0;
    ScriptedService service("test.thrift", [&](xpc_object_t request, xpc_connection_t peer) {
        const std::string reply_bytes = ++call == 1 ? "r1xyz" : "r2";
        ScriptedService::reply(request, peer, [&](xpc_object_t r) {
            xpc_dictionary_set_data(r, "thrift_data", reply_bytes.data(), reply_bytes.size());
        });
    });
    ThriftXPCTransport transport("test.thrift");
    transport.flush();  // nothing written: an empty data value, and still a round trip
    ASSERT_EQ(service.requests().size(), 1u);
    xpc_object_t first = service.requests().at(0);
    EXPECT_EQ(xpc_dictionary_get_count(first), 2u);
    EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(first, "client_version")), XPC_TYPE_STRING);
    EXPECT_STREQ(xpc_dictionary_get_string(first, "client_version"), "1");
    EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(first, "thrift_data")), XPC_TYPE_DATA);
    EXPECT_EQ(data_of(first, "thrift_data"), "");
    EXPECT_EQ(read_some(transport, 2), "r1");

    transport.write(reinterpret_cast<const uint8_t*>("de"), 2);
    transport.flush();
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(data_of(service.requests().at(1), "thrift_data"), "de");
    EXPECT_EQ(read_some(transport, 2), "r2");  // the leftover "xyz" is gone
    expect_end_of_data(transport);
}

// The service puts copies of socket_end[0] and other_end[0] in each reply, and the test closes its
// own right after the flush, so what stays open of those ends is what came with the reply.
TEST_F(XpcClientTest, DescriptorsAreKeptUntilTakenAndTheRestClosedAtClose) {
    int socket_end[2], other_end[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_end), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other_end), 0);
    ScriptedService service("test.fds", [&](xpc_object_t request, xpc_connection_t peer) {
        ScriptedService::reply(request, peer, [&](xpc_object_t r) {
            xpc_dictionary_set_fd(r, "socket_fd", socket_end[0]);
            xpc_dictionary_set_fd(r, "other", other_end[0]);
        });
    });
    ThriftXPCTransport transport("test.fds");
    transport.flush();
    ::close(socket_end[0]);
    ::close(other_end[0]);

    // take_fd hands a descriptor out once: the same key then gives -1, as does a key the reply
    // never had.
    const int taken = transport.take_fd("socket_fd");
    ASSERT_GE(taken, 0);
    EXPECT_EQ(transport.take_fd("socket_fd"), -1);
    EXPECT_EQ(transport.take_fd("missing"), -1);
    ASSERT_EQ(::write(taken, "ping", 4), 4);  // it is the socket we handed out
    char buf[8] = {};
    ASSERT_EQ(::read(socket_end[1], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");

    // The far end of "other" sees end of file only once the transport's copy is closed.
    pollfd far{other_end[1], POLLIN, 0};
    // A zero-timeout poll reports nothing ready while a copy of other_end[0] is still open: no
    // data, no hangup.
    EXPECT_EQ(::poll(&far, 1, 0), 0);
    transport.close();
    ASSERT_EQ(::poll(&far, 1, 5000), 1);
    EXPECT_EQ(::read(other_end[1], buf, sizeof buf), 0);
    EXPECT_NE(::fcntl(taken, F_GETFD), -1);  // what was taken stays open: it is ours
    ::close(taken);
    ::close(socket_end[1]);
    ::close(other_end[1]);
}

// Three failures: the peer cancelled before answering, a reply without thrift_data, and
// thrift_data stored as a string. In each, flush does not throw and the next read finds no data.
// Each case's service and transport end with its iteration, before the next reuses the name.
TEST_F(XpcClientTest, FailedExchangesLeaveNothingToRead) {
    const struct {
        const char* what;
        ScriptedService::Script script;
    } cases[] = {
        {"error reply", [](xpc_object_t, xpc_connection_t peer) { xpc_connection_cancel(peer); }},
        {"reply without data", reply_empty},
        {"data of another type",
         [](xpc_object_t request, xpc_connection_t peer) {
             ScriptedService::reply(request, peer, [](xpc_object_t r) {
                 xpc_dictionary_set_string(r, "thrift_data", "not data");
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedService service("test.fail", c.script);
        ThriftXPCTransport transport("test.fail");
        transport.flush();
        expect_end_of_data(transport);
    }
}

// Unlike the bare client's send to a missing name, which logs the invalidation and the error in
// the reply, the transport's flush leaves only the invalidation line.
TEST_F(XpcClientTest, TransportToAMissingServiceLogsOnlyTheInvalidation) {
    ThriftXPCTransport transport("test.none");
    transport.flush();
    expect_end_of_data(transport);
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{
                  "XPCClient::handle_event - Connection invalidated: Connection invalid"});
}

// After close, flush neither throws nor sends: the refused send is logged once and the read buffer
// stays empty.
TEST_F(XpcClientTest, ClosedTransportRefusesToSend) {
    ScriptedService service("test.svc", reply_empty);
    ThriftXPCTransport transport("test.svc");
    EXPECT_TRUE(transport.isOpen());
    transport.close();
    EXPECT_FALSE(transport.isOpen());
    transport.flush();
    expect_end_of_data(transport);
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{
                  "XPCClient::internal_send_message - Attempted to send message on closed connection"});
    transport.close();  // a second close finds nothing to do
}

}  // namespace
