/*
 * quorix-monitor - a reference monitor for the monitor channel.
 *
 * Creates the four named objects of the channel (os_posix.h describes their
 * POSIX form; on Windows they are a file mapping, a mutex and two
 * manual-reset events), serves requests until it is told to stop, then
 * removes them.
 *   code 0   writes the line to standard output, flushed at once;
 *   code 32  replies with the next line of the reply file, and once that has
 *            no more lines (or without one) with the fixed reply text;
 *   other    codes (33, 34) write the marker line "<<33>>", "<<34>>".
 *
 * Only one monitor may serve the channel.  On POSIX a serving monitor holds
 * an exclusive flock on the shared-memory object "/QuorixMonitorLock", which
 * also holds its pid as text; clients take the channel's objects for those
 * of a serving monitor only while that lock is held.  A monitor that starts
 * and cannot take the lock refuses to run; one that takes it knows that any
 * channel objects present were left by a monitor that died, and replaces
 * them.  The kernel drops the lock when its holder ends, however it ends.
 * Objects of another user under the channel's names are never touched: the
 * monitor says whose they are and does not start.  On Windows the file
 * mapping "QuorixMonitorLock" holds the pid, and its existence marks the
 * serving monitor; Windows removes it with the monitor's last handle.
 *
 * Objects are created with mode 0600 (this user only), the block last, so a
 * client that finds the block finds the rest made and initialised; at the
 * end the block goes first.  After a stop signal the monitor removes the
 * objects and then still answers requests until none has come for 200 ms:
 * clients that opened the objects before they went are not left waiting.
 *
 * In this file: the POSIX channel (shared memory, robust mutexes,
 * events, the serving lock, stop signals); the Windows channel (named
 * objects, the console's stop events); the replies read from the script;
 * answering requests (HandleRequest, AnswerRequest, Serve); main.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "os_posix.h"
#endif

#include "monitor.h"
#include "options.h"
#include "os_named.h"

#define LOCK_NAME "QuorixMonitorLock"
#define DEFAULT_REPLY "quorix-monitor"
#define DRAIN_MILLISECONDS 200      /* after a stop: how long to wait for late requests */
#define LOCK_RETRY_MILLISECONDS 200 /* clients test the lock with a shared flock */

static const char *const usageText =
    "Usage: quorix-monitor [--replies FILE] [--reply TEXT]\n"
#ifdef _WIN32
    "Serves the monitor channel until Ctrl+C or Ctrl+Break: the file mapping\n"
    "QUORIXMEMORY, the mutex QuorixMutexName_SOLO and the events\n"
    "QuorixEventName_UNO and QuorixEventName_DOS, in this session.\n"
#else
    "Serves the monitor channel until SIGINT or SIGTERM: the shared block\n"
    "/QUORIXMEMORY, the mutex /QuorixMutexName_SOLO and the events\n"
    "/QuorixEventName_UNO and /QuorixEventName_DOS (POSIX shared memory, mode 0600).\n"
#endif
    "  code 0        the line is written to standard output\n"
    "  code 32       the reply is the next line of FILE; when FILE has no more\n"
    "                lines, or without --replies, it is TEXT (default \"" DEFAULT_REPLY "\")\n"
    "  codes 33, 34  the marker line <<33>> or <<34>> is written to standard output\n"
    "  -h, --help    shows this text\n"
    "  --version     shows the version\n"
    "Exit status: 0 when stopped, 1 when the channel cannot be served (another\n"
    "monitor serves it, another user's objects hold its names, or an object\n"
    "cannot be made), 2 for a wrong command line.\n";

static volatile sig_atomic_t stopSignal = 0;

#ifndef _WIN32
/* The POSIX name of a channel object: a leading slash. */
static void ObjectPath(const char *name, char *path, size_t size)
{
    snprintf(path, size, "/%s", name);
}

static void Complain(const char *what, const char *name)
{
    fprintf(stderr, "quorix-monitor: %s /%s: %s\n", what, name, strerror(errno));
}

/* Creates the object `name` anew with `size` bytes, mode 0600, and returns
 * its descriptor, or -1 after a message. */
