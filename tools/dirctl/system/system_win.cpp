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

namespace
{

/* `path`, in the process code page, for the wide file calls: in the \\?\
 * form when it is too long for the plain one (which the calls take at any
 * length on every Windows), as the engine names such a folder itself.
 * False when it is no text of that code page. */
bool WideFilePath(const char *path, std::wstring *out)
{
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 1)
        return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n) != n)
        return false;
    wide.resize(static_cast<size_t>(n - 1));
    if (wide.size() < MAX_PATH || wide.compare(0, 4, L"\\\\?\\") == 0) {
        *out = wide;
        return true;
    }
    DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    if (length == 0 ||
        (length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr)) >= full.size())
        return false;
    full.resize(length);
    if (full.compare(0, 2, L"\\\\") == 0)
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    else
        *out = L"\\\\?\\" + full;
    return true;
}

} // namespace

/* Opened for its attributes alone, as the engine looks (nnotes/os), not
 * with the C library's narrow _stat64: that one stops at MAX_PATH and
 * refuses a path with a separator at its end (C:\Daten\). */
int InspectPath(const char *path, PathKind *kind)
{
    *kind = PATH_MISSING;
    std::wstring wide;
    if (!WideFilePath(path, &wide))
        return 0;
    HANDLE file =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Nothing there, as the C library counts it: also a drive, a
        // server or a share that is not there.
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME || error == ERROR_INVALID_DRIVE ||
            error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME)
            return 0;
        return error == ERROR_ACCESS_DENIED ? EACCES : EIO;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        *kind = PATH_FOLDER;
    else
        *kind = PATH_OTHER;
    CloseHandle(file);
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
