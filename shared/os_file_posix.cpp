/*
 * os_file_posix.cpp - os_file.h on Linux and other POSIX systems.
 *
 * The path is walked one name at a time from a descriptor of the folder
 * reached so far, each name opened without following a link.  A link met on
 * the way is looked at before it is followed (its owner against the folder
 * it lies in) and then read and walked as text, so that every link of the
 * path, the links its targets lead to included, passes the same test, and
 * no name checked can be swapped for another before it is opened.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#endif

#include "os_file.h"

enum {
    MAX_LINKS = 40,           /* links followed in one open, as the kernel allows */
    REST_SIZE = 2 * PATH_MAX, /* bytes of the part of the path still to walk */
};

#ifdef O_PATH
enum { FOLDER_OPEN = O_PATH | O_DIRECTORY | O_CLOEXEC }; /* search permission is enough */
#else
enum { FOLDER_OPEN = O_RDONLY | O_DIRECTORY | O_CLOEXEC };
#endif

/* Without O_TRUNC: a file that is there is truncated only once it has
 * passed MayWrite. */
enum { OUTPUT_OPEN = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC };

#ifdef __linux__
enum { PROC_MAGIC = 0x9fa0 }; /* f_type of procfs */
#endif

/* Whether the link `link`, which lies in the folder `folder`, may be
 * followed: anywhere but in a world-writable sticky folder, and there only
 * when it belongs to this user or to the folder's owner. */
static bool MayFollow(const struct stat *folder, const struct stat *link)
{
    bool shared = (folder->st_mode & S_ISVTX) != 0 && (folder->st_mode & S_IWOTH) != 0;
    return !shared || link->st_uid == geteuid() || link->st_uid == folder->st_uid;
}

/* Whether the file open on `fd`, which lies in the folder `folder`, may be
 * written: as MayFollow for a link, a regular file or a FIFO in a
 * world-writable sticky folder must belong to this user or to the folder's
 * owner (one we have just made does).  Another user's file there is one
 * they prepared for our writes.  This is the rule of Linux's
 * fs.protected_regular and fs.protected_fifos, applied whatever those
 * settings say. */
static bool MayWrite(int folder, int fd)
{
    struct stat folderInfo, file;
    if (fstat(folder, &folderInfo) != 0 || fstat(fd, &file) != 0)
        return false;
    return !(S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode)) || MayFollow(&folderInfo, &file);
}

/* The output file open on `fd` in `folder`, checked and truncated as
 * fopen(path, "wb") truncates it; -1 with errno set (and `fd` closed) when
 * it may not be written. */
static int Truncated(int folder, int fd)
{
    struct stat file;
    int error = 0;
    if (!MayWrite(folder, fd))
        error = EACCES;
    else if (fstat(fd, &file) != 0 || (S_ISREG(file.st_mode) && ftruncate(fd, 0) != 0))
        error = errno;
    if (error == 0)
        return fd;
    close(fd);
    errno = error;
    return -1;
}

/* Whether `folder` is in procfs, whose links (/proc/self/fd/1) lead to open
 * objects rather than to a path that could be walked as text. */
static bool InProc(int folder)
{
#ifdef __linux__
    struct statfs fs;
    return fstatfs(folder, &fs) == 0 && fs.f_type == PROC_MAGIC;
#else
    (void)folder;
    return false;
#endif
}

/* Replaces the first `used` bytes of `rest` (the name of a link and what
 * came before it) with the link's target `target` of `length` bytes. */
static bool SpliceTarget(char *rest, size_t used, const char *target, size_t length)
{
    size_t tail = strlen(rest + used);
    if (length + tail + 1 > REST_SIZE)
        return false;
    memmove(rest + length, rest + used, tail + 1);
    memcpy(rest, target, length);
    return true;
}

/* The descriptor of the output file at `path`, made ready for blocking
 * writes, or -1 with errno set.  The folder descriptor `*folder` moves along
 * the path; the caller closes whichever one it holds at the end. */
static int WalkAndOpen(const char *path, int *folder)
{
    char rest[REST_SIZE];
    size_t length = strlen(path);
    if (length == 0) {
        errno = ENOENT;
        return -1;
    }
    if (length + 1 > sizeof rest) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(rest, path, length + 1);
    *folder = open(rest[0] == '/' ? "/" : ".", FOLDER_OPEN);
    if (*folder < 0)
        return -1;

    int links = 0;
    size_t at = 0;
    for (;;) {
        while (rest[at] == '/')
            at++;
        if (rest[at] == '\0') {
            errno = EISDIR; /* the path names a folder ("/", "dir/") */
            return -1;
        }
        size_t end = at;
        while (rest[end] != '\0' && rest[end] != '/')
            end++;
        char name[NAME_MAX + 1];
        if (end - at > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, rest + at, end - at);
        name[end - at] = '\0';
        /* Only the last name is the file; "file/" asks for a folder. */
        bool last = rest[end] == '\0';

        int fd = last ? openat(*folder, name, OUTPUT_OPEN | O_NOFOLLOW, 0666)
                      : openat(*folder, name, FOLDER_OPEN | O_NOFOLLOW);
        if (fd >= 0) {
            if (last)
                return Truncated(*folder, fd);
            close(*folder);
            *folder = fd;
            at = end;
            continue;
        }
        /* A link refuses the open (ELOOP, or ENOTDIR for a folder); any
         * other failure is the answer. */
        int error = errno;
        struct stat linkInfo;
        if ((error != ELOOP && error != ENOTDIR && error != EMLINK) ||
            fstatat(*folder, name, &linkInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(linkInfo.st_mode)) {
            errno = error;
            return -1;
        }
        struct stat folderInfo;
        if (fstat(*folder, &folderInfo) != 0)
            return -1;
        if (!MayFollow(&folderInfo, &linkInfo)) {
            errno = EACCES;
            return -1;
        }
        if (++links > MAX_LINKS) {
            errno = ELOOP;
            return -1;
        }
        if (InProc(*folder)) {
            /* The kernel follows it to the object itself: no path is walked
             * after it, so no other link can be met. */
            if (last)
                return openat(*folder, name, OUTPUT_OPEN | O_TRUNC, 0666);
            fd = openat(*folder, name, FOLDER_OPEN);
            if (fd < 0)
                return -1;
            close(*folder);
            *folder = fd;
            at = end;
            continue;
        }
        char target[PATH_MAX];
        ssize_t got = readlinkat(*folder, name, target, sizeof target);
        if (got < 0)
            return -1;
        if (got == 0 || static_cast<size_t>(got) == sizeof target ||
            !SpliceTarget(rest, end, target, static_cast<size_t>(got))) {
            errno = got == 0 ? ENOENT : ENAMETOOLONG;
            return -1;
        }
        at = 0;
        if (rest[0] == '/') {
            fd = open("/", FOLDER_OPEN);
            if (fd < 0)
                return -1;
            close(*folder);
            *folder = fd;
        }
    }
}

FILE *OsOpenOutput(const char *path)
{
    int folder = -1;
    int fd = WalkAndOpen(path, &folder);
    int error = errno;
    if (folder >= 0)
        close(folder);
    if (fd < 0) {
        errno = error;
        return nullptr;
    }
    /* Opened without waiting for a reader; written with waits like any file. */
    int flags = fcntl(fd, F_GETFL);
    FILE *file = nullptr;
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        file = fdopen(fd, "wb");
    if (file == nullptr) {
        error = errno;
        close(fd);
        errno = error;
    }
    return file;
}
