// The channel tests' harness on POSIX: the peer's objects made as
// quorix-monitor makes them (tools/monitor/channel_posix.h), children by
// posix_spawn.
#include "harness_posix.h"

#include "channel_posix.h"
#include "runtool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>

// POSIX leaves this declaration to the program; Spawn passes it on so that children get the test's
// own environment.
extern char **environ;

// The view compares the characters, not the addresses, so the build stops if the harness's name
// for the lock ever differs from the one the OS layer uses.
static_assert(std::string_view(SERVING_LOCK_NAME) == OS_SERVING_LOCK_NAME);

namespace
{

// shm_open wants a name with one leading slash, which the channel's names are written without.
std::string PathOf(const char *name)
{
    return std::string("/") + name;
}

// Why `step` of the channel object `name` failed with `error`, in
// /dev/shm, where Linux keeps shared-memory objects, and what may keep this
// process from writing there: "cannot create /dev/shm/QuorixMonitorBlock:
// Permission denied (/dev/shm: mode 0755, owner uid 0; this process runs as
// uid 1000)".  Only the first failure is kept in *why.
void Refused(std::string *why, const char *step, const char *name, int error)
{
    if (!why->empty())
        return;
    *why = std::string(step) + " /dev/shm/" + name + ": " + strerror(error);
    struct stat folder;
    struct statvfs mounted;
    // The cause is already in *why, taken from `error`, so a failing stat may overwrite errno here
    // without losing it.
    if (stat("/dev/shm", &folder) != 0) {
        *why += std::string(" (/dev/shm: ") + strerror(errno) +
                "; the channel's objects are POSIX shared memory, kept there)";
        return;
    }
    char mode[16];
    // The mask drops the file type and keeps the permission bits with sticky and set-id: a folder
    // of mode 01777 prints as "1777", one of 0755 as "0755".
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.st_mode & 07777));
    *why += std::string(" (/dev/shm: mode ") + mode + ", owner uid " +
            std::to_string(folder.st_uid) +
            (statvfs("/dev/shm", &mounted) == 0 && (mounted.f_flag & ST_RDONLY) != 0
                 ? ", mounted read-only"
                 : "") +
            "; this process runs as uid " + std::to_string(geteuid()) + ")";
}

// Needs a peer whose objects exist; gives null for an event that the shape left out.
OsEventRecord *EventOf(Peer &peer, PeerEvent which)
{
    return which == REQUEST_EVENT ? peer.objects->requestEvent : peer.objects->replyEvent;
}

} // namespace

void RemoveChannelObjects()
{
    ChannelRemoveObjects();
    ChannelRemoveObject(OS_SERVING_LOCK_NAME);
}

