/* The helper's job in raw system calls: ask c_agent for a socket, pass it to the rendezvous
 * socket with one byte 'F', wait for the daemon, exit 0 when sent. */
#include "fdpass.h"

#include <poll.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: c_helper AGENT_PATH RENDEZVOUS_PATH\n");
        return 1;
    }
    int agent = unix_socket_at(argv[1], 0);
    char byte = 'o';
    if (agent < 0 || write(agent, &byte, 1) != 1) return 1;
    int fd = recv_byte_with_fd(agent, &byte);
    close(agent);
    if (fd < 0) return 1;

    int r = unix_socket_at(argv[2], 0);
    if (r < 0 || send_byte_with_fd(r, 'F', fd) < 0) return 1;
    struct pollfd p = {r, POLLIN, 0};
    poll(&p, 1, 20000);
    close(r);
    close(fd);
    return 0;
}
