/*
 * server_win.cpp - quorix-monitor on Windows (server.h): the channel's
 * named objects made by channel_win.cpp while the monitor's lock mapping
 * is there, and the console's stop events.
 */
#include "server.h"

#include <windows.h>

#include "channel_win.h"
#include "monitor.h"
#include "os_named.h"

volatile sig_atomic_t stopRequested = 0;

const char servedObjectsText[] =
    "Serves the monitor channel until Ctrl+C or Ctrl+Break: the file mapping\n"
    "QUORIXMEMORY, the mutex QuorixMutexName_SOLO and the events\n"
    "QuorixEventName_UNO and QuorixEventName_DOS, in this session.\n";

/* The handles that make the objects.  Windows removes an object with its
 * last handle, so these keep the channel while the monitor runs. */
static HANDLE lockMapping, mutexHandle, requestHandle, replyHandle, blockMapping;

static BOOL WINAPI OnConsoleControl(DWORD)
{
    stopRequested = 1;
    return TRUE; /* handled: the serving loop ends and the objects go */
}

void CatchStopRequests(void)
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

long CurrentPid(void)
{
    return static_cast<long>(GetCurrentProcessId());
}

/* Creates the named objects, or opens those that clients of a monitor that
 * died still hold: they are the same channel. */
int OpenChannel(void)
{
    lockMapping = ChannelTakeServingLock();
    if (lockMapping == nullptr)
        return 0;
    mutexHandle = ChannelCreateMutex();
    requestHandle = ChannelCreateEvent(MONITOR_REQUEST_EVENT_NAME);
    replyHandle = ChannelCreateEvent(MONITOR_REPLY_EVENT_NAME);
    if (mutexHandle == nullptr || requestHandle == nullptr || replyHandle == nullptr)
        return 0;
    blockMapping = ChannelCreateBlock(sizeof(MonitorBlock));
    return blockMapping != nullptr;
}

static void CloseMade(HANDLE *handle)
{
    if (*handle != nullptr)
        CloseHandle(*handle);
    *handle = nullptr;
}

/* The block goes with the last handle of a client still in it. */
void WithdrawChannel(void)
{
    CloseMade(&blockMapping);
}

void CloseChannel(void)
{
    CloseMade(&blockMapping);
    CloseMade(&requestHandle);
    CloseMade(&replyHandle);
    CloseMade(&mutexHandle);
    CloseMade(&lockMapping);
}
