// The channel tests' harness on Windows: the peer's objects made as
// quorix-monitor makes them (tools/monitor/channel_win.h: a file mapping, a
// mutex, manual-reset events); children by CreateProcessA.
//
// A named object cannot be removed on Windows: it goes with its last handle.
// So a peer refuses to start while any of its names is still held, which
// shows a handle that a test or the client left open.
#include <windows.h>

#include "channel_win.h"
#include "harness.h"
#include "runtool.h"

#include <chrono>
#include <map>

namespace
{

const char *const channelNames[] = {MONITOR_BLOCK_NAME, MONITOR_MUTEX_NAME,
                                    MONITOR_REQUEST_EVENT_NAME, MONITOR_REPLY_EVENT_NAME};

std::mutex processesLock;
std::map<pid_t, HANDLE> processes; // the children's process handles

HANDLE ProcessOf(pid_t pid)
{
    std::lock_guard<std::mutex> guard(processesLock);
    auto found = processes.find(pid);
    return found == processes.end() ? nullptr : found->second;
}

// Closes the child's process handle once it is reaped.
void Reaped(pid_t pid)
{
    {
        std::lock_guard<std::mutex> guard(processesLock);
        auto found = processes.find(pid);
        if (found != processes.end()) {
            CloseHandle(found->second);
            processes.erase(found);
        }
    }
    ForgetChild(pid);
}

// One argument as the C runtime's command-line parser reads it back:
// quoted, with the backslashes before a quote doubled.
void AppendQuoted(std::string &line, const std::string &argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += argument;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

// A file the child writes into and the test reads while it runs.
HANDLE OutputFile(const std::string &path)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.empty() ? "NUL" : path.c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A stop request reaches this process too while it is attached to the
// child's console: it is not for us.
BOOL WINAPI IgnoreStop(DWORD)
{
    return TRUE;
}

} // namespace

struct PeerObjects {
    HANDLE block = nullptr;
    HANDLE mutex = nullptr;
    HANDLE requestEvent = nullptr;
    HANDLE replyEvent = nullptr;
};

namespace
{

HANDLE EventOf(Peer &peer, PeerEvent which)
{
    return which == REQUEST_EVENT ? peer.objects->requestEvent : peer.objects->replyEvent;
}

// The handle of a new object; null when it could not be made or the name
// was already held.
HANDLE Fresh(HANDLE handle)
{
    if (handle != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return nullptr;
    }
    return handle;
}

void Close(HANDLE &handle)
{
    if (handle != nullptr)
        CloseHandle(handle);
    handle = nullptr;
}

} // namespace

void RemoveChannelObjects() {}

bool ObjectExists(const char *name)
{
    HANDLE handle = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (handle == nullptr)
        handle = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (handle == nullptr)
        handle = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (handle == nullptr)
        return false;
    CloseHandle(handle);
    return true;
}

testing::AssertionResult CreatePeer(Peer &peer, const PeerShape &shape)
{
    peer.objects = new PeerObjects;
    PeerObjects &made = *peer.objects;
    bool complete = true;
    for (const char *name : channelNames)
        if (ObjectExists(name))
            return testing::AssertionFailure()
                   << "the peer's channel objects: " << name << " is held by another process";
    if (shape.mutex) {
        made.mutex = Fresh(ChannelCreateMutex());
        complete = complete && made.mutex != nullptr;
    }
    if (shape.requestEvent) {
        made.requestEvent = Fresh(ChannelCreateEvent(MONITOR_REQUEST_EVENT_NAME));
        complete = complete && made.requestEvent != nullptr;
    }
    if (shape.replyEvent) {
        made.replyEvent = Fresh(ChannelCreateEvent(MONITOR_REPLY_EVENT_NAME));
        complete = complete && made.replyEvent != nullptr;
    }
    if (shape.block) {
        made.block = Fresh(ChannelCreateBlock(shape.blockSize));
        if (made.block != nullptr)
            peer.block = static_cast<MonitorBlock *>(
                MapViewOfFile(made.block, FILE_MAP_WRITE, 0, 0, shape.blockSize));
        peer.blockSize = shape.blockSize;
        complete = complete && peer.block != nullptr;
    }
    if (!complete)
        return testing::AssertionFailure()
               << "the peer's channel objects: a creation failed, error " << GetLastError();
    return testing::AssertionSuccess();
}

void FreePeerObjects(Peer &peer)
{
    if (peer.block != nullptr)
        UnmapViewOfFile(peer.block);
    peer.block = nullptr;
    if (peer.objects == nullptr)
        return;
    Close(peer.objects->block);
    Close(peer.objects->mutex);
    Close(peer.objects->requestEvent);
    Close(peer.objects->replyEvent);
    delete peer.objects;
    peer.objects = nullptr;
}

bool PeerEventIsSet(Peer &peer, PeerEvent which)
{
    return WaitForSingleObject(EventOf(peer, which), 0) == WAIT_OBJECT_0;
}

void SetPeerEvent(Peer &peer, PeerEvent which)
{
    SetEvent(EventOf(peer, which));
}

bool PeerMutexIsFree(Peer &peer)
{
    // A mutex belongs to a thread, and its owner may own it again: the test
    // is made from a thread that has never owned it.
    DWORD waited = WAIT_FAILED;
    std::thread([&] {
        waited = WaitForSingleObject(peer.objects->mutex, 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
            ReleaseMutex(peer.objects->mutex);
    }).join();
    return waited == WAIT_OBJECT_0;
}

// Handles are multiples of 4; GetHandleInformation tells an open one.
std::vector<OpenObject> OpenObjects()
{
    std::vector<OpenObject> open;
    for (uintptr_t value = 4; value < 0x4000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            open.push_back({static_cast<long>(value), (flags & HANDLE_FLAG_INHERIT) != 0});
    }
    return open;
}

int MappedViews()
{
    int views = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char *address = nullptr;
         VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = static_cast<const char *>(region.BaseAddress) + region.RegionSize) {
        if (region.Type == MEM_MAPPED && region.BaseAddress == region.AllocationBase)
            views++;
    }
    return views;
}

pid_t Spawn(const std::vector<std::string> &argv, const std::string &outFile,
            const std::string &errFile)
{
    std::string commandLine;
    for (const std::string &a : argv) {
        if (!commandLine.empty())
            commandLine += ' ';
        AppendQuoted(commandLine, a);
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE output = OutputFile(outFile);
    HANDLE errors = OutputFile(errFile);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION process = {};
    // A console of its own, without a window: RequestStop sends Ctrl+C to
    // that console alone.
    BOOL started = CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    for (HANDLE handle : {input, output, errors})
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    if (!started)
        return -1;
    CloseHandle(process.hThread);
    pid_t pid = static_cast<pid_t>(process.dwProcessId);
    {
        std::lock_guard<std::mutex> guard(processesLock);
        processes[pid] = process.hProcess;
    }
    TrackChild(pid);
    return pid;
}

int AwaitExit(pid_t pid, int seconds)
{
    HANDLE process = ProcessOf(pid);
    if (process == nullptr)
        return -1;
    if (WaitForSingleObject(process, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) {
        KillAndReap(pid);
        return -1;
    }
    DWORD code = 0;
    int result = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    Reaped(pid);
    return result;
}

void KillAndReap(pid_t pid)
{
    HANDLE process = ProcessOf(pid);
    if (process == nullptr)
        return;
    TerminateProcess(process, 137);
    WaitForSingleObject(process, INFINITE);
    Reaped(pid);
}

// Ctrl+C on the child's console: this process attaches to it for the time
// it takes, then goes back to its parent's console, if it had one.
void RequestStop(pid_t pid, bool)
{
    static bool ignoring = SetConsoleCtrlHandler(IgnoreStop, TRUE) != 0;
    (void)ignoring;
    bool hadConsole = GetConsoleWindow() != nullptr;
    FreeConsole();
    if (AttachConsole(static_cast<DWORD>(pid)))
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
    if (hadConsole)
        AttachConsole(ATTACH_PARENT_PROCESS);
}

bool TakeChannelTestLock(int seconds)
{
    // Never closed: held until the process ends.
    HANDLE lock = CreateMutexA(nullptr, FALSE, "ssodir-quorix-channel-tests");
    if (lock == nullptr)
        return false;
    DWORD waited = WaitForSingleObject(lock, static_cast<DWORD>(seconds) * 1000);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

std::string ReadOutput(const std::string &path)
{
    std::string raw = ReadFile(path), text;
    for (size_t i = 0; i < raw.size(); i++)
        if (raw[i] != '\r' || i + 1 >= raw.size() || raw[i + 1] != '\n')
            text += raw[i];
    return text;
}
