/* Sends one signal to a process, as the application whose id is this
 * program's file name (tests copy it under the names they need).
 *
 *   sendsig [-q] [-w] [-z] [-t] [-l] [-n count [-i microseconds]] <TERM|INT|HUP|number> <pid>
 *     -q  send with sigqueue (SI_QUEUE) instead of kill (SI_USER)
 *     -w  stay alive until standard input reaches end of file, so the
 *         receiver can still look this process up
 *     -z  send from a child that exits at once and is kept as a zombie:
 *         waits for a line on standard input (time for the caller to move
 *         this process, say into a cgroup), starts the child, prints
 *         "exited <pid>" once the child has exited, without reaping it, and
 *         reaps it only when standard input reaches end of file
 *     -t  print the CLOCK_MONOTONIC time of sending, in nanoseconds
 *     -l  send once for every line of standard input instead of at once,
 *         answering each with "sent"; ends at end of input (the stress
 *         benchmark's one long-lived sender)
 *     -n  send `count` times, `-i` microseconds apart (default 0), and
 *         stop early without complaint once the receiver is gone
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int parseSignal(const char* name) {
    if (strcmp(name, "TERM") == 0 || strcmp(name, "SIGTERM") == 0) return SIGTERM;
    if (strcmp(name, "INT") == 0 || strcmp(name, "SIGINT") == 0) return SIGINT;
    if (strcmp(name, "HUP") == 0 || strcmp(name, "SIGHUP") == 0) return SIGHUP;
    char* end = NULL;
    long n = strtol(name, &end, 10);
    return (*name != '\0' && *end == '\0' && n > 0 && n < NSIG) ? (int)n : -1;
}

static int sendOne(pid_t pid, int signo, int queue, int print_time, const char* self) {
    struct timespec sent;
    clock_gettime(CLOCK_MONOTONIC, &sent);
    int rc;
    if (queue) {
        union sigval value = {.sival_int = 0};
        rc = sigqueue(pid, signo, value);
    } else {
        rc = kill(pid, signo);
    }
    if (rc != 0) {
        fprintf(stderr, "%s: %s\n", self, strerror(errno));
        return 1;
    }
    if (print_time) printf("%lld\n", (long long)sent.tv_sec * 1000000000LL + sent.tv_nsec);
    fflush(stdout);
    return 0;
}

static void waitForEndOfInput(void) {
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

/* The child sends and exits; this process leaves it unreaped until the end
 * of its input, so the receiver finds a zombie however late it looks. */
static int sendFromZombie(pid_t pid, int signo, int queue, const char* self) {
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL) return 1;
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "%s: fork: %s\n", self, strerror(errno));
        return 1;
    }
    if (child == 0) _exit(sendOne(pid, signo, queue, 0, self));
    siginfo_t exited;
    memset(&exited, 0, sizeof exited);
    if (waitid(P_PID, (id_t)child, &exited, WEXITED | WNOWAIT) != 0) {
        fprintf(stderr, "%s: waitid: %s\n", self, strerror(errno));
        return 1;
    }
    printf("exited %d\n", (int)child);
    fflush(stdout);
    waitForEndOfInput();
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char** argv) {
    int queue = 0, wait_eof = 0, zombie = 0, print_time = 0, per_line = 0, opt;
    long count = 0, interval_us = 0;
    while ((opt = getopt(argc, argv, "qwztln:i:")) != -1) {
        if (opt == 'n') {
            count = strtol(optarg, NULL, 10);
            continue;
        }
        if (opt == 'i') {
            interval_us = strtol(optarg, NULL, 10);
            continue;
        }
        if (opt == 'q')
            queue = 1;
        else if (opt == 'w')
            wait_eof = 1;
        else if (opt == 'z')
            zombie = 1;
        else if (opt == 't')
            print_time = 1;
        else if (opt == 'l')
            per_line = 1;
        else
            return 2;
    }
    if (argc - optind != 2) {
        fprintf(stderr, "usage: %s [-q] [-w] [-z] [-t] [-l] [-n count [-i us]] <signal> <pid>\n", argv[0]);
        return 2;
    }
    int signo = parseSignal(argv[optind]);
    char* end = NULL;
    long pid = strtol(argv[optind + 1], &end, 10);
    if (signo < 0 || *end != '\0' || pid <= 0) {
        fprintf(stderr, "%s: bad signal or pid\n", argv[0]);
        return 2;
    }
    if (zombie) return sendFromZombie((pid_t)pid, signo, queue, argv[0]);
    if (count > 0) {
        struct timespec pause = {interval_us / 1000000, (interval_us % 1000000) * 1000};
        for (long i = 0; i < count; ++i) {
            if (kill((pid_t)pid, signo) != 0) return errno == ESRCH ? 0 : 1;
            if (interval_us > 0) nanosleep(&pause, NULL);
        }
        return 0;
    }
    if (per_line) {
        char line[64];
        while (fgets(line, sizeof line, stdin) != NULL) {
            if (sendOne((pid_t)pid, signo, queue, print_time, argv[0]) != 0) return 1;
            fputs("sent\n", stdout);
            fflush(stdout);
        }
        return 0;
    }
    if (sendOne((pid_t)pid, signo, queue, print_time, argv[0]) != 0) return 1;
    if (wait_eof) waitForEndOfInput();
    return 0;
}
