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
    GlobalQueue() {
        // Handlers may block briefly (a lock, a reply being signalled); a few workers per core
        // keep one slow handler from holding up the rest.
        const unsigned workers = std::max(4u, 2 * std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i) std::thread([this] { run(); }).detach();
    }
    void post(dispatch_block_t block) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(block));
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            dispatch_block_t block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !items_.empty(); });
                block = std::move(items_.front());
                items_.pop_front();
            }
            block();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<dispatch_block_t> items_;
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
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) {
            retain();
            global_queue().post([this] { drain(); });
        }
    }
    void retain() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    void drain() {
        for (;;) {
            dispatch_block_t block;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (items_.empty()) {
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
