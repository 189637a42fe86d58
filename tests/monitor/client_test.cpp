// The client against a peer that serves on a thread of the test process, or
// against only some of the objects, or none.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "monitor.h"
#include "os_named.h"

namespace
{

class ClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreatePeer(peer));
        StartServing(peer);
    }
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
    size_t exchanges = 0;
    for (const Case &c : cases) {
        memset(peer.block->textArea, 'Z', MONITOR_TEXT_SIZE); // no terminator left over
        std::string line(c.length, 'q');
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
            std::lock_guard<std::mutex> guard(peer.lock);
            peer.replies.push_back(c.reply);
        }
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
        ASSERT_EQ(exchanges, seen.size()) << "an empty line was sent for " << c.text.substr(0, 20);
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(c.lines[i], TextOf(seen[exchanges - c.lines.size() + i].textArea));
    }
    MonitorPrintf("%s=%d\n%c%05.1f", "width", 12, 'x', 2.5);
    ASSERT_TRUE(AwaitRequests(peer, exchanges + 2));
    std::vector<SeenRequest> seen = SeenSoFar(peer);
    EXPECT_EQ("width=12", TextOf(seen[exchanges].textArea));
    EXPECT_EQ("x002.5", TextOf(seen[exchanges + 1].textArea));
}

// The descriptors and views of the process that name a channel object.
struct Footprint {
    int descriptors = 0;
    int views = 0;
    bool operator==(const Footprint &) const = default;
};

Footprint ChannelFootprint()
{
    Footprint f;
    DIR *fds = opendir("/proc/self/fd");
    while (dirent *entry = readdir(fds)) {
        char target[512];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 &&
            std::string(target, static_cast<size_t>(n)).find("/dev/shm/") != std::string::npos)
            f.descriptors++;
    }
    closedir(fds);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/dev/shm/") != std::string::npos)
            f.views++;
    return f;
}

TEST_F(ClientTest, KeepsNothingOpenBetweenCalls)
{
    Footprint before = ChannelFootprint();
    char reply[16];
    MonitorSendLine("a");
    MonitorReadLine(reply, sizeof reply);
    MonitorCommand33();
    MonitorPrintf("b\nc");
    ASSERT_TRUE(AwaitRequests(peer, 5));
    EXPECT_EQ(before, ChannelFootprint());
}

TEST_F(ClientTest, DescriptorsAreCloseOnExec)
{
    peer.hold = true;
    std::thread client([] { MonitorSendLine("held"); });
    EXPECT_TRUE(AwaitRequests(peer, 1));
    int checked = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (dirent *entry = readdir(fds)) {
        char target[512];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 ||
            std::string(target, static_cast<size_t>(n)).find("/dev/shm/") == std::string::npos)
            continue;
        int flags = fcntl(atoi(entry->d_name), F_GETFD);
        EXPECT_NE(0, flags & FD_CLOEXEC) << std::string(target, static_cast<size_t>(n));
        checked++;
    }
    closedir(fds);
    ReleaseHold(peer);
    client.join();
    EXPECT_GT(checked, 0) << "the block's descriptor should be open during the exchange";
}

TEST(NoMonitor, EveryOperationReturnsAtOnce)
{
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
        strcpy(peer.block->textArea, "old text");
        if (FullBlock())
            peer.block->commandWord = 99;
        if (peer.replyEvent != nullptr)
            peer.replyEvent->signaled = 1; // a reset by the client would show
    }
    void TearDown() override
    {
        DestroyPeer(peer);
    }
    bool FullBlock() const
    {
        return GetParam().blockSize >= sizeof(MonitorBlock);
    }
    void ExpectNoSignal()
    {
        if (peer.requestEvent != nullptr) {
            EXPECT_EQ(0u, peer.requestEvent->signaled) << "request event set";
        }
        if (peer.replyEvent != nullptr) {
            EXPECT_EQ(1u, peer.replyEvent->signaled) << "reply event reset";
        }
    }
    void ExpectMutexFree()
    {
        ASSERT_EQ(0, pthread_mutex_trylock(peer.mutex)) << "mutex left owned";
        pthread_mutex_unlock(peer.mutex);
    }
    Peer peer;
};

PeerShape Without(bool mutex, bool request, bool reply)
{
    PeerShape shape;
    shape.mutex = !mutex;
    shape.requestEvent = !request;
    shape.replyEvent = !reply;
    return shape;
}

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
    char destination[64] = "unchanged";
    ASSERT_EQ(MONITOR_DONE, MonitorReadLine(destination, sizeof destination));
    EXPECT_STREQ(FullBlock() ? "" : "unchanged", destination);
    EXPECT_STREQ("old text", peer.block->textArea);
    if (FullBlock()) {
        EXPECT_EQ(99u, peer.block->commandWord);
    }
    ExpectNoSignal();
    if (peer.mutex != nullptr)
        ExpectMutexFree();
}

PeerShape SmallBlock()
{
    PeerShape shape;
    shape.blockSize = sizeof(MonitorBlock) - 1;
    return shape;
}

INSTANTIATE_TEST_SUITE_P(Objects, NoExchange,
                         ::testing::Values(Without(true, false, false), Without(true, true, true),
                                           SmallBlock()),
                         ShapeName);

