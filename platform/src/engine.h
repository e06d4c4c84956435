// The process's one I/O thread. It waits for every socket of every connection and runs their
// I/O; other threads hand work over with post(), or, for a connection that is ready, do its I/O
// themselves under that connection's lock. Handlers of user code never run on this thread:
// they go to dispatch queues.
#pragma once

#include <platform/unique_fd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace xpcimpl {

class IoHandler {
public:
    virtual ~IoHandler() = default;
    // token: the watch the events came from, which may have been replaced meanwhile.
    virtual void on_io(uint64_t token, uint32_t events) = 0;
    virtual void on_retry() {}
};

class Engine {
public:
    static Engine& get();

    void post(std::function<void()> work);

    // Any thread. A watch is named by a token, never by the descriptor number, so an event that
    // was already fetched for a closed descriptor cannot reach a newer one with its number.
    uint64_t watch(int fd, uint32_t events, std::shared_ptr<IoHandler> handler);
    void modify(int fd, uint64_t token, uint32_t events);
    void unwatch(int fd, uint64_t token);
    // Calls handler->on_retry() on the I/O thread after a short pause.
    void retry_later(std::shared_ptr<IoHandler> handler);

private:
    Engine();
    void run();
    void run_posted();

    platform::UniqueFd epoll_;
    platform::UniqueFd wakeup_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    bool wakeup_pending_ = false;
    std::mutex watch_mutex_;  // guards watched_ and next_token_
    std::unordered_map<uint64_t, std::shared_ptr<IoHandler>> watched_;
    uint64_t next_token_ = 1;
    std::vector<std::shared_ptr<IoHandler>> retries_;  // I/O thread only
    std::chrono::steady_clock::time_point retry_due_;
};

}  // namespace xpcimpl
