// The daemon's side of the hand-off, one connection at a time.
#pragma once

#include <platform/unique_fd.h>

#include <signal.h>

#include <string>

namespace quord {
namespace rendezvous {

class Rendezvous {
public:
    Rendezvous(std::string path, const sigset_t& stop_signals);
    ~Rendezvous();

    bool listen();
    // Serves until a stop signal (0) or, with once, after the first hand-off (0 if it
    // succeeded, 1 if not).
    int serve(bool once);
    // One connection: receive, check, prove, report. True when the hand-off succeeded.
    bool handle(int connection);

    // Bounds every wait on a peer, so one stuck peer cannot hold the daemon.
    static constexpr int kPeerTimeoutMs = 5000;

private:
    platform::UniqueFd receive_descriptor(int connection);
    bool check_descriptor(int fd);
    bool ask_version(int fd, std::string& description);

    std::string path_;
    sigset_t stop_signals_;
    platform::UniqueFd listener_;
    platform::UniqueFd signals_;
};

}  // namespace rendezvous
}  // namespace quord
