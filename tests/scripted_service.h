// An in-process service whose answers the test writes: each request goes to a script that
// may reply, stay silent, send unprompted messages or drop the peer. It records the requests,
// the listener's own events and the error events of its peers, and on stop cancels every peer
// and waits for each one's final event.
#pragma once

#include "xpc_test_support.h"

#include <gtest/gtest.h>
#include <xpc/xpc.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedService {
public:
    // request, peer -> the script's own doing; the request is valid during the call.
    using Script = std::function<void(xpc_object_t request, xpc_connection_t peer)>;

    ScriptedService(const char* name, Script script) : script_(std::move(script)) {
        listener_ = xpc_connection_create_mach_service(name, nullptr,
                                                       XPC_CONNECTION_MACH_SERVICE_LISTENER);
        xpc_connection_set_event_handler(listener_, [this](xpc_object_t e) {
            if (xpc_get_type(e) != XPC_TYPE_CONNECTION) {
                listener_events_.add(e);
                return;
            }
            auto peer = static_cast<xpc_connection_t>(xpc_retain(e));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peers_.push_back(peer);
                ++started_;
            }
            xpc_connection_set_event_handler(peer, [this, peer](xpc_object_t m) {
                if (xpc_get_type(m) != XPC_TYPE_DICTIONARY) {
                    peer_events_.add(m);
                    if (m == XPC_ERROR_CONNECTION_INVALID) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++finished_;
                        gone_.notify_all();
                    }
                    return;
                }
                requests_.add(m);
                script_(m, peer);
            });
            xpc_connection_resume(peer);
        });
        xpc_connection_resume(listener_);
        wait_for_path(std::string(getenv("XDG_RUNTIME_DIR")) + "/xpc/" + name);
    }
    ~ScriptedService() { stop(); }

    void stop() {
        if (listener_ == nullptr) return;
        xpc_connection_cancel(listener_);
        std::vector<xpc_connection_t> peers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peers.swap(peers_);
        }
        for (auto p : peers) xpc_connection_cancel(p);
        listener_events_.wait_for(1);
        // Peer handlers use this object until their final event: wait for every one.
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded: a peer that never ends is a failure of its own, not a hang.
        if (!gone_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_ == started_; })) {
            ADD_FAILURE() << "a peer never delivered its final event";
        }
        lock.unlock();
        for (auto p : peers) xpc_release(p);
        xpc_release(listener_);
        listener_ = nullptr;
    }

    Recorder& requests() { return requests_; }
    Recorder& listener_events() { return listener_events_; }
    Recorder& peer_events() { return peer_events_; }

    static void reply(xpc_object_t request, xpc_connection_t peer,
                      const std::function<void(xpc_object_t)>& fill) {
        xpc_object_t r = xpc_dictionary_create_reply(request);
        fill(r);
        xpc_connection_send_message(peer, r);
        xpc_release(r);
    }

private:
    Script script_;
    xpc_connection_t listener_ = nullptr;
    std::mutex mutex_;
    std::condition_variable gone_;
    int started_ = 0;
    int finished_ = 0;
    std::vector<xpc_connection_t> peers_;
    Recorder requests_;
    Recorder listener_events_;
    Recorder peer_events_;
};

}  // namespace testsupport
