// Descriptors received with SCM_RIGHTS: every descriptor of every control message goes into an
// owner at once, before the caller checks anything, so no path can leak one.
#pragma once

#include <platform/unique_fd.h>

#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace platform {

inline void take_descriptors(msghdr& msg, std::vector<UniqueFd>& into) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            into.emplace_back(fd);
        }
    }
}

}  // namespace platform
