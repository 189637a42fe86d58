/*
 * system/system_win.cpp - dirctl's system calls on Windows (system/system.h).
 *
 * Paths are in the process code page, as the command line gives them:
 * UTF-8 where the program's manifest takes effect (Windows 10 1903 and
 * later), the ANSI code page on older Windows.
 */
#include "system/system.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

void BinaryStandardStreams()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

/* A console, not merely a character device: _isatty is true for NUL too. */
static bool IsConsole(DWORD which, DWORD *mode)
{
    HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, mode);
}

bool InputIsTerminal()
{
    DWORD mode = 0;
    return IsConsole(STD_INPUT_HANDLE, &mode);
}

bool ProgressTerminal()
{
    DWORD mode = 0;
    if (!IsConsole(STD_ERROR_HANDLE, &mode))
        return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0)
        return true;
    return SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE),
                          mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

/* tmpfile() of the C runtime makes its file in the root of the current
 * drive, where a user may not write: this one is in the temporary folder,
 * private to the process and deleted with its last handle. */
FILE *ScratchFile()
{
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "dct", 0, name) == 0)
        return nullptr;
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileA(name);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE *file = _fdopen(fd, "w+b");
    if (file == nullptr)
        _close(fd);
    return file;
}

int InspectPath(const char *path, PathKind *kind)
{
    struct _stat64 st;
    if (_stat64(path, &st) != 0) {
        if (errno != ENOENT)
            return errno;
        *kind = PATH_MISSING;
        return 0;
    }
    *kind = (st.st_mode & _S_IFMT) == _S_IFDIR ? PATH_FOLDER : PATH_OTHER;
    return 0;
}

FILE *OpenSecretFile(const char *path, bool *othersMayRead)
{
    *othersMayRead = false;
    PathKind kind;
    if (InspectPath(path, &kind) == 0 && kind == PATH_FOLDER) {
        errno = EISDIR;
        return nullptr;
    }
    return fopen(path, "r");
}

int FolderAccess(const char *, bool)
{
    return 0;
}

namespace
{

volatile LONG stopSignalled = 0;

BOOL WINAPI OnConsoleStop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    InterlockedExchange(&stopSignalled, 1);
    return TRUE;
}

} // namespace

void WatchStopSignals()
{
    SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}

bool StopSignalled()
{
    return InterlockedCompareExchange(&stopSignalled, 0, 0) != 0;
}

void IgnoreBrokenPipes()
{
    // Winsock has no such signal.
}

void HideArgument(char *, const char *)
{
    // GetCommandLine keeps the command line apart from argv.
}

std::string JoinPath(const std::string &folder, const char *name)
{
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        return folder + name;
    return folder + "\\" + name;
}

bool UtcTime(time_t seconds, struct tm *out)
{
    return gmtime_s(out, &seconds) == 0;
}

const DataFolderTexts dataFolderTexts = {
    "The data directory is NNOTES_DATA (default %LOCALAPPDATA%\\nnotes).\n",
    "the default under LOCALAPPDATA (NNOTES_DATA is not set)",
    "the default under LOCALAPPDATA (NNOTES_DATA is not set)",
    "the default under LOCALAPPDATA",
    "the default under LOCALAPPDATA",
    "no data folder: NNOTES_DATA and LOCALAPPDATA are not set",
};
