// quordAgentHelper from the command line to the daemon: real processes, real sockets. The
// helper under test writes its log files under the build tree; these tests run one at a time.
#include "QuordXPCAgent.h"
#include "QuordXPCAgentService_constants.h"
#include "engine.h"
#include "scripted_service.h"
#include "xpc_test_support.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
namespace contract = tovi::oskel::thrift::quord::xpc;
using platform::UniqueFd;

// The agent's service name comes from the generated constants, so the tests look for the same name
// the agent registers.
const std::string& agent_name() {
    return contract::g_QuordXPCAgentService_constants.kAgentServiceName;
}

// The message of every record line, checking each line's prefix on the way.
std::vector<std::string> messages_of(const std::string& text) {
    // A record line is a number of at least six digits, a bracketed timestamp down to
    // microseconds, then "[ error]" and the message.
    static const std::regex line(R"(\d{6,} \[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{6}\] \[ error\] (.*))");
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // A line without that prefix is kept with a marker, so a comparison of messages fails and
        // shows the stray line instead of dropping it.
        if (std::regex_match(l, m, line)) {
            out.push_back(m[1]);
        } else {
            out.push_back("UNEXPECTED LINE: " + l);
        }
    }
    return out;
}

// Exit status from wait, the record messages, and the raw output for failure messages.
struct HelperRun {
    int status = -1;
    std::vector<std::string> messages;
    std::string text;
};

// A daemon of the tests' own, on a thread: how it treats each connection is the test's choice.
class TestDaemon {
public:
    // kReceiveThenClose takes one descriptor and then drops the connection, kHold takes it and
    // keeps the connection open, and kCloseOnAccept drops each connection without reading.
    enum class Mode { kReceiveThenClose, kHold, kCloseOnAccept };

    // Binds and listens on the given path, opens a pipe used only to stop the thread, and then
    // starts the accept loop.
    TestDaemon(const std::string& path, Mode mode) : mode_(mode) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_.get(), 64);
        ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    // Closing the pipe's write end wakes the thread's poll so it returns; the read end is closed
    // only after the join, because the thread still polls it until then.
    ~TestDaemon() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
    }
    // Atomic because the daemon thread counts while the test thread reads.
    int received() const { return received_.load(); }

private:
    // Waits for either a connection or the stop signal; the stop signal wins even when a
    // connection is also ready.
    void run() {
        std::vector<UniqueFd> held;
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents) return;
            UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // A failed accept or the close-on-accept mode drops the connection right away, which
            // the helper sees as a send failure.
            if (!c || mode_ == Mode::kCloseOnAccept) continue;
            char b;
            char control[CMSG_SPACE(sizeof(int))];
            iovec iov{&b, 1};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // One data byte must arrive with a control header for it to count; the received
            // descriptor is closed at once so the daemon holds no extra files.
            if (::recvmsg(c.get(), &msg, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&msg)) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
                ::close(fd);
                ++received_;
            }
            // Held connections stay open in held until run returns, so in kHold the helper never
            // sees the peer close.
            if (mode_ == Mode::kHold) held.push_back(std::move(c));
        }
    }

    Mode mode_;
    UniqueFd listener_;
    int stop_[2];
    std::atomic<int> received_{0};
    std::thread thread_;
};

class HelperTest : public ::testing::Test {
protected:
    // The log directory is removed before each test so log file numbering starts again from
    // 000000, which LogFileHoldsTheSameLinesAsStandardError depends on.
    void SetUp() override {
        xpcimpl::Engine::get();
        rendezvous_ = domain_.root() + "/rv.sock";
        log_dir_ = std::string(HELPER_LOG_DIR);
        std::system(("rm -rf '" + log_dir_ + "'").c_str());
    }
    void TearDown() override { std::system(("rm -rf '" + log_dir_ + "'").c_str()); }

