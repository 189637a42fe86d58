/*
 * os_win.cpp - os.h on Windows.  Paths are taken as the ANSI code page has
 * them, as the tools' own arguments are; files are opened in binary mode,
 * never inherited by child processes.  A file made here gets the folder's
 * default security, which on a user's own folders (%LOCALAPPDATA%) leaves
 * other users out.
 */
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "os.h"

/* Older SDK headers lack it. */
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

namespace nn::os
{

namespace
{

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

} // namespace

std::string DefaultDataDirectory()
{
    // Read in the ANSI code page, the form the narrow file calls below take. An empty value counts
    // as unset.
    const char *local = getenv("LOCALAPPDATA");
    if (local == nullptr || local[0] == '\0')
        return "";
    return Join(local, "nnotes");
}

bool DefaultIsUnderXdg()
{
    return false;
}

// An empty path comes back unchanged, and "" for a non-empty one means it could not be resolved.
std::string Absolute(const std::string &path)
{
    if (path.empty())
        return path;
    char full[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    // On success n leaves out the terminator; when the buffer is too small n is the size needed,
    // terminator included. So n >= sizeof full means the contents of full can't be used.
    if (n == 0 || n >= sizeof full)
        return "";
    return std::string(full, n);
}

std::string Join(const std::string &folder, const std::string &name)
{
    if (!folder.empty() && IsSeparator(folder.back()))
        return folder + name;
    return folder + "\\" + name;
}

std::string Parent(const std::string &path)
{
    size_t at = path.find_last_of("\\/");
    // A path directly under a root has no parent here: "C:\notes" has its last separator at 2 and
    // gives "", while "C:\a\b" gives "C:\a".
    if (at == std::string::npos || at == 0 || (at == 2 && path[1] == ':'))
        return "";
    return path.substr(0, at);
}

// A missing path is an answer, not an error: it returns 0 with Kind::Missing. Other failures also
// set Missing but return errno, so check the result before *kind.
int Inspect(const std::string &path, Kind *kind)
{
    struct _stat64 st;
    if (_stat64(path.c_str(), &st) != 0) {
        *kind = Kind::Missing;
        return errno == ENOENT ? 0 : errno;
    }
    *kind = (st.st_mode & _S_IFMT) == _S_IFDIR   ? Kind::Folder
            : (st.st_mode & _S_IFMT) == _S_IFREG ? Kind::File
                                                 : Kind::Other;
    return 0;
}

int64_t FileSize(const std::string &path)
{
    struct _stat64 st;
    if (_stat64(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int MakeFolder(const std::string &path)
{
    // A folder that already exists comes back as EEXIST.
    return _mkdir(path.c_str()) == 0 ? 0 : errno;
}

int CreateNewFile(const std::string &path)
{
    // _O_EXCL with _O_CREAT makes the existence test and the creation one step, so an existing
    // file gives EEXIST and is left untouched.
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return errno;
    _close(fd);
    return 0;
}

int ReadStart(const std::string &path, void *buffer, size_t size, bool *regular, size_t *got)
{
    *regular = false;
    *got = 0;
    int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return errno;
    struct _stat64 st;
    int error = 0;
    if (_fstat64(fd, &st) != 0) {
        // Saved before _close, which may change errno.
        error = errno;
    } else if ((st.st_mode & _S_IFMT) == _S_IFREG) {
        *regular = true;
        // A failed read leaves *got at 0 and the return value at 0, just as an empty file does.
        int n = size > 0 ? _read(fd, buffer, static_cast<unsigned>(size)) : 0;
        *got = n > 0 ? static_cast<size_t>(n) : 0;
    }
    _close(fd);
    return error;
}

void RemoveFile(const std::string &path)
{
    _unlink(path.c_str());
}

int SyncFolder(const std::string &)
{
    return 0;
}

// Takes GetLastError codes, not errno values; codes not listed become EIO.
int ErrnoOf(int systemError)
{
    switch (systemError) {
    case 0:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DISK_QUOTA_EXCEEDED:
        return EDQUOT;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    default:
        return EIO;
    }
}

int UsableProcessors()
{
    DWORD_PTR process = 0, system = 0;
    int cores = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            cores++;
    if (cores <= 0)
        cores = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when it can't tell, hence the floor of 1.
    return cores > 0 ? cores : 1;
}

// *thread must not be joinable on entry: assigning over a running thread ends the program, and the
// catch can't stop that. When no thread can be started, *thread stays as it was.
bool StartWorker(std::thread *thread, void (*body)(void *), void *arg)
{
    try {
        *thread = std::thread(body, arg);
    } catch (...) {
        return false;
    }
    return true;
}

} // namespace nn::os
