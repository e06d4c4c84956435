// Where services live: one directory per domain, one socket per service name in it.
#pragma once

#include <platform/unique_fd.h>

#include <string>

namespace xpcimpl {
namespace domain {

// 1 to 63 characters of [A-Za-z0-9._-], not starting with a dot: never a path of its own.
bool valid_service_name(const std::string& name);

// $XDG_RUNTIME_DIR/xpc, else /tmp/xpc-<euid>; /run/xpc for the privileged domain.
std::string directory(bool privileged);

// Empty when the directory is a real directory (not a symbolic link) owned by the caller's
// effective user or root (any owner when the caller is root) with no group or other bits;
// otherwise the reason it is refused.
std::string check_directory(const std::string& dir);

// As check_directory, creating the directory with mode 0700 first when it is missing.
std::string prepare_directory(const std::string& dir);

// The socket path of a service, or empty with reason set when it cannot be formed.
std::string socket_path(const std::string& dir, const std::string& name, std::string& reason);

}  // namespace domain
}  // namespace xpcimpl
