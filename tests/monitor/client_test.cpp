// The client against a peer that serves on a thread of the test process, or
// against only some of the objects, or none.
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "monitor.h"
#include "os_named.h"

namespace
{

// Drives the client calls from outside and judges them by what they leave in the shared block.
// With a serving peer, a call's code and text are copied by the peer's thread into peer.seen, and
// a test waits with AwaitRequests before it looks at SeenSoFar. That list only grows during a
// test, so the tests keep a running count of exchanges. The fixtures for incomplete channels start
// no serving thread and read peer.block directly, with known old contents planted first so that a
// stray write or signal shows.
class ClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreatePeer(peer));
        StartServing(peer);
    }
    // Runs even when an assertion in SetUp failed, so DestroyPeer has to cope with a peer that is
    // only partly made.
    void TearDown() override
    {
        DestroyPeer(peer);
    }
    Peer peer;
};

TEST_F(ClientTest, SendLineWritesTheLineCutTo2047AndTerminatesIt)
{
    struct Case {
        size_t length;
        size_t arrives;
    } cases[] = {{0, 0}, {3, 3}, {2046, 2046}, {2047, 2047}, {2048, 2047}, {5000, 2047}};
    // Runs on across the cases, because peer.seen is not emptied between them.
    size_t exchanges = 0;
    for (const Case &c : cases) {
        // With the whole area full of Z, a NUL found at c.arrives can only have been written by
        // the client.
        memset(peer.block->textArea, 'Z', MONITOR_TEXT_SIZE); // no terminator left over
        std::string line(c.length, 'q');
        // A line of length 0 is still a full exchange here; MonitorPrintf, in contrast, sends no
        // empty lines.
        ASSERT_EQ(MONITOR_DONE, MonitorSendLine(line.c_str()));
        ASSERT_TRUE(AwaitRequests(peer, ++exchanges));
        SeenRequest seen = SeenSoFar(peer).back();
        EXPECT_EQ(uint32_t{MONITOR_SEND_LINE}, seen.code) << c.length;
        EXPECT_EQ(std::string(c.arrives, 'q'), TextOf(seen.textArea)) << c.length;
        EXPECT_EQ('\0', seen.textArea[c.arrives]) << c.length;
    }
}

TEST_F(ClientTest, ReadLineDeliversTheReplyCutToSizeLessOne)
{
    // The size counts the terminator: "hello" fits whole in 6 bytes, while 5 bytes leave room for
    // "hell" and the NUL, and 1 byte for the NUL alone.
    struct Case {
        std::string reply;
        int32_t size;
        std::string expected;
    } cases[] = {
        {"hello", 64, "hello"},
        {"hello", 6, "hello"},
        {"hello", 5, "hell"},
        {"hello", 1, ""},
        {std::string(2047, 'r'), 2048, std::string(2047, 'r')},
        {std::string(2047, 'r'), 100, std::string(99, 'r')},
        // No terminator anywhere in textArea: its first 2047 bytes.
        {std::string(MONITOR_TEXT_SIZE, 'x'), 4096, std::string(2047, 'x')},
    };
    size_t exchanges = 0;
    for (const auto &c : cases) {
        {
            // The reply has to be queued before the call, since the serving thread takes it as
            // soon as it sees the read request; an empty queue would answer with an empty text.
            std::lock_guard<std::mutex> guard(peer.lock);
            peer.replies.push_back(c.reply);
        }
        // The 16 bytes beyond the size given to the client are a guard zone that must still hold
        // '#' afterwards.
        std::string buffer(static_cast<size_t>(c.size) + 16, '#');
        ASSERT_EQ(MONITOR_DONE, MonitorReadLine(buffer.data(), c.size));
        ASSERT_TRUE(AwaitRequests(peer, ++exchanges));
        EXPECT_EQ(uint32_t{MONITOR_READ_LINE}, SeenSoFar(peer).back().code);
        EXPECT_EQ(c.expected, std::string(buffer.c_str())) << c.size;
        EXPECT_EQ(std::string(16, '#'), buffer.substr(static_cast<size_t>(c.size)))
            << "wrote past the destination, size " << c.size;
    }
}

