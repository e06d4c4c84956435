/* A rendezvous daemon that takes the byte and the descriptor and closes at once: the same
 * daemon for both sides of the comparison. */
#include "fdpass.h"

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_rendezvous PATH\n");
        return 2;
    }
    int s = unix_socket_at(argv[1], 1);
    if (s < 0) return 1;
    for (;;) {
        int c = accept4(s, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) continue;
        char byte;
        int fd = recv_byte_with_fd(c, &byte);
        if (fd >= 0) close(fd);
        close(c);
    }
}
