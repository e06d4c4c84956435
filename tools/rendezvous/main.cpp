// quordRendezvous: the reference rendezvous daemon. Listens on a Unix-domain socket path, takes
// one byte 'F' and exactly one descriptor from each connection, checks that the descriptor is a
// connected Unix-domain stream socket, asks the agent's version through it, and prints one line.
#include "Rendezvous.h"

#include "ServiceSetup.h"
#include "libtoviutil/LogUtils.h"


#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
const char kUsage[] =
    "usage: quordRendezvous [--once] PATH\n"
    "\n"
    "Listens on the Unix-domain socket PATH (mode 0600) for the helper's hand-off: one byte 'F'\n"
    "with one descriptor. Prints one line per descriptor received and checked. --once: exit\n"
    "after the first hand-off, with status 0 if it succeeded.\n";
}  // namespace

int main(int argc, char** argv) {
    bool once = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (path == nullptr && argv[i][0] != '-') {
            path = argv[i];
        } else {
            std::fprintf(stderr, "quordRendezvous: unexpected argument %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (path == nullptr) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Every thread started later inherits the blocked stop signals; they are taken below.
    const sigset_t stop_signals = quord::block_stop_signals();
    quord::log_to_standard_error();

    quord::rendezvous::Rendezvous daemon(path, stop_signals);
    if (!daemon.listen()) return 1;
    return daemon.serve(once);
}