static int CreateObject(const char *name, size_t size)
{
    char path[64];
    ObjectPath(name, path, sizeof path);
    int fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        Complain("cannot create", name);
        return -1;
    }
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        Complain("cannot size", name);
        close(fd);
        return -1;
    }
    return fd;
}

/* Maps the record of a just-created object for initialisation. */
static void *MapRecord(int fd, size_t size, const char *name)
{
    void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (address == MAP_FAILED) {
        Complain("cannot map", name);
        return nullptr;
    }
    return address;
}

static void InitRobustMutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

static int CreateMutex(const char *name)
{
    int fd = CreateObject(name, sizeof(pthread_mutex_t));
    if (fd < 0)
        return 0;
    void *address = MapRecord(fd, sizeof(pthread_mutex_t), name);
    if (address == nullptr)
        return 0;
    InitRobustMutex(static_cast<pthread_mutex_t *>(address));
    munmap(address, sizeof(pthread_mutex_t));
    return 1;
}

static int CreateEvent(const char *name)
{
    int fd = CreateObject(name, sizeof(OsEventRecord));
    if (fd < 0)
        return 0;
    void *address = MapRecord(fd, sizeof(OsEventRecord), name);
    if (address == nullptr)
        return 0;
    OsEventRecord *record = static_cast<OsEventRecord *>(address);
    InitRobustMutex(&record->lock);
    record->signaled = 0;
    munmap(address, sizeof(OsEventRecord));
    return 1;
}

static int CreateBlock(const char *name)
{
    int fd = CreateObject(name, sizeof(MonitorBlock));
    if (fd < 0)
        return 0;
    close(fd); /* ftruncate filled it with zeros: an empty text, command 0 */
    return 1;
}

static void RemoveObject(const char *name)
{
    char path[64];
    ObjectPath(name, path, sizeof path);
    shm_unlink(path);
}

/* Block first: a client that still finds it must find the rest. */
static void RemoveChannel(void)
{
    RemoveObject(MONITOR_BLOCK_NAME);
    RemoveObject(MONITOR_REQUEST_EVENT_NAME);
    RemoveObject(MONITOR_REPLY_EVENT_NAME);
    RemoveObject(MONITOR_MUTEX_NAME);
}

static int SameObject(int a, int b)
{
    struct stat first, second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

/* 1 (after a message) when an object of another user holds `name`: such an
 * object is neither used nor removed, and the channel cannot be served. */
static int HeldByAnotherUser(const char *name)
{
    char path[64];
    ObjectPath(name, path, sizeof path);
    int fd = shm_open(path, O_RDONLY, 0);
    if (fd < 0) {
        if (errno != EACCES)
            return 0; /* no object: the name is free */
        fprintf(stderr,
                "quorix-monitor: /%s belongs to another user (it cannot be opened): another "
                "user's objects hold the channel's names, so this monitor cannot serve it\n",
                name);
        return 1;
    }
    struct stat info;
    int foreign = fstat(fd, &info) == 0 && info.st_uid != geteuid();
    close(fd);
    if (foreign)
        fprintf(stderr,
                "quorix-monitor: /%s belongs to another user (uid %ld): another user's objects "
                "hold the channel's names, so this monitor cannot serve it\n",
                name, static_cast<long>(info.st_uid));
    return foreign;
}

static int AnyHeldByAnotherUser(void)
{
    const char *const names[] = {LOCK_NAME, MONITOR_BLOCK_NAME, MONITOR_MUTEX_NAME,
                                 MONITOR_REQUEST_EVENT_NAME, MONITOR_REPLY_EVENT_NAME};
    int held = 0;
    for (const char *name : names)
        held |= HeldByAnotherUser(name);
    return held;
}

static void SleepMilliseconds(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

/* flock(LOCK_EX | LOCK_NB), tried again for a while: a client that tests
 * whether a monitor serves holds a shared lock for an instant. */
static int LockExclusively(int fd)
{
    for (long waited = 0;; waited++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK || waited >= LOCK_RETRY_MILLISECONDS)
            return -1;
        SleepMilliseconds(1);
    }
}

/* Takes the lock of the serving monitor and writes our pid into it; -1 when
 * another monitor holds it, or it cannot be had (after a message). */
static int TakeServingLock(void)
{
    char path[64];
    ObjectPath(LOCK_NAME, path, sizeof path);
    for (;;) {
        int fd = shm_open(path, O_RDWR | O_CREAT, 0600);
        if (fd < 0) {
            Complain("cannot open", LOCK_NAME);
            return -1;
        }
        if (LockExclusively(fd) != 0) {
            if (errno == EWOULDBLOCK) {
                char pid[32] = "";
                ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
                pid[n > 0 ? n : 0] = '\0';
                fprintf(stderr, "quorix-monitor: another monitor (pid %s) serves the channel\n",
                        pid[0] != '\0' ? pid : "unknown");
            } else {
                Complain("cannot lock", LOCK_NAME);
            }
            close(fd);
            return -1;
        }
        /* The lock counts only while the name still leads to what we locked:
         * a monitor that ended may have removed it between our open and our
         * lock. */
        int again = shm_open(path, O_RDWR, 0);
        int same = again >= 0 && SameObject(fd, again);
        if (again >= 0)
            close(again);
        if (!same) {
            close(fd);
            continue;
        }
        char pid[32];
        int length = snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
        if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 ||
            pwrite(fd, pid, static_cast<size_t>(length), 0) != length) {
            Complain("cannot write", LOCK_NAME);
            close(fd);
            return -1;
        }
        return fd;
    }
}

