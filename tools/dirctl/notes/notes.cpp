/*
 * notes/notes.cpp - the commands on the notes of one open database: list
 * (one line per document), show (every item of a note), get (one item's
 * value), set and unset (one text item), delete.
 */
#include "notes/notes.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "console.h"
#include "nnotes_admin.h"
#include "status.h"
#include "system/system.h"
#include "values.h"

static uint32_t Get16(const unsigned char *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

/* ---- list ------------------------------------------------------------ */

/* Trims blanks at both ends in place; returns the new length. */
static size_t TrimBlanks(char *text)
{
    size_t length = strlen(text);
    size_t start = 0;
    while (start < length && strchr(" \t\r\n", text[start]) != nullptr)
        start++;
    while (length > start && strchr(" \t\r\n", text[length - 1]) != nullptr)
        length--;
    memmove(text, text + start, length - start);
    text[length - start] = '\0';
    return length - start;
}

/* Keeps one document on one line: control bytes print as spaces. */
static void PrintField(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        ConsolePutc(static_cast<unsigned char>(*p) < 0x20 ? ' ' : *p, stdout);
}

static char listBuffers[4][MAXSUMMARY];

static Status NNOTES_CALL ListNote(void *, const SEARCH_MATCH *match, const ITEM_TABLE *summary)
{
    static const char *const names[4] = {"Form", "FirstName", "MiddleInitial", "LastName"};
    for (int i = 0; i < 4; i++)
        if (!ReadSummaryText(summary, names[i], listBuffers[i], sizeof listBuffers[i]))
            listBuffers[i][0] = '\0';
    ConsolePrint(stdout, "%u\t", static_cast<unsigned>(match->noteId));
    PrintField(listBuffers[0]);
    ConsolePutc('\t', stdout);
    bool first = true;
    for (int i = 1; i < 4; i++) {
        if (TrimBlanks(listBuffers[i]) == 0)
            continue;
        if (!first)
            ConsolePutc(' ', stdout);
        PrintField(listBuffers[i]);
        first = false;
    }
    ConsolePutc('\n', stdout);
    return NOERROR;
}

int CommandList(DbHandle db)
{
    Status status = NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
                              ListNote, nullptr, nullptr);
    if (status != NOERROR)
        return DirectoryError("cannot list the documents", status);
    return EXIT_OK;
}

/* ---- show, get, set, unset, delete ----------------------------------- */

static const char *ClassName(uint16_t noteClass)
{
    static const struct {
        uint16_t bit;
        const char *name;
    } names[] = {{NOTE_CLASS_DOCUMENT, "document"}, {NOTE_CLASS_INFO, "info"},
                 {NOTE_CLASS_FORM, "form"},         {NOTE_CLASS_VIEW, "view"},
                 {NOTE_CLASS_ICON, "icon"},         {NOTE_CLASS_DESIGN, "design"},
                 {NOTE_CLASS_ACL, "acl"},           {NOTE_CLASS_HELP_INDEX, "help index"},
                 {NOTE_CLASS_HELP, "help"},         {NOTE_CLASS_FILTER, "filter"},
                 {NOTE_CLASS_FIELD, "field"},       {NOTE_CLASS_REPLFORMULA, "replication formula"},
                 {NOTE_CLASS_PRIVATE, "private"}};
    for (const auto &n : names)
        if (n.bit == noteClass)
            return n.name;
    return "unknown";
}

/* Text in double quotes, with \\ \" \t \r \n and \xHH for other control
 * bytes; bytes from 0x80 up stay as they are, so UTF-8 shows. */
static void PrintQuoted(const char *text, size_t length)
{
    ConsolePutc('"', stdout);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            ConsolePrint(stdout, "\\%c", c);
        else if (c == '\t')
            ConsolePuts("\\t", stdout);
        else if (c == '\r')
            ConsolePuts("\\r", stdout);
        else if (c == '\n')
            ConsolePuts("\\n", stdout);
        else if (c < 0x20 || c == 0x7f)
            ConsolePrint(stdout, "\\x%02X", c);
        else
            ConsolePutc(c, stdout);
    }
    ConsolePutc('"', stdout);
}

