// The reference monitor as a child process, and client processes that are
// killed while they own the mutex or that all send at once.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#ifndef _WIN32
#include "harness_posix.h"
#endif
#include "monitor.h"
#include "os_named.h"
#include "runtool.h"

namespace
{

// One monitor child. `pid` stays -1 until Start has spawned it, and Stop relies on that to tell
// whether there is anything to stop. `out` and `err` are paths of the files its output goes to,
// not the output itself.
struct Monitor {
    pid_t pid = -1;
    std::string out, err;
};

class MonitorProgram : public ::testing::Test
{
  protected:
    // Starts from free names, so that objects left by an earlier run can't pass for this test's
    // monitor.
    void SetUp() override
    {
        RemoveChannelObjects();
        dir = MakeTempDir();
    }
    void TearDown() override
    {
        // Children go first: a monitor still running would otherwise be serving names that are
        // being removed.
        KillTrackedChildren();
        RemoveChannelObjects();
    }
    // Starts a monitor and waits until it says that it serves.
    bool Start(Monitor &m, const std::vector<std::string> &arguments = {})
    {
        // Static, so the count runs on through the whole process and two monitors in one test
        // never share output files: the first gets monitor1.out, the next monitor2.out.
        static int started = 0;
        std::string name = dir + "/monitor" + std::to_string(++started);
        m.out = name + ".out";
        m.err = name + ".err";
        std::vector<std::string> argv = {QUORIX_MONITOR};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m.pid = Spawn(argv, m.out, m.err);
        // The ready message is awaited on stderr. Stdout then holds nothing but what clients sent,
        // which the tests compare as a whole.
        return m.pid > 0 && AwaitFileText(m.err, "serving");
    }
    // Stops it as a user would (SIGTERM, or SIGINT; Ctrl+C on Windows).
    int Stop(const Monitor &m, bool interrupt = false)
    {
        if (m.pid <= 0)
            return -1;
        // The exit code is returned, so 0 means an orderly end; a monitor that can't be awaited
        // within 10 seconds gives -1. Windows ignores `interrupt`, as Ctrl+C is its one way to
        // stop.
        RequestStop(m.pid, interrupt);
        return AwaitExit(m.pid, 10);
    }
    std::string dir;
};

TEST_F(MonitorProgram, CommandLine)
{
    // Wrong usage exits with 2, while a well-formed command line whose replies file can't be read
    // exits with 1.
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char *stream; // "out" or "err"
        const char *text;
    } cases[] = {
        {{"--help"}, 0, "out", "Usage: quorix-monitor [--replies FILE] [--reply TEXT]"},
        {{"--bogus"}, 2, "err", "unexpected argument '--bogus'"},
        {{"--replies"}, 2, "err", "Usage:"},
        {{"--replies", "/nonexistent/replies"}, 1, "err", "cannot read /nonexistent/replies"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {QUORIX_MONITOR};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // All cases write to the same two files, so each child has to be reaped before they are
        // read and the next case starts.
        pid_t pid = Spawn(argv, dir + "/out", dir + "/err");
        EXPECT_EQ(c.exitCode, AwaitExit(pid, 5)) << c.arguments[0];
        std::string output = ReadFile(dir + "/" + c.stream);
        EXPECT_NE(std::string::npos, output.find(c.text)) << output;
    }
    EXPECT_FALSE(ObjectExists(MONITOR_BLOCK_NAME));
}

TEST_F(MonitorProgram, ServesTheChannelThenRemovesIt)
{
    // Three replies: one ended by LF, one by CRLF, and one of 3000 characters that is too long for
    // the channel.
    WriteFile(dir + "/replies", "first\nsecond\r\n" + std::string(3000, 'L') + "\n");
    Monitor m;
    ASSERT_TRUE(Start(m, {"--replies", dir + "/replies", "--reply", "fixed"}));
    for (const char *name : {MONITOR_BLOCK_NAME, MONITOR_MUTEX_NAME, MONITOR_REQUEST_EVENT_NAME,
                             MONITOR_REPLY_EVENT_NAME}) {
        EXPECT_TRUE(ObjectExists(name)) << name;
#ifndef _WIN32
        EXPECT_EQ(0600, ObjectMode(name)) << name;
#endif
    }

    EXPECT_EQ(MONITOR_DONE, MonitorSendLine("hello"));
    std::vector<std::string> replies;
    // Five reads against three lines in the file: the last two show that the `--reply` text takes
    // over once the file is used up, and that it repeats.
    for (int i = 0; i < 5; i++) {
        char reply[MONITOR_TEXT_SIZE + 8];
        EXPECT_EQ(MONITOR_DONE, MonitorReadLine(reply, sizeof reply));
        replies.push_back(reply);
    }
    EXPECT_EQ(MONITOR_DONE, MonitorCommand33());
    EXPECT_EQ(MONITOR_DONE, MonitorCommand34());
    EXPECT_EQ(MONITOR_DONE, MonitorSendLine(""));
    MonitorPrintf("%s\n%d", "two", 2);

    // The CR is gone from "second", and of the 3000 L's 2047 arrive.
    std::vector<std::string> expected = {"first", "second", std::string(2047, 'L'), "fixed",
                                         "fixed"};
    EXPECT_EQ(expected, replies);
    // The monitor has to end before its output is compared and its names are checked. The empty
    // line sent above still shows as a line of its own, and MonitorPrintf's text gets one newline
    // at its end.
    EXPECT_EQ(0, Stop(m));
    EXPECT_EQ("hello\n<<33>>\n<<34>>\n\ntwo\n2\n", ReadOutput(m.out));
    for (const char *name : {MONITOR_BLOCK_NAME, MONITOR_MUTEX_NAME, MONITOR_REQUEST_EVENT_NAME,
                             MONITOR_REPLY_EVENT_NAME, SERVING_LOCK_NAME})
        EXPECT_FALSE(ObjectExists(name)) << name << " left behind";
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorSendLine("nobody listens"));
}

