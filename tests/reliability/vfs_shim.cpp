#include "vfs_shim.h"

#include <dirent.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

namespace
{

std::mutex lock; // guards everything below
sqlite3_vfs *real = nullptr;
sqlite3_vfs shimVfs;
bool recording = false;
std::vector<ShimOp> ops;
int failKinds = 0;
long failAt = 0;
long counted = 0;
bool fired = false;
std::string firedFile;

struct ShimFile {
    sqlite3_file base;
    const char *name; // null for temporary files: neither recorded nor counted
    sqlite3_file *inner;
};

sqlite3_file *Inner(sqlite3_file *f)
{
    return reinterpret_cast<ShimFile *>(f)->inner;
}

void Record(ShimOpKind kind, const char *name, int64_t offset, const void *data, int length)
{
    if (!recording || name == nullptr)
        return;
    ShimOp op{kind, name, offset, std::string()};
    if (data != nullptr)
        op.data.assign(static_cast<const char *>(data), static_cast<size_t>(length));
    ops.push_back(std::move(op));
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

int Close(sqlite3_file *f)
{
    int rc = Inner(f)->pMethods->xClose(Inner(f));
    return rc;
}

int Read(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (Fail(SHIM_FAIL_READ, reinterpret_cast<ShimFile *>(f)->name))
            return SQLITE_IOERR_READ;
    }
    return Inner(f)->pMethods->xRead(Inner(f), buffer, amount, offset);
}

int Write(sqlite3_file *f, const void *data, int amount, sqlite3_int64 offset)
{
    std::lock_guard<std::mutex> guard(lock);
    const char *name = reinterpret_cast<ShimFile *>(f)->name;
    if (Fail(SHIM_FAIL_WRITE, name))
        return SQLITE_IOERR_WRITE;
    int rc = Inner(f)->pMethods->xWrite(Inner(f), data, amount, offset);
    if (rc == SQLITE_OK)
        Record(SHIM_WRITE, name, offset, data, amount);
    return rc;
}

int Truncate(sqlite3_file *f, sqlite3_int64 size)
{
    std::lock_guard<std::mutex> guard(lock);
    const char *name = reinterpret_cast<ShimFile *>(f)->name;
    if (Fail(SHIM_FAIL_WRITE, name))
        return SQLITE_IOERR_TRUNCATE;
    int rc = Inner(f)->pMethods->xTruncate(Inner(f), size);
    if (rc == SQLITE_OK)
        Record(SHIM_TRUNCATE, name, size, nullptr, 0);
    return rc;
}

int Sync(sqlite3_file *f, int flags)
{
    std::lock_guard<std::mutex> guard(lock);
    const char *name = reinterpret_cast<ShimFile *>(f)->name;
    if (Fail(SHIM_FAIL_SYNC, name))
        return SQLITE_IOERR_FSYNC;
    int rc = Inner(f)->pMethods->xSync(Inner(f), flags);
    if (rc == SQLITE_OK)
        Record(SHIM_SYNC, name, 0, nullptr, 0);
    return rc;
}

int FileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    return Inner(f)->pMethods->xFileSize(Inner(f), size);
}
int Lock(sqlite3_file *f, int level)
{
    return Inner(f)->pMethods->xLock(Inner(f), level);
}
int Unlock(sqlite3_file *f, int level)
{
    return Inner(f)->pMethods->xUnlock(Inner(f), level);
}
int CheckReservedLock(sqlite3_file *f, int *out)
{
    return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out);
}
int FileControl(sqlite3_file *f, int op, void *arg)
{
    // No memory-mapped reads: they would pass by xRead.
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        *static_cast<sqlite3_int64 *>(arg) = 0;
        return SQLITE_OK;
    }
    return Inner(f)->pMethods->xFileControl(Inner(f), op, arg);
}
int SectorSize(sqlite3_file *f)
{
    return Inner(f)->pMethods->xSectorSize(Inner(f));
}
int DeviceCharacteristics(sqlite3_file *f)
{
    return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f));
}
int ShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **out)
{
    return Inner(f)->pMethods->xShmMap(Inner(f), page, size, extend, out);
}
int ShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file *f)
{
    Inner(f)->pMethods->xShmBarrier(Inner(f));
}
int ShmUnmap(sqlite3_file *f, int deleteFlag)
{
    return Inner(f)->pMethods->xShmUnmap(Inner(f), deleteFlag);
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

const sqlite3_io_methods shimMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    s->inner = reinterpret_cast<sqlite3_file *>(s + 1);
    s->name = name;
    int rc = real->xOpen(real, name, s->inner, flags, outFlags);
    if (rc != SQLITE_OK) {
        f->pMethods = nullptr;
        return rc;
    }
    f->pMethods = &shimMethods;
    std::lock_guard<std::mutex> guard(lock);
    Record(SHIM_OPEN, name, flags, nullptr, 0);
    return SQLITE_OK;
}

