#include "monitor.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "os_named.h"

/* One request: the code, and what it carries. */
typedef struct MonitorRequest {
    uint32_t code;
    const char *line;  /* MONITOR_SEND_LINE: the line */
    char *destination; /* MONITOR_READ_LINE: where the reply goes */
    int32_t size;      /* MONITOR_READ_LINE: bytes of destination, at least 1 */
} MonitorRequest;

/* Length of the text at `text`, looking at no more than `limit` bytes. */
static size_t BoundedLength(const char *text, size_t limit)
{
    const void *end = memchr(text, '\0', limit);
    return end == nullptr ? limit : static_cast<size_t>(static_cast<const char *>(end) - text);
}

static void CopyReply(const MonitorBlock *block, char *destination, int32_t size)
{
    size_t n = BoundedLength(block->textArea, MONITOR_TEXT_SIZE - 1);
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    memcpy(destination, block->textArea, n);
    destination[n] = '\0';
}

/* Runs one request over the mapped block while owning the mutex.  Its
 * outcome is not reported: a missing mutex or event only cuts it short. */
static void MonitorExchange(MonitorBlock *block, const MonitorRequest *request)
{
    OsHandle mutex = OsOpenMutex(MONITOR_MUTEX_NAME);
    /* Ownership taken over from an owner that died is ownership all the
     * same.  A wait that failed gives no ownership at all: the block is then
     * not ours to write, and the exchange ends as without a mutex. */
    if (mutex != nullptr && OsWaitMutex(mutex) == OS_WAIT_FAILED) {
        OsCloseHandle(mutex);
        mutex = nullptr;
    }
    if (mutex == nullptr) {
        if (request->code == MONITOR_READ_LINE)
            request->destination[0] = '\0';
        return;
    }

    if (request->code == MONITOR_SEND_LINE) {
        size_t n = BoundedLength(request->line, MONITOR_TEXT_SIZE - 1);
        memcpy(block->textArea, request->line, n);
        block->textArea[n] = '\0';
    }
    block->commandWord = request->code;

    OsHandle requestEvent = OsOpenEvent(MONITOR_REQUEST_EVENT_NAME);
    OsHandle replyEvent = OsOpenEvent(MONITOR_REPLY_EVENT_NAME);
    if (requestEvent != nullptr && replyEvent != nullptr) {
        OsResetEvent(replyEvent);
        OsSetEvent(requestEvent);
        OsWaitEvent(replyEvent, OS_WAIT_FOREVER);
    }
    OsCloseHandle(requestEvent);
    OsCloseHandle(replyEvent);

    if (request->code == MONITOR_READ_LINE)
        CopyReply(block, request->destination, request->size);

    OsReleaseMutex(mutex);
    OsCloseHandle(mutex);
}

/* The frame of the block operations: block, view, exchange, and back. */
static int32_t RunBlockOperation(const MonitorRequest *request)
{
    OsHandle blockHandle = OsOpenBlock(MONITOR_BLOCK_NAME);
    if (blockHandle == nullptr)
        return MONITOR_NO_CHANNEL;
    void *view = OsMapBlock(blockHandle, sizeof(MonitorBlock));
    if (view != nullptr) {
        MonitorExchange(static_cast<MonitorBlock *>(view), request);
        OsUnmapBlock(blockHandle, view);
    }
    OsCloseHandle(blockHandle);
    return MONITOR_DONE;
}

int32_t MonitorSendLine(const char *line)
{
    if (line == nullptr)
        return MONITOR_DONE;
    MonitorRequest request = {MONITOR_SEND_LINE, line, nullptr, 0};
    return RunBlockOperation(&request);
}

int32_t MonitorReadLine(char *destination, int32_t size)
{
    if (destination == nullptr || size < 1)
        return MONITOR_DONE;
    MonitorRequest request = {MONITOR_READ_LINE, nullptr, destination, size};
    return RunBlockOperation(&request);
}

int32_t MonitorCommand33(void)
{
    MonitorRequest request = {MONITOR_COMMAND_33, nullptr, nullptr, 0};
    return RunBlockOperation(&request);
}

int32_t MonitorCommand34(void)
{
    MonitorRequest request = {MONITOR_COMMAND_34, nullptr, nullptr, 0};
    return RunBlockOperation(&request);
}

void MonitorPrintf(const char *format, ...)
{
    if (format == nullptr)
        return;
    char buffer[MONITOR_TEXT_SIZE];
    va_list values;
    va_start(values, format);
    int length = vsnprintf(buffer, sizeof buffer, format, values);
    va_end(values);
    if (length < 0)
        return;

    /* Each maximal run of characters other than CR and LF is one line. */
    char *next = buffer;
    for (;;) {
        next += strspn(next, "\r\n");
        if (*next == '\0')
            return;
        char *line = next;
        next += strcspn(next, "\r\n");
        if (*next != '\0')
            *next++ = '\0';
        MonitorSendLine(line);
    }
}
