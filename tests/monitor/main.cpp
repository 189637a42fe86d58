// The monitor channel tests' main: the named objects are machine-wide, so a
// test process first takes a file lock that every run of these tests shares,
// also across build folders; and a watchdog ends a test that overruns its
// time, killing its children and removing the objects, so nothing hangs.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "harness.h"

namespace
{

const int TEST_SECONDS = 30;
const int LOCK_SECONDS = 240;

std::atomic<int64_t> deadlineMs{0}; // 0: no test running
std::string currentTest;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Watchdog : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        currentTest = std::string(info.test_suite_name()) + "." + info.name();
        deadlineMs = NowMs() + TEST_SECONDS * 1000;
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        deadlineMs = 0;
    }
};

void WatchForOverruns()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int64_t deadline = deadlineMs;
        if (deadline != 0 && NowMs() > deadline) {
            fprintf(stderr, "%s: still running after %d s; stopped\n", currentTest.c_str(),
                    TEST_SECONDS);
            KillTrackedChildren();
            RemoveChannelObjects();
            _exit(1);
        }
    }
}

bool TakeChannelLock()
{
    int fd = open("/tmp/ssodir-quorix-channel-tests.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    for (int64_t end = NowMs() + LOCK_SECONDS * 1000; NowMs() < end;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true; // held until the process ends
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests)) {
        if (!TakeChannelLock()) {
            fprintf(stderr, "the channel test lock stayed busy for %d s\n", LOCK_SECONDS);
            return 1;
        }
        ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
        std::thread(WatchForOverruns).detach();
    }
    return RUN_ALL_TESTS();
}
