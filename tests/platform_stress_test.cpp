// Many peers at once on one listener: every reply handler runs exactly once and no descriptor
// is left behind.
#include "engine.h"
#include "xpc_test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <vector>

namespace {

using namespace testsupport;

// 1000 peers times 100 requests gives 100000 replies that must each arrive exactly once.
constexpr int kPeers = 1000;
constexpr int kRequestsPerPeer = 100;

TEST(XpcStress, ThousandPeersHundredRequestsEach) {
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised as far as the hard limit allows, up to 8192. The test requires room
    // for at least four descriptors per peer.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 4 * kPeers) << "the descriptor limit is too low for this test";

    PrivateDomain domain;
    xpcimpl::Engine::get();
    // The count is taken after the engine exists, so the engine's own descriptors are part of the
    // baseline that must come back at the end.
    const int fds_before = open_fd_count();

    std::atomic<int> served{0};
    std::atomic<int> peers_gone{0};
    xpc_connection_t listener = xpc_connection_create_mach_service(
        "test.stress", nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    Recorder listener_done;
    // Any event that is not a new peer, such as the error after cancel, is recorded so the test
    // can wait for the listener to finish.
    xpc_connection_set_event_handler(listener, [&](xpc_object_t e) {
        if (xpc_get_type(e) != XPC_TYPE_CONNECTION) {
            listener_done.add(e);
            return;
        }
        auto peer = static_cast<xpc_connection_t>(e);
        xpc_connection_set_event_handler(peer, [&, peer](xpc_object_t m) {
            if (m == XPC_ERROR_CONNECTION_INVALID) {
                ++peers_gone;
                return;
            }
            // create_reply gives null for messages that expect no reply, so those are skipped
            // without counting.
            xpc_object_t reply = xpc_dictionary_create_reply(m);
            if (!reply) return;
            xpc_dictionary_set_int64(reply, "n", xpc_dictionary_get_int64(m, "n"));
            xpc_connection_send_message(peer, reply);
            xpc_release(reply);
            ++served;
        });
        xpc_connection_resume(peer);
    });
    xpc_connection_resume(listener);

    std::vector<xpc_connection_t> clients;
    std::vector<std::atomic<int>> calls(kPeers);
    std::atomic<int> wrong{0};
    std::atomic<int> replies{0};
    std::atomic<int> clients_gone{0};
    for (int i = 0; i < kPeers; ++i) {
        xpc_connection_t c = xpc_connection_create_mach_service("test.stress", nullptr, 0);
        xpc_connection_set_event_handler(c, [&](xpc_object_t e) {
            if (e == XPC_ERROR_CONNECTION_INVALID) ++clients_gone;
        });
        xpc_connection_resume(c);
        clients.push_back(c);
    }
    for (int r = 0; r < kRequestsPerPeer; ++r) {
        for (int i = 0; i < kPeers; ++i) {
            xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
            // n = peer * 100 + request is unique across the run, for example peer 3, request 7
            // gives 307. A reply routed to the wrong handler would therefore show up in wrong.
            const int64_t n = int64_t(i) * kRequestsPerPeer + r;
            xpc_dictionary_set_int64(d, "n", n);
            xpc_connection_send_message_with_reply(clients[i], d, nullptr, [&, i, n](xpc_object_t reply) {
                ++calls[i];
                if (xpc_dictionary_get_int64(reply, "n") != n) ++wrong;
                ++replies;
            });
            xpc_release(d);
        }
    }
    // One deadline covers both the reply wait and the teardown wait below, so the whole test has
    // 120 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (replies < kPeers * kRequestsPerPeer && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(replies.load(), kPeers * kRequestsPerPeer);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(served.load(), kPeers * kRequestsPerPeer);
    for (int i = 0; i < kPeers; ++i) ASSERT_EQ(calls[i].load(), kRequestsPerPeer) << i;

    // Cancelling each client must deliver connection-invalid to that client's own handler and to
    // its server-side peer's handler, so both counts must reach kPeers.
    for (auto c : clients) xpc_connection_cancel(c);
    while ((clients_gone < kPeers || peers_gone < kPeers) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(clients_gone.load(), kPeers);
    EXPECT_EQ(peers_gone.load(), kPeers);
    xpc_connection_cancel(listener);
    ASSERT_TRUE(listener_done.wait_for(1));
    for (auto c : clients) xpc_release(c);
    xpc_release(listener);
    EXPECT_TRUE(fd_count_returns_to(fds_before));
    // Every handler ran exactly once: no late call changed the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(replies.load(), kPeers * kRequestsPerPeer);
}

}  // namespace
