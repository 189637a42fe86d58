#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

extern char **environ;

namespace
{

std::mutex childrenLock;
std::vector<pid_t> children;

std::string PathOf(const char *name)
{
    return std::string("/") + name;
}

// Creates /name with `size` bytes (mode 0600) and maps it whole.
void *CreateMapped(const char *name, size_t size)
{
    int fd = shm_open(PathOf(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return nullptr;
    void *address = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return address == MAP_FAILED ? nullptr : address;
}

void InitRobust(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

OsEventRecord *CreateEventRecord(const char *name)
{
    auto *record = static_cast<OsEventRecord *>(CreateMapped(name, sizeof(OsEventRecord)));
    if (record == nullptr)
        return nullptr;
    InitRobust(&record->lock);
    record->signaled = 0;
    return record;
}

void Serve(Peer *peer, OsHandle request, OsHandle reply)
{
    while (!peer->stop) {
        int32_t waited = OsWaitEvent(request, 20);
        if (waited == OS_WAIT_FAILED) // the serving lock was given up
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (waited != OS_WAIT_OWNED)
            continue;
        OsResetEvent(request);
        {
            std::unique_lock<std::mutex> guard(peer->lock);
            uint32_t code = peer->block->commandWord;
            peer->seen.push_back({code, std::string(peer->block->textArea, MONITOR_TEXT_SIZE)});
            if (code == MONITOR_READ_LINE) {
                std::string text;
                if (!peer->replies.empty()) {
                    text = peer->replies.front();
                    peer->replies.pop_front();
                }
                memcpy(peer->block->textArea, text.data(), text.size());
                if (text.size() < MONITOR_TEXT_SIZE)
                    peer->block->textArea[text.size()] = '\0';
            }
            peer->changed.notify_all();
            while (peer->hold && !peer->stop)
                peer->changed.wait_for(guard, std::chrono::milliseconds(20));
        }
        OsSetEvent(reply);
    }
    OsCloseHandle(reply);
    OsCloseHandle(request);
}

} // namespace

void RemoveChannelObjects()
{
    for (const char *name : {MONITOR_BLOCK_NAME, MONITOR_REQUEST_EVENT_NAME,
                             MONITOR_REPLY_EVENT_NAME, MONITOR_MUTEX_NAME, OS_SERVING_LOCK_NAME})
        shm_unlink(PathOf(name).c_str());
}

bool ObjectExists(const char *name, unsigned *mode)
{
    int fd = shm_open(PathOf(name).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    struct stat info;
    if (mode != nullptr && fstat(fd, &info) == 0)
        *mode = info.st_mode & 07777;
    close(fd);
    return true;
}

bool CreatePeer(Peer &peer, const PeerShape &shape)
{
    RemoveChannelObjects();
    bool made = true;
    if (shape.servingLock) {
        peer.servingLock = shm_open(PathOf(OS_SERVING_LOCK_NAME).c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        made = peer.servingLock >= 0 && flock(peer.servingLock, LOCK_EX | LOCK_NB) == 0;
    }
    if (shape.mutex) {
        peer.mutex = static_cast<pthread_mutex_t *>(
            CreateMapped(MONITOR_MUTEX_NAME, sizeof(pthread_mutex_t)));
        made = made && peer.mutex != nullptr;
        if (peer.mutex != nullptr)
            InitRobust(peer.mutex);
    }
    if (shape.requestEvent) {
        peer.requestEvent = CreateEventRecord(MONITOR_REQUEST_EVENT_NAME);
        made = made && peer.requestEvent != nullptr;
    }
    if (shape.replyEvent) {
        peer.replyEvent = CreateEventRecord(MONITOR_REPLY_EVENT_NAME);
        made = made && peer.replyEvent != nullptr;
    }
    if (shape.block) {
        peer.block = static_cast<MonitorBlock *>(CreateMapped(MONITOR_BLOCK_NAME, shape.blockSize));
        peer.blockSize = shape.blockSize;
        made = made && peer.block != nullptr;
    }
    return made;
}

void StartServing(Peer &peer)
{
    // Opened here, so that the peer's own views are all in place on return.
    OsHandle request = OsOpenEvent(MONITOR_REQUEST_EVENT_NAME);
    OsHandle reply = OsOpenEvent(MONITOR_REPLY_EVENT_NAME);
    peer.server = std::thread(Serve, &peer, request, reply);
}

void DestroyPeer(Peer &peer)
{
    peer.stop = true;
    peer.changed.notify_all();
    if (peer.server.joinable())
        peer.server.join();
    if (peer.block != nullptr)
        munmap(peer.block, peer.blockSize);
    if (peer.mutex != nullptr)
        munmap(peer.mutex, sizeof(pthread_mutex_t));
    if (peer.requestEvent != nullptr)
        munmap(peer.requestEvent, sizeof(OsEventRecord));
    if (peer.replyEvent != nullptr)
        munmap(peer.replyEvent, sizeof(OsEventRecord));
    peer.block = nullptr;
    peer.mutex = nullptr;
    peer.requestEvent = peer.replyEvent = nullptr;
    DropServingLock(peer);
    RemoveChannelObjects();
}

void DropServingLock(Peer &peer)
{
    if (peer.servingLock >= 0)
        close(peer.servingLock);
    peer.servingLock = -1;
}

bool AwaitRequests(Peer &peer, size_t count, int seconds)
{
    std::unique_lock<std::mutex> guard(peer.lock);
    return peer.changed.wait_for(guard, std::chrono::seconds(seconds),
                                 [&] { return peer.seen.size() >= count; });
}

void ReleaseHold(Peer &peer)
{
    std::lock_guard<std::mutex> guard(peer.lock);
    peer.hold = false;
    peer.changed.notify_all();
}

std::vector<SeenRequest> SeenSoFar(Peer &peer)
{
    std::lock_guard<std::mutex> guard(peer.lock);
    return peer.seen;
}

std::string TextOf(const std::string &textArea)
{
    return textArea.substr(0, textArea.find('\0'));
}

void TrackChild(pid_t pid)
{
    std::lock_guard<std::mutex> guard(childrenLock);
    children.push_back(pid);
}

void ForgetChild(pid_t pid)
{
    std::lock_guard<std::mutex> guard(childrenLock);
    std::erase(children, pid);
}

void KillTrackedChildren()
{
    std::lock_guard<std::mutex> guard(childrenLock);
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    children.clear();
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

bool AwaitFileText(const std::string &path, const std::string &text, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        if (content.str().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ClientLine(int client, int thread, int index)
{
    char prefix[64];
    snprintf(prefix, sizeof prefix, "c%d.t%d.n%d:", client, thread, index);
    size_t length = index % 10 == 0
                        ? 2047
                        : static_cast<size_t>((client * 7 + thread * 13 + index * 131) % 2047);
    std::string line = prefix;
    if (line.size() < length)
        line.append(length - line.size(),
                    static_cast<char>('a' + (client * 3 + thread * 5 + index) % 26));
    return line;
}
