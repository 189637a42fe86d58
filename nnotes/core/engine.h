/*
 * engine.h - what the parts of libnnotes share inside the library: settings,
 * the clock, the summary buffer builder and the checks on names and values.
 */
#ifndef NNOTES_ENGINE_H
#define NNOTES_ENGINE_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "nnotes.h"

namespace nn
{

/* The data directory as the settings give it (NNOTES_DATA, else
 * $XDG_DATA_HOME/nnotes, else ~/.local/share/nnotes), made absolute; empty
 * when none can be worked out.  *source tells which setting gave it
 * (NN_DATA_FROM_... of nnotes_admin.h). */
std::string ResolveDataDirectory(int *source);

/* A name or path the caller handed the library, in UTF-8: the same pointer
 * when the caller uses UTF-8 (os::CallerUsesUtf8) or gave null, else the
 * text converted from the process code page into *hold, which keeps it for
 * as long as the result is used. */
const char *CallerName(const char *name, std::string *hold);

/* A name or path the library hands out, as the caller reads it
 * (os::ToCaller). */
std::string ToCallerName(const std::string &name);

/* True when the data location names a database server (a postgresql:// or
 * postgres:// URI) rather than a folder. */
bool IsServerLocation(std::string_view location);

/* The location as it may be shown: a password inside a URI is left out. */
std::string RedactLocation(const std::string &location);

/* How long a call waits for a lock held by another connection, in
 * milliseconds (NNOTES_BUSY_TIMEOUT, default 5000). */
int BusyTimeoutMillis();

/* Microseconds since 1970-01-01 UTC. */
int64_t NowMicros();

/* Splits "SERVER!!FILE" (or plain "FILE", the local server). */
bool ParseNetPath(std::string_view path, std::string_view *server, std::string_view *file);

/* Server and file names a directory database may have: 1..255 bytes for a
 * file (0..255 for a server), no control bytes, no "!!", and no '!' at the
 * end of a server name, so that a network path splits back into them. */
bool ValidServerName(std::string_view name);
bool ValidFileName(std::string_view name);

/* Item names: 1..255 bytes, no NUL. */
bool ValidItemName(const char *name, size_t *length);

/* True when `value` is a well-formed value of `type`. */
bool ValidValue(uint16_t type, const unsigned char *value, size_t length);

bool SameName(std::string_view a, std::string_view b); /* ASCII case-insensitive */

/* Replaces every item of the note with the item's name (matched without
 * regard to case) by the item, at the place of the first one it replaces, or
 * at the end. */
void SetItem(Note *note, Item item);

/* Removes every item of that name; returns how many there were. */
size_t RemoveItems(Note *note, std::string_view name);

/* Builds a summary buffer in place, in memory its user owns that has room
 * for MAXSUMMARY bytes: Start, Add for each item in item order, Finish.
 *
 * A summary is whole or not at all: when an item does not fit, no item is
 * left out quietly.  Finish then gives null and leaves in the buffer a
 * header of 4 bytes (`length` 4, no items) whose length word is 0, which
 * no summary has: SummaryFailed tells the search to report the note. */
struct SummaryBuilder {
    unsigned char *out = nullptr;
    uint32_t length = 4;
    uint16_t items = 0;
    bool overflow = false;

    void Start(unsigned char *buffer)
    {
        out = buffer;
        length = 4;
        items = 0;
        overflow = false;
    }
    void Add(const char *name, uint32_t nameLength, uint16_t type, const unsigned char *value,
             uint32_t valueLength);
    /* Writes the header; the buffer is then complete.  Null when an item
     * did not fit. */
    const ITEM_TABLE *Finish();
};

/* True for the buffer SummaryBuilder leaves when the items did not fit. */
bool SummaryFailed(const ITEM_TABLE *summary);

/* True when the summary items of `items` fit in one summary buffer. */
bool SummaryFits(const std::vector<Item> &items);

/* The summary buffer of a note: its summary items in order.  False, and
 * `out` incomplete, when they do not fit in MAXSUMMARY bytes. */
bool BuildSummary(const std::vector<Item> &items, std::string *out);

/* `summary` as a caller that does not use UTF-8 reads it (os::ToCaller):
 * item names, text values and each entry of a text list in the process
 * code page.  False when the result does not fit in MAXSUMMARY bytes. */
bool SummaryForCaller(const ITEM_TABLE *summary, std::string *out);

/* The decimal text of a number as ReadSummaryText gives it: 42 -> "42". */
int FormatNumber(double value, char *buffer, size_t size);

} // namespace nn

#endif
