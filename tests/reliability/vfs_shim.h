// A test-only SQLite VFS over the default one (file_layer.h).  Installed as the new
// default before the directory library opens anything, it sees every file
// the library's SQLite opens (its programs link the library's build over the
// shared libsqlite3.so, nnotes_shared_sqlite, and the library asks for the
// default VFS).  It can
//   - record every write, truncation, sync, open and delete, with the bytes
//     written, so that a test can rebuild the files as a power cut at any
//     point would have left them;
//   - with them, every removal, rename and folder sync the process makes
//     by any route (SQLite's or the library's own calls), and every folder
//     made: the shim stands in for unlink, rename, mkdir, fsync and
//     fdatasync of the C library, so that a test can tell which names a
//     cut keeps;
//   - fail one read, write or sync: the N-th such call after it is armed
//     returns an I/O error, and every other call goes through.
// Memory-mapped reads are refused, so that every read passes xRead.
#ifndef SSODIR_TESTS_VFS_SHIM_H
#define SSODIR_TESTS_VFS_SHIM_H

#include <stdint.h>

#include <map>
#include <random>
#include <string>
#include <vector>

// Registers the shim as the default VFS; true when it is (again) in place.
bool ShimInstall();

enum ShimOpKind {
    SHIM_OPEN,
    SHIM_WRITE,
    SHIM_TRUNCATE,
    SHIM_SYNC,
    SHIM_DELETE,
    SHIM_RENAME,
    SHIM_SYNC_FOLDER,
    SHIM_MAKE_FOLDER,
};

struct ShimOp {
    ShimOpKind kind;
    std::string file; // full path; a folder sync: the folder
    int64_t offset;   // write: where; truncate: the new size
    std::string data; // write: the bytes; rename: the new full path
};

// Recording: from Start, every operation on a named file, in the order they
// happened; Count is how many so far.
void ShimStartRecording();
std::vector<ShimOp> ShimStopRecording();
size_t ShimRecordedCount();

// Fault injection.  `kinds` is a mask of the calls counted; the n-th of
// them from now fails (n from 1); 0 disarms.  Fired tells whether it did.
enum { SHIM_FAIL_READ = 1, SHIM_FAIL_WRITE = 2, SHIM_FAIL_SYNC = 4 };
void ShimFailAt(int kinds, long n);
long ShimCallsCounted();
bool ShimFired();
std::string ShimFiredFile(); // the file whose call failed

// A file's bytes, or absent.
struct FileImage {
    bool exists = false;
    std::string bytes;
};
using DirImage = std::map<std::string, FileImage>; // by file name within the folder

// How the writes since a file's last sync fare in the power cut.
enum PendingWrites { PENDING_NONE, PENDING_ALL, PENDING_TORN };

// Which names of the folder a power cut keeps.  Lax: every file made,
// removed or renamed is so at once, as on a file system that journals
// names in order with the data.  Strict (POSIX): the folder holds what it
// held at its last sync; a file made since is gone, and one removed or
// renamed since is back under its old name, with its contents; and the
// folder itself, when it was made during the run, is there only once its
// parent was synced.
enum NameModel { NAMES_LAX, NAMES_STRICT };

// The folder's files as a power cut before op `cut` leaves them: `base`
// (the files when recording started, all on disk), every operation before
// the file's last sync before the cut, and of the later ones none, all, or
// a random subset of their 512-byte sectors; under the names the model
// keeps.  Contents follow the file, not its name: a file removed and made
// again is a new one.
DirImage PowerCut(const DirImage &base, const std::vector<ShimOp> &ops, size_t cut,
                  PendingWrites pending, NameModel names, std::mt19937 *random,
                  const std::string &folder);

// Reads every file of a folder but the -shm ones; writes an image into an
// emptied folder.
DirImage ReadFolder(const std::string &folder);
bool WriteFolder(const std::string &folder, const DirImage &image);

#endif