// The object's permission bits, or -1 when it cannot be opened for reading, which covers a missing
// object as well as one that denies this process.
int ObjectMode(const char *name)
{
    int fd = shm_open(PathOf(name).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return -1;
    struct stat info;
    int mode = fstat(fd, &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    close(fd);
    return mode;
}

bool ObjectExists(const char *name)
{
    int fd = shm_open(PathOf(name).c_str(), O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

testing::AssertionResult CreatePeer(Peer &peer, const PeerShape &shape)
{
    // Names left behind by an earlier run would otherwise still be there when the objects are made
    // anew.
    RemoveChannelObjects();
    // The old pointer is overwritten, so a peer that is used again must have been through
    // FreePeerObjects first.
    peer.objects = new PeerObjects;
    PeerObjects &made = *peer.objects;
    std::string why;
    // The objects as quorix-monitor makes them (channel_posix.h), kept
    // mapped for the tests to look into; the first that cannot be made is
    // said with what may keep this process from making it.
    if (shape.servingLock) {
        made.servingLock = ChannelTakeServingLock();
        if (made.servingLock < 0)
            Refused(&why, "cannot create", OS_SERVING_LOCK_NAME, errno);
    }
    if (shape.mutex) {
        made.mutex = ChannelCreateMutex(MONITOR_MUTEX_NAME);
        if (made.mutex == nullptr)
            Refused(&why, "cannot create", MONITOR_MUTEX_NAME, errno);
    }
    if (shape.requestEvent) {
        made.requestEvent = ChannelCreateEvent(MONITOR_REQUEST_EVENT_NAME);
        if (made.requestEvent == nullptr)
            Refused(&why, "cannot create", MONITOR_REQUEST_EVENT_NAME, errno);
    }
    if (shape.replyEvent) {
        made.replyEvent = ChannelCreateEvent(MONITOR_REPLY_EVENT_NAME);
        if (made.replyEvent == nullptr)
            Refused(&why, "cannot create", MONITOR_REPLY_EVENT_NAME, errno);
    }
    if (shape.block) {
        peer.block = ChannelCreateBlock(MONITOR_BLOCK_NAME, shape.blockSize);
        if (peer.block == nullptr)
            Refused(&why, "cannot create", MONITOR_BLOCK_NAME, errno);
        peer.blockSize = shape.blockSize;
    }
    // A failed step does not stop the later ones, and whatever was made stays in `peer`, so the
    // caller still has to destroy the peer after a failure.
    if (!why.empty())
        return testing::AssertionFailure() << "the peer's channel objects: " << why;
    return testing::AssertionSuccess();
}

// Each member is tested because a shape may omit it or its creation may have failed. The pointers
// are cleared on the way, so a second call finds nothing left to unmap.
void FreePeerObjects(Peer &peer)
{
    if (peer.block != nullptr)
        munmap(peer.block, peer.blockSize);
    peer.block = nullptr;
    if (peer.objects != nullptr) {
        PeerObjects &made = *peer.objects;
        if (made.mutex != nullptr)
            munmap(made.mutex, sizeof(pthread_mutex_t));
        if (made.requestEvent != nullptr)
            munmap(made.requestEvent, sizeof(OsEventRecord));
        if (made.replyEvent != nullptr)
            munmap(made.replyEvent, sizeof(OsEventRecord));
        // Must come before the delete, since it reads the descriptor out of peer.objects.
        DropServingLock(peer);
        delete peer.objects;
        peer.objects = nullptr;
    }
    RemoveChannelObjects();
}

void DropServingLock(Peer &peer)
{
    if (peer.objects != nullptr && peer.objects->servingLock >= 0)
        close(peer.objects->servingLock);
    // Marks the lock as gone: a test may drop it early and FreePeerObjects calls this again, and a
    // second close could hit an unrelated file that had been given the same number.
    if (peer.objects != nullptr)
        peer.objects->servingLock = -1;
}

bool PeerEventIsSet(Peer &peer, PeerEvent which)
{
    // Read without the record's lock, so the look cannot block on a process that holds it.
    return __atomic_load_n(&EventOf(peer, which)->signaled, __ATOMIC_SEQ_CST) != 0;
}

// Stores the word under the lock but wakes no one; a waiter notices it at its next look at the
// record.
void SetPeerEvent(Peer &peer, PeerEvent which)
{
    OsEventRecord *record = EventOf(peer, which);
    pthread_mutex_lock(&record->lock);
    record->signaled = 1;
    pthread_mutex_unlock(&record->lock);
}

bool PeerMutexIsFree(Peer &peer)
{
    // EOWNERDEAD would mean that an owner ended holding it: not given back.
    if (pthread_mutex_trylock(peer.objects->mutex) != 0)
        return false;
    // Undoes the trylock, so that asking leaves the mutex as free as it was found.
    pthread_mutex_unlock(peer.objects->mutex);
    return true;
}

std::vector<OpenObject> OpenObjects()
{
    std::vector<OpenObject> open;
    DIR *fds = opendir("/proc/self/fd");
    while (dirent *entry = readdir(fds)) {
        char target[512];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // "." and ".." are not links, so readlink fails on them and they drop out here. readlink
        // writes no terminating NUL, hence the string built from the length.
        if (n <= 0 ||
            std::string(target, static_cast<size_t>(n)).find("/dev/shm/") == std::string::npos)
            continue;
        int fd = atoi(entry->d_name);
        int flags = fcntl(fd, F_GETFD);
        // A descriptor without FD_CLOEXEC survives exec, which is what counts as inherited.
        open.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) == 0});
    }
    closedir(fds);
    return open;
}

// Counts mappings, not objects: one object mapped twice gives two lines in the maps file and
// counts as two.
int MappedViews()
{
    int views = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/dev/shm/") != std::string::npos)
            views++;
    return views;
}

pid_t Spawn(const std::vector<std::string> &argv, const std::string &outFile,
            const std::string &errFile)
{
    // These pointers borrow the strings in `argv`, which outlive the call to posix_spawn. `argv`
    // must not be empty, and its first entry must be a path, as PATH is not searched.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Opened separately from standard output, with an offset of its own, so giving both the same
    // file would make them overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and may leave pid unspecified on
    // failure, so it is set back to -1.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0)
        TrackChild(pid);
    return pid;
}

int AwaitExit(pid_t pid, int seconds)
{
    if (pid <= 0)
        return -1; // never spawned: waitpid and kill must not see 0 or -1
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // waitpid gives 0 while the child runs; a negative result means there is no such child to
        // wait for, and ends the wait with -1 too.
        if (done == pid || done < 0) {
            ForgetChild(pid);
            if (done == pid && WIFEXITED(status))
                return WEXITSTATUS(status);
            return -1;
        }
        // Checked after the poll, so a child that has already ended is still reported properly
        // when `seconds` is 0.
        if (std::chrono::steady_clock::now() > deadline) {
            KillAndReap(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void KillAndReap(pid_t pid)
{
    // kill would take 0 as the caller's whole process group and -1 as every process it may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no time limit. Only after it is the
    // pid forgotten, as the system may then reuse it.
    waitpid(pid, nullptr, 0);
    ForgetChild(pid);
}

void RequestStop(pid_t pid, bool interrupt)
{
    if (pid > 0)
        kill(pid, interrupt ? SIGINT : SIGTERM);
}

bool TakeChannelTestLock(int seconds)
{
    // An flock lock belongs to the open file, so a child that inherited the descriptor would keep
    // the lock after the test process ended; O_CLOEXEC prevents that.
    int fd = open("/tmp/ssodir-quorix-channel-tests.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The time is checked before the first try, so `seconds` must be at least 1 for the lock to be
    // tried dependably.
    while (std::chrono::steady_clock::now() < deadline) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true; // held until the process ends
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ReadOutput(const std::string &path)
{
    return ReadFile(path);
}