TEST_F(MonitorProgram, RefusesToStartWhileAnotherServes)
{
    Monitor first;
    ASSERT_TRUE(Start(first));
    Monitor second;
    // Spawned directly, since Start would wait for a "serving" message that a refused monitor
    // doesn't give.
    second.err = dir + "/second.err";
    pid_t pid = Spawn({QUORIX_MONITOR}, "", second.err);
    EXPECT_EQ(1, AwaitExit(pid, 5));
    EXPECT_NE(std::string::npos,
              ReadFile(second.err).find("another monitor (pid " + std::to_string(first.pid) + ")"))
        << ReadFile(second.err);

    // The refused monitor must have left the first one's objects alone, so an exchange still has
    // to work.
    EXPECT_EQ(MONITOR_DONE, MonitorSendLine("still served"));
    EXPECT_EQ(0, Stop(first, true));
    EXPECT_EQ("still served\n", ReadOutput(first.out));
}

TEST_F(MonitorProgram, ReplacesTheObjectsOfAMonitorThatDied)
{
    Monitor dead;
    ASSERT_TRUE(Start(dead, {"--reply", "from the dead one"}));
    KillAndReap(dead.pid);
#ifdef _WIN32
    // Its objects went with its handles.
    EXPECT_FALSE(ObjectExists(MONITOR_BLOCK_NAME));
#else
    ASSERT_TRUE(ObjectExists(MONITOR_BLOCK_NAME)) << "a killed monitor leaves its objects";
    // Its lock went with it: the leftovers are no channel, and no client
    // waits for a reply that cannot come.
#endif
    // Without a channel a read must leave the destination as it was, so the text put here has to
    // survive.
    char leftover[64] = "unchanged";
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorSendLine("to the dead one"));
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorReadLine(leftover, sizeof leftover));
    EXPECT_STREQ("unchanged", leftover);

    Monitor next;
    // The two monitors have different reply texts, so the read below shows which of them answered.
    ASSERT_TRUE(Start(next, {"--reply", "from the new one"}));
    char reply[64];
    EXPECT_EQ(MONITOR_DONE, MonitorReadLine(reply, sizeof reply));
    EXPECT_STREQ("from the new one", reply);
    EXPECT_EQ(0, Stop(next));
}

