// Shared pieces of the tests that use real connections: a private domain directory per test,
// an event recorder with bounded waits, descriptor counting and child processes.
#pragma once

#include <platform/unique_fd.h>
#include <xpc/xpc.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// A fresh XDG_RUNTIME_DIR with mode 0700, removed at the end.
class PrivateDomain {
public:
    PrivateDomain() {
        char tmpl[] = "/tmp/tovi-domain-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::chmod(root_.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    }
    ~PrivateDomain() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    const std::string& root() const { return root_; }
    std::string dir() const { return root_ + "/xpc"; }

private:
    std::string root_;
};

inline int open_fd_count() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(d);
    }
    return count - 1;  // the directory stream itself
}

// Waits, without spinning, until the fd count settles at the expected value (handlers release
// their objects a moment after the events that tests wait for).
inline bool fd_count_returns_to(int expected, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (open_fd_count() != expected) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Collects objects delivered to handlers; tests wait for them with a deadline.
class Recorder {
public:
    ~Recorder() {
        for (auto o : items_) xpc_release(o);
    }
    xpc_handler_t handler() {
        return [this](xpc_object_t o) { add(o); };
    }
    void add(xpc_object_t o) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(xpc_retain(o));
        changed_.notify_all();
    }
    bool wait_for(size_t count, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return items_.size() >= count; });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    xpc_object_t at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<xpc_object_t> items_;
};

// A child process started from a program path; killed and reaped at the end.
class Child {
public:
    // output: a file that takes the child's standard output and error; empty to inherit.
    explicit Child(const std::vector<std::string>& argv, const std::string& output = "") {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    void kill(int sig = SIGKILL) { ::kill(pid_, sig); }
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

// Open descriptors of another process.
inline int fd_count_of(pid_t pid) {
    int count = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(d);
    }
    return count;
}

// The count once it has stopped moving (work a process finishes asynchronously is done).
inline int settled_fd_count_of(pid_t pid) {
    int last = fd_count_of(pid), same = 0;
    for (int i = 0; i < 250 && same < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = fd_count_of(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

inline std::string read_file(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Waits, with a deadline, until a file holds the given text.
inline bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A plain connected Unix-domain stream socket to path; invalid when nothing listens there.
inline platform::UniqueFd connect_unix(const std::string& path) {
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s.reset();
    return s;
}

// Sends bytes with the given descriptors attached, in one sendmsg; true when all went out.
inline bool send_with_descriptors(int sock, const void* bytes, size_t length,
                                  const std::vector<int>& fds) {
    iovec iov{const_cast<void*>(bytes), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// Polls until a file exists (a child's socket), with a deadline.
inline bool wait_for_path(const std::string& path, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st;
    while (::stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
