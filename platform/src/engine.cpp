/*
 * Runs the process's I/O thread around one epoll set. Other threads queue closures with post,
 * which writes to an eventfd only when no wakeup is outstanding, and the thread runs the whole
 * batch when that eventfd fires. Sockets are registered with watch under a fresh token, and the
 * handler's shared_ptr is held in a map until unwatch, so each event is routed by looking its
 * token up. Retry requests are gathered into one list with one deadline, which becomes the epoll
 * timeout.
 */
#include "engine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace xpcimpl {

namespace {
// Token 0 is reserved for the eventfd; next_token_ starts at 1, so no watch can be mistaken for a
// wakeup.
constexpr uint64_t kWakeupToken = 0;
constexpr int kRetryPauseMs = 5;
}  // namespace

Engine& Engine::get() {
    // Never destroyed: the thread runs until the process ends.
    static Engine* engine = new Engine;
    return *engine;
}

Engine::Engine()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without either descriptor no connection could do I/O, so construction failure ends the
    // process.
    if (!epoll_ || !wakeup_) {
        std::perror("xpc: cannot create the I/O engine");
        std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeupToken;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &ev);
    std::thread([this] { run(); }).detach();
}

void Engine::post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(work));
        // Only the first post since the last batch writes to the eventfd; later posts ride the
        // same wakeup until run_posted clears the flag.
        wake = !wakeup_pending_;
        wakeup_pending_ = true;
    }
    if (wake) {
        const uint64_t one = 1;
        while (::write(wakeup_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

uint64_t Engine::watch(int fd, uint32_t events, std::shared_ptr<IoHandler> handler) {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    const uint64_t token = next_token_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    // On failure the token number is used up and 0 is returned, which is the wakeup token and
    // never a real watch.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(token, std::move(handler));
    return token;
}

void Engine::modify(int fd, uint64_t token, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Engine::unwatch(int fd, uint64_t token) {
    std::shared_ptr<IoHandler> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(watch_mutex_);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    auto it = watched_.find(token);
    // An event for this token already fetched by the I/O thread finds nothing in the map and is
    // dropped.
    if (it == watched_.end()) return;
    gone = std::move(it->second);
    watched_.erase(it);
}

void Engine::retry_later(std::shared_ptr<IoHandler> handler) {
    // The list is touched inside posted work because retries_ belongs to the I/O thread alone.
    post([this, handler = std::move(handler)] {
        // The deadline is set only when the list was empty, so later retries share the first
        // one's: a retry added 3 ms after the first runs about 2 ms later.
        if (retries_.empty()) {
            retry_due_ =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryPauseMs);
        }
        retries_.push_back(handler);
    });
}

void Engine::run_posted() {
    uint64_t count;
    // The counter is read back to zero before the swap; a post after the swap sees wakeup_pending_
    // false and writes again, so no wakeup is lost.
    while (::read(wakeup_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(posted_);
        wakeup_pending_ = false;
    }
    // The batch runs outside the mutex, so a closure may post further work, which goes to the next
    // batch.
    for (auto& item : work) item();
}

void Engine::run() {
    epoll_event events[64];
    for (;;) {
        int timeout = -1;
        if (!retries_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                retry_due_ - std::chrono::steady_clock::now());
            // An overdue deadline gives timeout 0, a poll that does not block.
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("xpc: epoll_wait");
            std::abort();
        }
        if (!retries_.empty() && std::chrono::steady_clock::now() >= retry_due_) {
            // The list is emptied before the calls; a retry requested from on_retry arrives later
            // through posted work and gets a fresh deadline.
            auto due = std::move(retries_);
            retries_.clear();
            for (auto& handler : due) handler->on_retry();
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t token = events[i].data.u64;
            if (token == kWakeupToken) {
                run_posted();
                continue;
            }
            std::shared_ptr<IoHandler> handler;  // keeps it alive through the call
            {
                std::lock_guard<std::mutex> lock(watch_mutex_);
                // The lookup is locked because watch and unwatch change the map from other
                // threads.
                auto it = watched_.find(token);
                if (it != watched_.end()) handler = it->second;
            }
            if (handler) handler->on_io(token, events[i].events);  // else: unwatched meanwhile
        }
    }
}

}  // namespace xpcimpl
