/*
 * Puts a thin layer over SQLite's default VFS by registering a copy of it with its own xOpen. Open
 * pairs each SQLite file with the default layer's file, and the pass-through methods unwrap that
 * pair with Inner and forward the call. The default VFS, the methods and the open callback are
 * shared file-level state, so one set of methods is in force at a time.
 */
#include "file_layer.h"

#include <string.h>

namespace
{

struct LayerFile {
    // Must stay the first member: SQLite holds a sqlite3_file pointer, which Inner casts back to
    // the whole record.
    sqlite3_file base;
    // Only the pointer is kept; SQLite keeps the string valid until the file is closed.
    const char *name;    // null for temporary files
    sqlite3_file *inner; // lives right behind this record
};

// Stays null until the first install, which FileLayerRemove uses to tell that there is nothing to
// undo.
sqlite3_vfs *real = nullptr;
sqlite3_vfs layer;
sqlite3_io_methods layerMethods;
FileOpened onOpened = nullptr;

sqlite3_file *Inner(sqlite3_file *f)
{
    return reinterpret_cast<LayerFile *>(f)->inner;
}

// Closes the inner file only; the memory of both records belongs to SQLite.
int Close(sqlite3_file *f)
{
    return Inner(f)->pMethods->xClose(Inner(f));
}
int Read(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    return Inner(f)->pMethods->xRead(Inner(f), buffer, amount, offset);
}
int Write(sqlite3_file *f, const void *data, int amount, sqlite3_int64 offset)
{
    return Inner(f)->pMethods->xWrite(Inner(f), data, amount, offset);
}
int Truncate(sqlite3_file *f, sqlite3_int64 size)
{
    return Inner(f)->pMethods->xTruncate(Inner(f), size);
}
int Sync(sqlite3_file *f, int flags)
{
    return Inner(f)->pMethods->xSync(Inner(f), flags);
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
// The four shared-memory calls serve WAL mode and need an inner file whose methods are of version
// 2 or later.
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
// Fetch and Unfetch serve memory-mapped reads and belong to version 3 of the methods.
int Fetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out)
{
    return Inner(f)->pMethods->xFetch(Inner(f), offset, amount, out);
}
int Unfetch(sqlite3_file *f, sqlite3_int64 offset, void *p)
{
    return Inner(f)->pMethods->xUnfetch(Inner(f), offset, p);
}

// Opens the default layer's file behind the layer's own; a file the
// default layer gave no methods has none here either, so SQLite does not
// close it.
int Open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    LayerFile *file = reinterpret_cast<LayerFile *>(f);
    file->inner = reinterpret_cast<sqlite3_file *>(file + 1);
    file->name = name;
    file->base.pMethods = nullptr;
    int rc = real->xOpen(real, name, file->inner, flags, outFlags);
    // Tests the pointer rather than rc: SQLite calls xClose even after a failed open if methods
    // are set, and that call must then reach the inner file.
    if (file->inner->pMethods != nullptr)
        file->base.pMethods = &layerMethods;
    if (rc == SQLITE_OK && onOpened != nullptr)
        onOpened(name, flags);
    return rc;
}

} // namespace

sqlite3_io_methods FileLayerPassThrough()
{
    // The 3 is the structure version, telling SQLite that the shared-memory and fetch entries are
    // present; the rest follow the structure's field order.
    return {3,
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
            Unfetch};
}

bool FileLayerInstall(const char *name, const sqlite3_io_methods &methods, FileOpened opened)
{
    // Looked up once only: while the layer is the default, a new lookup would return the layer
    // itself and Open would call itself without end.
    if (real == nullptr) {
        real = sqlite3_vfs_find(nullptr);
        if (real == nullptr)
            return false;
    }
    sqlite3_vfs_unregister(&layer); // when installed before: out of SQLite's list first
    layerMethods = methods;
    onOpened = opened;
    // The copy keeps the default's other VFS functions and its private data, so deletes, path
    // handling and the like work as before.
    layer = *real;
    layer.pNext = nullptr;
    layer.zName = name;
    // SQLite allocates this many bytes per file, which makes room for the inner file directly
    // behind the LayerFile.
    layer.szOsFile = static_cast<int>(sizeof(LayerFile)) + real->szOsFile;
    layer.xOpen = Open;
    if (sqlite3_vfs_register(&layer, 1) != SQLITE_OK)
        return false;
    return sqlite3_vfs_find(nullptr) == &layer;
}

void FileLayerRemove()
{
    if (real == nullptr)
        return;
    sqlite3_vfs_unregister(&layer);
    // Registering a VFS that is already in the list is allowed and just makes it the default
    // again.
    sqlite3_vfs_register(real, 1);
}

// Valid only for files opened through the layer, since the cast is unchecked.
sqlite3_file *LayerInner(sqlite3_file *file)
{
    return Inner(file);
}

const char *LayerFileName(sqlite3_file *file)
{
    return reinterpret_cast<LayerFile *>(file)->name;
}