TEST_F(ClientTest, TextlessRequestsLeaveTextAreaAsItWas)
{
    ASSERT_EQ(MONITOR_DONE, MonitorSendLine("keep this"));
    ASSERT_EQ(MONITOR_DONE, MonitorCommand33());
    ASSERT_EQ(MONITOR_DONE, MonitorCommand34());
    {
        // The peer copies the block before it writes its reply, so "answer" does not show in the
        // fourth request's copy.
        std::lock_guard<std::mutex> guard(peer.lock);
        peer.replies.push_back("answer");
    }
    char reply[32];
    ASSERT_EQ(MONITOR_DONE, MonitorReadLine(reply, sizeof reply));
    ASSERT_TRUE(AwaitRequests(peer, 4));
    std::vector<SeenRequest> seen = SeenSoFar(peer);
    const uint32_t codes[] = {MONITOR_SEND_LINE, MONITOR_COMMAND_33, MONITOR_COMMAND_34,
                              MONITOR_READ_LINE};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(codes[i], seen[i].code);
        EXPECT_EQ(std::string("keep this"), TextOf(seen[i].textArea)) << "request " << i;
    }
    EXPECT_STREQ("answer", reply);
}

TEST_F(ClientTest, PrintfSendsEachNonEmptyLineAlone)
{
    // The limit of 2047 applies to the whole formatted text before it is split: in the last case
    // 2040 a's and the newline leave room for only 6 of the 100 b's.
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"\r\nfirst\n\nsecond\r\n", {"first", "second"}},
        {"one\rtwo\r\n\r\nthree", {"one", "two", "three"}},
        {"", {}},
        {"\r\n\n\r", {}},
        {std::string(3000, 'a'), {std::string(2047, 'a')}},
        {std::string(2040, 'a') + "\n" + std::string(100, 'b'),
         {std::string(2040, 'a'), std::string(6, 'b')}},
    };
    size_t exchanges = 0;
    for (const auto &c : cases) {
        MonitorPrintf("%s", c.text.c_str());
        exchanges += c.lines.size();
        ASSERT_TRUE(AwaitRequests(peer, exchanges));
        std::vector<SeenRequest> seen = SeenSoFar(peer);
        // AwaitRequests is content with more requests than asked for, so the exact count is
        // checked separately.
        ASSERT_EQ(exchanges, seen.size()) << "an empty line was sent for " << c.text.substr(0, 20);
        // The lines of this case are the tail of the list: in the second case exchanges is 5 and
        // three lines were sent, so they stand at 2, 3 and 4.
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(c.lines[i], TextOf(seen[exchanges - c.lines.size() + i].textArea));
    }
    // The format %05.1f pads 2.5 with zeros to five characters, "002.5", and the newline inside
    // the format splits the output like one in an argument.
    MonitorPrintf("%s=%d\n%c%05.1f", "width", 12, 'x', 2.5);
    ASSERT_TRUE(AwaitRequests(peer, exchanges + 2));
    std::vector<SeenRequest> seen = SeenSoFar(peer);
    EXPECT_EQ("width=12", TextOf(seen[exchanges].textArea));
    EXPECT_EQ("x002.5", TextOf(seen[exchanges + 1].textArea));
}

// What the process holds of the channel: descriptors or handles, and views.
struct Footprint {
    // The initializers take the measurements, so constructing a Footprint is what records the
    // present state.
    std::vector<OpenObject> open = OpenObjects();
    int views = MappedViews();
    bool operator==(const Footprint &) const = default;
};

void PrintTo(const Footprint &f, std::ostream *out)
{
    *out << f.open.size() << " open, " << f.views << " views";
}

