// The monitor channel client against a hostile monitor.  The named objects
// come from a stand-in for os_named.h: the block is a heap block of exactly
// the monitor's chosen size, any of the four objects may be missing, the
// block unmappable or the mutex impossible to own, and the monitor scribbles over the block (text
// without a terminator, other codes, bytes past the client's 2052) before the client owns the mutex
// and again while the client waits for the reply.  Whatever it does, the client returns what
// monitor.h says, writes only the request (the line and its NUL, the code), reads no byte past
// textArea, leaves the destination terminated within its size with the reply's text, and gives back
// every handle, the view and the mutex.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_input.h"
#include "monitor.h"
#include "os_named.h"

struct OsObject {
    int kind; // 0 block, 1 mutex, 2 request event, 3 reply event
};

namespace
{

// The monitor for one input: its objects and how it behaves.
struct Monitor {
    bool present[4];
    bool mappable;
    bool waitFails; // the mutex cannot be owned at all
    size_t blockSize;
    unsigned char *block; // blockSize bytes, or null
    FuzzInput *script;    // the scribbles, read as they are needed

    int openHandles;
    int views;
    bool mutexOwned;
    bool replyReset;
    int requests;                          // request events set
    std::vector<unsigned char> expected;   // the block as the client must leave it
    uint32_t pendingCode;                  // the request the client is to write
    std::vector<std::string> pendingLines; // for code 0: the line of each exchange
    size_t exchanges;                      // mutex waits so far
};

OsObject objects[4] = {{0}, {1}, {2}, {3}};
Monitor monitor;

// Scribbles over the block as the script says: a text with or without a
// terminator, a run of one byte over all of textArea, bytes past 2052, the
// command word.  `expected` follows, since none of it is the client's doing.
void Scribble()
{
    FuzzInput &in = *monitor.script;
    uint8_t what = TakeByte(in);
    unsigned char *b = monitor.block;
    if (what < 64) {
        std::string text = TakeString(in, 2100);
        size_t n = text.size() < MONITOR_TEXT_SIZE ? text.size() : MONITOR_TEXT_SIZE;
        memcpy(b, text.data(), n);
        if (what & 1 && n < MONITOR_TEXT_SIZE)
            b[n] = '\0';
    } else if (what < 96) {
        memset(b, TakeByte(in) | 1, MONITOR_TEXT_SIZE);
    } else if (what < 128) {
        size_t at = TakeBelow(in, static_cast<uint32_t>(monitor.blockSize));
        b[at] = TakeByte(in);
    } else if (what < 144) {
        uint32_t code = TakeU16(in);
        memcpy(b + MONITOR_TEXT_SIZE, &code, sizeof code);
    }
    monitor.expected.assign(b, b + monitor.blockSize);
}

// The line of a send request as it must stand in the block.
void ExpectLine(const std::string &line)
{
    size_t n = line.size() < MONITOR_TEXT_SIZE - 1 ? line.size() : MONITOR_TEXT_SIZE - 1;
    memcpy(monitor.expected.data(), line.data(), n);
    monitor.expected[n] = '\0';
}

void ExpectCode(uint32_t code)
{
    memcpy(monitor.expected.data() + MONITOR_TEXT_SIZE, &code, sizeof code);
}

} // namespace

// The layer, as os_named.h describes it.
OsHandle OsOpenBlock(const char *name)
{
    FUZZ_CHECK(strcmp(name, MONITOR_BLOCK_NAME) == 0);
    if (!monitor.present[0])
        return nullptr;
    monitor.openHandles++;
    return &objects[0];
}

void *OsMapBlock(OsHandle block, size_t minimumSize)
{
    FUZZ_CHECK(block == &objects[0] && minimumSize == sizeof(MonitorBlock));
    if (!monitor.mappable)
        return nullptr;
    monitor.views++;
    return monitor.block;
}

void OsUnmapBlock(OsHandle block, void *view)
{
    FUZZ_CHECK(block == &objects[0] && view == monitor.block && monitor.views == 1);
    FUZZ_CHECK(!monitor.mutexOwned);
    monitor.views--;
}

