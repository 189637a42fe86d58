// The event record as os_named.h describes it, met from the other side: a
// monitor that sleeps in pthread_cond_wait, or one that sets the word and
// broadcasts without waking the futex, still meets our set and our wait.
#include <errno.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"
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
    EXPECT_EQ(1u, peer.requestEvent->signaled);
    EXPECT_EQ(OS_WAIT_OWNED, OsWaitEvent(event, 0));
    EXPECT_EQ(OS_WAIT_OWNED, OsWaitEvent(event, OS_WAIT_FOREVER)) << "a wait cleared it";
    OsResetEvent(event);
    EXPECT_EQ(0u, peer.requestEvent->signaled);
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitEvent(event, 20));
}

TEST_F(EventRecord, SetWakesAConditionVariableWaiter)
{
    OsEventRecord *record = peer.requestEvent;
    int waitResult = -1;
    std::thread waiter([&] {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        pthread_mutex_lock(&record->lock);
        waitResult = 0;
        while (record->signaled == 0 && waitResult == 0)
            waitResult = pthread_cond_timedwait(&record->changed, &record->lock, &deadline);
        pthread_mutex_unlock(&record->lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OsSetEvent(event);
    waiter.join();
    EXPECT_EQ(0, waitResult) << "the broadcast did not come";
}

TEST_F(EventRecord, WaitSeesASetterThatOnlyBroadcasts)
{
    OsEventRecord *record = peer.requestEvent;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_mutex_lock(&record->lock);
        record->signaled = 1;
        pthread_cond_broadcast(&record->changed);
        pthread_mutex_unlock(&record->lock);
    });
    EXPECT_EQ(OS_WAIT_OWNED, OsWaitEvent(event, 10000));
    setter.join();
}

} // namespace
