// One request/reply between two processes where the reply carries one descriptor: through the
// platform layer, and the same exchange written with raw sendmsg/recvmsg. The server runs in a
// second process (this program, started again in server mode); each reply carries one end of
// a new socket pair in both cases.
#include <xpc/xpc.h>

#include <benchmark/benchmark.h>
#include <platform/unique_fd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// Passed to posix_spawn so the server process inherits the XDG_RUNTIME_DIR set in main.
extern char** environ;

namespace {

using platform::UniqueFd;

// Path of this executable, set in main before any benchmark starts a Server from it.
std::string g_self;
// Temporary directory that is also XDG_RUNTIME_DIR; the XPC service appears under its xpc
// subdirectory.
std::string g_domain;

// msg_controllen is set before CMSG_FIRSTHDR because that macro yields null when the buffer is
// shorter than one header. size must be at least CMSG_SPACE(sizeof(int)).
void attach_fd(msghdr& msg, char* control, size_t size, int fd) {
    std::memset(control, 0, size);
    msg.msg_control = control;
    msg.msg_controllen = size;
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
}

// Serves one connection only: each byte read is echoed back with a new descriptor, until the
// client closes and read returns 0.
[[noreturn]] void serve_raw(const char* path) {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(s.get(), 4);
    UniqueFd c(::accept4(s.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char byte;
    while (::read(c.get(), &byte, 1) == 1) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        char control[CMSG_SPACE(sizeof(int))];
        // Both ends are closed right after sendmsg; the kernel keeps its own reference to the
        // descriptor in flight, so the client still receives it open.
        attach_fd(msg, control, sizeof control, pair[0]);
        ::sendmsg(c.get(), &msg, MSG_NOSIGNAL);
        ::close(pair[0]);
        ::close(pair[1]);
    }
    _exit(0);
}

// Messages without reply context, where create_reply gives null, and non-connection events on the
// listener are ignored.
[[noreturn]] void serve_xpc(const char* name) {
    xpc_connection_t listener =
        xpc_connection_create_mach_service(name, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    xpc_connection_set_event_handler(listener, [](xpc_object_t e) {
        if (xpc_get_type(e) != XPC_TYPE_CONNECTION) return;
        auto peer = static_cast<xpc_connection_t>(e);
        xpc_connection_set_event_handler(peer, [peer](xpc_object_t m) {
            xpc_object_t reply = xpc_dictionary_create_reply(m);
            if (!reply) return;
            int pair[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            // The dictionary stores its own duplicate, so both ends can be closed before sending.
            xpc_dictionary_set_fd(reply, "socket_fd", pair[0]);
            ::close(pair[0]);
            ::close(pair[1]);
            xpc_connection_send_message(peer, reply);
            xpc_release(reply);
        });
        xpc_connection_resume(peer);
    });
    xpc_connection_resume(listener);
    // Keeps the process alive while the handlers run on the library's queues; the Server
    // destructor kills it.
    for (;;) ::pause();
}

// The constructor blocks until wait_path exists, so a benchmark connects only after the server is
// listening; it polls every 2 ms without limit.
class Server {
public:
    Server(const char* mode, const std::string& where, const std::string& wait_path) {
        ::unlink(wait_path.c_str());  // left by the server of an earlier run, killed
        const char* argv[] = {g_self.c_str(), mode, where.c_str(), nullptr};
        ::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
        struct stat st;
        while (::stat(wait_path.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Server() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

void BM_RawRoundTripWithDescriptor(benchmark::State& state) {
    const std::string path = g_domain + "/raw.sock";
    ::unlink(path.c_str());
    Server server("--serve-raw", path, path);
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    for (auto _ : state) {
        char byte = 'r';
        ::write(s.get(), &byte, 1);
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The union gives the byte buffer the alignment of cmsghdr.
        union {
            cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(int))];
        } control;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
        if (::recvmsg(s.get(), &msg, MSG_CMSG_CLOEXEC) != 1) state.SkipWithError("recvmsg");
        int fd;
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
        ::close(fd);
    }
}
// The work happens mostly in another process, so wall time is measured, not this thread's CPU
// time.
BENCHMARK(BM_RawRoundTripWithDescriptor)->UseRealTime();

void BM_XpcRoundTripWithDescriptor(benchmark::State& state) {
    Server server("--serve-xpc", "bench.roundtrip", g_domain + "/xpc/bench.roundtrip");
    xpc_connection_t c = xpc_connection_create_mach_service("bench.roundtrip", nullptr, 0);
    // An empty handler; replies arrive only through the reply block below, on a library queue.
    xpc_connection_set_event_handler(c, [](xpc_object_t) {});
    xpc_connection_resume(c);
    std::mutex mutex;
    std::condition_variable done;
    bool replied = false;
    int fd = -1;
    for (auto _ : state) {
        xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
        xpc_dictionary_set_string(request, "client_version", "1");
        // Reset before sending so the wait cannot return on the previous iteration's flag.
        replied = false;
        xpc_connection_send_message_with_reply(c, request, nullptr, [&](xpc_object_t reply) {
            // dup_fd yields a descriptor owned by this side, or -1 when the key is missing; it
            // runs before taking the lock.
            const int got = xpc_dictionary_dup_fd(reply, "socket_fd");
            std::lock_guard<std::mutex> lock(mutex);
            fd = got;
            replied = true;
            done.notify_one();
        });
        xpc_release(request);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers both spurious wake-ups and a notify that comes before the wait
        // begins.
        done.wait(lock, [&] { return replied; });
        if (fd < 0) state.SkipWithError("no descriptor");
        ::close(fd);
    }
    xpc_connection_cancel(c);
    xpc_release(c);
}
BENCHMARK(BM_XpcRoundTripWithDescriptor)->UseRealTime();

}  // namespace

// Server mode is checked before the benchmark library parses the arguments; both serve functions
// never return.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve-raw") == 0) serve_raw(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--serve-xpc") == 0) serve_xpc(argv[2]);
    g_self = argv[0];
    char tmpl[] = "/tmp/quord-bench-XXXXXX";
    g_domain = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", g_domain.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf '" + g_domain + "'").c_str());
    return 0;
}
