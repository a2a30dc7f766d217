// Starting Xvfb on a free display: -displayfd lets the server choose the
// number and write it to a pipe.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

// Spawns the server with the write end of a pipe inherited, then reads the display number from the
// other end until a newline, end of file, an error or a timeout.
extern char **environ;

// A failed pipe or spawn leaves *pid at -1. A false return after a successful spawn leaves the
// child's pid there.
bool qv_test_spawn_xvfb(pid_t *pid, std::string *display)
{
    *pid = -1;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const std::string fd = std::to_string(fds[1]);
    const char *argv[] = { "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
                           "-nolisten", "tcp", nullptr };
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int err = posix_spawnp(pid, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy closed, a server that exits early ends the read with 0 instead of
    // running into the timeout.
    close(fds[1]);
    if (err) {
        *pid = -1;
        close(fds[0]);
        return false;
    }
    std::string number;
    pollfd pfd = { fds[0], POLLIN, 0 };
    // The 10 seconds apply to each wait, not to the whole loop.
    while (number.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        number.append(buf, (size_t) n);
    }
    close(fds[0]);
    // "99\n" becomes ":99".
    if (number.empty() || number[0] < '0' || number[0] > '9')
        return false;
    *display = ":" + number.substr(0, number.find('\n'));
    return true;
}
