// Serves the agent's ends of the sockets it handed out: framed Thrift (a 4-byte big-endian
// length, then one binary-protocol message) answering getVersion. One thread and one epoll
// set serve every session; a session ends when its peer closes or misbehaves.
#pragma once

#include <platform/unique_fd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quord {
namespace agent {

class SessionServer {
public:
    SessionServer();
    ~SessionServer();
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    // Takes ownership of fd.
    void add(int fd);
    size_t session_count() const { return count_.load(); }

    static constexpr uint32_t kMaxFrame = 1u << 20;

private:
    struct Session {
        platform::UniqueFd fd;
        std::vector<uint8_t> input;
    };

    void run();
    void take_new();
    void serve(int fd);
    bool answer(Session& session);
    void drop(int fd);

    platform::UniqueFd epoll_;
    platform::UniqueFd wakeup_;
    std::mutex mutex_;
    std::vector<platform::UniqueFd> incoming_;
    bool stopping_ = false;
    std::unordered_map<int, Session> sessions_;  // I/O thread only
    std::atomic<size_t> count_{0};
    std::thread thread_;
};

}  // namespace agent
}  // namespace quord
