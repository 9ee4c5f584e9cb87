/* Sends SIGTERM to a process once for every line on standard input, as the
 * application whose id is this program's file name; answers each line with
 * "sent". Ends at end of input. Built by bench/stress. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <pid>\n", argv[0]);
        return 2;
    }
    const pid_t pid = (pid_t)atol(argv[1]);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (kill(pid, SIGTERM) != 0) {
            perror("kill");
            return 1;
        }
        fputs("sent\n", stdout);
        fflush(stdout);
    }
    return 0;
}
