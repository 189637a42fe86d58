// The test side of the monitor channel: a peer that creates the named
// objects and serves them on a thread, child processes with bounded waits,
// and the lines that the client processes of the concurrency test send.
//
// What touches the platform's objects and processes is in one file per
// platform: harness_posix.cpp (POSIX shared memory, posix_spawn) and
// harness_win.cpp (Windows named objects, CreateProcessA); harness.cpp holds
// the rest.
#ifndef SSODIR_TESTS_MONITOR_HARNESS_H
#define SSODIR_TESTS_MONITOR_HARNESS_H

#include <sys/types.h>

#include <gtest/gtest.h>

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

// Which of the four objects a peer makes, and how large the block is.
struct PeerShape {
    bool block = true;
    bool mutex = true;
    bool requestEvent = true;
    bool replyEvent = true;
    bool servingLock = true; // POSIX: held as a serving monitor holds it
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

// The platform's own hold on the objects a peer made (harness_posix.h on
// POSIX; handles on Windows).
struct PeerObjects;

// A monitor for the tests: the objects made and the block mapped for
// inspection, and a serving thread that records each request, answers code
// 32 from `replies` and can hold its replies back.
struct Peer {
    MonitorBlock *block = nullptr; // the peer's own view, or null
    size_t blockSize = 0;
    PeerObjects *objects = nullptr;

    std::thread server;
    std::atomic<bool> stop{false};
    std::mutex lock; // guards what follows
    std::condition_variable changed;
    std::vector<SeenRequest> seen;
    std::deque<std::string> replies; // raw bytes; up to MONITOR_TEXT_SIZE
    bool hold = false;               // keep replies back until cleared
};

enum PeerEvent { REQUEST_EVENT, REPLY_EVENT };

// The name that marks a serving monitor: the POSIX layer's serving lock
// (OS_SERVING_LOCK_NAME), and on Windows the reference monitor's file
// mapping that holds its pid.
#define SERVING_LOCK_NAME "QuorixMonitorLock"

// Removes any of the four objects, then makes those of `shape` anew; a
// failure says which object, why, and (on POSIX) who may write /dev/shm.
testing::AssertionResult CreatePeer(Peer &peer, const PeerShape &shape = PeerShape());
// Starts answering requests on a thread.
void StartServing(Peer &peer);
// Stops the thread (a held reply is given), unmaps and removes the objects.
void DestroyPeer(Peer &peer);
// Gives up the peer's objects; DestroyPeer's platform part.
void FreePeerObjects(Peer &peer);
// Whether the event the peer made is set, as the peer sees it; and sets it.
bool PeerEventIsSet(Peer &peer, PeerEvent which);
void SetPeerEvent(Peer &peer, PeerEvent which);
// Whether the mutex the peer made can be owned at once, and was given back
// properly: no owner holds it, and none ended holding it.
bool PeerMutexIsFree(Peer &peer);
// Waits up to `seconds` until the peer has seen `count` requests.
bool AwaitRequests(Peer &peer, size_t count, int seconds = 10);
void ReleaseHold(Peer &peer);
std::vector<SeenRequest> SeenSoFar(Peer &peer);

// The text at the start of a textArea copy, up to its first NUL.
std::string TextOf(const std::string &textArea);

// Removes the four channel objects (and the reference monitor's lock) where
// the platform lets a name be removed (POSIX); on Windows an object goes
// with its last handle, and this does nothing.
void RemoveChannelObjects();
// 1 when a channel object `name` can be opened.
bool ObjectExists(const char *name);

// What the process holds open of the channel: the descriptors that lead to
// shared-memory objects (POSIX) or every handle (Windows), each with whether
// a child process would inherit it; and the shared-memory views it maps.
struct OpenObject {
    long id;
    bool inherited;
    bool operator==(const OpenObject &) const = default;
};
inline void PrintTo(const OpenObject &object, std::ostream *out)
{
    *out << object.id << (object.inherited ? " (inherited)" : "");
}
std::vector<OpenObject> OpenObjects();
int MappedViews();

// Child processes: spawned with standard input from the null device and
// output to the given files (empty: the null device); every child is
// tracked so that a test that overruns its time can kill them all.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &outFile = "",
            const std::string &errFile = "");
// The exit code, or -1 when the child was still running after `seconds`
// (it is then killed) or was ended by a signal.  The child is always reaped.
int AwaitExit(pid_t pid, int seconds);
// Ends the child at once, as kill -9 or TerminateProcess does.
void KillAndReap(pid_t pid);
// Asks the child to stop as a user would: SIGTERM, or with `interrupt`
// SIGINT, on POSIX; Ctrl+C on Windows.  The child is not reaped.
void RequestStop(pid_t pid, bool interrupt = false);
// The children not yet reaped, for KillTrackedChildren.
void TrackChild(pid_t pid);
void ForgetChild(pid_t pid);
void KillTrackedChildren();
// What a child wrote to the file given as its standard output, as a text
// stream reads it: on Windows each CR LF back to LF.
std::string ReadOutput(const std::string &path);
// Waits up to `seconds` until the file holds `text`.
bool AwaitFileText(const std::string &path, const std::string &text, int seconds = 10);

// Takes the lock that every run of the channel tests shares (held until the
// process ends), waiting up to `seconds`; false when it stayed busy.
bool TakeChannelTestLock(int seconds);

// The line that client `client`, thread `thread` sends as its `index`-th;
// lengths run from 0 up to 2047 characters.
std::string ClientLine(int client, int thread, int index);

#endif
