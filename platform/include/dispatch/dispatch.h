// The part of libdispatch that this project uses, for Linux: the global concurrent queue and
// serial queues that run their work items one at a time on it. Work items are C++ callables.
#pragma once

#include <functional>

struct dispatch_queue_s;
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void* dispatch_queue_attr_t;
typedef std::function<void()> dispatch_block_t;

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND (-32768)
#define DISPATCH_QUEUE_SERIAL nullptr

// One process-wide pool of worker threads, started on first use and never destroyed, for every
// priority: the priorities are accepted for compatibility and share the pool.
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);

// A serial queue: its items run in order, one at a time, on the global queue's workers.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

// Serial queues are reference counted; the global queue ignores both calls.
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);