OsHandle OsOpenMutex(const char *name)
{
    FUZZ_CHECK(strcmp(name, MONITOR_MUTEX_NAME) == 0 && monitor.views == 1);
    if (!monitor.present[1])
        return nullptr;
    monitor.openHandles++;
    return &objects[1];
}

int32_t OsWaitMutex(OsHandle mutex)
{
    FUZZ_CHECK(mutex == &objects[1] && !monitor.mutexOwned);
    if (monitor.waitFails) {
        Scribble(); // not ours: anyone may write
        return OS_WAIT_FAILED;
    }
    // What the last owner or the monitor left in the block, and on top of it
    // the request the client is to write.
    Scribble();
    if (monitor.pendingCode == MONITOR_SEND_LINE) {
        FUZZ_CHECK(monitor.exchanges < monitor.pendingLines.size());
        ExpectLine(monitor.pendingLines[monitor.exchanges]);
    }
    ExpectCode(monitor.pendingCode);
    monitor.exchanges++;
    monitor.mutexOwned = true;
    return TakeByte(*monitor.script) < 32 ? OS_WAIT_ABANDONED : OS_WAIT_OWNED;
}

void OsReleaseMutex(OsHandle mutex)
{
    FUZZ_CHECK(mutex == &objects[1] && monitor.mutexOwned);
    monitor.mutexOwned = false;
}

OsHandle OsOpenEvent(const char *name)
{
    FUZZ_CHECK(monitor.mutexOwned);
    int kind = strcmp(name, MONITOR_REQUEST_EVENT_NAME) == 0 ? 2
               : strcmp(name, MONITOR_REPLY_EVENT_NAME) == 0 ? 3
                                                             : -1;
    FUZZ_CHECK(kind > 0);
    if (!monitor.present[kind])
        return nullptr;
    monitor.openHandles++;
    return &objects[kind];
}

void OsSetEvent(OsHandle event)
{
    FUZZ_CHECK(event == &objects[2] && monitor.mutexOwned && monitor.replyReset);
    // The request stands in the block: only the client's own writes differ.
    FUZZ_CHECK(memcmp(monitor.block, monitor.expected.data(), monitor.blockSize) == 0);
    monitor.requests++;
}

void OsResetEvent(OsHandle event)
{
    FUZZ_CHECK(event == &objects[3] && monitor.mutexOwned);
    monitor.replyReset = true;
}

int32_t OsWaitEvent(OsHandle event, int32_t milliseconds)
{
    FUZZ_CHECK(event == &objects[3] && milliseconds == OS_WAIT_FOREVER && monitor.requests > 0);
    Scribble(); // the reply, or anything else
    monitor.replyReset = false;
    return OS_WAIT_OWNED;
}

void OsCloseHandle(OsHandle handle)
{
    if (handle == nullptr)
        return;
    FUZZ_CHECK(monitor.openHandles > 0);
    if (handle == &objects[1])
        FUZZ_CHECK(!monitor.mutexOwned);
    monitor.openHandles--;
}

