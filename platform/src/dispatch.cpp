/*
 * Provides the few dispatch calls used here: one process-wide global queue run by a growing pool
 * of detached worker threads, and serial queues that run their blocks one at a time by posting a
 * single drain task onto that global queue. A serial queue takes a reference for each drain it
 * schedules and drops it when the drain ends, so it survives a dispatch_release while blocks are
 * still pending. dispatch_async with a null queue falls back to the global queue, whose retain and
 * release do nothing.
 */
#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct dispatch_queue_s {
    virtual ~dispatch_queue_s() = default;
    virtual void post(dispatch_block_t block) = 0;
    virtual void retain() {}
    virtual void release() {}
};

namespace {

class GlobalQueue final : public dispatch_queue_s {
public:
    // Workers start when work finds none idle, up to a fixed number: a short-lived process
    // that needs one pays for one. Handlers may block briefly (a lock, a reply being
    // signalled); a few workers per core keep one slow handler from holding up the rest.
    GlobalQueue() : max_workers_(std::max(4u, 2 * std::thread::hardware_concurrency())) {}

    void post(dispatch_block_t block) override {
        bool start_worker = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(block));
            // A worker starts only when queued items outnumber idle workers and the cap allows it:
            // 2 idle workers and 3 items start a third; otherwise one waiting worker is woken.
            if (idle_ < items_.size() && workers_ < max_workers_) {
                ++workers_;
                start_worker = true;
            }
        }
        if (start_worker) {
            // Workers never leave run(), so workers_ only grows, up to max_workers_.
            std::thread([this] { run(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // idle_ counts only workers inside the wait, which is what post compares against the
            // queue length.
            ++idle_;
            ready_.wait(lock, [this] { return !items_.empty(); });
            --idle_;
            dispatch_block_t block = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            block();
            block = nullptr;  // what it captured goes before the next wait
            lock.lock();
        }
    }

    const unsigned max_workers_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<dispatch_block_t> items_;
    unsigned workers_ = 0;
    size_t idle_ = 0;
};

GlobalQueue& global_queue() {
    // Never destroyed: workers may still run while the process exits.
    static GlobalQueue* queue = new GlobalQueue;
    return *queue;
}

class SerialQueue final : public dispatch_queue_s {
public:
    void post(dispatch_block_t block) override {
        bool schedule = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(block));
            // Only the post that finds no drain scheduled schedules one, so blocks run in post
            // order and never two at once.
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) {
            // This reference keeps the queue alive until drain's closing release, even if the user
            // releases it meanwhile.
            retain();
            global_queue().post([this] { drain(); });
        }
    }
    void retain() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        // The count starts at 1 for dispatch_queue_create's caller; the last release deletes the
        // queue.
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    void drain() {
        for (;;) {
            dispatch_block_t block;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (items_.empty()) {
                    // scheduled_ is cleared under the same lock as the emptiness test, so a racing
                    // post is either seen by this loop or schedules a new drain.
                    scheduled_ = false;
                    break;
                }
                block = std::move(items_.front());
                items_.pop_front();
            }
            block();
        }
        release();
    }

    std::atomic<long> refs_{1};
    std::mutex mutex_;
    std::deque<dispatch_block_t> items_;
    bool scheduled_ = false;
};

}  // namespace

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) { return &global_queue(); }

dispatch_queue_t dispatch_queue_create(const char*, dispatch_queue_attr_t) {
    return new SerialQueue;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    (queue ? queue : &global_queue())->post(std::move(block));
}

void dispatch_retain(dispatch_queue_t queue) {
    if (queue) queue->retain();
}

void dispatch_release(dispatch_queue_t queue) {
    if (queue) queue->release();
}