    // The agent counts as ready once its service entry appears in the private domain directory.
    void start_agent() {
        agent_.reset(new Child({QUORD_AGENT}, domain_.root() + "/agent.log"));
        ASSERT_TRUE(wait_for_path(domain_.dir() + "/" + agent_name()));
    }
    void start_daemon(const std::string& path) {
        daemon_.reset(new Child({QUORD_RENDEZVOUS, path}, domain_.root() + "/rv.out"));
        ASSERT_TRUE(wait_for_path(path));
    }
    // Runs the helper to completion; the old output file is removed first so a run that writes
    // nothing is not read as the previous run's text.
    HelperRun run_helper(std::vector<std::string> args) {
        args.insert(args.begin(), HELPER);
        const std::string out = domain_.root() + "/helper.out";
        ::unlink(out.c_str());
        HelperRun run;
        {
            Child helper(args, out);
            run.status = helper.wait();
        }
        run.text = read_file(out);
        run.messages = messages_of(run.text);
        return run;
    }

    PrivateDomain domain_;
    std::string rendezvous_;
    std::string log_dir_;
    std::unique_ptr<Child> agent_;
    std::unique_ptr<Child> daemon_;
};

// ASSERT here returns only from this function; the calling test goes on with its own checks.
void expect_exit(const HelperRun& run, int code) {
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.text;
    EXPECT_EQ(WEXITSTATUS(run.status), code) << run.text;
}

TEST_F(HelperTest, NoArgumentIsRefusedBeforeAnythingElse) {
    const HelperRun run = run_helper({});
    expect_exit(run, 1);
    EXPECT_EQ(run.messages, std::vector<std::string>{
                                "quordAgentHelper: missing the required rendezvous socket path "
                                "argument."});
}

// Success is seen from the daemon's side: its output names the agent's pid as the peer of the
// handed-over descriptor.
TEST_F(HelperTest, HandOffSucceedsAndExtraArgumentsAreIgnored) {
    start_agent();
    start_daemon(rendezvous_);
    const HelperRun run = run_helper({rendezvous_, "extra", "arguments"});
    expect_exit(run, 0);
    EXPECT_TRUE(run.messages.empty()) << run.text;
    EXPECT_TRUE(wait_for_text(domain_.root() + "/rv.out",
                              "its peer is pid " + std::to_string(agent_->pid())));
}

// A 103-byte path is used whole; at 104 the helper refuses it, and the message shows the limit as
// "(104 >= 104)".
TEST_F(HelperTest, PathLengthLimit) {
    start_agent();
    // Exactly 103 bytes: accepted and used whole.
    std::string path103 = domain_.root() + "/";
    path103 += std::string(103 - path103.size(), 'r');
    ASSERT_EQ(path103.size(), 103u);
    start_daemon(path103);
    HelperRun run = run_helper({path103});
    expect_exit(run, 0);
    EXPECT_TRUE(run.messages.empty()) << run.text;

    const std::string path104 = path103 + "x";
    run = run_helper({path104});
    expect_exit(run, 1);
    EXPECT_EQ(run.messages,
              std::vector<std::string>{"quordAgentHelper: rendezvous socket path is too long (104 "
                                       ">= 104) and would be truncated: \"" + path104 + "\""});
}

// Each case checks only a prefix of the one message; the empty path case accepts any errno value
// after "errno=".
TEST_F(HelperTest, ConnectFailuresAreReportedWithErrno) {
    start_agent();
    const struct {
        const char* what;
        std::string path;
        const char* expected_errno;
    } cases[] = {
        {"nothing there", domain_.root() + "/nobody.sock", "errno=2"},
        {"a file that is not a socket", domain_.root() + "/agent.log", "errno=111"},
        {"empty path", "", "errno="},
    };
    for (const auto& c : cases) {
        const HelperRun run = run_helper({c.path});
        expect_exit(run, 1);
        ASSERT_EQ(run.messages.size(), 1u) << c.what << "\n" << run.text;
        // rfind from position 0 returning 0 is a starts-with test.
        EXPECT_EQ(run.messages[0].rfind("quordAgentHelper: connect to the rendezvous socket \"" +
                                            c.path + "\" failed: " + c.expected_errno,
                                        0),
                  0u)
            << c.what << ": " << run.messages[0];
    }
}

// With no agent the connection is invalidated first, then the openSocket call fails, giving two
// messages in that order.
TEST_F(HelperTest, NoAgentRunning) {
    start_daemon(rendezvous_);
    const HelperRun run = run_helper({rendezvous_});
    expect_exit(run, 1);
    EXPECT_EQ(run.messages,
              (std::vector<std::string>{
                  "XPCClient::handle_event - Connection invalidated: Connection invalid",
                  "quordAgentHelper: exception calling the agent's openSocket: No more data to "
                  "read."}));
}