namespace
{

void CheckReleased()
{
    FUZZ_CHECK(monitor.openHandles == 0 && monitor.views == 0 && !monitor.mutexOwned);
}

// The reply as the client must copy it out of a block: its text, never read
// past textArea, cut to size - 1.
std::string ReplyText(const unsigned char *block, int32_t size)
{
    size_t n = 0;
    while (n < MONITOR_TEXT_SIZE - 1 && block[n] != '\0')
        n++;
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    return std::string(reinterpret_cast<const char *>(block), n);
}

// The lines MonitorPrintf must send for `text`.
std::vector<std::string> PrintfLines(std::string text)
{
    if (text.size() > MONITOR_TEXT_SIZE - 1)
        text.resize(MONITOR_TEXT_SIZE - 1);
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

void RunOperation(FuzzInput &in)
{
    uint8_t flags = TakeByte(in);
    for (int i = 0; i < 4; i++)
        monitor.present[i] = (flags & (1 << i)) == 0 || TakeByte(in) < 128;
    monitor.mappable = (flags & 0x10) == 0;
    monitor.waitFails = (flags & 0x20) != 0 && TakeByte(in) < 64;
    monitor.openHandles = 0;
    monitor.views = 0;
    monitor.mutexOwned = false;
    monitor.replyReset = false;
    monitor.requests = 0;
    monitor.exchanges = 0;
    monitor.pendingLines.clear();
    monitor.expected.assign(monitor.block, monitor.block + monitor.blockSize);
    bool channel = monitor.present[0];
    bool owned = monitor.present[1] && !monitor.waitFails;
    bool exchange = channel && monitor.mappable && owned;
    bool signalled = exchange && monitor.present[2] && monitor.present[3];
    size_t exchanges = exchange ? 1 : 0;

    switch (TakeByte(in) % 5) {
    case 0: {
        std::string line = AsCString(TakeString(in, 2100));
        monitor.pendingCode = MONITOR_SEND_LINE;
        monitor.pendingLines.push_back(line);
        FUZZ_CHECK(MonitorSendLine(line.c_str()) == (channel ? MONITOR_DONE : MONITOR_NO_CHANNEL));
        break;
    }
    case 1: {
        uint8_t kind = TakeByte(in);
        int32_t size = kind < 16 ? -static_cast<int32_t>(TakeByte(in)) : 1 + TakeBelow(in, 2200);
        size_t allocated = size > 0 ? static_cast<size_t>(size) : 1;
        char *destination = static_cast<char *>(malloc(allocated));
        memset(destination, 0x5a, allocated);
        monitor.pendingCode = MONITOR_READ_LINE;
        int32_t result = MonitorReadLine(destination, size);
        if (size < 1) {
            // Nothing opened, the destination untouched.
            FUZZ_CHECK(result == MONITOR_DONE && destination[0] == 0x5a);
            FUZZ_CHECK(monitor.exchanges == 0 && monitor.views == 0);
            exchanges = 0;
        } else {
            FUZZ_CHECK(result == (channel ? MONITOR_DONE : MONITOR_NO_CHANNEL));
            if (!channel || !monitor.mappable) {
                FUZZ_CHECK(destination[0] == 0x5a);
            } else {
                FUZZ_CHECK(memchr(destination, '\0', allocated) != nullptr);
                if (!owned)
                    FUZZ_CHECK(destination[0] == '\0');
                else
                    FUZZ_CHECK(std::string(destination) == ReplyText(monitor.block, size));
            }
        }
        free(destination);
        break;
    }
    case 2:
    case 3: {
        bool is33 = TakeByte(in) & 1;
        monitor.pendingCode = is33 ? MONITOR_COMMAND_33 : MONITOR_COMMAND_34;
        int32_t result = is33 ? MonitorCommand33() : MonitorCommand34();
        FUZZ_CHECK(result == (channel ? MONITOR_DONE : MONITOR_NO_CHANNEL));
        break;
    }
    default: {
        // Each line in an exchange of its own.
        std::string text = AsCString(TakeString(in, 2200));
        monitor.pendingCode = MONITOR_SEND_LINE;
        monitor.pendingLines = PrintfLines(text);
        exchanges = exchange ? monitor.pendingLines.size() : 0;
        MonitorPrintf("%s", text.c_str());
        break;
    }
    }
    CheckReleased();
    FUZZ_CHECK(monitor.exchanges == exchanges);
    FUZZ_CHECK(monitor.requests == (signalled ? static_cast<int>(exchanges) : 0));
    // The client wrote its request and nothing else; after the reply it
    // wrote nothing at all.
    FUZZ_CHECK(memcmp(monitor.block, monitor.expected.data(), monitor.blockSize) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = MakeInput(data, size);
    monitor.script = &in;
    monitor.blockSize = sizeof(MonitorBlock) + TakeBelow(in, 64);
    monitor.block = static_cast<unsigned char *>(malloc(monitor.blockSize));
    std::string initial = TakeString(in, 2100);
    memset(monitor.block, 0, monitor.blockSize);
    memcpy(monitor.block, initial.data(),
           initial.size() < monitor.blockSize ? initial.size() : monitor.blockSize);
    for (int i = 0; i < 16 && !AtEnd(in); i++)
        RunOperation(in);
    free(monitor.block);
    monitor.block = nullptr;
    return 0;
}
