#include "vfs_shim.h"

#include "file_layer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

namespace
{

// Guards everything below.  Recursive: a sync of a file goes through the C
// library's fsync, which the shim stands in for as well.
std::recursive_mutex lock;
std::atomic<bool> recording{false};
std::vector<ShimOp> ops;
int failKinds = 0;
long failAt = 0;
long counted = 0;
bool fired = false;
std::string firedFile;

// Records an operation as the `at`-th so far (the end by default).
void Record(ShimOpKind kind, const char *name, int64_t offset, const void *data, int length,
            size_t at = SIZE_MAX)
{
    if (!recording || name == nullptr)
        return;
    ShimOp op{kind, name, offset, std::string()};
    if (data != nullptr)
        op.data.assign(static_cast<const char *>(data), static_cast<size_t>(length));
    ops.insert(ops.begin() + static_cast<ptrdiff_t>(std::min(at, ops.size())), std::move(op));
}

// True when this call is the one to fail.
bool Fail(int kind, const char *name)
{
    if (name == nullptr || (failKinds & kind) == 0)
        return false;
    if (++counted != failAt)
        return false;
    fired = true;
    firedFile = name;
    return true;
}

int Read(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (Fail(SHIM_FAIL_READ, LayerFileName(f)))
            return SQLITE_IOERR_READ;
    }
    return LayerInner(f)->pMethods->xRead(LayerInner(f), buffer, amount, offset);
}

int Write(sqlite3_file *f, const void *data, int amount, sqlite3_int64 offset)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    const char *name = LayerFileName(f);
    if (Fail(SHIM_FAIL_WRITE, name))
        return SQLITE_IOERR_WRITE;
    int rc = LayerInner(f)->pMethods->xWrite(LayerInner(f), data, amount, offset);
    if (rc == SQLITE_OK)
        Record(SHIM_WRITE, name, offset, data, amount);
    return rc;
}

int Truncate(sqlite3_file *f, sqlite3_int64 size)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    const char *name = LayerFileName(f);
    if (Fail(SHIM_FAIL_WRITE, name))
        return SQLITE_IOERR_TRUNCATE;
    int rc = LayerInner(f)->pMethods->xTruncate(LayerInner(f), size);
    if (rc == SQLITE_OK)
        Record(SHIM_TRUNCATE, name, size, nullptr, 0);
    return rc;
}

int Sync(sqlite3_file *f, int flags)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    const char *name = LayerFileName(f);
    if (Fail(SHIM_FAIL_SYNC, name))
        return SQLITE_IOERR_FSYNC;
    // The default VFS syncs the folder of a new journal or log after the
    // file itself, inside this call: the file's sync goes before it.
    size_t at = ops.size();
    int rc = LayerInner(f)->pMethods->xSync(LayerInner(f), flags);
    if (rc == SQLITE_OK)
        Record(SHIM_SYNC, name, 0, nullptr, 0, at);
    return rc;
}

int FileControl(sqlite3_file *f, int op, void *arg)
{
    // No memory-mapped reads: they would pass by xRead.
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        *static_cast<sqlite3_int64 *>(arg) = 0;
        return SQLITE_OK;
    }
    return LayerInner(f)->pMethods->xFileControl(LayerInner(f), op, arg);
}
int Fetch(sqlite3_file *, sqlite3_int64, int, void **out)
{
    *out = nullptr;
    return SQLITE_OK;
}
int Unfetch(sqlite3_file *, sqlite3_int64, void *)
{
    return SQLITE_OK;
}

// Records each file opened.
void Opened(const char *name, int flags)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    Record(SHIM_OPEN, name, flags, nullptr, 0);
}

template <typename F> F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Records a successful sync of `fd` when it is a folder's (a file's sync is
// recorded by the VFS above, which knows its name).
void RecordFolderSync(int fd)
{
    struct stat st;
    if (!recording || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    std::lock_guard<std::recursive_mutex> guard(lock);
    Record(SHIM_SYNC_FOLDER, path, 0, nullptr, 0);
}

} // namespace

