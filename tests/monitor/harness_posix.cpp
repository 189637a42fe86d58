// The channel tests' harness on POSIX: the peer's objects made as
// quorix-monitor makes them (tools/monitor/channel_posix.h), children by
// posix_spawn.
#include "harness_posix.h"

#include "channel_posix.h"
#include "runtool.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>

extern char **environ;

static_assert(std::string_view(SERVING_LOCK_NAME) == OS_SERVING_LOCK_NAME);

namespace
{

std::string PathOf(const char *name)
{
    return std::string("/") + name;
}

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

bool CreatePeer(Peer &peer, const PeerShape &shape)
{
    RemoveChannelObjects();
    peer.objects = new PeerObjects;
    PeerObjects &made = *peer.objects;
    bool complete = true;
    // The objects as quorix-monitor makes them (channel_posix.h), kept
    // mapped for the tests to look into.
    if (shape.servingLock) {
        made.servingLock = ChannelTakeServingLock();
        complete = made.servingLock >= 0;
    }
    if (shape.mutex) {
        made.mutex = ChannelCreateMutex(MONITOR_MUTEX_NAME);
        complete = complete && made.mutex != nullptr;
    }
    if (shape.requestEvent) {
        made.requestEvent = ChannelCreateEvent(MONITOR_REQUEST_EVENT_NAME);
        complete = complete && made.requestEvent != nullptr;
    }
    if (shape.replyEvent) {
        made.replyEvent = ChannelCreateEvent(MONITOR_REPLY_EVENT_NAME);
        complete = complete && made.replyEvent != nullptr;
    }
    if (shape.block) {
        peer.block = ChannelCreateBlock(MONITOR_BLOCK_NAME, shape.blockSize);
        peer.blockSize = shape.blockSize;
        complete = complete && peer.block != nullptr;
    }
    return complete;
}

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
    if (peer.objects != nullptr)
        peer.objects->servingLock = -1;
}

bool PeerEventIsSet(Peer &peer, PeerEvent which)
{
    return __atomic_load_n(&EventOf(peer, which)->signaled, __ATOMIC_SEQ_CST) != 0;
}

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
        if (n <= 0 ||
            std::string(target, static_cast<size_t>(n)).find("/dev/shm/") == std::string::npos)
            continue;
        int fd = atoi(entry->d_name);
        int flags = fcntl(fd, F_GETFD);
        open.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) == 0});
    }
    closedir(fds);
    return open;
}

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
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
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
        if (done == pid || done < 0) {
            ForgetChild(pid);
            if (done == pid && WIFEXITED(status))
                return WEXITSTATUS(status);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            KillAndReap(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void KillAndReap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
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
    int fd = open("/tmp/ssodir-quorix-channel-tests.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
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
