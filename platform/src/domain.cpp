/*
 * Decides where service sockets live and whether their directory may be used: a service name is
 * validated, joined to the domain directory and checked against the sun_path limit, while the
 * directory checks refuse links, non-directories, foreign owners and group or other permissions.
 * Each check reports success as an empty string and failure as a readable reason.
 */
#include "domain.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xpcimpl {
namespace domain {

bool valid_service_name(const std::string& name) {
    // Rejecting a leading dot rules out "." and "..", and '/' is not in the allowed set, so a name
    // is always one entry inside the directory.
    if (name.empty() || name.size() > 63 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string directory(bool privileged) {
    if (privileged) return "/run/xpc";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is ignored and the /tmp fallback is used.
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/xpc";
    return "/tmp/xpc-" + std::to_string(::geteuid());
}

std::string check_directory(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        return "domain directory " + dir + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return "domain directory " + dir + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "domain directory " + dir + " is not a directory";
    const uid_t me = ::geteuid();
    // A root caller accepts any owner; others accept only themselves or root.
    if (me != 0 && st.st_uid != me && st.st_uid != 0) {
        return "domain directory " + dir + " belongs to another user (uid " +
               std::to_string(st.st_uid) + ")";
    }
    if (st.st_mode & 077) {
        char mode[8];
        // For example mode 0750 prints as "0750" and is refused, because its 050 bits fall inside
        // 077.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "domain directory " + dir + " is open to group or others (mode " + mode + ")";
    }
    return {};
}

std::string prepare_directory(const std::string& dir) {
    // An existing directory is not trusted for existing: it still has to pass check_directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create domain directory " + dir + ": " + std::strerror(errno);
    }
    return check_directory(dir);
}

std::string socket_path(const std::string& dir, const std::string& name, std::string& reason) {
    if (!valid_service_name(name)) {
        reason = "invalid service name \"" + name + "\"";
        return {};
    }
    std::string path = dir + "/" + name;
    // The test is >= because sun_path also needs room for the terminating NUL.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        reason = "socket path " + path + " is too long";
        return {};
    }
    return path;
}

}  // namespace domain
}  // namespace xpcimpl
