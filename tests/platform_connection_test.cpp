// Connections on real sockets: listeners and clients in this process and in a second one.
#include "domain.h"
#include "engine.h"
#include "scripted_service.h"
#include "wire.h"
#include "xpc_test_support.h"

#include <xpc/xpc.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace testsupport;
using platform::UniqueFd;

// Records, in one sequence, what reached a connection's event handler and its reply handlers.
class Journal {
public:
    // Appends under the lock and wakes every waiter, so each wait_for rechecks the new size.
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    // Returns true once at least count entries exist and false after timeout_ms. The predicate
    // makes a spurious wakeup harmless.
    bool wait_for(size_t count, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return entries_.size() >= count; });
    }
    // Returns a copy, so callers can read it while handlers go on adding.
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// The two error objects are recognised by identity before any type check. Any dictionary counts as
// a reply.
std::string name_of(xpc_object_t o) {
    if (o == XPC_ERROR_CONNECTION_INVALID) return "invalid";
    if (o == XPC_ERROR_CONNECTION_INTERRUPTED) return "interrupted";
    if (xpc_get_type(o) == XPC_TYPE_DICTIONARY) return "reply";
    return "other";
}

// The caller owns the returned dictionary and must release it. The noreply key is added only when
// asked for.
xpc_object_t request(int64_t n, bool noreply = false) {
    xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(d, "n", n);
    if (noreply) xpc_dictionary_set_bool(d, "noreply", true);
    return d;
}

// The reply handler logs "tag:kind". journal is captured by reference and must outlive every
// pending reply; tag is copied.
void send(xpc_connection_t c, Journal& journal, const std::string& tag, int64_t n,
          bool noreply = false) {
    xpc_object_t d = request(n, noreply);
    xpc_connection_send_message_with_reply(
        c, d, nullptr, [&journal, tag](xpc_object_t r) { journal.add(tag + ":" + name_of(r)); });
    xpc_release(d);
}

// The connection is created without the listener flag and sends its events to the journal. Nothing
// is delivered until it is resumed.
xpc_connection_t client(const char* name, Journal& journal) {
    xpc_connection_t c = xpc_connection_create_mach_service(name, nullptr, 0);
    xpc_connection_set_event_handler(
        c, [&journal](xpc_object_t e) { journal.add("event:" + name_of(e)); });
    xpc_connection_resume(c);
    return c;
}

// Answers like the echo test server: "n" echoed, and under "fd" a socket that says "hello".
void echo(xpc_object_t request, xpc_connection_t peer) {
    // The reply echoes n and carries a socket whose peer wrote "hello" and was closed, so the
    // reader gets 5 bytes and then end of file.
    ScriptedService::reply(request, peer, [request](xpc_object_t reply) {
        xpc_dictionary_set_int64(reply, "n", xpc_dictionary_get_int64(request, "n"));
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        (void)!::write(pair[1], "hello", 5);
        ::close(pair[1]);
        xpc_dictionary_set_fd(reply, "fd", pair[0]);
        ::close(pair[0]);
    });
}

// Never replies, so requests to this service stay pending until their connection ends.
void silent(xpc_object_t, xpc_connection_t) {}

// Converts what a Recorder collected into kinds, in arrival order.
std::vector<std::string> names(Recorder& recorder) {
    std::vector<std::string> out;
    for (size_t i = 0; i < recorder.size(); ++i) out.push_back(name_of(recorder.at(i)));
    return out;
}

class XpcConnection : public ::testing::Test {
protected:
    // The I/O thread's own descriptors exist from here on, before anything is counted.
    void SetUp() override { xpcimpl::Engine::get(); }
    // Service socket files live under domain_.dir(), as the paths in these tests show.
    PrivateDomain domain_;
};