// Serializes an openSocket reply with the binary protocol, sequence id 0, as the agent would send
// it, so a scripted service can return exactly these bytes.
std::string open_socket_reply(const std::function<void(contract::QuordXPCAgent_openSocket_result&)>& fill) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol p(buffer);
    p.writeMessageBegin("openSocket", apache::thrift::protocol::T_REPLY, 0);
    contract::QuordXPCAgent_openSocket_result r;
    fill(r);
    r.write(&p);
    p.writeMessageEnd();
    return buffer->getBufferAsString();
}

ScriptedService::Script reply_with(std::string bytes) {
    // bytes is captured by value because the script runs later, after this function's argument is
    // gone.
    return [bytes](xpc_object_t request, xpc_connection_t peer) {
        ScriptedService::reply(request, peer, [&](xpc_object_t r) {
            xpc_dictionary_set_data(r, "thrift_data", bytes.data(), bytes.size());
        });
    };
}

// The declared service error comes back to the helper as a thrown exception whose text includes
// the error code name and the context.
TEST_F(HelperTest, AgentAnswersWithADeclaredError) {
    start_daemon(rendezvous_);
    ScriptedService agent(agent_name().c_str(),
                          reply_with(open_socket_reply([](contract::QuordXPCAgent_openSocket_result& r) {
                              r.serviceError.errorCode = contract::ErrorCode::kOpenSocketError;
                              r.serviceError.context = "no sockets today";
                              r.__isset.serviceError = true;
                          })));
    const HelperRun run = run_helper({rendezvous_});
    expect_exit(run, 1);
    EXPECT_EQ(run.messages,
              std::vector<std::string>{
                  "quordAgentHelper: exception calling the agent's openSocket: TException - "
                  "service has thrown: QuordXPCException(errorCode=kOpenSocketError, "
                  "context=no sockets today)"});
}

// The reply carries a success value but no descriptor is attached to the message, so the helper
// must fail instead of using the number 5.
TEST_F(HelperTest, AgentReplyWithoutADescriptor) {
    start_daemon(rendezvous_);
    ScriptedService agent(agent_name().c_str(),
                          reply_with(open_socket_reply([](contract::QuordXPCAgent_openSocket_result& r) {
                              r.success.socketFileDescriptor = 5;
                              r.__isset.success = true;
                          })));
    const HelperRun run = run_helper({rendezvous_});
    expect_exit(run, 1);
    EXPECT_EQ(run.messages, std::vector<std::string>{
                                "quordAgentHelper: the agent did not return a socket descriptor."});
}