static void ReleaseServingLock(int fd)
{
    RemoveObject(LOCK_NAME);
    close(fd);
}

static void OnStopSignal(int signalNumber)
{
    stopSignal = signalNumber;
}

static void CatchStopRequests(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART; /* the serving loop looks at stopSignal often */
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

static long CurrentPid(void)
{
    return static_cast<long>(getpid());
}

static int servingLock = -1;

/* Takes the serving lock and makes the four objects anew; 0 after a message
 * when the channel cannot be served. */
static int OpenChannel(void)
{
    if (AnyHeldByAnotherUser())
        return 0;
    servingLock = TakeServingLock();
    if (servingLock < 0)
        return 0;
    RemoveChannel(); /* whatever a monitor that died left behind */
    return CreateMutex(MONITOR_MUTEX_NAME) && CreateEvent(MONITOR_REQUEST_EVENT_NAME) &&
           CreateEvent(MONITOR_REPLY_EVENT_NAME) && CreateBlock(MONITOR_BLOCK_NAME);
}

/* After a stop: no new client finds the channel. */
static void WithdrawChannel(void)
{
    RemoveChannel();
}

/* The objects are ours to remove only while we hold the lock: without it
 * they belong to another monitor, or to another user. */
static void CloseChannel(void)
{
    if (servingLock < 0)
        return;
    RemoveChannel();
    ReleaseServingLock(servingLock);
    servingLock = -1;
}

#else

/* The handles that make the objects.  Windows removes an object with its
 * last handle, so these keep the channel while the monitor runs. */
static HANDLE lockMapping, mutexHandle, requestHandle, replyHandle, blockMapping;

static BOOL WINAPI OnConsoleControl(DWORD)
{
    stopSignal = 1;
    return TRUE; /* handled: the serving loop ends and the objects go */
}

static void CatchStopRequests(void)
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

static long CurrentPid(void)
{
    return static_cast<long>(GetCurrentProcessId());
}

static void ComplainWin(const char *what, const char *name)
{
    fprintf(stderr, "quorix-monitor: %s %s: error %lu\n", what, name, GetLastError());
}

/* The mapping that names the serving monitor, with our pid in it; 0 when
 * another monitor's is there (after a message). */
static int TakeServingLock(void)
{
    lockMapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, LOCK_NAME);
    if (lockMapping == nullptr) {
        ComplainWin("cannot create", LOCK_NAME);
        return 0;
    }
    int existed = GetLastError() == ERROR_ALREADY_EXISTS;
    char *pid = static_cast<char *>(MapViewOfFile(lockMapping, FILE_MAP_WRITE, 0, 0, 32));
    if (existed) {
        char text[32] = "";
        if (pid != nullptr)
            memcpy(text, pid, sizeof text - 1);
        fprintf(stderr, "quorix-monitor: another monitor (pid %s) serves the channel\n",
                text[0] != '\0' ? text : "unknown");
    } else if (pid != nullptr) {
        snprintf(pid, 32, "%ld", CurrentPid());
    }
    if (pid != nullptr)
        UnmapViewOfFile(pid);
    if (existed) {
        CloseHandle(lockMapping);
        lockMapping = nullptr;
        return 0;
    }
    return 1;
}

