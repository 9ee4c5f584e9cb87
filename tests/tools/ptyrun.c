/* Runs a command on a new pseudo-terminal, as a terminal emulator would:
 * bytes read on standard input are typed into the terminal (so "\x03" is a
 * Ctrl-C, which the kernel turns into SIGINT for the command), and what the
 * command writes to the terminal is copied to standard output. At end of
 * input an end-of-file character (Ctrl-D) is typed. Exits with the command's
 * status, or 128 + the signal that ended it.
 *
 *   ptyrun <command> [arguments...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static int writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, (size_t)size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        data += n;
        size -= n;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <command> [arguments...]\n", argv[0]);
        return 2;
    }
    int master = -1;
    pid_t child = forkpty(&master, NULL, NULL, NULL);
    if (child < 0) {
        perror("forkpty");
        return 2;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        perror("execvp");
        _exit(127);
    }
    int input_open = 1;
    char buffer[4096];
    for (;;) {
        struct pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, input_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break; /* EIO: the command's side of the terminal is closed */
            if (writeAll(STDOUT_FILENO, buffer, n) != 0) break;
        }
        if (input_open && fds[1].revents) {
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                input_open = 0;
                writeAll(master, "\x04", 1);
            } else if (writeAll(master, buffer, n) != 0) {
                input_open = 0;
            }
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