TEST_F(ClientTest, KeepsNothingOpenBetweenCalls)
{
    // Taken after SetUp, so the peer's own views and the serving thread's event handles count on
    // both sides of the comparison.
    Footprint before;
    char reply[16];
    MonitorSendLine("a");
    MonitorReadLine(reply, sizeof reply);
    MonitorCommand33();
    MonitorPrintf("b\nc");
    // One send, one read, one command and two printed lines make five.
    ASSERT_TRUE(AwaitRequests(peer, 5));
    EXPECT_EQ(before, Footprint());
}

// What the client opens, a child process started meanwhile does not inherit.
TEST_F(ClientTest, NothingOpenedIsInherited)
{
    std::vector<OpenObject> before = OpenObjects();
    // Holding the reply back keeps the client in the middle of its exchange, with its objects
    // still open, while they are listed.
    peer.hold = true;
    std::thread client([] { MonitorSendLine("held"); });
    // An EXPECT, not an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the whole process.
    EXPECT_TRUE(AwaitRequests(peer, 1));
    int opened = 0;
    for (const OpenObject &object : OpenObjects()) {
        // Whatever was open before the call belongs to the peer or the test program and is passed
        // over.
        if (std::find(before.begin(), before.end(), object) != before.end())
            continue;
        EXPECT_FALSE(object.inherited) << object.id;
        opened++;
    }
    // Must come before the join, since the client is waiting for the reply that the hold keeps
    // back.
    ReleaseHold(peer);
    client.join();
    EXPECT_GT(opened, 0) << "the block should be open during the exchange";
}

TEST(NoMonitor, EveryOperationReturnsAtOnce)
{
    // Clears names that an earlier run may have left, which would otherwise look like a channel.
    RemoveChannelObjects();
    char destination[] = "untouched";
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorSendLine("line"));
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorSendLine(""));
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorReadLine(destination, sizeof destination));
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorCommand33());
    EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorCommand34());
    MonitorPrintf("one\ntwo\n");
    EXPECT_STREQ("untouched", destination);
    // Arguments that ask for nothing are answered before any object is sought.
    EXPECT_EQ(MONITOR_DONE, MonitorSendLine(nullptr));
    EXPECT_EQ(MONITOR_DONE, MonitorReadLine(destination, 0));
    EXPECT_EQ(MONITOR_DONE, MonitorReadLine(destination, -5));
    EXPECT_STREQ("untouched", destination);
}

// A channel missing some of its objects; nothing serves it.
class IncompleteChannel : public ::testing::TestWithParam<PeerShape>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreatePeer(peer, GetParam()));
        // Old text, command word 99 and a set reply event are the marks that the tests look for
        // afterwards.
        strcpy(peer.block->textArea, "old text");
        if (FullBlock())
            peer.block->commandWord = 99;
        if (GetParam().replyEvent)
            SetPeerEvent(peer, REPLY_EVENT); // a reset by the client would show
    }
    void TearDown() override
    {
        DestroyPeer(peer);
    }
    bool FullBlock() const
    {
        return GetParam().blockSize >= sizeof(MonitorBlock);
    }
    // The request event starts clear and the reply event starts set, so either one changing gives
    // the client away. An event the shape lacks has no record to look at and is skipped.
    void ExpectNoSignal()
    {
        if (GetParam().requestEvent) {
            EXPECT_FALSE(PeerEventIsSet(peer, REQUEST_EVENT)) << "request event set";
        }
        if (GetParam().replyEvent) {
            EXPECT_TRUE(PeerEventIsSet(peer, REPLY_EVENT)) << "reply event reset";
        }
    }
    void ExpectMutexFree()
    {
        EXPECT_TRUE(PeerMutexIsFree(peer)) << "mutex left owned";
    }
    Peer peer;
};

// A true argument leaves that object out: Without(false, true, false) lacks just the request
// event. The block and the serving lock are kept in each case.
PeerShape Without(bool mutex, bool request, bool reply)
{
    PeerShape shape;
    shape.mutex = !mutex;
    shape.requestEvent = !request;
    shape.replyEvent = !reply;
    return shape;
}

