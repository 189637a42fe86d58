/*
 * channel_win.cpp - the Windows objects of the monitor channel as a
 * monitor makes them (channel_win.h).
 */
#include "channel_win.h"

#include <stdio.h>
#include <string.h>

#include "console.h"
#include "monitor.h"
#include "os_named.h"

/* The handle, or after a message null; GetLastError() stays as the
 * creating call left it. */
static HANDLE Made(HANDLE handle, const char *name)
{
    if (handle == nullptr) {
        DWORD error = GetLastError();
        ConsolePrint(stderr, "quorix-monitor: cannot create %s: error %lu\n", name, error);
        SetLastError(error);
    }
    return handle;
}

HANDLE ChannelCreateMutex(void)
{
    return Made(CreateMutexA(nullptr, FALSE, MONITOR_MUTEX_NAME), MONITOR_MUTEX_NAME);
}

HANDLE ChannelCreateEvent(const char *name)
{
    return Made(CreateEventA(nullptr, TRUE, FALSE, name), name);
}

HANDLE ChannelCreateBlock(size_t size)
{
    return Made(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                   static_cast<DWORD>(size), MONITOR_BLOCK_NAME),
                MONITOR_BLOCK_NAME);
}

HANDLE ChannelTakeServingLock(void)
{
    HANDLE lock = Made(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, CHANNEL_LOCK_NAME),
        CHANNEL_LOCK_NAME);
    if (lock == nullptr)
        return nullptr;
    int existed = GetLastError() == ERROR_ALREADY_EXISTS;
    char *pid = static_cast<char *>(MapViewOfFile(lock, FILE_MAP_WRITE, 0, 0, 32));
    if (existed) {
        char text[32] = "";
        if (pid != nullptr)
            memcpy(text, pid, sizeof text - 1);
        ConsolePrint(stderr, "quorix-monitor: another monitor (pid %s) serves the channel\n",
                     text[0] != '\0' ? text : "unknown");
    } else if (pid != nullptr) {
        snprintf(pid, 32, "%ld", static_cast<long>(GetCurrentProcessId()));
    }
    if (pid != nullptr)
        UnmapViewOfFile(pid);
    if (existed) {
        CloseHandle(lock);
        return nullptr;
    }
    return lock;
}
