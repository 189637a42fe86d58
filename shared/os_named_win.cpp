/*
 * os_named_win.cpp - the named objects of os_named.h as Windows kernel objects,
 * opened by their names as given (no "Local\" or "Global\" prefix, so in the
 * caller's session) with handles that child processes do not inherit.
 *
 * Windows keeps an object while any handle to it is open and removes it
 * with the last one, so a monitor that ended, however it ended, leaves
 * nothing behind once no client holds a handle: the next client finds no
 * block and returns MONITOR_NO_CHANNEL.  Objects of the session are out of
 * other users' reach.
 */
#include <windows.h>

#include "os_named.h"

/* An OsHandle is the Windows handle itself. */
static OsHandle FromWin(HANDLE handle)
{
    return reinterpret_cast<OsHandle>(handle);
}

static HANDLE ToWin(OsHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

OsHandle OsOpenBlock(const char *name)
{
    if (name == nullptr)
        return nullptr;
    return FromWin(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name));
}

/* The view maps the whole object.  Windows does not tell how large the
 * object was made, only how far its view reaches (whole pages), so a block
 * made a few bytes short of the minimum is mapped all the same; reading or
 * writing within its last page cannot fault. */
void *OsMapBlock(OsHandle block, size_t minimumSize)
{
    if (block == nullptr)
        return nullptr;
    void *view = MapViewOfFile(ToWin(block), FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr)
        return nullptr;
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(view, &region, sizeof region) != sizeof region ||
        region.RegionSize < minimumSize) {
        UnmapViewOfFile(view);
        return nullptr;
    }
    return view;
}

void OsUnmapBlock(OsHandle block, void *view)
{
    if (block == nullptr || view == nullptr)
        return;
    UnmapViewOfFile(view);
}

OsHandle OsOpenMutex(const char *name)
{
    if (name == nullptr)
        return nullptr;
    return FromWin(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name));
}

int32_t OsWaitMutex(OsHandle mutex)
{
    if (mutex == nullptr)
        return OS_WAIT_FAILED;
    switch (WaitForSingleObject(ToWin(mutex), INFINITE)) {
    case WAIT_OBJECT_0:
        return OS_WAIT_OWNED;
    case WAIT_ABANDONED:
        return OS_WAIT_ABANDONED;
    default:
        return OS_WAIT_FAILED;
    }
}

void OsReleaseMutex(OsHandle mutex)
{
    if (mutex != nullptr)
        ReleaseMutex(ToWin(mutex));
}

OsHandle OsOpenEvent(const char *name)
{
    if (name == nullptr)
        return nullptr;
    return FromWin(OpenEventA(EVENT_ALL_ACCESS, FALSE, name));
}

void OsSetEvent(OsHandle event)
{
    if (event != nullptr)
        SetEvent(ToWin(event));
}

void OsResetEvent(OsHandle event)
{
    if (event != nullptr)
        ResetEvent(ToWin(event));
}

int32_t OsWaitEvent(OsHandle event, int32_t milliseconds)
{
    if (event == nullptr)
        return OS_WAIT_FAILED;
    DWORD limit = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
    switch (WaitForSingleObject(ToWin(event), limit)) {
    case WAIT_OBJECT_0:
        return OS_WAIT_OWNED;
    case WAIT_TIMEOUT:
        return OS_WAIT_TIMEOUT;
    default:
        return OS_WAIT_FAILED;
    }
}

void OsCloseHandle(OsHandle handle)
{
    if (handle != nullptr)
        CloseHandle(ToWin(handle));
}