TEST_F(XpcConnection, RequestAndReplyCarryValuesDescriptorsAndCredentials) {
    // Counted before the block, so every descriptor opened for the service, the client and the
    // received replies must be closed after it.
    const int fds_before = open_fd_count();
    {
        ScriptedService service("test.echo", echo);
        Recorder replies;
        Journal journal;
        xpc_connection_t c = client("test.echo", journal);
        // Both requests go out before any reply is awaited, so the check below tests the reply
        // order.
        for (int64_t n : {7, 8}) {
            xpc_object_t d = request(n);
            xpc_connection_send_message_with_reply(c, d, nullptr, replies.handler());
            xpc_release(d);
        }
        ASSERT_TRUE(replies.wait_for(2));
        for (int i = 0; i < 2; ++i) {
            xpc_object_t r = replies.at(i);
            ASSERT_EQ(xpc_get_type(r), XPC_TYPE_DICTIONARY);
            EXPECT_EQ(xpc_dictionary_get_int64(r, "n"), 7 + i);  // in the order sent
            UniqueFd fd(xpc_dictionary_dup_fd(r, "fd"));
            ASSERT_TRUE(fd);
            // The received descriptor must carry close-on-exec.
            EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
            char buf[8] = {};
            EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 5);
            EXPECT_STREQ(buf, "hello");
        }
        // The service runs in this process, so the peer's credentials are this process's own.
        EXPECT_EQ(xpc_connection_get_pid(c), getpid());
        EXPECT_EQ(xpc_connection_get_euid(c), geteuid());
        EXPECT_EQ(xpc_connection_get_egid(c), getegid());
        xpc_connection_cancel(c);
        ASSERT_TRUE(journal.wait_for(1));
        // Cancelling gives exactly one event, invalid, with no interrupted event before it.
        EXPECT_EQ(journal.entries(), std::vector<std::string>{"event:invalid"});
        xpc_release(c);
        service.stop();
        // Stopping the service ends its listener with a single invalid event.
        EXPECT_EQ(names(service.listener_events()), std::vector<std::string>{"invalid"});
    }
    EXPECT_TRUE(fd_count_returns_to(fds_before));
    EXPECT_FALSE(wait_for_path(domain_.dir() + "/test.echo", 0));  // socket file removed
}

TEST_F(XpcConnection, MissingServiceInvalidatesOnceBeforeEveryReply) {
    Journal journal;
    xpc_connection_t c = client("test.missing", journal);
    send(c, journal, "r1", 1);
    send(c, journal, "r2", 2);
    // One event plus the two failed replies.
    ASSERT_TRUE(journal.wait_for(3));
    auto entries = journal.entries();
    // The invalidation event comes before either reply handler runs.
    EXPECT_EQ(entries[0], "event:invalid");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "r1:invalid"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "r2:invalid"), 1);
    char* reason = xpc_connection_copy_invalidation_reason(c);
    ASSERT_NE(reason, nullptr);
    EXPECT_NE(std::string(reason).find("not found"), std::string::npos) << reason;
    // The reason is a heap copy owned by the caller.
    std::free(reason);

    // Later sends fail on their own, never on the caller's stack; cancelling adds nothing.
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller_thread{false};
    xpc_object_t d = request(3);
    // The handler notes if it ran on the sending thread, which would mean the failure was
    // delivered synchronously.
    xpc_connection_send_message_with_reply(c, d, nullptr, [&](xpc_object_t r) {
        if (std::this_thread::get_id() == caller) on_caller_thread = true;
        journal.add("r3:" + name_of(r));
    });
    xpc_release(d);
    xpc_connection_cancel(c);
    ASSERT_TRUE(journal.wait_for(4));
    // The pause gives any stray event from the cancel time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    entries = journal.entries();
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3], "r3:invalid");
    EXPECT_FALSE(on_caller_thread);
    xpc_release(c);
}

