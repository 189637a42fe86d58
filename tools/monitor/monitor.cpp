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
 * In this file: the replies read from the script; answering requests
 * (HandleRequest, AnswerRequest, Serve); main.  What the platform does is
 * behind server.h (server_posix.cpp, server_win.cpp); the objects are made
 * by channel_posix.cpp and channel_win.cpp, which the channel's tests share.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console.h"
#include "monitor.h"
#include "options.h"
#include "os_named.h"
#include "server.h"

#define DEFAULT_REPLY "quorix-monitor"

/* After a stop: how long to wait for late requests, in milliseconds. */
enum { DRAIN_MILLISECONDS = 200 };

/* The help text: the command line, what the platform serves (server.h),
 * the codes and the options. */
static void PrintUsage(FILE *out)
{
    ConsolePuts("Usage: quorix-monitor [--replies FILE] [--reply TEXT]\n", out);
    ConsolePuts(servedObjectsText, out);
    ConsolePuts("  code 0        the line is written to standard output\n"
                "  code 32       the reply is the next line of FILE; when FILE has no more\n"
                "                lines, or without --replies, it is TEXT (default \"" DEFAULT_REPLY
                "\")\n"
                "  codes 33, 34  the marker line <<33>> or <<34>> is written to standard output\n"
                "  -h, --help    shows this text\n"
                "  --version     shows the version\n"
                "Exit status: 0 when stopped, 1 when the channel cannot be served (another\n"
                "monitor serves it, another user's objects hold its names, or an object\n"
                "cannot be made), 2 for a wrong command line.\n",
                out);
}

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
        ConsoleWrite(block->textArea, 1, n, stdout);
        ConsolePutc('\n', stdout);
    } else if (code == MONITOR_READ_LINE) {
        NextReply(replies, block->textArea);
        return;
    } else {
        ConsolePrint(stdout, "<<%lu>>\n", static_cast<unsigned long>(code));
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
        ConsolePrint(stderr, "quorix-monitor: cannot open the objects just made\n");
    } else {
        ConsolePrint(stderr, "quorix-monitor: serving, pid %ld\n", CurrentPid());
        MonitorBlock *block = static_cast<MonitorBlock *>(view);
        while (stopRequested == 0)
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

static const OptionRule monitorOptions[] = {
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
            PrintUsage(stdout);
            return 0;
        }
        if (strcmp(name, "version") == 0) {
            ConsolePuts("quorix-monitor (ssodir) " SSODIR_VERSION "\n", stdout);
            return 0;
        }
        if (strcmp(name, "replies") == 0)
            replyFile = given.value;
        else
            replies.fixedText = given.value;
    }
    if (!read || !parsed.operands.empty()) {
        ConsolePrint(stderr, "quorix-monitor: unexpected argument '%s'\n",
                     read ? parsed.operands[0] : parsed.word.c_str());
        PrintUsage(stderr);
        return 2;
    }
    if (replyFile != nullptr) {
        replies.file = fopen(replyFile, "r");
        if (replies.file == nullptr) {
            ConsolePrint(stderr, "quorix-monitor: cannot read %s: %s\n", replyFile,
                         strerror(errno));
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
