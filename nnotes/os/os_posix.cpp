/*
 * os_posix.cpp - os.h on Linux and other Unix systems.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os.h"

namespace nn::os
{

namespace
{

const char *Value(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

} // namespace

std::string Setting(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

bool SettingIsSet(const char *name)
{
    return getenv(name) != nullptr;
}

bool CallerUsesUtf8()
{
    return true;
}

std::string FromCaller(const char *text, size_t length)
{
    return std::string(text, length);
}

std::string ToCaller(const char *text, size_t length)
{
    return std::string(text, length);
}

size_t CallerTextFits(const char *, size_t length, size_t room)
{
    return length < room ? length : room;
}

std::string DefaultDataDirectory()
{
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (DefaultIsUnderXdg())
        return std::string(Value("XDG_DATA_HOME")) + "/nnotes";
    const char *home = Value("HOME");
    if (home == nullptr) {
        struct passwd *pw = getpwuid(getuid());
        if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0')
            home = pw->pw_dir;
    }
    if (home == nullptr)
        return "";
    return Absolute(std::string(home) + "/.local/share/nnotes");
}

bool DefaultIsUnderXdg()
{
    const char *xdg = Value("XDG_DATA_HOME");
    return xdg != nullptr && xdg[0] == '/';
}

std::string Absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return "";
    return std::string(cwd) + "/" + path;
}

std::string Join(const std::string &folder, const std::string &name)
{
    return folder + "/" + name;
}

std::string Parent(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "";
    return path.substr(0, slash);
}

int Inspect(const std::string &path, Kind *kind)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *kind = Kind::Missing;
        return errno == ENOENT ? 0 : errno;
    }
    *kind = S_ISDIR(st.st_mode) ? Kind::Folder : S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
    return 0;
}

int64_t FileSize(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int MakeFolder(const std::string &path)
{
    return mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
}

namespace
{

/* Whether the entry `entry`, found in the folder `folder`, belongs to
 * another user who could plant it there: the folder is world-writable and
 * sticky, and the entry is neither ours nor the folder owner's. */
bool Planted(const struct stat *folder, const struct stat *entry)
{
    bool shared = (folder->st_mode & S_ISVTX) != 0 && (folder->st_mode & S_IWOTH) != 0;
    return shared && entry->st_uid != geteuid() && entry->st_uid != folder->st_uid;
}

} // namespace

int CheckUnplanted(const std::string &path)
{
    constexpr int kMaxLinks = 40; // as the kernel allows in one lookup
    std::string rest = Absolute(path);
    if (rest.empty())
        return path.empty() ? ENOENT : errno != 0 ? errno : ENOENT;
    std::string done = "/"; // the real folder reached so far, no link in it
    struct stat folder;
    if (lstat(done.c_str(), &folder) != 0)
        return errno;
    int links = 0;
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos)
            end = rest.size();
        std::string name = rest.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            std::string up = Parent(done);
            done = up.empty() ? "/" : up;
            if (lstat(done.c_str(), &folder) != 0)
                return errno;
            continue;
        }
        std::string next = done;
        if (next != "/")
            next += '/';
        next += name;
        struct stat entry;
        if (lstat(next.c_str(), &entry) != 0)
            return errno == ENOENT ? 0 : errno;
        if (Planted(&folder, &entry))
            return EACCES;
        if (S_ISLNK(entry.st_mode)) {
            if (++links > kMaxLinks)
                return ELOOP;
            char target[4096];
            ssize_t got = readlink(next.c_str(), target, sizeof target);
            if (got <= 0 || static_cast<size_t>(got) == sizeof target)
                return got < 0 ? errno : ENAMETOOLONG;
            std::string spliced(target, static_cast<size_t>(got));
            spliced += '/';
            if (at < rest.size())
                spliced.append(rest, at, std::string::npos);
            rest.swap(spliced);
            at = 0;
            if (rest[0] == '/') {
                done.assign(1, '/'); // (not = "/": GCC 12 warns of a false overlap)
                if (lstat(done.c_str(), &folder) != 0)
                    return errno;
            }
            continue;
        }
        done = next;
        folder = entry;
    }
    return 0;
}

int CreateNewFile(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int ReadStart(const std::string &path, void *buffer, size_t size, bool *regular, size_t *got)
{
    *regular = false;
    *got = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISREG(st.st_mode)) {
        *regular = true;
        ssize_t n = size > 0 ? pread(fd, buffer, size, 0) : 0;
        *got = n > 0 ? static_cast<size_t>(n) : 0;
    }
    close(fd);
    return error;
}

void RemoveFile(const std::string &path)
{
    unlink(path.c_str());
}

int SyncFolder(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

int ErrnoOf(int systemError)
{
    return systemError;
}

int UsableProcessors()
{
    int cores = 0;
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
#endif
    if (cores <= 0)
        cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return cores > 0 ? cores : 1;
}

bool StartWorker(std::thread *thread, void (*body)(void *), void *arg)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        *thread = std::thread(body, arg);
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

std::string ModuleFileName(const char *base)
{
    return std::string("lib") + base + ".so";
}

std::string LibraryFolder()
{
    // Any address inside the library names its file, hidden or not.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    std::string file = info.dli_fname;
    if (file.find('/') == std::string::npos)
        return std::string();
    return Parent(Absolute(file));
}

ModuleFunction LoadModuleFunction(const std::string &path, const char *symbol)
{
    // RTLD_LOCAL: the module's symbols stay its own; never closed, as its
    // records are used until the process ends.  Lazy: the libraries behind
    // libpq (Kerberos, GnuTLS, ...) bind a function the first time it is
    // called, as in any program that links libpq, where binding all of
    // them at once cost every run 0.7 ms; the module itself is linked to
    // bind all of its own at once (-z now), so that a libpq that lacks one
    // is refused here and not at the first call.
    // Only a regular file: dlopen of a FIFO would wait for a writer for ever.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr)
        return nullptr;
    void *function = dlsym(module, symbol);
    if (function == nullptr) {
        dlclose(module);
        return nullptr;
    }
    return reinterpret_cast<ModuleFunction>(function);
}

} // namespace nn::os
