// quordAgent: the reference per-user agent. Serves the agent's XPC service in the caller's
// per-user domain until SIGTERM or SIGINT.
#include "AgentService.h"
#include "QuordXPCAgentService_constants.h"
#include "ServiceSetup.h"
#include "libtoviutil/LogUtils.h"


#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: quordAgent [--help]\n"
    "\n"
    "Serves the per-user agent's service in this user's domain ($XDG_RUNTIME_DIR/xpc, or\n"
    "/tmp/xpc-<uid>) until SIGTERM or SIGINT. Only processes of this user or root are served.\n"
    "Started by systemd socket activation (LISTEN_FDS=1), it serves the socket it was given.\n";

// The listening socket systemd passed, or -1 when not socket-activated.
int activated_socket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    if (std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(fds, nullptr, 10) < 1) return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int kFirstPassedFd = 3;
    struct stat st;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::fstat(kFirstPassedFd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
        !listening) {
        return -1;
    }
    return kFirstPassedFd;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "quordAgent: unknown argument %s\n%s", argv[i], kUsage);
        return 2;
    }

    // Every thread the platform starts inherits this mask; the signals are taken below.
    // Every thread started later inherits the blocked stop signals; they are taken below.
    const sigset_t stop_signals = quord::block_stop_signals();
    quord::log_to_standard_error();

    const int passed = activated_socket();
    quord::agent::AgentService service(
        tovi::oskel::thrift::quord::xpc::g_QuordXPCAgentService_constants.kAgentServiceName);
    if (!service.start(passed)) return 1;

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    TOVI_LOG(tovi::log::norm, "quordAgent: stopping on signal %d", signal_number);
    service.stop();
    return 0;
}
