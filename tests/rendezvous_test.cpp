// The reference rendezvous daemon, as a real process, fed by a sender written with raw sendmsg.
#include "QuordXPCAgentClientWrapper.h"
#include "QuordXPCAgentService_constants.h"
#include "engine.h"
#include "xpc_test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
namespace contract = tovi::oskel::thrift::quord::xpc;
using platform::UniqueFd;

class RendezvousTest : public ::testing::Test {
protected:
    // Creating the engine first, before any sockets, keeps its descriptors out of later counts.
    // The daemon's socket and output file live in the private domain's root.
    void SetUp() override {
        xpcimpl::Engine::get();
        path_ = domain_.root() + "/rv.sock";
        out_ = domain_.root() + "/rv.out";
    }
    // The daemon's output file is shared, so later checks search everything written so far. start
    // only returns once the socket path exists, so a connect right after it cannot race the
    // daemon.
    void start(bool once = false) {
        std::vector<std::string> argv{QUORD_RENDEZVOUS};
        if (once) argv.push_back("--once");
        argv.push_back(path_);
        daemon_.reset(new Child(argv, out_));
        ASSERT_TRUE(wait_for_path(path_));
    }
    // A socket from the real agent, as the helper would get it.
    int agent_socket() {
        auto client = tovi::xpc::makeAgentClientWrapper();
        contract::OpenSocketResponse response;
        client->openSocket(response, contract::ServiceSocket::kAgentServiceSocket);
        return response.socketFileDescriptor;
    }
    // Hands over and waits until the daemon has closed the connection.
    void hand_over(const std::string& bytes, const std::vector<int>& fds) {
        UniqueFd s = connect_unix(path_);
        ASSERT_TRUE(s);
        ASSERT_TRUE(send_with_descriptors(s.get(), bytes.data(), bytes.size(), fds));
        char b;
        EXPECT_LE(::read(s.get(), &b, 1), 0);  // end of file (or a reset): the daemon is done
    }

    PrivateDomain domain_;
    std::string path_;
    std::string out_;
    std::unique_ptr<Child> daemon_;
};

// The baseline is measured after the daemon settles. Every refusal below must bring the daemon
// back to it, and so must the one accepted hand-over.
TEST_F(RendezvousTest, RefusesEverythingButOneByteAndOneConnectedStreamSocket) {
    Child agent({QUORD_AGENT}, domain_.root() + "/agent.log");
    ASSERT_TRUE(wait_for_path(domain_.dir() + "/" +
                              contract::g_QuordXPCAgentService_constants.kAgentServiceName));
    start();
    const int daemon_fds = settled_fd_count_of(daemon_->pid());

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int dgram[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, dgram), 0);
    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int silent[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, silent), 0);
    ::close(silent[1]);  // nobody will answer getVersion on it
    const int good = agent_socket();
    ASSERT_GE(good, 0);
    // Twenty copies of one descriptor are sent to overflow the daemon's control buffer, which is
    // expected to be logged as truncated control data.
    std::vector<int> many;
    for (int i = 0; i < 20; ++i) many.push_back(good);

    const struct {
        const char* what;
        std::string bytes;
        std::vector<int> fds;
        const char* logged;
    } cases[] = {
        {"wrong byte", "G", {good}, "refused: wrong byte (byte 0x47, 1 descriptors)"},
        {"no descriptor", "F", {}, "refused: no descriptor"},
        {"two descriptors", "F", {good, good}, "refused: more than one descriptor"},
        {"truncated control data", "F", many, "refused: truncated control data"},
        {"a pipe", "F", {pipe_ends[0]}, "refused the descriptor: not a socket"},
        {"an Internet socket", "F", {udp.get()}, "refused the descriptor: not a Unix-domain socket"},
        {"a datagram socket", "F", {dgram[0]}, "refused the descriptor: not a stream socket"},
        {"an unconnected socket", "F", {unconnected.get()}, "refused the descriptor: not connected"},
        {"a socket nobody answers on", "F", {silent[0]}, "does not answer getVersion"},
    };
    for (const auto& c : cases) {
        hand_over(c.bytes, c.fds);
        EXPECT_TRUE(wait_for_text(out_, c.logged)) << c.what;
    }
    // Nothing that was refused stayed open in the daemon.
    EXPECT_EQ(fd_count_of(daemon_->pid()), daemon_fds);
    // The search runs before the good hand-over, so the acceptance message must be absent after
    // all the refusals.
    EXPECT_EQ(read_file(out_).find("received an agent socket"), std::string::npos);

    // The real thing is reported with the agent's pid.
    hand_over("F", {good});
    EXPECT_TRUE(wait_for_text(out_, "pid " + std::to_string(agent.pid()) + ", uid "));
    EXPECT_TRUE(wait_for_text(out_, "received an agent socket from pid " + std::to_string(getpid())));
    EXPECT_EQ(fd_count_of(daemon_->pid()), daemon_fds);
    for (int fd : {pipe_ends[0], pipe_ends[1], dgram[0], dgram[1], silent[0], good}) ::close(fd);
}

// A hand-over with no descriptor makes the --once daemon exit with status 1, and a valid socket
// makes it exit with 0. The first child was already waited on before start replaces it.
TEST_F(RendezvousTest, OnceExitsWithTheHandOffsOutcome) {
    start(/*once=*/true);
    hand_over("F", {});
    EXPECT_EQ(WEXITSTATUS(daemon_->wait()), 1);

    Child agent({QUORD_AGENT}, domain_.root() + "/agent.log");
    ASSERT_TRUE(wait_for_path(domain_.dir() + "/" +
                              contract::g_QuordXPCAgentService_constants.kAgentServiceName));
    start(/*once=*/true);
    const int good = agent_socket();
    hand_over("F", {good});
    ::close(good);
    EXPECT_EQ(WEXITSTATUS(daemon_->wait()), 0);
    struct stat st;
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);  // the socket file went with the daemon
}

TEST_F(RendezvousTest, RefusesAPathThatDoesNotFitAndAFileThatIsNotASocket) {
    // "/tmp/" plus 110 characters is 115 bytes. The limit of 107 leaves room for the terminating
    // NUL in Linux's 108-byte sun_path.
    const std::string long_path = "/tmp/" + std::string(110, 'p');
    Child too_long({QUORD_RENDEZVOUS, long_path}, out_);
    EXPECT_EQ(WEXITSTATUS(too_long.wait()), 1);
    EXPECT_NE(read_file(out_).find("socket path does not fit (115 bytes, at most 107)"),
              std::string::npos);

    // An ordinary empty file created at the socket path makes the daemon refuse to start instead
    // of replacing the file.
    std::fclose(std::fopen(path_.c_str(), "w"));
    Child not_socket({QUORD_RENDEZVOUS, path_}, out_);
    EXPECT_EQ(WEXITSTATUS(not_socket.wait()), 1);
    EXPECT_NE(read_file(out_).find("exists and is not a socket"), std::string::npos);
}

// SIGTERM must give a clean exit status of 0 and unlink the socket file, which lstat then fails to
// find.
TEST_F(RendezvousTest, StopsOnSigtermAndRemovesItsSocket) {
    start();
    daemon_->kill(SIGTERM);
    EXPECT_EQ(WEXITSTATUS(daemon_->wait()), 0);
    struct stat st;
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

}  // namespace