// The C library's calls that change or sync names, standing in for the
// real ones in the whole test program (SQLite's and the library's calls
// included), so that a removal, rename or folder sync is recorded in its
// place among the other operations.
extern "C" {

int unlink(const char *path)
{
    static auto next = Next<int (*)(const char *)>("unlink");
    std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
    if (recording)
        guard.lock();
    int rc = next(path);
    if (rc == 0 && guard.owns_lock())
        Record(SHIM_DELETE, path, 0, nullptr, 0);
    return rc;
}

int rename(const char *from, const char *to)
{
    static auto next = Next<int (*)(const char *, const char *)>("rename");
    std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
    if (recording)
        guard.lock();
    int rc = next(from, to);
    if (rc == 0 && guard.owns_lock())
        Record(SHIM_RENAME, from, 0, to, static_cast<int>(strlen(to)));
    return rc;
}

int mkdir(const char *path, mode_t mode)
{
    static auto next = Next<int (*)(const char *, mode_t)>("mkdir");
    std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
    if (recording)
        guard.lock();
    int rc = next(path, mode);
    if (rc == 0 && guard.owns_lock())
        Record(SHIM_MAKE_FOLDER, path, 0, nullptr, 0);
    return rc;
}

int fsync(int fd)
{
    static auto next = Next<int (*)(int)>("fsync");
    int rc = next(fd);
    if (rc == 0)
        RecordFolderSync(fd);
    return rc;
}

int fdatasync(int fd)
{
    static auto next = Next<int (*)(int)>("fdatasync");
    int rc = next(fd);
    if (rc == 0)
        RecordFolderSync(fd);
    return rc;
}

} // extern "C"

bool ShimInstall()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    sqlite3_io_methods methods = FileLayerPassThrough();
    methods.xRead = Read;
    methods.xWrite = Write;
    methods.xTruncate = Truncate;
    methods.xSync = Sync;
    methods.xFileControl = FileControl;
    methods.xFetch = Fetch;
    methods.xUnfetch = Unfetch;
    return FileLayerInstall("reliability-shim", methods, Opened);
}

void ShimStartRecording()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    ops.clear();
    recording = true;
}

std::vector<ShimOp> ShimStopRecording()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    recording = false;
    return std::move(ops);
}

size_t ShimRecordedCount()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return ops.size();
}

void ShimFailAt(int kinds, long n)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    failKinds = n > 0 ? kinds : 0;
    failAt = n;
    counted = 0;
    fired = false;
}

long ShimCallsCounted()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return counted;
}

bool ShimFired()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return fired;
}

std::string ShimFiredFile()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return fired ? firedFile : std::string();
}

namespace
{

std::string BaseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ApplyWrite(FileImage *f, int64_t offset, const std::string &data)
{
    size_t at = static_cast<size_t>(offset);
    if (f->bytes.size() < at + data.size())
        f->bytes.resize(at + data.size(), '\0');
    f->bytes.replace(at, data.size(), data);
}

} // namespace

