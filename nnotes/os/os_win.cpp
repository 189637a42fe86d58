/*
 * os_win.cpp - os.h on Windows.  Paths and settings are UTF-8 inside the
 * library, as SQLite takes them, and reach the system through its wide
 * calls, so that a folder such as C:\Users\Zoë works whatever the code page
 * of the program that loaded us.  Files are opened in binary mode, never
 * inherited by child processes.  A file made here gets the folder's default
 * security, which on a user's own folders (%LOCALAPPDATA%) leaves other
 * users out.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "os/os.h"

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

/* `text` (of `length` bytes in code page `from`) as UTF-16; flags as
 * MultiByteToWideChar takes them.  False when it does not convert (with
 * MB_ERR_INVALID_CHARS: bytes that are not text of that code page). */
bool Widen(UINT from, DWORD flags, const char *text, size_t length, std::wstring *out)
{
    out->clear();
    if (length == 0)
        return true;
    if (length > 0x7fffffff)
        return false;
    int n = MultiByteToWideChar(from, flags, text, static_cast<int>(length), nullptr, 0);
    if (n <= 0)
        return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(from, flags, text, static_cast<int>(length), out->data(), n) == n;
}

/* UTF-16 as code page `to`: a character it lacks becomes '?' (no best-fit
 * look-alike, which could name another file or server). */
std::string Narrow(UINT to, const wchar_t *text, size_t length)
{
    if (length == 0 || length > 0x7fffffff)
        return "";
    DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(to, flags, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0)
        return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(to, flags, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

/* A UTF-8 path for the wide calls; false (ENOENT for the caller) when it is
 * not UTF-8, since no file can have that name. */
bool WidePath(const std::string &path, std::wstring *out)
{
    return !path.empty() && Widen(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), path.size(), out);
}

/* How long the prefix of the \\?\ form is at the start of `path`: 8 for
 * \\?\UNC\, 4 for \\?\, else 0. */
size_t LongPrefix(const std::string &path)
{
    if (path.compare(0, 8, "\\\\?\\UNC\\") == 0)
        return 8;
    if (path.compare(0, 4, "\\\\?\\") == 0)
        return 4;
    return 0;
}

/* What the errno of a failed CreateFileW is. */
int LastErrno()
{
    return ErrnoOf(static_cast<int>(GetLastError()));
}

} // namespace

std::string Setting(const char *name)
{
    std::wstring wide;
    if (!Widen(CP_UTF8, 0, name, strlen(name), &wide))
        return "";
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n =
            GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0)
            return "";
        if (n < value.size())
            return Narrow(CP_UTF8, value.data(), n);
        value.resize(n); // n counts the terminator when the room was short
    }
}

/* An empty variable copies nothing and leaves the last error alone; only a
 * missing one sets ERROR_ENVVAR_NOT_FOUND. */
bool SettingIsSet(const char *name)
{
    std::wstring wide;
    if (!Widen(CP_UTF8, 0, name, strlen(name), &wide))
        return false;
    wchar_t first[1];
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), first, 1);
    return n != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

bool CallerUsesUtf8()
{
    return GetACP() == CP_UTF8;
}

std::string FromCaller(const char *text, size_t length)
{
    std::wstring wide;
    if (CallerUsesUtf8() || !Widen(CP_ACP, 0, text, length, &wide))
        return std::string(text, length);
    return Narrow(CP_UTF8, wide.data(), wide.size());
}

std::string ToCaller(const char *text, size_t length)
{
    std::wstring wide;
    if (CallerUsesUtf8() || !Widen(CP_UTF8, 0, text, length, &wide))
        return std::string(text, length);
    return Narrow(CP_ACP, wide.data(), wide.size());
}

size_t CallerTextFits(const char *text, size_t length, size_t room)
{
    if (length <= room || CallerUsesUtf8())
        return length < room ? length : room;
    size_t at = 0;
    for (;;) {
        size_t next = at + (IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(text[at])) ? 2 : 1);
        if (next > room)
            return at;
        at = next;
    }
}

std::string DefaultDataDirectory()
{
    std::string local = Setting("LOCALAPPDATA");
    if (local.empty())
        return "";
    return Join(Absolute(local), "nnotes");
}

bool DefaultIsUnderXdg()
{
    return false;
}

/* GetFullPathNameW, at any length.  A result that leaves too little room
 * below MAX_PATH for the names of the files inside the folder is given in
 * the \\?\ form, which the file calls take at any length on every Windows
 * (a plain long path needs longPathAware and the system's own setting). */