// The agent's server runs in a mode that never answers, so the helper is left waiting on a reply
// when the agent is killed.
TEST_F(HelperTest, AgentKilledWhileTheHelperWaitsForItsReply) {
    start_daemon(rendezvous_);
    Child agent({XPC_TEST_SERVER, agent_name(), "silent"});
    ASSERT_TRUE(wait_for_path(domain_.dir() + "/" + agent_name()));
    const std::string out = domain_.root() + "/helper.out";
    Child helper({HELPER, rendezvous_}, out);
    // Once the helper's request is with the agent, the agent goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    agent.kill();
    // Bounded: the helper must not wait for a reply that cannot come.
    int status = -1;
    // Polls up to 500 times, 10 ms apart, about 5 seconds; waitpid returning 0 means the helper
    // still runs, so status is set back to -1 to keep looping.
    for (int i = 0; i < 500 && status == -1; ++i) {
        if (::waitpid(helper.pid(), &status, WNOHANG) == 0) {
            status = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_NE(status, -1) << "the helper still waits";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const auto messages = messages_of(read_file(out));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              "quordAgentHelper: exception calling the agent's openSocket: No more data to read.");
}

// The daemon receives the descriptor and closes straight away; the helper takes that close as the
// end of its wait and exits 0 without a message.
TEST_F(HelperTest, DaemonThatClosesAtOnceEndsTheWaitSilently) {
    start_agent();
    TestDaemon daemon(rendezvous_, TestDaemon::Mode::kReceiveThenClose);
    const HelperRun run = run_helper({rendezvous_});
    expect_exit(run, 0);
    EXPECT_TRUE(run.messages.empty()) << run.text;
    EXPECT_EQ(daemon.received(), 1);
}

// Whether the close beats the send is a race, so up to 300 runs are tried until one meets it; no
// run may end by a signal.
TEST_F(HelperTest, DaemonClosingOnAcceptNeverKillsTheHelper) {
    start_agent();
    TestDaemon daemon(rendezvous_, TestDaemon::Mode::kCloseOnAccept);
    bool send_failed = false;
    for (int i = 0; i < 300 && !send_failed; ++i) {
        const HelperRun run = run_helper({rendezvous_});
        ASSERT_FALSE(WIFSIGNALED(run.status)) << "killed by signal " << WTERMSIG(run.status);
        ASSERT_TRUE(WIFEXITED(run.status));
        if (WEXITSTATUS(run.status) == 0) continue;  // the send went out before the close
        // A failed send yields exactly two messages: the sendmsg errno line, then the summary
        // line.
        ASSERT_EQ(run.messages.size(), 2u) << run.text;
        EXPECT_TRUE(std::regex_match(
            run.messages[0],
            std::regex(R"(quordAgentHelper: sendmsg\(\) of the agent descriptor failed: errno=(32|104))")))
            << run.messages[0];
        EXPECT_EQ(run.messages[1], "quordAgentHelper: failed to send the agent descriptor to Quord.");
        send_failed = true;
    }
    EXPECT_TRUE(send_failed) << "no run met a closed daemon";
}

// Each run writes a new numbered log file whose contents match its standard error byte for byte.
TEST_F(HelperTest, LogFileHoldsTheSameLinesAsStandardError) {
    HelperRun run = run_helper({});
    expect_exit(run, 1);
    EXPECT_EQ(read_file(log_dir_ + "/QuordAgentHelper_000000.log"), run.text);
    run = run_helper({domain_.root() + "/nobody.sock"});
    EXPECT_EQ(read_file(log_dir_ + "/QuordAgentHelper_000001.log"), run.text);

    // A log directory that cannot be used costs the file and nothing else.
    std::system(("rm -rf '" + log_dir_ + "'").c_str());
    // A plain file where the log directory should be stops the directory from being created; the
    // run must still give the same exit code and messages.
    std::fclose(std::fopen(log_dir_.c_str(), "w"));
    run = run_helper({});
    expect_exit(run, 1);
    EXPECT_EQ(run.messages, std::vector<std::string>{
                                "quordAgentHelper: missing the required rendezvous socket path "
                                "argument."});
    ::unlink(log_dir_.c_str());
}

// One warm-up run first, so descriptors opened on first use are counted in the baseline before the
// thousand runs.
TEST_F(HelperTest, ThousandHandOffsLeaveTheAgentAndTheDaemonAsTheyWere) {
    start_agent();
    start_daemon(rendezvous_);
    expect_exit(run_helper({rendezvous_}), 0);
    const int agent_fds = settled_fd_count_of(agent_->pid());
    const int daemon_fds = settled_fd_count_of(daemon_->pid());
    for (int i = 0; i < 1000; ++i) {
        const HelperRun run = run_helper({rendezvous_});
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.text;
    }
    // Counts are polled for up to 10 seconds, since descriptors from the last runs may still be
    // closing when the loop ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((fd_count_of(agent_->pid()) != agent_fds || fd_count_of(daemon_->pid()) != daemon_fds) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fd_count_of(agent_->pid()), agent_fds);
    EXPECT_EQ(fd_count_of(daemon_->pid()), daemon_fds);
}

// Labelled slow: it waits out the whole 20000 ms.
TEST_F(HelperTest, SlowDaemonThatNeverAnswersTimesOutAndStillSucceeds) {
    // The held connection never closes, so the helper waits out its full timeout, reports it, and
    // still exits 0.
    start_agent();
    TestDaemon daemon(rendezvous_, TestDaemon::Mode::kHold);
    const HelperRun run = run_helper({rendezvous_});
    expect_exit(run, 0);
    EXPECT_EQ(run.messages,
              std::vector<std::string>{
                  "quordAgentHelper: timed out after 20000 ms waiting for Quord to receive the "
                  "agent descriptor; closing anyway."});
}

}  // namespace
