// The platform-neutral part of the channel tests' harness: the peer's
// serving thread, what it saw, the tracking of children and the lines the
// client processes send.
#include "harness.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace
{

// Plays the monitor's part of an exchange and keeps count of the test's child processes. The
// serving thread takes a request event, records the block, fills in a reply when one is asked for
// and sets the reply event; tests follow it through peer.lock and peer.changed. CreatePeer has to
// come before StartServing, and DestroyPeer joins the thread before the block it reads is
// unmapped. The list of children is shared by the whole process under a lock of its own.
std::mutex childrenLock;
std::vector<pid_t> children;

void Serve(Peer *peer, OsHandle request, OsHandle reply)
{
    while (!peer->stop) {
        // The short timeout lets the loop notice stop without any request coming in.
        int32_t waited = OsWaitEvent(request, 20);
        if (waited == OS_WAIT_FAILED) // the serving lock was given up
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (waited != OS_WAIT_OWNED)
            continue;
        // Reset before the reply is given, so that the next request, made after that reply, is not
        // wiped out.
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
                // A reply of exactly MONITOR_TEXT_SIZE bytes fills the area and gets no
                // terminator; a longer one must not be queued, as nothing here cuts it.
                memcpy(peer->block->textArea, text.data(), text.size());
                if (text.size() < MONITOR_TEXT_SIZE)
                    peer->block->textArea[text.size()] = '\0';
            }
            // Announced before the hold, so a test can see the request while its reply is kept
            // back; the wait below releases the lock meanwhile.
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

void StartServing(Peer &peer)
{
    // Opened here, so that the peer's own views are all in place on return.
    OsHandle request = OsOpenEvent(MONITOR_REQUEST_EVENT_NAME);
    OsHandle reply = OsOpenEvent(MONITOR_REPLY_EVENT_NAME);
    // From here on the thread owns both handles and closes them when it ends.
    peer.server = std::thread(Serve, &peer, request, reply);
}

void DestroyPeer(Peer &peer)
{
    peer.stop = true;
    peer.changed.notify_all();
    // A peer that was never served has no thread to join.
    if (peer.server.joinable())
        peer.server.join();
    FreePeerObjects(peer);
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
    // Without a NUL, find returns npos and the whole string is kept.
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
    std::vector<pid_t> pending;
    {
        std::lock_guard<std::mutex> guard(childrenLock);
        // The list is emptied first and the lock released, because KillAndReap calls ForgetChild,
        // which takes the same lock.
        pending.swap(children);
    }
    for (pid_t pid : pending)
        KillAndReap(pid);
}

bool AwaitFileText(const std::string &path, const std::string &text, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::ifstream in(path, std::ios::binary);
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
    // Client 1, thread 2, index 3 gives 7 + 26 + 393 = 426 characters: "c1.t2.n3:" and 417 times
    // 'q'. A length below that of the prefix leaves the prefix whole.
    size_t length = index % 10 == 0
                        ? 2047
                        : static_cast<size_t>((client * 7 + thread * 13 + index * 131) % 2047);
    std::string line = prefix;
    if (line.size() < length)
        line.append(length - line.size(),
                    static_cast<char>('a' + (client * 3 + thread * 5 + index) % 26));
    return line;
}