// GoogleTest needs names that are not empty and are unique within an instantiation. A shape
// lacking nothing would give an empty name; Without(false, true, true) gives
// "NoRequestEventNoReplyEvent".
std::string ShapeName(const ::testing::TestParamInfo<PeerShape> &param)
{
    const PeerShape &shape = param.param;
    std::string name;
    if (!shape.mutex)
        name += "NoMutex";
    if (!shape.requestEvent)
        name += "NoRequestEvent";
    if (!shape.replyEvent)
        name += "NoReplyEvent";
    if (shape.blockSize < sizeof(MonitorBlock))
        name += "BlockTooSmall";
    return name;
}

// A suite of its own, because GoogleTest binds parameters to the suite and these shapes expect
// other results than those of NoExchange.
class MissingEvents : public IncompleteChannel
{
};

TEST_P(MissingEvents, RequestIsWrittenButNeitherSignalledNorAwaited)
{
    ASSERT_EQ(MONITOR_DONE, MonitorSendLine("new line"));
    EXPECT_STREQ("new line", peer.block->textArea);
    EXPECT_EQ(uint32_t{MONITOR_SEND_LINE}, peer.block->commandWord);
    ExpectNoSignal();
    ExpectMutexFree();

    // No peer answers, so the read can deliver only what already stands in the block.
    strcpy(peer.block->textArea, "what the block held");
    char destination[64] = "";
    ASSERT_EQ(MONITOR_DONE, MonitorReadLine(destination, sizeof destination));
    EXPECT_STREQ("what the block held", destination);
    EXPECT_EQ(uint32_t{MONITOR_READ_LINE}, peer.block->commandWord);

    ASSERT_EQ(MONITOR_DONE, MonitorCommand34());
    EXPECT_EQ(uint32_t{MONITOR_COMMAND_34}, peer.block->commandWord);
    ExpectNoSignal();
    ExpectMutexFree();
}

// The three ways to lack at least one event: a single missing one is enough to leave the other
// untouched.
INSTANTIATE_TEST_SUITE_P(Events, MissingEvents,
                         ::testing::Values(Without(false, true, false), Without(false, false, true),
                                           Without(false, true, true)),
                         ShapeName);

class NoExchange : public IncompleteChannel
{
};

// Without the mutex, or with a block too small to map, nothing is written
// or signalled; a read stores the empty text only when the mutex is missing.
TEST_P(NoExchange, NothingIsWrittenOrSignalled)
{
    ASSERT_EQ(MONITOR_DONE, MonitorSendLine("new line"));
    ASSERT_EQ(MONITOR_DONE, MonitorCommand33());
    // A text of its own, to tell a stored empty string from a destination that was not written.
    char destination[64] = "unchanged";
    ASSERT_EQ(MONITOR_DONE, MonitorReadLine(destination, sizeof destination));
    EXPECT_STREQ(FullBlock() ? "" : "unchanged", destination);
    EXPECT_STREQ("old text", peer.block->textArea);
    if (FullBlock()) {
        EXPECT_EQ(99u, peer.block->commandWord);
    }
    ExpectNoSignal();
    // Without a mutex in the shape there is none to try.
    if (GetParam().mutex)
        ExpectMutexFree();
}

INSTANTIATE_TEST_SUITE_P(Objects, NoExchange,
                         ::testing::Values(Without(true, false, false), Without(true, true, true)),
                         ShapeName);

#ifndef _WIN32
// Windows tells only how far a view reaches, in whole pages: a block a byte
// short is mapped there all the same (os_win.cpp).
PeerShape SmallBlock()
{
    // One byte short is the largest block that must still be refused.
    PeerShape shape;
    shape.blockSize = sizeof(MonitorBlock) - 1;
    return shape;
}

// A second instantiation of the same tests; here the mutex exists, so they also check that it was
// given back.
INSTANTIATE_TEST_SUITE_P(Block, NoExchange, ::testing::Values(SmallBlock()), ShapeName);
#endif

} // namespace
