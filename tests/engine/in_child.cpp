/*
 * Forks, runs the call in the child and brings its raw status back through a pipe, while the
 * parent waits with a time limit and describes how the child ended if no status came.
 */
#include "in_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_fixture.h"

std::string InChild(const std::function<Status()> &call)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Status status = call();
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(write(fds[1], &status, sizeof status) == sizeof status ? 0 : 1);
    }
    // With this copy open, a dead child would not end the pipe and poll would run to the limit.
    close(fds[1]);
    struct pollfd ready = {fds[0], POLLIN, 0};
    Status status = 0;
    bool answered = poll(&ready, 1, kChildSeconds * 1000) == 1 &&
                    read(fds[0], &status, sizeof status) == sizeof status;
    if (!answered)
        kill(pid, SIGKILL);
    int how = 0;
    waitpid(pid, &how, 0);
    close(fds[0]);
    if (answered)
        return Hex(status);
    // A child already dead keeps its own signal despite the late SIGKILL.
    if (WIFSIGNALED(how) && WTERMSIG(how) != SIGKILL)
        return "crashed with signal " + std::to_string(WTERMSIG(how));
    return WIFSIGNALED(how) ? "no answer within " + std::to_string(kChildSeconds) + " s"
                            : "ended without an answer";
}