// A channel whose objects all stand, untouched by the client so far: the
// block holds "old text" and code 99, and nothing serves it.
class UntouchedChannel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreatePeer(peer, Shape()));
        strcpy(peer.block->textArea, "old text");
        peer.block->commandWord = 99;
    }
    void TearDown() override
    {
        DestroyPeer(peer);
    }
    virtual PeerShape Shape() const
    {
        return PeerShape();
    }
    // Every operation returns `result` and leaves the block and the events
    // as they were.
    void ExpectNothingWritten(int32_t result)
    {
        char destination[64] = "unchanged";
        EXPECT_EQ(result, MonitorSendLine("new line"));
        EXPECT_EQ(result, MonitorCommand33());
        EXPECT_EQ(result, MonitorReadLine(destination, sizeof destination));
        if (result == MONITOR_NO_CHANNEL) {
            EXPECT_STREQ("unchanged", destination);
        }
        EXPECT_STREQ("old text", peer.block->textArea);
        EXPECT_EQ(99u, peer.block->commandWord);
        EXPECT_EQ(0u, peer.requestEvent->signaled) << "request event set";
    }
    Peer peer;
};

// How another user could hold one of the names: an object of his, or one of
// ours that others can open.
struct Foreign {
    const char *name;
    const char *object;
    bool otherOwner; // chown to nobody (needs root)
    unsigned mode;
    int32_t result; // what each operation then returns
};

void PrintTo(const Foreign &f, std::ostream *out)
{
    *out << f.name;
}

class ForeignObject : public UntouchedChannel, public ::testing::WithParamInterface<Foreign>
{
};

// The client uses only objects of its own user that no one else can open:
// any other counts as missing.  Without the block or the lock there is no
// channel; without the mutex, no exchange.
TEST_P(ForeignObject, CountsAsMissing)
{
    const Foreign &f = GetParam();
    if (f.otherOwner && geteuid() != 0)
        GTEST_SKIP() << "giving an object to another user needs root";
    int fd = shm_open((std::string("/") + f.object).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    if (f.otherOwner) {
        ASSERT_EQ(0, fchown(fd, 65534, 65534));
    }
    ASSERT_EQ(0, fchmod(fd, f.mode));
    close(fd);
    ExpectNothingWritten(f.result);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ForeignObject,
    ::testing::Values(
        Foreign{"BlockOfNobody", MONITOR_BLOCK_NAME, true, 0600, MONITOR_NO_CHANNEL},
        Foreign{"BlockOfNobodyOpenToAll", MONITOR_BLOCK_NAME, true, 0666, MONITOR_NO_CHANNEL},
        Foreign{"BlockOpenToTheGroup", MONITOR_BLOCK_NAME, false, 0660, MONITOR_NO_CHANNEL},
        Foreign{"BlockOpenToOthers", MONITOR_BLOCK_NAME, false, 0604, MONITOR_NO_CHANNEL},
        Foreign{"LockOfNobody", OS_SERVING_LOCK_NAME, true, 0600, MONITOR_NO_CHANNEL},
        Foreign{"MutexOfNobody", MONITOR_MUTEX_NAME, true, 0666, MONITOR_DONE},
        Foreign{"MutexOpenToOthers", MONITOR_MUTEX_NAME, false, 0606, MONITOR_DONE}),
    [](const ::testing::TestParamInfo<Foreign> &param) { return param.param.name; });

// Every object of a monitor that died is still there, but no one holds the
// serving lock: the client behaves as when there is no monitor.
class DeadMonitor : public UntouchedChannel
{
    PeerShape Shape() const override
    {
        PeerShape shape;
        shape.servingLock = false;
        return shape;
    }
};

TEST_F(DeadMonitor, LeftoversGiveNoChannel)
{
    ExpectNothingWritten(MONITOR_NO_CHANNEL);
}

// A mutex that cannot be owned (left unrecoverable: its owner died and the
// next one gave it back without making it consistent) is not waited past:
// nothing is written into the block, as without a mutex.
TEST_F(UntouchedChannel, FailedMutexWaitWritesNothing)
{
    std::thread([&] { pthread_mutex_lock(peer.mutex); }).join(); // ends owning it
    ASSERT_EQ(EOWNERDEAD, pthread_mutex_lock(peer.mutex));
    pthread_mutex_unlock(peer.mutex); // not made consistent: unrecoverable now
    ASSERT_EQ(ENOTRECOVERABLE, pthread_mutex_lock(peer.mutex));
    ExpectNothingWritten(MONITOR_DONE);
    char destination[64] = "unchanged";
    MonitorReadLine(destination, sizeof destination);
    EXPECT_STREQ("", destination) << "a read without a mutex stores the empty text";
}

// A client that waits for its reply when the monitor dies stops waiting.
TEST_F(ClientTest, WaitingClientStopsWhenTheMonitorDies)
{
    peer.hold = true;
    std::atomic<int32_t> result{-1};
    std::thread client([&] { result = MonitorSendLine("never answered"); });
    ASSERT_TRUE(AwaitRequests(peer, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(-1, result) << "the client did not wait for the reply";
    DropServingLock(peer);
    client.join();
    EXPECT_EQ(MONITOR_DONE, result);
    ReleaseHold(peer);
}

} // namespace
