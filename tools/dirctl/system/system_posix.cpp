/*
 * system/system_posix.cpp - dirctl's system calls on Linux and other POSIX
 * systems (system/system.h).
 */
#include "system/system.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

void BinaryStandardStreams()
{
    // A POSIX stream passes its bytes unchanged.
}

bool InputIsTerminal()
{
    return isatty(0) != 0;
}

bool ProgressTerminal()
{
    return isatty(2) != 0;
}

FILE *ScratchFile()
{
    return tmpfile();
}

FILE *OpenSecretFile(const char *path, bool *othersMayRead)
{
    *othersMayRead = false;
    // O_NONBLOCK lets the open of a FIFO return at once when it has no writer; O_NOCTTY keeps a
    // terminal given as the path from becoming the controlling one.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int error = 0;
    // Asked of the open descriptor, not the path, so that the answer is about the very file that
    // will be read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    FILE *in = nullptr;
    if (error == 0) {
        *othersMayRead = S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
        // Opened without waiting for a writer; read with waits, as a pipe
        // whose writer is slow must be.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            (in = fdopen(fd, "r")) == nullptr)
            error = errno;
    }
    // The stream owns fd once fdopen succeeds; until then it is closed here. errno is set after
    // close(), which may change it.
    if (in == nullptr) {
        close(fd);
        errno = error;
    }
    return in;
}

namespace
{

// The type a signal handler may portably write while the program reads it.
volatile sig_atomic_t stopSignalled = 0;

void OnStopSignal(int)
{
    stopSignalled = 1;
}

} // namespace

void WatchStopSignals()
{
    struct sigaction action;
    // Zeroed flags leave SA_RESTART out: a blocking read that a signal interrupts fails with
    // EINTR, so its caller can look at StopSignalled.
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool StopSignalled()
{
    return stopSignalled != 0;
}

void IgnoreBrokenPipes()
{
    signal(SIGPIPE, SIG_IGN);
}

int InspectPath(const char *path, PathKind *kind)
{
    struct stat st;
    // A link whose target is gone fails with ENOENT too, and so counts as missing.
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            return errno;
        *kind = PATH_MISSING;
        return 0;
    }
    *kind = S_ISDIR(st.st_mode) ? PATH_FOLDER : PATH_OTHER;
    return 0;
}

int FolderAccess(const char *path, bool write)
{
    // The conditional takes R_OK | X_OK as a whole: listing needs read, entering needs search.
    return access(path, write ? W_OK : R_OK | X_OK) == 0 ? 0 : errno;
}

void HideArgument(char *argument, const char *shown)
{
    size_t length = strlen(argument);
    size_t keep = strlen(shown);
    if (keep > length)
        keep = length;
    // "secret" shown as "***" keeps 3 bytes and zeroes the other 3; the terminating NUL stays.
    memmove(argument, shown, keep);
    memset(argument + keep, 0, length - keep);
}

std::string JoinPath(const std::string &folder, const char *name)
{
    return folder + "/" + name;
}

bool UtcTime(time_t seconds, struct tm *out)
{
    // Null when the year does not fit tm_year.
    return gmtime_r(&seconds, out) != nullptr;
}

// Filled by position: the order must stay that of the struct's fields.
const DataFolderTexts dataFolderTexts = {
    "The data directory is NNOTES_DATA (default $XDG_DATA_HOME/nnotes or\n"
    "~/.local/share/nnotes).  ",
    "the default under XDG_DATA_HOME (NNOTES_DATA is not set)",
    "the default under the home folder (NNOTES_DATA and XDG_DATA_HOME are not set)",
    "the default under XDG_DATA_HOME",
    "the default under the home folder",
    "no data folder: NNOTES_DATA is not set and no home folder is known",
};