DirImage PowerCut(const DirImage &base, const std::vector<ShimOp> &recorded, size_t cut,
                  PendingWrites pending, NameModel names, std::mt19937 *random,
                  const std::string &folder)
{
    // The files (inodes) the folder's names point at: those of `base`, and
    // one more for every file made since.  `live` is the folder as the
    // programs saw it at the cut, `durable` as it was at its last sync.
    std::vector<FileImage> files;
    std::map<std::string, size_t> live, durable; // by name: index in files
    for (const auto &[name, f] : base)
        if (f.exists) {
            files.push_back(f);
            live[name] = durable[name] = files.size() - 1;
        }
    char resolved[PATH_MAX];
    std::string canonical = realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
    auto inFolder = [&](const std::string &path, std::string *name) {
        if (path.compare(0, folder.size() + 1, folder + "/") != 0 &&
            path.compare(0, canonical.size() + 1, canonical + "/") != 0)
            return false;
        *name = BaseName(path);
        return !(name->size() > 4 && name->compare(name->size() - 4, 4, "-shm") == 0);
    };
    auto fileOf = [&](const std::string &name) {
        auto [at, made] = live.emplace(name, files.size());
        if (made)
            files.push_back(FileImage{true, std::string()});
        return at->second;
    };

    auto isFolder = [&](const std::string &path) { return path == folder || path == canonical; };
    auto isParent = [&](const std::string &path) {
        return isFolder(path + folder.substr(folder.rfind('/'))) ||
               isFolder(path + canonical.substr(canonical.rfind('/')));
    };

    // Which file each operation touched, and where each file's last sync
    // before the cut is.
    size_t end = std::min(cut, recorded.size());
    std::vector<size_t> target(end, SIZE_MAX);
    std::map<size_t, size_t> lastSync; // by file: one past its last sync
    bool folderKept = true;            // false: made, and its parent not synced since
    for (size_t i = 0; i < end; i++) {
        const ShimOp &op = recorded[i];
        std::string name, to;
        if (op.kind == SHIM_SYNC_FOLDER) {
            if (isFolder(op.file))
                durable = live;
            else if (isParent(op.file))
                folderKept = true;
            continue;
        }
        if (op.kind == SHIM_MAKE_FOLDER) {
            if (isFolder(op.file))
                folderKept = false;
            continue;
        }
        if (!inFolder(op.file, &name))
            continue;
        switch (op.kind) {
        case SHIM_DELETE:
            live.erase(name);
            break;
        case SHIM_RENAME:
            if (live.count(name) != 0 && inFolder(op.data, &to))
                live[to] = live[name];
            live.erase(name);
            break;
        case SHIM_SYNC:
            target[i] = fileOf(name);
            lastSync[target[i]] = i + 1;
            break;
        default:
            target[i] = fileOf(name);
            break;
        }
    }

    // The contents: what was synced, and of the rest what `pending` says.
    for (size_t i = 0; i < end; i++) {
        const ShimOp &op = recorded[i];
        if (target[i] == SIZE_MAX)
            continue;
        FileImage &f = files[target[i]];
        bool synced = i < lastSync[target[i]];
        switch (op.kind) {
        case SHIM_TRUNCATE:
            if (synced || pending == PENDING_ALL || (pending == PENDING_TORN && (*random)() % 2))
                f.bytes.resize(static_cast<size_t>(op.offset), '\0');
            break;
        case SHIM_WRITE:
            if (synced || pending == PENDING_ALL) {
                ApplyWrite(&f, op.offset, op.data);
            } else if (pending == PENDING_TORN && (*random)() % 2) {
                // Some of its sectors reached the disk, in any order.
                const size_t sector = 512;
                for (size_t at = 0; at < op.data.size();) {
                    size_t absolute = static_cast<size_t>(op.offset) + at;
                    size_t n = sector - absolute % sector;
                    if (n > op.data.size() - at)
                        n = op.data.size() - at;
                    if ((*random)() % 2)
                        ApplyWrite(&f, static_cast<int64_t>(absolute), op.data.substr(at, n));
                    at += n;
                }
            }
            break;
        default:
            break;
        }
    }

    DirImage image;
    for (const auto &[name, f] : base)
        image[name] = FileImage();
    if (names == NAMES_STRICT && !folderKept)
        return image;
    for (const auto &[name, at] : names == NAMES_STRICT ? durable : live)
        image[name] = files[at];
    return image;
}

DirImage ReadFolder(const std::string &folder)
{
    DirImage image;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return image;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0))
            continue;
        std::ifstream in(folder + "/" + name, std::ios::binary);
        FileImage f;
        f.exists = true;
        f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        image[name] = f;
    }
    closedir(dir);
    return image;
}

bool WriteFolder(const std::string &folder, const DirImage &image)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
    for (const auto &[name, f] : image) {
        if (!f.exists)
            continue;
        std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
        if (!out)
            return false;
    }
    return true;
}
