// The event record as os_posix.h describes it, met from the other side: a
// setter that wakes no one is still seen, and a wait ends with the monitor.
#include <errno.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness_posix.h"
#include "monitor.h"
#include "os_named.h"

namespace
{

class EventRecord : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        PeerShape shape;
        shape.block = shape.mutex = shape.replyEvent = false;
        ASSERT_TRUE(CreatePeer(peer, shape));
        event = OsOpenEvent(MONITOR_REQUEST_EVENT_NAME);
        ASSERT_NE(nullptr, event);
    }
    void TearDown() override
    {
        OsCloseHandle(event);
        DestroyPeer(peer);
    }
    Peer peer;
    OsHandle event = nullptr;
};

TEST_F(EventRecord, IsManualReset)
{
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitEvent(event, 0));
    OsSetEvent(event);
    EXPECT_EQ(1u, peer.objects->requestEvent->signaled);
    EXPECT_EQ(OS_WAIT_OWNED, OsWaitEvent(event, 0));
    EXPECT_EQ(OS_WAIT_OWNED, OsWaitEvent(event, OS_WAIT_FOREVER)) << "a wait cleared it";
    OsResetEvent(event);
    EXPECT_EQ(0u, peer.objects->requestEvent->signaled);
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitEvent(event, 20));
}

// A setter of another make that stores the word under the record's lock and
// wakes no one is still seen, at the next look.
TEST_F(EventRecord, WaitSeesASetterThatDoesNotWake)
{
    OsEventRecord *record = peer.objects->requestEvent;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_mutex_lock(&record->lock);
        record->signaled = 1;
        pthread_mutex_unlock(&record->lock);
    });
    EXPECT_EQ(OS_WAIT_OWNED, OsWaitEvent(event, 10000));
    setter.join();
}

// No one is left to set the event once the monitor's lock is gone: the wait
// fails instead of lasting for ever.
TEST_F(EventRecord, WaitEndsWhenTheServingLockGoes)
{
    int32_t result = OS_WAIT_OWNED;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = OsWaitEvent(event, OS_WAIT_FOREVER);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the wait ended while the monitor served";
    DropServingLock(peer);
    waiter.join();
    EXPECT_EQ(OS_WAIT_FAILED, result);
}

} // namespace
