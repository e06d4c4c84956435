// A service in a process of its own, for the tests that need a peer that can be killed.
//   xpc_test_server NAME echo    answers every request: "n" echoed, "pid", and under "fd" one
//                                end of a socket pair whose other end says "hello" and closes;
//                                requests with "noreply" set stay unanswered
//   xpc_test_server NAME silent  accepts requests and never answers
#include <xpc/xpc.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NAME echo|silent\n", argv[0]);
        return 2;
    }
    const bool echo = std::strcmp(argv[2], "echo") == 0;
    xpc_connection_t listener = xpc_connection_create_mach_service(
        argv[1], nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    xpc_connection_set_event_handler(listener, [echo](xpc_object_t event) {
        if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
        auto peer = static_cast<xpc_connection_t>(event);
        xpc_connection_set_event_handler(peer, [echo](xpc_object_t message) {
            if (!echo || xpc_get_type(message) != XPC_TYPE_DICTIONARY) return;
            if (xpc_dictionary_get_bool(message, "noreply")) return;
            xpc_object_t reply = xpc_dictionary_create_reply(message);
            if (!reply) return;
            xpc_dictionary_set_int64(reply, "n", xpc_dictionary_get_int64(message, "n"));
            xpc_dictionary_set_int64(reply, "pid", getpid());
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                (void)!::write(pair[1], "hello", 5);
                ::close(pair[1]);
                xpc_dictionary_set_fd(reply, "fd", pair[0]);
                ::close(pair[0]);
            }
            xpc_connection_send_message(xpc_dictionary_get_remote_connection(message), reply);
            xpc_release(reply);
        });
        xpc_connection_resume(peer);
    });
    xpc_connection_resume(listener);
    for (;;) ::pause();
}
