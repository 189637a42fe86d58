// The monitor channel tests' main: the named objects are machine-wide (on
// Windows, session-wide), so a test process first takes a lock that every
// run of these tests shares, also across build folders (a file lock on
// POSIX, a named mutex on Windows); and a watchdog ends a test that overruns its
// time, killing its children and removing the objects, so nothing hangs.
#include <stdio.h>
#include <stdlib.h>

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
            _Exit(1);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests)) {
        if (!TakeChannelTestLock(LOCK_SECONDS)) {
            fprintf(stderr, "the channel test lock stayed busy for %d s\n", LOCK_SECONDS);
            return 1;
        }
        ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
        std::thread(WatchForOverruns).detach();
    }
    return RUN_ALL_TESTS();
}
