// The test side of the monitor channel: a peer that creates the named
// objects and serves them on a thread, child processes with bounded waits,
// and the lines that the client processes of the concurrency test send.
#ifndef SSODIR_TESTS_MONITOR_HARNESS_H
#define SSODIR_TESTS_MONITOR_HARNESS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "monitor.h"
#include "os_named.h"
#include "os_posix.h"

// Which of the four objects a peer makes, and how large the block is.
struct PeerShape {
    bool block = true;
    bool mutex = true;
    bool requestEvent = true;
    bool replyEvent = true;
    bool servingLock = true; // held as a serving monitor holds it
    size_t blockSize = sizeof(MonitorBlock);
};

// For test names: which objects a shape lacks.
inline void PrintTo(const PeerShape &shape, std::ostream *out)
{
    *out << (shape.mutex ? "" : " no mutex") << (shape.requestEvent ? "" : " no request event")
         << (shape.replyEvent ? "" : " no reply event") << " block of " << shape.blockSize;
}

// What the peer found in the block when a request event came.
struct SeenRequest {
    uint32_t code;
    std::string textArea; // all MONITOR_TEXT_SIZE bytes, as they stood
};

// A monitor for the tests: the objects mapped for inspection, and a serving
// thread that records each request, answers code 32 from `replies` and can
// hold its replies back.
struct Peer {
    MonitorBlock *block = nullptr; // the peer's own view, or null
    size_t blockSize = 0;
    pthread_mutex_t *mutex = nullptr;
    OsEventRecord *requestEvent = nullptr;
    OsEventRecord *replyEvent = nullptr;
    int servingLock = -1; // the descriptor that holds the serving lock

    std::thread server;
    std::atomic<bool> stop{false};
    std::mutex lock; // guards what follows
    std::condition_variable changed;
    std::vector<SeenRequest> seen;
    std::deque<std::string> replies; // raw bytes; up to MONITOR_TEXT_SIZE
    bool hold = false;               // keep replies back until cleared
};

// Removes any of the four objects, then makes those of `shape` anew.
bool CreatePeer(Peer &peer, const PeerShape &shape = PeerShape());
// Starts answering requests on a thread.
void StartServing(Peer &peer);
// Stops the thread (a held reply is given), unmaps and removes the objects.
void DestroyPeer(Peer &peer);
// Gives up the serving lock, as the kernel does when a monitor dies.
void DropServingLock(Peer &peer);
// Waits up to `seconds` until the peer has seen `count` requests.
bool AwaitRequests(Peer &peer, size_t count, int seconds = 10);
void ReleaseHold(Peer &peer);
std::vector<SeenRequest> SeenSoFar(Peer &peer);

// The text at the start of a textArea copy, up to its first NUL.
std::string TextOf(const std::string &textArea);

// Removes the four channel objects (and the reference monitor's lock).
void RemoveChannelObjects();
// 1 when the POSIX object /`name` exists, with its mode in `mode`.
bool ObjectExists(const char *name, unsigned *mode = nullptr);

// Child processes: spawned with standard input from /dev/null and output to
// the given files (empty: /dev/null); every child is tracked so that a test
// that overruns its time can kill them all.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &outFile = "",
            const std::string &errFile = "");
// The exit code, or -1 when the child was still running after `seconds`
// (it is then killed) or was ended by a signal.  The child is always reaped.
int AwaitExit(pid_t pid, int seconds);
void KillAndReap(pid_t pid);
// The children not yet reaped, for KillTrackedChildren.
void TrackChild(pid_t pid);
void ForgetChild(pid_t pid);
void KillTrackedChildren();
// Waits up to `seconds` until the file holds `text`.
bool AwaitFileText(const std::string &path, const std::string &text, int seconds = 10);

// The line that client `client`, thread `thread` sends as its `index`-th;
// lengths run from 0 up to 2047 characters.
std::string ClientLine(int client, int thread, int index);

#endif
