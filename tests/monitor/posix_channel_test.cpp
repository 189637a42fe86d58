// What only the POSIX layer has to provide itself, because Windows' objects
// give it: only this user's private objects count, the objects of a monitor
// that died count as missing, a client waiting for a monitor that dies stops
// waiting, and a mutex left unrecoverable is not written past.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "harness_posix.h"
#include "monitor.h"
#include "os_named.h"
#include "runtool.h"

namespace
{

// A peer that serves on a thread.
class ServedChannel : public ::testing::Test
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
        EXPECT_EQ(0u, peer.objects->requestEvent->signaled) << "request event set";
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

// Each view is unmapped whole, with its own length, although a later view of
// the same handle has another size: the block shrank (as a monitor's
// ftruncate makes it) between the two maps.
TEST_F(UntouchedChannel, EachViewIsUnmappedWithItsOwnSize)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t large = 4 * page, small = page * ((sizeof(MonitorBlock) + page - 1) / page);
    int fd = shm_open("/" MONITOR_BLOCK_NAME, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(large)));
    OsHandle handle = OsOpenBlock(MONITOR_BLOCK_NAME);
    ASSERT_NE(handle, nullptr);
    char *first = static_cast<char *>(OsMapBlock(handle, sizeof(MonitorBlock)));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(small)));
    close(fd);
    char *second = static_cast<char *>(OsMapBlock(handle, sizeof(MonitorBlock)));
    ASSERT_NE(second, nullptr);

    OsUnmapBlock(handle, first);
    unsigned char resident[4];
    for (size_t at = 0; at < large; at += page)
        EXPECT_EQ(-1, mincore(first + at, page, resident))
            << "page " << at / page << " still mapped";
    EXPECT_STREQ("old text", reinterpret_cast<MonitorBlock *>(second)->textArea);
    OsUnmapBlock(handle, second);
    EXPECT_EQ(-1, mincore(second, small, resident));
    OsCloseHandle(handle);
}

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
    std::thread([&] { pthread_mutex_lock(peer.objects->mutex); }).join(); // ends owning it
    ASSERT_EQ(EOWNERDEAD, pthread_mutex_lock(peer.objects->mutex));
    pthread_mutex_unlock(peer.objects->mutex); // not made consistent: unrecoverable now
    ASSERT_EQ(ENOTRECOVERABLE, pthread_mutex_lock(peer.objects->mutex));
    ExpectNothingWritten(MONITOR_DONE);
    char destination[64] = "unchanged";
    MonitorReadLine(destination, sizeof destination);
    EXPECT_STREQ("", destination) << "a read without a mutex stores the empty text";
}

// A client that waits for its reply when the monitor dies stops waiting.
TEST_F(ServedChannel, WaitingClientStopsWhenTheMonitorDies)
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

// A /dev/shm this process may not write: making the peer fails with the
// object, the system's reason and who may write there.  The test makes
// such a /dev/shm in a mount namespace of a child of its own (an empty
// tmpfs, mode 0755, and the child as nobody; without root, a read-only one
// in a user namespace), so the machine's /dev/shm is never touched.
TEST(PeerObjects, AShmThatCannotBeWrittenIsNamedWithTheReason)
{
    bool root = geteuid() == 0;
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        if (unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev/shm", "tmpfs", root ? 0 : MS_RDONLY, "mode=0755") != 0)
            _exit(77);
        if (root && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(77);
        Peer peer;
        testing::AssertionResult made = CreatePeer(peer);
        std::string said = made ? std::string("made") : std::string(made.message());
        _exit(write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string said;
    char buffer[1024];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace can be made here";
    ASSERT_EQ(0, WEXITSTATUS(status));
    const std::string reason = root ? "Permission denied" : "Read-only file system";
    EXPECT_NE(std::string::npos,
              said.find("cannot create /dev/shm/" OS_SERVING_LOCK_NAME ": " + reason))
        << said;
    EXPECT_NE(std::string::npos,
              said.find(root ? "(/dev/shm: mode 0755, owner uid 0; this process runs as uid 65534)"
                             : "(/dev/shm: mode 0755, owner uid "))
        << said;
}

// Another user's object under one of the names: the monitor neither uses
// nor removes it, and says why it does not start.
TEST(ReferenceMonitor, RefusesNamesHeldByAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving an object to another user needs root";
    std::string dir = MakeTempDir();
    for (const char *name : {MONITOR_BLOCK_NAME, MONITOR_MUTEX_NAME, OS_SERVING_LOCK_NAME}) {
        SCOPED_TRACE(name);
        RemoveChannelObjects();
        int fd = shm_open((std::string("/") + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, fchown(fd, 65534, 65534));
        close(fd);
        std::string err = dir + "/refused.err";
        EXPECT_EQ(1, AwaitExit(Spawn({QUORIX_MONITOR}, "", err), 5));
        EXPECT_NE(std::string::npos,
                  ReadFile(err).find(std::string("/") + name +
                                     " belongs to another user (uid 65534): another user's "
                                     "objects hold the channel's names"))
            << ReadFile(err);
        EXPECT_TRUE(ObjectExists(name)) << "removed another user's object";
        EXPECT_EQ(MONITOR_NO_CHANNEL, MonitorSendLine("to nobody"));
    }
}

} // namespace
