/*
 * quorix-monitor - a reference monitor for the monitor channel.
 *
 * Creates the four named objects of the channel (os_named.h describes their
 * POSIX form), serves requests until SIGINT or SIGTERM, then removes them.
 *   code 0   writes the line to standard output, flushed at once;
 *   code 32  replies with the next line of the reply file, and once that has
 *            no more lines (or without one) with the fixed reply text;
 *   other    codes (33, 34) write the marker line "<<33>>", "<<34>>".
 *
 * Only one monitor may serve the channel.  A serving monitor holds an
 * exclusive flock on the shared-memory object "/QuorixMonitorLock", which
 * also holds its pid as text.  A monitor that starts and cannot take the lock
 * refuses to run; one that takes it knows that any channel objects present
 * were left by a monitor that died, and replaces them.  The kernel drops the
 * lock when its holder ends, however it ends.
 *
 * Objects are created with mode 0600 (this user only), the block last, so a
 * client that finds the block finds the rest made and initialised; at the
 * end the block goes first.  After a stop signal the monitor removes the
 * objects and then still answers requests until none has come for 200 ms:
 * clients that opened the objects before they went are not left waiting.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "monitor.h"
#include "os_named.h"

#define LOCK_NAME "QuorixMonitorLock"
#define DEFAULT_REPLY "quorix-monitor"
#define DRAIN_MILLISECONDS 200 /* after a stop: how long to wait for late requests */

static const char *const usageText =
    "Usage: quorix-monitor [--replies FILE] [--reply TEXT]\n"
    "Serves the monitor channel until SIGINT or SIGTERM: the shared block\n"
    "/QUORIXMEMORY, the mutex /QuorixMutexName_SOLO and the events\n"
    "/QuorixEventName_UNO and /QuorixEventName_DOS (POSIX shared memory, mode 0600).\n"
    "  code 0        the line is written to standard output\n"
    "  code 32       the reply is the next line of FILE; when FILE has no more\n"
    "                lines, or without --replies, it is TEXT (default \"" DEFAULT_REPLY "\")\n"
    "  codes 33, 34  the marker line <<33>> or <<34>> is written to standard output\n"
    "  --help        shows this text\n"
    "Exit status: 0 when stopped by a signal, 1 when the channel cannot be served\n"
    "(another monitor serves it, or an object cannot be made), 2 for a wrong\n"
    "command line.\n";

static volatile sig_atomic_t stopSignal = 0;

static void OnStopSignal(int signalNumber)
{
    stopSignal = signalNumber;
}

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
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&record->changed, &attributes);
    pthread_condattr_destroy(&attributes);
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
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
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

/* Where code 32 takes its replies from. */
typedef struct ReplySource {
    FILE *file; /* null: none, or no more lines */
    const char *fixedText;
    char *line; /* getline's buffer */
    size_t lineSize;
} ReplySource;

static void NextReply(ReplySource *source, char *textArea)
{
    const char *reply = source->fixedText;
    if (source->file != nullptr) {
        ssize_t length = getline(&source->line, &source->lineSize, source->file);
        if (length >= 0) {
            source->line[strcspn(source->line, "\r\n")] = '\0';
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
        fprintf(stderr, "quorix-monitor: serving, pid %ld\n", static_cast<long>(getpid()));
        MonitorBlock *block = static_cast<MonitorBlock *>(view);
        while (stopSignal == 0)
            AnswerRequest(requestEvent, replyEvent, block, replies, 100);
        RemoveChannel();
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

int main(int argc, char **argv)
{
    ReplySource replies = {nullptr, DEFAULT_REPLY, nullptr, 0};
    const char *replyFile = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usageText, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--replies") == 0 && i + 1 < argc) {
            replyFile = argv[++i];
        } else if (strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
            replies.fixedText = argv[++i];
        } else {
            fprintf(stderr, "quorix-monitor: unexpected argument '%s'\n", argv[i]);
            fputs(usageText, stderr);
            return 2;
        }
    }
    if (replyFile != nullptr) {
        replies.file = fopen(replyFile, "r");
        if (replies.file == nullptr) {
            fprintf(stderr, "quorix-monitor: cannot read %s: %s\n", replyFile, strerror(errno));
            return 1;
        }
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART; /* the serving loop looks at stopSignal often */
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    int lock = TakeServingLock();
    if (lock < 0)
        return 1;
    RemoveChannel(); /* whatever a monitor that died left behind */
    int made = CreateMutex(MONITOR_MUTEX_NAME) && CreateEvent(MONITOR_REQUEST_EVENT_NAME) &&
               CreateEvent(MONITOR_REPLY_EVENT_NAME) && CreateBlock(MONITOR_BLOCK_NAME);
    int served = made && Serve(&replies);
    RemoveChannel();
    ReleaseServingLock(lock);
    if (replies.file != nullptr)
        fclose(replies.file);
    free(replies.line);
    return served ? 0 : 1;
}
