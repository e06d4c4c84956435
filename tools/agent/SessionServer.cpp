/*
 * Runs one I/O thread that waits on an epoll set holding an eventfd and every session socket.
 * add() passes a descriptor to that thread through a mutex-guarded queue and a write to the
 * eventfd. The thread moves queued descriptors into its own map, reads each readable socket into
 * that session's buffer, and answers every complete length-prefixed frame with one Thrift call.
 * The destructor sets the stop flag and writes to the eventfd so the thread leaves epoll_wait,
 * closes every session itself and is joined.
 */
#include "SessionServer.h"

#include "AgentHandler.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quord {
namespace agent {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

SessionServer::SessionServer()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The eventfd is registered before the thread starts, so the thread's first epoll_wait can
    // already be woken by add() or the destructor.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeup_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &ev);
    // Started last, so run() finds epoll_ and wakeup_ already set up.
    thread_ = std::thread([this] { run(); });
}

SessionServer::~SessionServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Any nonzero write wakes the thread; the value is irrelevant because take_new() reads and
    // resets the whole counter.
    const uint64_t one = 1;
    while (::write(wakeup_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Joined before members are destroyed, because the thread still uses epoll_, wakeup_ and
    // sessions_ until it returns.
    thread_.join();
}

void SessionServer::add(int fd) {
    // Owned from the first line, so the descriptor is closed even if the push below throws.
    platform::UniqueFd owned(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only queued here: sessions_ and the epoll registrations belong to the I/O thread alone.
        incoming_.push_back(std::move(owned));
    }
    const uint64_t one = 1;
    while (::write(wakeup_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void SessionServer::take_new() {
    uint64_t n;
    // One read resets the eventfd counter, so several add() calls need only one pass: three adds
    // leave the counter at 3, one read clears it, and the swap takes all three descriptors.
    while (::read(wakeup_.get(), &n, sizeof n) < 0 && errno == EINTR) {
    }
    std::vector<platform::UniqueFd> fresh;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fresh.swap(incoming_);
    }
    for (auto& fd : fresh) {
        const int number = fd.get();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = number;
        // On failure the descriptor stays in fresh and is closed when fresh goes out of scope.
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, number, &ev) != 0) continue;  // closed
        sessions_[number].fd = std::move(fd);
        ++count_;
    }
}

void SessionServer::run() {
    epoll_event events[64];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The flag is looked at once per wakeup, so the destructor's eventfd write is what
            // brings the thread back here.
            if (stopping_) break;
        }
        const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
        // EINTR retries; any other failure ends the loop, and the sessions are then closed below.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wakeup_.get()) {
                take_new();
            } else {
                serve(events[i].data.fd);
            }
        }
    }
    // Erasing the map closes every session socket on the thread that owns them.
    sessions_.clear();
}

void SessionServer::drop(int fd) {
    auto it = sessions_.find(fd);
    if (it == sessions_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    sessions_.erase(it);
    --count_;
}

void SessionServer::serve(int fd) {
    auto it = sessions_.find(fd);
    if (it == sessions_.end()) return;
    Session& session = it->second;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero bytes means the peer closed in order; a negative result here is any other receive
        // error.
        if (got <= 0) {
            drop(fd);  // the peer closed, or the socket failed
            return;
        }
        session.input.insert(session.input.end(), buf, buf + got);
        if (!answer(session)) {
            // After drop() the session reference is dangling, so nothing touches it again.
            drop(fd);
            return;
        }
    }
}

// Answers every complete frame in the session's input. False: the session must end.
bool SessionServer::answer(Session& session) {
    for (;;) {
        auto& in = session.input;
        // Example: bytes 00 00 00 0A followed by 10 more give length 10, and the frame is complete
        // once 14 bytes are buffered; three bytes or fewer just wait for more input.
        if (in.size() < 4) return true;
        const uint32_t length = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) |
                                (uint32_t(in[2]) << 8) | uint32_t(in[3]);
        if (length == 0 || length > kMaxFrame) return false;
        if (in.size() < 4 + size_t(length)) return true;

        auto request = std::make_shared<TMemoryBuffer>(in.data() + 4, length);
        auto response = std::make_shared<TMemoryBuffer>();
        // A new processor and handler are made for each frame.
        contract::QuordXPCAgentProcessor processor(std::make_shared<SessionHandler>());
        try {
            processor.process(std::make_shared<TBinaryProtocol>(request),
                              std::make_shared<TBinaryProtocol>(response), nullptr);
        } catch (const std::exception&) {
            return false;  // not a message of ours
        }
        // The frame's bytes are erased only after process() has read the request from them.
        in.erase(in.begin(), in.begin() + 4 + length);

        const std::string body = response->getBufferAsString();
        std::string frame(4, '\0');
        const auto size = static_cast<uint32_t>(body.size());
        // Big-endian prefix: a 300-byte body is sent as 00 00 01 2C.
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(size >> (24 - 8 * i));
        frame += body;
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(session.fd.get(), frame.data() + sent, frame.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // a peer that does not read its answers is let go
            sent += static_cast<size_t>(n);
        }
    }
}

}  // namespace agent
}  // namespace quord
