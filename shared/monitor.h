/*
 * monitor.h - the client of the monitor channel: hands a separate monitor
 * process lines of text, asks it for a line, and sends it two commands that
 * carry no text.
 *
 * The channel is four named objects that the monitor creates and owns: the
 * shared block MONITOR_BLOCK_NAME that holds one request at a time, the mutex
 * MONITOR_MUTEX_NAME that admits one client at a time, the request event
 * MONITOR_REQUEST_EVENT_NAME that the client sets once its request stands in
 * the block, and the reply event MONITOR_REPLY_EVENT_NAME that the client
 * resets before each request and the monitor sets when it has handled it.
 *
 * One exchange: open the block and map it; open the mutex and wait for it
 * (without limit); write the request; open both events; if both are there,
 * reset the reply event, set the request event and wait for the reply event
 * (without limit); close the events; for a read, copy the reply out; release
 * and close the mutex; unmap and close the block.  The client never creates
 * an object and keeps none between calls, so a monitor may come and go
 * between two calls.  A missing block makes an operation return
 * MONITOR_NO_CHANNEL at once; any other missing piece cuts the exchange short
 * and the operation returns MONITOR_DONE.  A mutex whose wait fails (not one
 * whose owner died: one that cannot be owned at all) counts as missing.
 * Objects of another user, and those of a monitor that has ended, count as
 * missing too (os_named.h).  Nothing is ever printed.
 *
 * What a monitor must do: create the block (at least sizeof(MonitorBlock)
 * bytes), the mutex and both events; wait for the request event and reset
 * it itself (the client never does); read commandWord, and for
 * MONITOR_SEND_LINE the line in textArea; for MONITOR_READ_LINE leave a
 * NUL-terminated reply of at most 2047 characters in textArea; only then set
 * the reply event; answer every request; never wait for the mutex, which the
 * requesting client owns until it has read the reply.
 */
#ifndef SSODIR_MONITOR_H
#define SSODIR_MONITOR_H

#include <stddef.h>
#include <stdint.h>

#define MONITOR_BLOCK_NAME "QUORIXMEMORY"
#define MONITOR_MUTEX_NAME "QuorixMutexName_SOLO"
#define MONITOR_REQUEST_EVENT_NAME "QuorixEventName_UNO"
#define MONITOR_REPLY_EVENT_NAME "QuorixEventName_DOS"

/* Command codes in commandWord. */
#define MONITOR_SEND_LINE 0   /* textArea holds the line */
#define MONITOR_READ_LINE 32  /* the monitor leaves its reply in textArea */
#define MONITOR_COMMAND_33 33 /* no text */
#define MONITOR_COMMAND_34 34 /* no text */

/* Results of the block operations. */
#define MONITOR_DONE 0
#define MONITOR_NO_CHANNEL 2 /* the shared block cannot be opened */

#define MONITOR_TEXT_SIZE 2048 /* bytes of textArea: 2047 characters and a NUL */

/* The start of the shared block, in the machine's own byte order.  The
 * monitor may make the block larger; the client uses these 2052 bytes. */
typedef struct MonitorBlock {
    char textArea[MONITOR_TEXT_SIZE]; /* 0: NUL-terminated text */
    uint32_t commandWord;             /* 2048: the request's command code */
} MonitorBlock;

static_assert(offsetof(MonitorBlock, textArea) == 0, "textArea starts the block");
static_assert(offsetof(MonitorBlock, commandWord) == 2048, "commandWord follows textArea");
static_assert(sizeof(MonitorBlock) == 2052, "the client uses 2052 bytes");

/* Hands the monitor `line`, cut to its first 2047 characters; an empty line
 * is sent too.  A null line: MONITOR_DONE, nothing opened. */
int32_t MonitorSendLine(const char *line);

/* Asks the monitor for a line and stores at most size - 1 characters of it,
 * NUL-terminated, in `destination`.  A size below 1: MONITOR_DONE, nothing
 * opened, destination unchanged.  When there is no mutex (or it cannot be
 * owned) the destination receives the empty text; when an event is missing, the text that the block
 * held before. */
int32_t MonitorReadLine(char *destination, int32_t size);

/* The two commands without text; the block's text is left as it is. */
int32_t MonitorCommand33(void);
int32_t MonitorCommand34(void);

/* Formats like printf into 2048 bytes (longer output is cut at 2047
 * characters), splits the text at CR and LF and sends each non-empty line
 * with MonitorSendLine, each its own exchange; results are ignored. */
#ifdef __GNUC__
__attribute__((format(printf, 1, 2)))
#endif
void MonitorPrintf(const char *format, ...);

#endif