std::string Absolute(const std::string &path)
{
    if (path.empty())
        return path;
    std::wstring wide;
    if (!WidePath(path, &wide))
        return "";
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n);
        n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size())
        return "";
    std::string result = Narrow(CP_UTF8, full.data(), n);
    const size_t kRoomForNames = 64;
    if (n + kRoomForNames >= MAX_PATH && LongPrefix(result) == 0) {
        if (result.size() >= 3 && result[1] == ':' && IsSeparator(result[2]))
            return "\\\\?\\" + result;
        if (result.compare(0, 2, "\\\\") == 0 && result.size() > 2 && result[2] != '.' &&
            result[2] != '?')
            return "\\\\?\\UNC\\" + result.substr(2);
    }
    return result;
}

std::string Join(const std::string &folder, const std::string &name)
{
    if (!folder.empty() && IsSeparator(folder.back()))
        return folder + name;
    return folder + "\\" + name;
}

std::string Parent(const std::string &path)
{
    size_t prefix = LongPrefix(path);
    size_t at = path.find_last_of("\\/");
    if (at == std::string::npos || at < prefix || at == prefix ||
        (at == prefix + 2 && path.size() > prefix + 1 && path[prefix + 1] == ':'))
        return "";
    return path.substr(0, at);
}

int CheckUnplanted(const std::string &)
{
    return 0;
}

/* Opened for its attributes alone, which no sharing mode keeps out and
 * which follows links, rather than with the C library's _wstat64: that one
 * refuses a path with a separator at its end (C:\Daten\, the root of a
 * share, and what GetFullPathNameW makes of a drive alone, C:). */
int Inspect(const std::string &path, Kind *kind)
{
    *kind = Kind::Missing;
    std::wstring wide;
    if (!WidePath(path, &wide))
        return 0;
    HANDLE file =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        int error = LastErrno();
        return error == ENOENT ? 0 : error;
    }
    int error = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK)
        *kind = Kind::Other;
    else if (!GetFileInformationByHandle(file, &info))
        error = LastErrno();
    else
        *kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Folder : Kind::File;
    CloseHandle(file);
    return error;
}

int64_t FileSize(const std::string &path)
{
    std::wstring wide;
    struct _stat64 st;
    if (!WidePath(path, &wide) || _wstat64(wide.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int MakeFolder(const std::string &path)
{
    std::wstring wide;
    if (!WidePath(path, &wide))
        return ENOENT;
    if (CreateDirectoryW(wide.c_str(), nullptr))
        return 0;
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS ? EEXIST : ErrnoOf(static_cast<int>(error));
}

int CreateNewFile(const std::string &path)
{
    std::wstring wide;
    if (!WidePath(path, &wide))
        return ENOENT;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS ? EEXIST : ErrnoOf(static_cast<int>(error));
    }
    CloseHandle(file);
    return 0;
}

int ReadStart(const std::string &path, void *buffer, size_t size, bool *regular, size_t *got)
{
    *regular = false;
    *got = 0;
    std::wstring wide;
    if (!WidePath(path, &wide))
        return ENOENT;
    // Shared as SQLite shares its own handles, so that the look never keeps
    // a writer out; a file another program holds without sharing is EBUSY.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrno();
    if (GetFileType(file) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(file, &info)) {
            int error = LastErrno();
            CloseHandle(file);
            return error;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            *regular = true;
            DWORD n = 0;
            DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
            if (want > 0 && ReadFile(file, buffer, want, &n, nullptr))
                *got = n;
        }
    }
    CloseHandle(file);
    return 0;
}

void RemoveFile(const std::string &path)
{
    std::wstring wide;
    if (WidePath(path, &wide))
        DeleteFileW(wide.c_str());
}

int SyncFolder(const std::string &)
{
    return 0;
}

int ErrnoOf(int systemError)
{
    switch (systemError) {
    case 0:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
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
    return cores > 0 ? cores : 1;
}

bool StartWorker(std::thread *thread, void (*body)(void *), void *arg)
{
    try {
        *thread = std::thread(body, arg);
    } catch (...) {
        return false;
    }
    return true;
}

std::string ModuleFileName(const char *base)
{
    return std::string(base) + ".dll";
}

std::string LibraryFolder()
{
    // The DLL that holds this function: nnotes.dll wherever it was loaded
    // from.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&LibraryFolder), &self))
        return std::string();
    std::wstring file(32768, L'\0');
    DWORD n = GetModuleFileNameW(self, file.data(), static_cast<DWORD>(file.size()));
    if (n == 0 || n >= file.size())
        return std::string();
    return Parent(Narrow(CP_UTF8, file.data(), n));
}

ModuleFunction LoadModuleFunction(const std::string &path, const char *symbol)
{
    // The DLLs the module links (libpq.dll) are looked for first in the
    // module's own folder, which needs its absolute path.
    std::string full = Absolute(path);
    std::wstring wide;
    if (full.empty() || !WidePath(full, &wide))
        return nullptr;
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr)
        return nullptr;
    FARPROC function = GetProcAddress(module, symbol);
    if (function == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    return reinterpret_cast<ModuleFunction>(function);
}

} // namespace nn::os