TEST_F(XpcConnection, CancelFailsPendingRepliesThenSendsTheFinalEvent) {
    ScriptedService service("test.silent", silent);
    Journal journal;
    xpc_connection_t c = client("test.silent", journal);
    for (int i = 0; i < 3; ++i) send(c, journal, "r", i);
    xpc_connection_cancel(c);
    ASSERT_TRUE(journal.wait_for(4));
    const auto entries = journal.entries();
    // Pending replies fail first; the event handler's final invalid comes last.
    EXPECT_EQ(entries, (std::vector<std::string>{"r:invalid", "r:invalid", "r:invalid",
                                                 "event:invalid"}));
    // The service sees its peer go.
    ASSERT_TRUE(service.peer_events().wait_for(1));
    EXPECT_EQ(names(service.peer_events()), std::vector<std::string>{"invalid"});

    // A send after the cancel fails by itself; the event handler never runs again.
    send(c, journal, "late", 9);
    ASSERT_TRUE(journal.wait_for(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(journal.entries().back(), "late:invalid");
    EXPECT_EQ(journal.entries().size(), 5u);
    xpc_release(c);
}

TEST_F(XpcConnection, PeerKilledWithRequestsPendingInterruptsAndTheNextSendReconnects) {
    const std::string socket = domain_.dir() + "/test.child";
    Journal journal;
    xpc_connection_t c = client("test.child", journal);
    {
        // A second process runs the test server in echo mode under the same name.
        Child server({XPC_TEST_SERVER, "test.child", "echo"});
        // Waiting for the socket file keeps the first send from finding no service.
        ASSERT_TRUE(wait_for_path(socket));
        send(c, journal, "first", 1);
        ASSERT_TRUE(journal.wait_for(1));
        EXPECT_EQ(journal.entries()[0], "first:reply");
        // These stay pending when the server dies, so their handlers run only because of the kill.
        send(c, journal, "pending", 2, /*noreply=*/true);
        send(c, journal, "pending", 3, /*noreply=*/true);
        server.kill();
        server.wait();
    }
    ASSERT_TRUE(journal.wait_for(4));
    // The interrupted event comes before the pending replies, and each reply fails as interrupted,
    // not invalid.
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"first:reply", "event:interrupted", "pending:interrupted",
                                        "pending:interrupted"}));

    ::unlink(socket.c_str());
    // The killed server's socket file was unlinked first; otherwise wait_for_path would succeed at
    // once on the stale file, before the new child listens.
    Child again({XPC_TEST_SERVER, "test.child", "echo"});
    ASSERT_TRUE(wait_for_path(socket));
    // This is the same connection object: a send after an interruption connects again.
    send(c, journal, "again", 4);
    ASSERT_TRUE(journal.wait_for(5));
    EXPECT_EQ(journal.entries()[4], "again:reply");
    xpc_connection_cancel(c);
    ASSERT_TRUE(journal.wait_for(6));
    EXPECT_EQ(journal.entries()[5], "event:invalid");
    xpc_release(c);
}

TEST_F(XpcConnection, SecondListenerIsRefusedAndTheFirstKeepsServing) {
    ScriptedService first("test.once", echo);
    // A second listener on a taken name is invalidated without disturbing the first.
    ScriptedService second("test.once", echo);
    ASSERT_TRUE(second.listener_events().wait_for(1));
    EXPECT_EQ(names(second.listener_events()), std::vector<std::string>{"invalid"});

    Journal journal;
    xpc_connection_t c = client("test.once", journal);
    send(c, journal, "r", 1);
    ASSERT_TRUE(journal.wait_for(1));
    // The first listener still answers.
    EXPECT_EQ(journal.entries()[0], "r:reply");
    xpc_connection_cancel(c);
    ASSERT_TRUE(journal.wait_for(2));
    xpc_release(c);
}