// A client that opened the objects before a stop still gets its answer.
TEST_F(MonitorProgram, AnswersClientsCaughtByTheStop)
{
    Monitor m;
    ASSERT_TRUE(Start(m));
    // Opened through the OS layer rather than MonitorSendLine, so that the stop can fall between
    // opening the objects and making the request.
    OsHandle blockHandle = OsOpenBlock(MONITOR_BLOCK_NAME);
    auto *block = static_cast<MonitorBlock *>(OsMapBlock(blockHandle, sizeof(MonitorBlock)));
    OsHandle requestEvent = OsOpenEvent(MONITOR_REQUEST_EVENT_NAME);
    OsHandle replyEvent = OsOpenEvent(MONITOR_REPLY_EVENT_NAME);
    ASSERT_TRUE(block != nullptr && requestEvent != nullptr && replyEvent != nullptr);

    RequestStop(m.pid);
#ifdef _WIN32
    // The block stays while this client holds it: the monitor is given a
    // moment to take the stop, and answers before it or after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
#else
    // The name's disappearance shows that the monitor has taken the stop. This client's mapping
    // outlives the name, so the block can still be written below.
    for (int i = 0; i < 2000 && ObjectExists(MONITOR_BLOCK_NAME); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(ObjectExists(MONITOR_BLOCK_NAME));
#endif
    strcpy(block->textArea, "late line");
    block->commandWord = MONITOR_SEND_LINE;
    // The order matters: text and command are in place before the request is signalled, and the
    // reply event is reset before that too. Reset afterwards, it could wipe out a reply already
    // given, and the wait would run its full 5 seconds.
    OsResetEvent(replyEvent);
    OsSetEvent(requestEvent);
    EXPECT_EQ(OS_WAIT_OWNED, OsWaitEvent(replyEvent, 5000)) << "left waiting";

    OsCloseHandle(replyEvent);
    OsCloseHandle(requestEvent);
    OsUnmapBlock(blockHandle, block);
    OsCloseHandle(blockHandle);
    EXPECT_EQ(0, AwaitExit(m.pid, 10));
    EXPECT_EQ("late line\n", ReadOutput(m.out));
}

// Parses a line that channel_client sent: its client, thread and index, when
// it is whole.
bool ParseClientLine(const std::string &line, int &client, int &thread, int &index)
{
    // Three numbers alone don't prove a whole line: "c1.t0.n5" cut off before its colon converts
    // them too. Building the line again from the numbers and comparing catches cut or mixed text.
    if (sscanf(line.c_str(), "c%d.t%d.n%d:", &client, &thread, &index) != 3)
        return false;
    return line == ClientLine(client, thread, index);
}

TEST_F(MonitorProgram, LinesFromManyClientsArriveWholeAndOnce)
{
    // 4 clients with 2 threads of 100 lines each make the 800 lines expected below.
    const int clients = 4, threads = 2, count = 100;
    Monitor m;
    ASSERT_TRUE(Start(m));
    std::vector<pid_t> pids;
    for (int c = 0; c < clients; c++)
        pids.push_back(Spawn({CHANNEL_CLIENT, "send", std::to_string(c), std::to_string(threads),
                              std::to_string(count)}));
    for (pid_t pid : pids)
        EXPECT_EQ(0, AwaitExit(pid, 20));
    ASSERT_EQ(0, Stop(m));

    // A thread not seen yet starts at 0, the first index it sends. Lines of different threads may
    // interleave, but each thread's own must come in order.
    std::map<std::pair<int, int>, int> nextIndex; // per client thread
    std::istringstream out(ReadOutput(m.out));
    int lines = 0, broken = 0;
    for (std::string line; std::getline(out, line); lines++) {
        int client, thread, index;
        if (!ParseClientLine(line, client, thread, index)) {
            // Every broken line is counted, but just the first three are printed.
            if (broken++ < 3)
                ADD_FAILURE() << "not a whole line: " << line.substr(0, 60);
            continue;
        }
        int &expected = nextIndex[{client, thread}];
        EXPECT_EQ(expected, index) << "client " << client << " thread " << thread;
        // Resumes from the index that came, so one gap gives one failure: after 0, 1, 3 the 3
        // fails and 4 is expected next.
        expected = index + 1;
    }
    EXPECT_EQ(clients * threads * count, lines);
    EXPECT_EQ(0, broken);
    // A thread that sent nothing is added here with 0 and fails. The extra parentheses keep the
    // comma in the braces from splitting the macro's arguments.
    for (int c = 0; c < clients; c++)
        for (int t = 0; t < threads; t++)
            EXPECT_EQ(count, (nextIndex[{c, t}])) << "client " << c << " thread " << t;
}

// A client process killed while it owns the mutex, either having only taken
// it or waiting for its reply, keeps no later client out.
class KilledClient : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreatePeer(peer));
        // Set before serving starts, so that even the first request is left without a reply.
        peer.hold = waitingForReply();
        StartServing(peer);
        dir = MakeTempDir();
    }
    void TearDown() override
    {
        // A client still alive would hold the peer's objects open, and on Windows the next
        // CreatePeer refuses names that are still held.
        KillTrackedChildren();
        DestroyPeer(peer);
    }
    bool waitingForReply() const
    {
        return GetParam();
    }
    Peer peer;
    std::string dir;
};

TEST_P(KilledClient, LaterClientsStillGetThrough)
{
    size_t before = 0;
    pid_t victim;
    // Either wait makes sure that the victim owns the mutex before it is killed: its request has
    // reached the peer, or it has printed "owned".
    if (waitingForReply()) {
        victim = Spawn({CHANNEL_CLIENT, "send", "1", "1", "1"});
        ASSERT_TRUE(AwaitRequests(peer, 1)) << "the victim's request never came";
        // The victim's request stays in the peer's record, so the later client's three start at
        // index 1 and make 4 in all.
        before = 1;
    } else {
        victim = Spawn({CHANNEL_CLIENT, "hold"}, dir + "/hold.out");
        ASSERT_TRUE(AwaitFileText(dir + "/hold.out", "owned"));
    }
    KillAndReap(victim);
    // Released only after the kill: an earlier reply would let the victim finish and give the
    // mutex back itself.
    ReleaseHold(peer);

    // Several exchanges: each sets the reply event again after the death.
    pid_t next = Spawn({CHANNEL_CLIENT, "send", "2", "1", "3"});
    ASSERT_EQ(0, AwaitExit(next, 10)) << "the next client was kept out";
    std::vector<SeenRequest> seen = SeenSoFar(peer);
    ASSERT_EQ(before + 3, seen.size());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ClientLine(2, 0, i), TextOf(seen[before + static_cast<size_t>(i)].textArea));
    // Taken over (and on POSIX made consistent), the mutex still excludes:
    // it is free now and can be owned, not left unrecoverable.
    EXPECT_TRUE(PeerMutexIsFree(peer));
}

INSTANTIATE_TEST_SUITE_P(Owner, KilledClient, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "WaitingForReply" : "HoldingMutex";
                         });

} // namespace
