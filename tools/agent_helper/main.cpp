// quordAgentHelper: asks the per-user agent for a socket and hands it to the daemon Quord over
// the rendezvous socket whose path is the one argument. Exit status 0: the socket was sent;
// 1: it was not. Everything it has to say goes to the log (standard error and the log files).
#include "QuordXPCAgentClientWrapper.h"
#include "libtoviutil/LogUtils.h"

#include <boost/log/core.hpp>
#include <boost/log/utility/exception_handler.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#ifndef TOVI_HELPER_LOG_DIR
#define TOVI_HELPER_LOG_DIR "/Library/Logs/Quelmar/Oskel/LicenseServices/AgentHelper"
#endif

namespace {

namespace contract = tovi::oskel::thrift::quord::xpc;
using tovi::log::error;

constexpr int kAgentDescriptorTimeoutMs = 20000;
// The size of the path field of the address on the platform the daemon was made for; a longer
// path would be truncated there, so it is refused everywhere.
constexpr std::size_t kMaxRendezvousPath = 104;
constexpr char kLogFilePattern[] = TOVI_HELPER_LOG_DIR "/QuordAgentHelper_%6N.log";
constexpr std::uintmax_t kLogRotationSize = 5242880;
constexpr std::uintmax_t kLogMaxTotalSize = 26214400;

void set_up_logging() {
    tovi::log::init_logging(true, true, true, tovi::log::warn);
    boost::log::core::get()->set_exception_handler(boost::log::make_exception_suppressor());
    try {
        const std::string pattern(kLogFilePattern);
        tovi::log::ensure_log_directory(pattern);
        tovi::log::add_rotating_file_sink(pattern, kLogRotationSize, kLogMaxTotalSize, true, true,
                                          true);
    } catch (...) {
        // Without a log file the helper still logs to standard error.
    }
}

// The agent's socket, or -1 when the agent gave none. Throws what the agent layers throw. The
// client, and with it the XPC connection, is gone when this returns.
int request_agent_socket() {
    std::shared_ptr<tovi::xpc::QuordXPCAgentClientWrapper> client =
        tovi::xpc::makeAgentClientWrapper();
    contract::OpenSocketResponse response;
    client->openSocket(response, contract::ServiceSocket::kAgentServiceSocket);
    return response.__isset.socketFileDescriptor ? response.socketFileDescriptor : -1;
}

// One byte 'F' with the agent's socket as SCM_RIGHTS, flags 0.
ssize_t send_descriptor(int rendezvous, int agent_fd) {
    char byte = 'F';
    iovec iov{&byte, 1};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    std::memset(&control, 0, sizeof control);
    msghdr msg{};
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    msg.msg_flags = 0;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(header), &agent_fd, sizeof agent_fd);
    return ::sendmsg(rendezvous, &msg, 0);
}

}  // namespace

int main(int argc, char* argv[]) {
    // A daemon that has already closed its end would otherwise kill the helper with SIGPIPE in
    // sendmsg; ignored, the send fails with EPIPE and is reported like any other failure.
    ::signal(SIGPIPE, SIG_IGN);
    set_up_logging();

    if (argc < 2) {
        TOVI_LOG(error, "quordAgentHelper: missing the required rendezvous socket path argument.");
        return 1;
    }
    const char* const path = argv[1];

    int agent_fd = -1;
    try {
        agent_fd = request_agent_socket();
    } catch (const std::exception& e) {
        TOVI_LOG(error, "quordAgentHelper: exception calling the agent's openSocket: %s", e.what());
        return 1;
    }
    if (agent_fd < 0) {
        TOVI_LOG(error, "quordAgentHelper: the agent did not return a socket descriptor.");
        return 1;
    }

    const int rendezvous = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rendezvous < 0) {
        const int err = errno;
        TOVI_LOG(error,
                 "quordAgentHelper: socket() for the rendezvous connection failed: errno=%d", err);
        ::close(agent_fd);
        return 1;
    }

    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::size_t path_length = std::strlen(path);
    if (path_length >= kMaxRendezvousPath) {
        TOVI_LOG(error,
                 "quordAgentHelper: rendezvous socket path is too long (%lu >= %lu) and would be "
                 "truncated: \"%s\"",
                 static_cast<unsigned long>(path_length),
                 static_cast<unsigned long>(kMaxRendezvousPath), path);
        ::close(rendezvous);
        ::close(agent_fd);
        return 1;
    }
    std::strncpy(address.sun_path, path, kMaxRendezvousPath - 1);
    if (::connect(rendezvous, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        TOVI_LOG(error, "quordAgentHelper: connect to the rendezvous socket \"%s\" failed: errno=%d",
                 path, err);
        ::close(rendezvous);
        ::close(agent_fd);
        return 1;
    }

    if (send_descriptor(rendezvous, agent_fd) < 0) {
        const int err = errno;
        TOVI_LOG(error, "quordAgentHelper: sendmsg() of the agent descriptor failed: errno=%d",
                 err);
        ::close(rendezvous);
        ::close(agent_fd);
        TOVI_LOG(error, "quordAgentHelper: failed to send the agent descriptor to Quord.");
        return 1;
    }

    // Readable means the daemon answered or closed its end; nothing is read. A failed poll is
    // not an error: the descriptor was sent.
    pollfd wait_record{rendezvous, POLLIN, 0};
    if (::poll(&wait_record, 1, kAgentDescriptorTimeoutMs) == 0) {
        TOVI_LOG(error,
                 "quordAgentHelper: timed out after %d ms waiting for Quord to receive the agent "
                 "descriptor; closing anyway.",
                 kAgentDescriptorTimeoutMs);
    }
    ::close(rendezvous);
    ::close(agent_fd);
    return 0;
}
