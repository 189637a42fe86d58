// A client process for the channel tests.
//   channel_client send CLIENT THREADS COUNT
//       THREADS threads each send COUNT lines (ClientLine) with
//       MonitorSendLine; exits 0 when every send returned 0.
//   channel_client hold
//       takes the channel mutex, writes "owned" to standard output and
//       sleeps, for the test to kill it while it owns the mutex.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "harness.h"
#include "monitor.h"
#include "os_named.h"

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "send") == 0) {
        int client = atoi(argv[2]), threads = atoi(argv[3]), count = atoi(argv[4]);
        std::atomic<int> failures{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; t++)
            senders.emplace_back([&, t] {
                for (int i = 0; i < count; i++)
                    if (MonitorSendLine(ClientLine(client, t, i).c_str()) != MONITOR_DONE)
                        failures++;
            });
        for (std::thread &s : senders)
            s.join();
        return failures == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "hold") == 0) {
        OsHandle mutex = OsOpenMutex(MONITOR_MUTEX_NAME);
        if (mutex == nullptr || OsWaitMutex(mutex) == OS_WAIT_FAILED)
            return 1;
        printf("owned\n");
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    fprintf(stderr, "usage: channel_client send CLIENT THREADS COUNT | hold\n");
    return 2;
}
