/*
 * Listens on a Unix stream socket at a path, one connection at a time, for a helper that hands
 * over an agent socket. listen() binds the path owner-only and opens a signalfd for the stop
 * signals; those must already be blocked in the caller, or the signals are not delivered to the
 * signalfd. serve() polls the listener and the signalfd and passes each accepted connection to
 * handle(). handle() receives exactly one descriptor, checks that it is a connected Unix stream
 * socket, calls getVersion on it over framed binary Thrift, and prints who sent it and who answers
 * on it. Every wait on a peer is bounded by kPeerTimeoutMs.
 */
#include "Rendezvous.h"

#include "QuordXPCAgent.h"
#include "libtoviutil/LogUtils.h"

#include <platform/scm_rights.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quord {
namespace rendezvous {

namespace contract = tovi::oskel::thrift::quord::xpc;
using platform::UniqueFd;
using tovi::log::error;
using tovi::log::norm;

namespace {

// The control buffer has room for 16 descriptors: a message carrying 2 to 16 is refused as more
// than one descriptor, and one carrying more arrives truncated and is refused for that.
constexpr size_t kMaxDescriptorsLooked = 16;

// Callers ignore the result and zero the ucred first, so pid and uid are printed as whatever the
// struct holds after a failed lookup.
bool peer_credentials(int fd, ucred& cred) {
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
}

// Returns -1 on failure. Callers compare against AF_UNIX, SOCK_STREAM or 1, so a failed lookup
// refuses the first two checks; for SO_ACCEPTCONN, -1 is not 1 and getpeername decides.
int socket_option(int fd, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

}  // namespace

Rendezvous::Rendezvous(std::string path, const sigset_t& stop_signals)
    : path_(std::move(path)), stop_signals_(stop_signals) {}

Rendezvous::~Rendezvous() {
    // listener_ is set only when listen() fully succeeded, so the path is unlinked only then; a
    // path that held a non-socket is never removed.
    if (listener_) ::unlink(path_.c_str());
}

bool Rendezvous::listen() {
    sockaddr_un addr{};
    // sun_path must hold the path and its terminating NUL: with a 108-byte sun_path, as on Linux,
    // 107 characters fit.
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
        TOVI_LOG(error, "quordRendezvous: socket path does not fit (%lu bytes, at most %lu): \"%s\"",
                 static_cast<unsigned long>(path_.size()),
                 static_cast<unsigned long>(sizeof addr.sun_path - 1), path_);
        return false;
    }
    struct stat st;
    // lstat sees a symbolic link at the path as itself, so it is refused as not a socket rather
    // than followed.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            TOVI_LOG(error, "quordRendezvous: \"%s\" exists and is not a socket", path_);
            return false;
        }
        ::unlink(path_.c_str());  // a socket left behind by an earlier run
    }
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr.sun_family = AF_UNIX;
    // The copy includes the NUL that the size check above left room for.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // Short-circuit order: bind creates the file, chmod restricts it to the owner before listen
    // lets anyone connect, and any failure skips the remaining steps.
    if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(sock.get(), 16) != 0) {
        TOVI_LOG(error, "quordRendezvous: cannot listen on \"%s\": errno=%d", path_, errno);
        return false;
    }
    signals_.reset(::signalfd(-1, &stop_signals_, SFD_CLOEXEC));
    // Set last, so the destructor unlinks only after every step above worked.
    listener_ = std::move(sock);
    TOVI_LOG(norm, "quordRendezvous: listening on \"%s\"", path_);
    return true;
}

int Rendezvous::serve(bool once) {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // A pending stop signal wins over a pending connection when poll reports both.
        if (fds[1].revents) return 0;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept is skipped and the loop polls again.
        if (!connection) continue;
        const bool ok = handle(connection.get());
        connection.reset();  // the helper's wait ends here
        if (once) return ok ? 0 : 1;
    }
}

bool Rendezvous::handle(int connection) {
    ucred sender{};
    // The sender's credentials come from the accepted connection; the agent's come later from the
    // peer of the received socket.
    peer_credentials(connection, sender);
    UniqueFd received = receive_descriptor(connection);
    if (!received) return false;
    // The descriptor is checked before any Thrift traffic, so getVersion is only sent over a
    // connected Unix stream socket.
    if (!check_descriptor(received.get())) return false;
    ucred agent{};
    peer_credentials(received.get(), agent);
    std::string version;
    if (!ask_version(received.get(), version)) return false;
    std::printf(
        "quordRendezvous: received an agent socket from pid %d (uid %d); its peer is pid %d "
        "(uid %d): %s\n",
        sender.pid, static_cast<int>(sender.uid), agent.pid, static_cast<int>(agent.uid),
        version.c_str());
    std::fflush(stdout);
    return true;
}