int Delete(sqlite3_vfs *, const char *name, int syncDir)
{
    int rc = real->xDelete(real, name, syncDir);
    std::lock_guard<std::mutex> guard(lock);
    if (rc == SQLITE_OK)
        Record(SHIM_DELETE, name, 0, nullptr, 0);
    return rc;
}

int Access(sqlite3_vfs *, const char *name, int flags, int *out)
{
    return real->xAccess(real, name, flags, out);
}
int FullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    return real->xFullPathname(real, name, size, out);
}
void *DlOpen(sqlite3_vfs *, const char *name)
{
    return real->xDlOpen(real, name);
}
void DlError(sqlite3_vfs *, int size, char *out)
{
    real->xDlError(real, size, out);
}
void (*DlSym(sqlite3_vfs *, void *handle, const char *symbol))(void)
{
    return real->xDlSym(real, handle, symbol);
}
void DlClose(sqlite3_vfs *, void *handle)
{
    real->xDlClose(real, handle);
}
int Randomness(sqlite3_vfs *, int size, char *out)
{
    return real->xRandomness(real, size, out);
}
int Sleep(sqlite3_vfs *, int micros)
{
    return real->xSleep(real, micros);
}
int CurrentTime(sqlite3_vfs *, double *out)
{
    return real->xCurrentTime(real, out);
}
int GetLastError(sqlite3_vfs *, int size, char *out)
{
    return real->xGetLastError != nullptr ? real->xGetLastError(real, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out)
{
    return real->xCurrentTimeInt64(real, out);
}

} // namespace

bool ShimInstall()
{
    std::lock_guard<std::mutex> guard(lock);
    if (real == nullptr) {
        real = sqlite3_vfs_find(nullptr);
        if (real == nullptr)
            return false;
        memset(&shimVfs, 0, sizeof shimVfs);
        shimVfs.iVersion = 2;
        shimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
        shimVfs.mxPathname = real->mxPathname;
        shimVfs.zName = "reliability-shim";
        shimVfs.xOpen = Open;
        shimVfs.xDelete = Delete;
        shimVfs.xAccess = Access;
        shimVfs.xFullPathname = FullPathname;
        shimVfs.xDlOpen = DlOpen;
        shimVfs.xDlError = DlError;
        shimVfs.xDlSym = DlSym;
        shimVfs.xDlClose = DlClose;
        shimVfs.xRandomness = Randomness;
        shimVfs.xSleep = Sleep;
        shimVfs.xCurrentTime = CurrentTime;
        shimVfs.xGetLastError = GetLastError;
        shimVfs.xCurrentTimeInt64 = CurrentTimeInt64;
    }
    if (sqlite3_vfs_register(&shimVfs, 1) != SQLITE_OK)
        return false;
    return sqlite3_vfs_find(nullptr) == &shimVfs;
}

void ShimStartRecording()
{
    std::lock_guard<std::mutex> guard(lock);
    ops.clear();
    recording = true;
}

std::vector<ShimOp> ShimStopRecording()
{
    std::lock_guard<std::mutex> guard(lock);
    recording = false;
    return std::move(ops);
}

size_t ShimRecordedCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return ops.size();
}

void ShimFailAt(int kinds, long n)
{
    std::lock_guard<std::mutex> guard(lock);
    failKinds = n > 0 ? kinds : 0;
    failAt = n;
    counted = 0;
    fired = false;
}

long ShimCallsCounted()
{
    std::lock_guard<std::mutex> guard(lock);
    return counted;
}

bool ShimFired()
{
    std::lock_guard<std::mutex> guard(lock);
    return fired;
}

std::string ShimFiredFile()
{
    std::lock_guard<std::mutex> guard(lock);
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
                  PendingWrites pending, std::mt19937 *random, const std::string &folder)
{
    DirImage image = base;
    std::map<std::string, size_t> lastSync; // by file: one past its last sync before the cut
    for (size_t i = 0; i < cut && i < recorded.size(); i++)
        if (recorded[i].kind == SHIM_SYNC)
            lastSync[recorded[i].file] = i + 1;
    for (size_t i = 0; i < cut && i < recorded.size(); i++) {
        const ShimOp &op = recorded[i];
        if (op.file.compare(0, folder.size() + 1, folder + "/") != 0)
            continue;
        std::string name = BaseName(op.file);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0)
            continue;
        FileImage &f = image[name];
        bool synced = i < lastSync[op.file];
        switch (op.kind) {
        case SHIM_OPEN:
            f.exists = true;
            break;
        case SHIM_DELETE:
            f.exists = false;
            f.bytes.clear();
            break;
        case SHIM_SYNC:
            break;
        case SHIM_TRUNCATE:
            if (synced || pending == PENDING_ALL || (pending == PENDING_TORN && (*random)() % 2))
                f.bytes.resize(static_cast<size_t>(op.offset), '\0');
            break;
        case SHIM_WRITE:
            f.exists = true;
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
        }
    }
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