/* Creates the named objects, or opens those that clients of a monitor that
 * died still hold: they are the same channel. */
static HANDLE Made(HANDLE handle, const char *name)
{
    if (handle == nullptr)
        ComplainWin("cannot create", name);
    return handle;
}

static int OpenChannel(void)
{
    if (!TakeServingLock())
        return 0;
    mutexHandle = Made(CreateMutexA(nullptr, FALSE, MONITOR_MUTEX_NAME), MONITOR_MUTEX_NAME);
    requestHandle = Made(CreateEventA(nullptr, TRUE, FALSE, MONITOR_REQUEST_EVENT_NAME),
                         MONITOR_REQUEST_EVENT_NAME);
    replyHandle = Made(CreateEventA(nullptr, TRUE, FALSE, MONITOR_REPLY_EVENT_NAME),
                       MONITOR_REPLY_EVENT_NAME);
    if (mutexHandle == nullptr || requestHandle == nullptr || replyHandle == nullptr)
        return 0;
    blockMapping = Made(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           sizeof(MonitorBlock), MONITOR_BLOCK_NAME),
                        MONITOR_BLOCK_NAME);
    return blockMapping != nullptr;
}

static void CloseMade(HANDLE *handle)
{
    if (*handle != nullptr)
        CloseHandle(*handle);
    *handle = nullptr;
}

/* After a stop: the block goes with the last handle of a client still in it. */
static void WithdrawChannel(void)
{
    CloseMade(&blockMapping);
}

static void CloseChannel(void)
{
    CloseMade(&blockMapping);
    CloseMade(&requestHandle);
    CloseMade(&replyHandle);
    CloseMade(&mutexHandle);
    CloseMade(&lockMapping);
}

#endif

/* Where code 32 takes its replies from. */
typedef struct ReplySource {
    FILE *file; /* null: none, or no more lines */
    const char *fixedText;
    char line[MONITOR_TEXT_SIZE]; /* the file's current line, cut to 2047 characters */
} ReplySource;

/* Reads the next line of the file into source->line without its line end,
 * keeping its first 2047 characters; 0 at the end of the file. */
static int ReadReplyLine(ReplySource *source)
{
    size_t length = 0;
    int c = fgetc(source->file);
    if (c == EOF)
        return 0;
    for (; c != EOF && c != '\n'; c = fgetc(source->file))
        if (length < MONITOR_TEXT_SIZE - 1)
            source->line[length++] = static_cast<char>(c);
    source->line[length] = '\0';
    source->line[strcspn(source->line, "\r")] = '\0';
    return 1;
}

static void NextReply(ReplySource *source, char *textArea)
{
    const char *reply = source->fixedText;
    if (source->file != nullptr) {
        if (ReadReplyLine(source)) {
            reply = source->line;
        } else {
            fclose(source->file);
            source->file = nullptr;
        }
    }
    size_t n = strnlen(reply, MONITOR_TEXT_SIZE - 1);
    memcpy(textArea, reply, n);
    textArea[n] = '\0';
}

static void HandleRequest(MonitorBlock *block, ReplySource *replies)
{
    uint32_t code = block->commandWord;
    if (code == MONITOR_SEND_LINE) {
        size_t n = strnlen(block->textArea, MONITOR_TEXT_SIZE - 1);
        fwrite(block->textArea, 1, n, stdout);
        fputc('\n', stdout);
    } else if (code == MONITOR_READ_LINE) {
        NextReply(replies, block->textArea);
        return;
    } else {
        printf("<<%lu>>\n", static_cast<unsigned long>(code));
    }
    fflush(stdout);
}