TEST_F(XpcConnection, ListenerRefusalSaysWhy) {
    xpc_connection_t twice = xpc_connection_create_mach_service(
        "test.reason", nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    Journal first_events;
    xpc_connection_set_event_handler(twice, [&](xpc_object_t e) { first_events.add(name_of(e)); });
    xpc_connection_resume(twice);
    xpc_connection_t other = xpc_connection_create_mach_service(
        "test.reason", nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    Journal events;
    xpc_connection_set_event_handler(other, [&](xpc_object_t e) { events.add(name_of(e)); });
    xpc_connection_resume(other);
    ASSERT_TRUE(events.wait_for(1));
    char* reason = xpc_connection_copy_invalidation_reason(other);
    ASSERT_NE(reason, nullptr);
    EXPECT_STREQ(reason, "service test.reason already has a listener");
    std::free(reason);
    xpc_release(other);
    // Cancelling the first listener yields its single event.
    xpc_connection_cancel(twice);
    ASSERT_TRUE(first_events.wait_for(1));
    xpc_release(twice);
}

// ---- domains and names ----------------------------------------------------------------------

std::string client_refusal(const char* name) {
    // Returns the client's invalidation reason, or an empty string if none was set. wait_for's
    // result is ignored, so a client that never fails still returns.
    Journal journal;
    xpc_connection_t c = client(name, journal);
    send(c, journal, "r", 1);
    journal.wait_for(2);
    char* reason = xpc_connection_copy_invalidation_reason(c);
    std::string text = reason ? reason : "";
    std::free(reason);
    xpc_release(c);
    return text;
}

TEST_F(XpcConnection, BadNamesAreNeverTurnedIntoPaths) {
    ::mkdir(domain_.dir().c_str(), 0700);
    // The domain directory already exists with mode 0700, so each refusal can only come from the
    // name itself; the last name is 64 characters long.
    for (const char* bad : {"a/b", "..", "../xpc/x", ".hidden", "", "x y",
                            "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234"}) {
        EXPECT_EQ(client_refusal(bad),
                  std::string("service ") + bad + " not found: invalid service name \"" + bad + "\"")
            << bad;
    }
}

TEST_F(XpcConnection, UnsafeDomainDirectoriesAreRefused) {
    // Each case arranges the domain directory differently, and both a client and a listener must
    // be refused.
    const std::string dir = domain_.dir();
    const struct {
        const char* what;
        std::function<void()> arrange;
        const char* reason_part;
    } cases[] = {
        {"open to others", [&] { ::mkdir(dir.c_str(), 0755); ::chmod(dir.c_str(), 0755); },
         "open to group or others (mode 0755)"},
        {"group bit", [&] { ::mkdir(dir.c_str(), 0700); ::chmod(dir.c_str(), 0710); },
         "(mode 0710)"},
        {"symbolic link",
         [&] {
             ::mkdir((dir + ".real").c_str(), 0700);
             ::symlink((dir + ".real").c_str(), dir.c_str());
         },
         "is a symbolic link"},
        {"not a directory", [&] { UniqueFd(::open(dir.c_str(), O_CREAT | O_WRONLY, 0600)); },
         "is not a directory"},
    };
    // rm -rf clears the previous case's directory, file or link, along with the link's target.
    for (const auto& c : cases) {
        std::system(("rm -rf '" + dir + "' '" + dir + ".real'").c_str());
        // For the mode cases, chmod after mkdir sets the exact mode, since the mode given to mkdir
        // is reduced by the umask.
        c.arrange();
        const std::string reason = client_refusal("test.any");
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.what << ": " << reason;

        // A listener on the same directory is refused too, with one invalid event.
        xpc_connection_t l = xpc_connection_create_mach_service(
            "test.any", nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
        Journal events;
        xpc_connection_set_event_handler(l, [&](xpc_object_t e) { events.add(name_of(e)); });
        xpc_connection_resume(l);
        ASSERT_TRUE(events.wait_for(1)) << c.what;
        EXPECT_EQ(events.entries()[0], "invalid") << c.what;
        xpc_release(l);
    }
}

TEST_F(XpcConnection, DomainOfAnotherUserIsRefused) {
    // Changing the directory's owner to another uid needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to arrange another user's directory";
    ::chmod(domain_.root().c_str(), 0755);
    ::mkdir(domain_.dir().c_str(), 0700);
    // The root was opened to 0755 so that the unprivileged child can reach the directory, which
    // stays 0700 and now belongs to uid 12345.
    ASSERT_EQ(::chown(domain_.dir().c_str(), 12345, 12345), 0);
    // A child that runs as nobody looks at a directory that belongs to uid 12345.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is dropped before the user, because after setuid the process could no longer
        // change its group. Exit status 3 marks a failed drop.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        // The engine's thread does not exist in a forked child: ask the check directly.
        const std::string reason = xpcimpl::domain::check_directory(domain_.dir());
        // _exit skips the test framework's exit handlers in the child. 0 means the expected reason
        // was found, 1 that it was not.
        _exit(reason.find("belongs to another user (uid 12345)") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- malformed frames -------------------------------------------------------------------

std::vector<uint8_t> frame(const std::vector<uint8_t>& body, uint32_t fd_count,
                           uint32_t declared_length) {
    // The declared body length and descriptor count are taken as given, independent of the body
    // and of the descriptors actually sent, so a test can make the header lie.
    xpcimpl::wire::Header h;
    h.kind = xpcimpl::wire::kRequest;
    h.id = 1;
    h.body_length = declared_length;
    h.fd_count = fd_count;
    std::vector<uint8_t> out(xpcimpl::wire::kHeaderSize);
    xpcimpl::wire::encode_header(h, out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void send_fds(int sock, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    ASSERT_TRUE(send_with_descriptors(sock, bytes.data(), bytes.size(), fds));
}

std::vector<int> open_null(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fds;
}

// The local copies are closed right after sending, so only what the receiver got is left to be
// closed.
void send_with_fds(int sock, const std::vector<uint8_t>& bytes, int fd_count) {
    const auto fds = open_null(fd_count);
    send_fds(sock, bytes, fds);
    for (int fd : fds) ::close(fd);
}

// 15 bytes, matching the declared length 15 used with it below.
const std::vector<uint8_t> kFdBody = {1, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 4, 0, 0, 0, 0};

TEST_F(XpcConnection, MalformedFramesDropThePeerAndLeakNothing) {
    ScriptedService service("test.frames", echo);
    ASSERT_TRUE(wait_for_path(domain_.dir() + "/test.frames"));
    std::vector<uint8_t> deep;
    // kMaxDepth repetitions of the same ten bytes, followed by five final bytes.
    for (int i = 0; i < xpcimpl::wire::kMaxDepth; ++i) {
        deep.insert(deep.end(), {1, 1, 0, 0, 0, 1, 0, 0, 0, 'd'});
    }
    deep.insert(deep.end(), {1, 0, 0, 0, 0});
    std::vector<uint8_t> bad_index = kFdBody;
    // Differs from kFdBody in a single byte.
    bad_index[11] = 1;

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int fds;
        bool close_after;
    } cases[] = {
        {"truncated header", std::vector<uint8_t>(10, 0x51), 0, true},
        {"truncated body", frame({1, 0, 0}, 0, 5), 0, true},
        {"body over the limit", frame({}, 0, xpcimpl::wire::kMaxBody + 1), 0, false},
        {"more descriptors than indices", frame(kFdBody, 2, 15), 2, false},
        {"descriptors beyond the header's count", frame(kFdBody, 1, 15), 3, false},
        {"index out of range", frame(bad_index, 1, 15), 1, false},
        {"nesting too deep", frame(deep, 0, static_cast<uint32_t>(deep.size())), 0, false},
    };
    // Counted after the service started, so only the raw connections and what the service received
    // from them must come back to this count.
    const int fds_before = open_fd_count();
    size_t dropped = 0;
    // Each case uses a new socket that the service must drop with one invalid peer event, so the
    // expected total rises by one per case.
    for (const auto& c : cases) {
        UniqueFd s = connect_unix(domain_.dir() + "/test.frames");
        ASSERT_TRUE(s) << c.what;
        send_with_fds(s.get(), c.bytes, c.fds);
        // The truncated cases need end of file; otherwise the service could keep waiting for the
        // rest of the frame.
        if (c.close_after) ::shutdown(s.get(), SHUT_WR);
        ASSERT_TRUE(service.peer_events().wait_for(++dropped)) << c.what;
        EXPECT_EQ(names(service.peer_events()).back(), "invalid") << c.what;
        // The service closed its end (a reset when our bytes were left unread), never replied.
        char b;
        EXPECT_LE(::read(s.get(), &b, 1), 0) << c.what;
    }
    // Every descriptor sent inside a malformed frame must have been closed by the service.
    EXPECT_TRUE(fd_count_returns_to(fds_before));

    // A well-formed request on a raw socket still gets its answer.
    UniqueFd ok = connect_unix(domain_.dir() + "/test.frames");
    // After all the bad frames, a well-formed one with its single descriptor is still answered:
    // MSG_WAITALL waits until a whole reply header has arrived.
    send_with_fds(ok.get(), frame(kFdBody, 1, 15), 1);
    uint8_t header[xpcimpl::wire::kHeaderSize];
    EXPECT_EQ(::recv(ok.get(), header, sizeof header, MSG_WAITALL),
              static_cast<ssize_t>(sizeof header));
}

TEST_F(XpcConnection, TruncatedControlMessageDropsThePeer) {
    ScriptedService service("test.ctrunc", echo);
    ASSERT_TRUE(wait_for_path(domain_.dir() + "/test.ctrunc"));
    // Taken before connecting, so the final count also shows that s's own descriptor was closed by
    // reset.
    const int baseline = open_fd_count();
    UniqueFd s = connect_unix(domain_.dir() + "/test.ctrunc");
    // With the descriptor limit just above what is open, the kernel cannot install all the
    // descriptors and truncates the control message.
    // Built before descriptors run short: the sanitizers' own checks need a few descriptors
    // when they first meet a type.
    ASSERT_NE(XPC_ERROR_CONNECTION_INVALID, XPC_ERROR_CONNECTION_INTERRUPTED);
    const int fds_before = open_fd_count();
    const auto fds = open_null(20);
    rlimit saved;
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // 20 more descriptors are open now, so this limit leaves 8 free, fewer than the 20 the service
    // in this process must receive.
    tight.rlim_cur = static_cast<rlim_t>(fds_before + 28);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    send_fds(s.get(), frame({1, 0, 0, 0, 0}, 20, 5), fds);
    const bool dropped = service.peer_events().wait_for(1);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(names(service.peer_events())[0], "invalid");
    s.reset();
    EXPECT_TRUE(fd_count_returns_to(baseline));
}

TEST_F(XpcConnection, MalformedReplyInterruptsTheClient) {
    ::mkdir(domain_.dir().c_str(), 0700);
    const std::string path = domain_.dir() + "/test.liar";
    // A hand-made listener plays the service, so the test can write any bytes as the reply.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    // Counted once the listener exists, so the check covers the client, the accepted socket and
    // the reply's descriptor.
    const int fds_before = open_fd_count();
    Journal journal;
    xpc_connection_t c = client("test.liar", journal);
    send(c, journal, "r", 1);
    UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    // A reply frame whose body is garbage, with a descriptor attached.
    auto bytes = frame({9, 9, 9}, 1, 3);
    // Turns the request frame into a reply frame.
    bytes[5] = xpcimpl::wire::kReply;
    bytes[16] = 1;  // replies to message 1
    // The attached descriptor lets the final count show that it is closed when the body is
    // rejected.
    send_with_fds(peer.get(), bytes, 1);
    ASSERT_TRUE(journal.wait_for(2));
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"event:interrupted", "r:interrupted"}));
    xpc_connection_cancel(c);
    ASSERT_TRUE(journal.wait_for(3));
    xpc_release(c);
    peer.reset();
    EXPECT_TRUE(fd_count_returns_to(fds_before));
}

}  // namespace