static void PrintItem(const NnItemInfo &item)
{
    ConsoleWrite(item.name, 1, item.nameLength, stdout);
    const unsigned char *value = static_cast<const unsigned char *>(item.value);
    std::string text;
    if (item.type == TYPE_TEXT) {
        ConsolePuts("\ttext\t", stdout);
        ConsolePuts(item.summary ? "summary\t" : "-\t", stdout);
        PrintQuoted(static_cast<const char *>(item.value), item.valueLength);
    } else if (item.type == TYPE_NUMBER) {
        ConsolePuts("\tnumber\t", stdout);
        ConsolePuts(item.summary ? "summary\t" : "-\t", stdout);
        ValueText(item.type, item.value, item.valueLength, &text);
        ConsolePuts(text.c_str(), stdout);
    } else if (item.type == TYPE_TEXT_LIST) {
        ConsolePuts("\ttextlist\t", stdout);
        ConsolePuts(item.summary ? "summary\t" : "-\t", stdout);
        uint32_t count = item.valueLength >= 2 ? Get16(value) : 0;
        size_t at = 2 + 2 * static_cast<size_t>(count);
        ConsolePutc('[', stdout);
        for (uint32_t i = 0; i < count && at <= item.valueLength; i++) {
            size_t entry = Get16(value + 2 + 2 * i);
            if (entry > item.valueLength - at)
                break;
            if (i > 0)
                ConsolePuts(", ", stdout);
            PrintQuoted(reinterpret_cast<const char *>(value + at), entry);
            at += entry;
        }
        ConsolePutc(']', stdout);
    } else {
        ConsolePrint(stdout, "\ttype 0x%04X\t%s\t%u bytes", item.type,
                     item.summary ? "summary" : "-", item.valueLength);
    }
    ConsolePutc('\n', stdout);
}

int CommandShow(DbHandle db, NoteId id)
{
    NoteHandle note = 0;
    Status status = NSFNoteOpen(db, id, 0, &note);
    if (status != NOERROR) {
        char what[64];
        snprintf(what, sizeof what, "cannot open note %u", static_cast<unsigned>(id));
        return DirectoryError(what, status);
    }
    NnNoteInfo info;
    NnNoteGetInfo(note, &info);
    // Whole seconds rounded down, so a time before 1970 keeps a fraction
    // from 0 to 999999 like any other.
    long long micros = static_cast<long long>(info.modified.micros);
    long long fraction = micros % 1000000;
    if (fraction < 0)
        fraction += 1000000;
    time_t seconds = static_cast<time_t>((micros - fraction) / 1000000);
    struct tm tm;
    char when[64] = "?";
    if (UtcTime(seconds, &tm))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    ConsolePrint(stdout, "NoteID\t%u\n", static_cast<unsigned>(info.noteId));
    ConsolePrint(stdout, "Class\t0x%04X %s\n", info.noteClass, ClassName(info.noteClass));
    ConsolePrint(stdout, "Sequence\t%llu\n", static_cast<unsigned long long>(info.sequence));
    ConsolePrint(stdout, "Modified\t%s.%06lld UTC\n", when, fraction);
    ConsolePrint(stdout, "Items\t%u\n", info.itemCount);
    NnItemInfo item;
    for (uint32_t i = 0; NnItemGet(note, i, &item) == NOERROR; i++)
        PrintItem(item);
    CloseNote(note);
    return EXIT_OK;
}

int CommandGet(DbHandle db, NoteId id, const char *itemName)
{
    NoteHandle note = 0;
    char what[64];
    snprintf(what, sizeof what, "cannot open note %u", static_cast<unsigned>(id));
    Status status = NSFNoteOpen(db, id, 0, &note);
    if (status != NOERROR)
        return DirectoryError(what, status);
    NnItemInfo item;
    bool found = false;
    for (uint32_t i = 0; !found && NnItemGet(note, i, &item) == NOERROR; i++)
        found = SameName(item.name, item.nameLength, itemName, strlen(itemName));
    int exitCode = EXIT_OK;
    if (found) {
        std::string text;
        ValueText(item.type, item.value, item.valueLength, &text);
        ConsoleWrite(text.data(), 1, text.size(), stdout);
        ConsolePutc('\n', stdout);
    } else {
        ConsolePrint(stderr, "dirctl: note %u has no item \"%s\"\n", static_cast<unsigned>(id),
                     itemName);
        exitCode = EXIT_USAGE;
    }
    CloseNote(note);
    return exitCode;
}

/* Opens the note, sets its text item or deletes it, and stores the note. */
int EditNote(DbHandle db, NoteId id, const char *itemName, const char *value)
{
    NoteHandle note = 0;
    char what[96];
    snprintf(what, sizeof what, "cannot open note %u", static_cast<unsigned>(id));
    Status status = NSFNoteOpen(db, id, 0, &note);
    if (status == NOERROR) {
        snprintf(what, sizeof what, "cannot change item \"%.40s\"", itemName);
        if (value != nullptr)
            status = NSFItemSetText(note, itemName, value, static_cast<uint32_t>(strlen(value)));
        else
            status = NnItemDelete(note, itemName);
    }
    if (status == NOERROR) {
        snprintf(what, sizeof what, "cannot store note %u", static_cast<unsigned>(id));
        status = NSFNotesUpdate(note, 0);
    }
    if (note != 0)
        CloseNote(note);
    return status == NOERROR ? EXIT_OK : DirectoryError(what, status);
}

int CommandDelete(DbHandle db, NoteId id)
{
    Status status = NnNoteDelete(db, id);
    if (status != NOERROR) {
        char what[64];
        snprintf(what, sizeof what, "cannot delete note %u", static_cast<unsigned>(id));
        return DirectoryError(what, status);
    }
    return EXIT_OK;
}