/* Answers the request standing in the block, if the request event says so
 * within `milliseconds`; 1 when it answered one. */
static int AnswerRequest(OsHandle requestEvent, OsHandle replyEvent, MonitorBlock *block,
                         ReplySource *replies, int32_t milliseconds)
{
    if (OsWaitEvent(requestEvent, milliseconds) != OS_WAIT_OWNED)
        return 0;
    /* Cleared before the reply: the next client's request, which can only
     * come after the reply, must not be lost. */
    OsResetEvent(requestEvent);
    HandleRequest(block, replies);
    OsSetEvent(replyEvent);
    return 1;
}

/* Answers requests until a stop signal comes, then removes the objects and
 * answers what clients that were already inside still ask, until none has
 * come for a while: a client that finds the objects gone gives up at once,
 * but one that opened them before would otherwise wait for ever. */
static int Serve(ReplySource *replies)
{
    OsHandle blockHandle = OsOpenBlock(MONITOR_BLOCK_NAME);
    void *view = OsMapBlock(blockHandle, sizeof(MonitorBlock));
    OsHandle requestEvent = OsOpenEvent(MONITOR_REQUEST_EVENT_NAME);
    OsHandle replyEvent = OsOpenEvent(MONITOR_REPLY_EVENT_NAME);
    int served = view != nullptr && requestEvent != nullptr && replyEvent != nullptr;
    if (!served) {
        fprintf(stderr, "quorix-monitor: cannot open the objects just made\n");
    } else {
        fprintf(stderr, "quorix-monitor: serving, pid %ld\n", CurrentPid());
        MonitorBlock *block = static_cast<MonitorBlock *>(view);
        while (stopSignal == 0)
            AnswerRequest(requestEvent, replyEvent, block, replies, 100);
        WithdrawChannel();
        while (AnswerRequest(requestEvent, replyEvent, block, replies, DRAIN_MILLISECONDS))
            ;
    }
    OsCloseHandle(replyEvent);
    OsCloseHandle(requestEvent);
    if (view != nullptr)
        OsUnmapBlock(blockHandle, view);
    OsCloseHandle(blockHandle);
    return served;
}

static const OptionSpec monitorOptions[] = {
    {"replies", 0, "FILE", false, 0, 0, nullptr},
    {"reply", 0, "TEXT", false, 0, 0, nullptr},
    {"help", 'h', nullptr, false, 0, 0, nullptr},
    {"version", 0, nullptr, false, 0, 0, nullptr},
    {},
};

int main(int argc, char **argv)
{
    static ReplySource replies = {nullptr, DEFAULT_REPLY, {}};
    const char *replyFile = nullptr;
    ParsedOptions parsed;
    bool read = ParseOptions(argc, argv, 1, monitorOptions, &parsed);
    /* In the order given: a --help or --version before a wrong word wins. */
    for (const GivenOption &given : parsed.given) {
        const char *name = monitorOptions[given.place].name;
        if (strcmp(name, "help") == 0) {
            fputs(usageText, stdout);
            return 0;
        }
        if (strcmp(name, "version") == 0) {
            puts("quorix-monitor (ssodir) " SSODIR_VERSION);
            return 0;
        }
        if (strcmp(name, "replies") == 0)
            replyFile = given.value;
        else
            replies.fixedText = given.value;
    }
    if (!read || !parsed.operands.empty()) {
        fprintf(stderr, "quorix-monitor: unexpected argument '%s'\n",
                read ? parsed.operands[0] : parsed.word.c_str());
        fputs(usageText, stderr);
        return 2;
    }
    if (replyFile != nullptr) {
        replies.file = fopen(replyFile, "r");
        if (replies.file == nullptr) {
            fprintf(stderr, "quorix-monitor: cannot read %s: %s\n", replyFile, strerror(errno));
            return 1;
        }
    }

    CatchStopRequests();
    int served = OpenChannel() && Serve(&replies);
    CloseChannel();
    if (replies.file != nullptr)
        fclose(replies.file);
    return served ? 0 : 1;
}
