/* The smallest agent that does the job: on each connection, one request byte in, one reply
 * byte out with one end of a new socket pair attached. The baseline the helper is measured
 * against. */
#include "fdpass.h"

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_agent PATH\n");
        return 2;
    }
    int s = unix_socket_at(argv[1], 1);
    if (s < 0) return 1;
    for (;;) {
        int c = accept4(s, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) continue;
        char byte;
        int pair[2];
        if (read(c, &byte, 1) == 1 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            send_byte_with_fd(c, byte, pair[0]);
            close(pair[0]);
            close(pair[1]);
        }
        close(c);
    }
}