// Exactly one byte 'F' and exactly one descriptor; anything else is refused, and whatever
// arrived is closed.
UniqueFd Rendezvous::receive_descriptor(int connection) {
    pollfd ready{connection, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&ready, 1, kPeerTimeoutMs)) < 0 && errno == EINTR) {
    }
    // A helper that connects but sends nothing releases the daemon after kPeerTimeoutMs.
    if (rc == 0) {
        TOVI_LOG(error, "quordRendezvous: refused: no hand-off within %d ms", kPeerTimeoutMs);
        return UniqueFd();
    }
    char byte = 0;
    iovec iov{&byte, 1};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int) * kMaxDescriptorsLooked)];
    } control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    ssize_t n;
    // MSG_CMSG_CLOEXEC sets close-on-exec on received descriptors as they arrive.
    while ((n = ::recvmsg(connection, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    std::vector<UniqueFd> fds;
    // Descriptors are taken into fds before any check, so refused ones are closed when fds goes
    // out of scope.
    if (n >= 0) platform::take_descriptors(msg, fds);
    const char* refusal = nullptr;
    if (n < 0) {
        refusal = "receive failed";
    } else if (n == 0) {
        refusal = "closed without a hand-off";
    } else if (msg.msg_flags & MSG_CTRUNC) {
        refusal = "truncated control data";
    } else if (byte != 'F') {
        refusal = "wrong byte";
    } else if (fds.empty()) {
        refusal = "no descriptor";
    } else if (fds.size() > 1) {
        refusal = "more than one descriptor";
    }
    if (refusal != nullptr) {
        TOVI_LOG(error, "quordRendezvous: refused: %s (byte 0x%02x, %lu descriptors)", refusal,
                 static_cast<unsigned>(static_cast<unsigned char>(byte)),
                 static_cast<unsigned long>(fds.size()));
        return UniqueFd();
    }
    return std::move(fds.front());
}

bool Rendezvous::check_descriptor(int fd) {
    struct stat st;
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    const char* refusal = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        refusal = "not a socket";
    } else if (socket_option(fd, SO_DOMAIN) != AF_UNIX) {
        refusal = "not a Unix-domain socket";
    } else if (socket_option(fd, SO_TYPE) != SOCK_STREAM) {
        refusal = "not a stream socket";
    } else if (socket_option(fd, SO_ACCEPTCONN) == 1 ||
               ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        refusal = "not connected";
    }
    if (refusal != nullptr) {
        TOVI_LOG(error, "quordRendezvous: refused the descriptor: %s", refusal);
        return false;
    }
    return true;
}

bool Rendezvous::ask_version(int fd, std::string& description) {
    try {
        // The Thrift socket closes what it holds: it gets a duplicate of ours, owned here until
        // the socket object exists.
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy) throw std::runtime_error("dup failed");
        auto socket = std::make_shared<apache::thrift::transport::TSocket>(copy.get());
        copy.release();
        // Each send and each receive is limited to kPeerTimeoutMs, so an agent that never answers
        // makes getVersion throw instead of hanging.
        socket->setRecvTimeout(kPeerTimeoutMs);
        socket->setSendTimeout(kPeerTimeoutMs);
        // Framing sends the 4-byte length prefix the agent side expects before each message.
        auto framed = std::make_shared<apache::thrift::transport::TFramedTransport>(socket);
        contract::QuordXPCAgentClient client(
            std::make_shared<apache::thrift::protocol::TBinaryProtocol>(framed));
        contract::AgentVersion version;
        // Transport and protocol errors throw here and are reported by the catch below; the
        // received descriptor itself stays owned by handle().
        client.getVersion(version);
        framed->close();
        description = "agent " + version.agentVersion + ", interface " +
                      std::to_string(version.interfaceVersion) + ", pid " +
                      std::to_string(version.pid) + ", uid " + std::to_string(version.uid);
        return true;
    } catch (const std::exception& e) {
        TOVI_LOG(error, "quordRendezvous: the descriptor does not answer getVersion: %s", e.what());
        return false;
    }
}

}  // namespace rendezvous
}  // namespace quord
