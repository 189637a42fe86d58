/*
 * A scripted stand-in for libnnotes.so.  Loaded in place of the real library
 * (LD_LIBRARY_PATH), it lets a test say what each operation returns and what
 * a search delivers, and records every call.
 *
 * NNOTES_SCRIPT names the script, one directive a line ('#' starts a comment):
 *   fail OPERATION [CALL] STATUS   the CALL-th call (from 1; every call when
 *                                  left out) of OPERATION returns STATUS
 *   note ID [flags=N] [class=N] [ITEM="value" ...]
 *                                  a note the search delivers, in script order;
 *                                  flags is the match byte (default 0x01)
 *   stop STATUS                    the search returns STATUS at this point
 *   statustext unterminated        LoadStatusText fills its whole buffer and
 *                                  leaves no terminator
 * Numbers are decimal or 0x hex; values take the escapes \" \\ \t \r \n \xHH.
 *
 * NNOTES_LOG names a file that receives one line per call, e.g.
 *   NSFNoteOpen db=1 id=42 flags=0x0000 note=set
 * A failed call stores 0xBAD in its out-handle, so a caller that keeps using
 * it shows up in the log.  The handles issued are database 1 and note 2.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "nnotes.h"

namespace
{

// One "fail" directive. Scripted walks these in script order and takes the first match, so a rule
// for one particular call has to stand before a catch-all for the same operation, or the catch-all
// hides it.
struct Failure {
    std::string operation;
    long call; // 0: every call
    Status status;
};

struct ScriptItem {
    std::string name;
    std::string value;
};

// Either a note or a stop. Both live in one list so that a stop keeps its place among the notes;
// when isStop is set, NSFSearch reads only stopStatus.
struct ScriptNote {
    NoteId id = 0;
    uint8_t flags = SEARCH_MATCH_FOUND;
    uint16_t noteClass = NOTE_CLASS_DOCUMENT;
    std::vector<ScriptItem> items;
    bool isStop = false;
    Status stopStatus = 0;
};

// State of the whole process: the directives, read once, and the running call counts. Nothing
// resets it, so the counts go on across NotesTerminate and a second NotesInitExtended.
struct Script {
    bool loaded = false;
    std::vector<Failure> failures;
    std::vector<ScriptNote> notes;
    bool unterminatedText = false;
    // Operation name and number of calls so far; an entry is added at the first call of that
    // operation.
    std::vector<std::pair<std::string, long>> calls;
};

Script script;

// Opens, appends one line and closes again on each call, so the lines already written survive a
// crash of the caller. The file is not truncated here: a test that wants a fresh log has to remove
// the old one.
void Log(const char *format, ...)
{
    const char *path = getenv("NNOTES_LOG");
    if (path == nullptr)
        return;
    FILE *f = fopen(path, "ab"); // binary: the same bytes on every platform
    if (f == nullptr)
        return;
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

// Makes a string fit on one log line in plain ASCII. A null pointer gives the bare word null,
// while the text "null" keeps its quotes, so the two stay apart.
std::string Quote(const char *s)
{
    if (s == nullptr)
        return "null";
    std::string out = "\"";
    // Read as unsigned bytes: with a signed char, 0xE9 would be passed to %02X as a negative int
    // and print as FFFFFFE9 instead of E9.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p == '\n') {
            out += "\\n";
        } else if (*p == '\r') {
            out += "\\r";
        } else if (*p == '\t') {
            out += "\\t";
        } else if (*p < 0x20 || *p >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

// Logs only whether a pointer was given; the address itself would differ from run to run and spoil
// comparison with an expected log.
const char *Set(const void *p)
{
    return p == nullptr ? "null" : "set";
}

// Reads a quoted value with escapes from *p, leaving *p behind it.
std::string Unquote(const char **p)
{
    std::string out;
    const char *s = *p;
    // Without an opening quote the value runs to the next blank or newline and escapes are not
    // interpreted. Numbers such as flags=0x02 come in this way.
    if (*s != '"') {
        while (*s && *s != ' ' && *s != '\t' && *s != '\n')
            out += *s++;
        *p = s;
        return out;
    }
    for (s++; *s && *s != '"'; s++) {
        // A backslash that is the last character stands for itself; stepping over it would move s
        // onto the terminator and the loop increment beyond it.
        if (*s != '\\' || s[1] == '\0') {
            out += *s;
            continue;
        }
        s++;
        switch (*s) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            // Takes the two characters after the x: \x41 gives 'A'. s then rests on the second
            // digit and the loop increment moves past it.
            out += static_cast<char>(strtol(std::string(s + 1, 2).c_str(), nullptr, 16));
            s += 2;
            break;
        // Covers \" and \\, and leaves any other escaped character as it is.
        default:
            out += *s;
        }
    }
    *p = *s == '"' ? s + 1 : s;
    return out;
}

// Runs at the first call that needs the script. With no variable or no readable file the script
// stays empty: operations succeed and a search delivers nothing.
void LoadScript()
{
    if (script.loaded)
        return;
    // Set before the file is tried, so a missing script is not looked for again and a later change
    // of NNOTES_SCRIPT has no effect.
    script.loaded = true;
    const char *path = getenv("NNOTES_SCRIPT");
    FILE *f = path != nullptr ? fopen(path, "r") : nullptr;
    if (f == nullptr)
        return;
    char line[8192];
    while (fgets(line, sizeof line, f) != nullptr) {
        char word[64] = "";
        int used = 0;
        // %n does not count in the result of sscanf, so 1 means a word was found; a blank line
        // gives EOF and is skipped. For "  note 42" used is 6 and rest begins at the blank before
        // 42.
        if (sscanf(line, " %63s%n", word, &used) != 1 || word[0] == '#')
            continue;
        const char *rest = line + used;
        if (strcmp(word, "fail") == 0) {
            char op[64];
            char a[32], b[32] = "";
            // The number of fields tells the two forms apart: "NSFNoteOpen 5" gives 2 and applies
            // to every call, "NSFNoteOpen 2 5" gives 3 and applies to the second call only.
            int n = sscanf(rest, " %63s %31s %31s", op, a, b);
            if (n == 2)
                script.failures.push_back({op, 0, static_cast<Status>(strtoul(a, nullptr, 0))});
            else if (n == 3)
                script.failures.push_back(
                    {op, strtol(a, nullptr, 0), static_cast<Status>(strtoul(b, nullptr, 0))});
        } else if (strcmp(word, "stop") == 0) {
            ScriptNote stop;
            stop.isStop = true;
            stop.stopStatus = static_cast<Status>(strtoul(rest, nullptr, 0));
            script.notes.push_back(stop);
        } else if (strcmp(word, "statustext") == 0) {
            script.unterminatedText = strstr(rest, "unterminated") != nullptr;
        } else if (strcmp(word, "note") == 0) {
            ScriptNote note;
            char *end;
            note.id = static_cast<NoteId>(strtoul(rest, &end, 0));
            const char *p = end;
            for (;;) {
                while (*p == ' ' || *p == '\t')
                    p++;
                if (*p == '\0' || *p == '\n')
                    break;
                const char *eq = strchr(p, '=');
                // A trailing word without '=' ends the line; the note is still added with the
                // items read so far.
                if (eq == nullptr)
                    break;
                std::string name(p, static_cast<size_t>(eq - p));
                p = eq + 1;
                std::string value = Unquote(&p);
                // The match is exact, so "flags" and "class" in lower case cannot be item names in
                // a script, while "Flags" would become an item.
                if (name == "flags")
                    note.flags = static_cast<uint8_t>(strtoul(value.c_str(), nullptr, 0));
                else if (name == "class")
                    note.noteClass = static_cast<uint16_t>(strtoul(value.c_str(), nullptr, 0));
                else
                    note.items.push_back({name, value});
            }
            script.notes.push_back(note);
        }
    }
    fclose(f);
}

// The scripted status of this call of `operation`, counting the call.
Status Scripted(const char *operation)
{
    LoadScript();
    long call = 1;
    bool counted = false;
    // The count moves on whether or not the call then fails, so a rule for call 2 hits the second
    // attempt even when the first was made to fail.
    for (auto &c : script.calls)
        if (c.first == operation) {
            call = ++c.second;
            counted = true;
        }
    if (!counted)
        script.calls.push_back({operation, 1});
    for (const Failure &f : script.failures)
        if (f.operation == operation && (f.call == 0 || f.call == call))
            return f.status;
    return NOERROR;
}

// Low byte first whatever the host's byte order: 0x0102 is stored as 02 01.
void Put16(std::vector<unsigned char> &b, uint16_t v)
{
    b.push_back(static_cast<unsigned char>(v & 0xff));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

// Builds the buffer that ReadSummaryText walks: total length and item count, then for each item
// name length, value length and type, followed by the bytes of both without terminators. One item
// Form="Person" takes 4 + 6 + 4 + 6 = 20 bytes.
std::vector<unsigned char> Summary(const ScriptNote &note)
{
    std::vector<unsigned char> b;
    // Holds the place of the total length, which is filled in at the end once the size is known.
    Put16(b, 0);
    Put16(b, static_cast<uint16_t>(note.items.size()));
    for (const ScriptItem &item : note.items) {
        Put16(b, static_cast<uint16_t>(item.name.size()));
        Put16(b, static_cast<uint16_t>(item.value.size()));
        Put16(b, TYPE_TEXT);
        b.insert(b.end(), item.name.begin(), item.name.end());
        b.insert(b.end(), item.value.begin(), item.value.end());
    }
    b[0] = static_cast<unsigned char>(b.size() & 0xff);
    b[1] = static_cast<unsigned char>(b.size() >> 8);
    return b;
}

} // namespace

extern "C" {

// The call is logged before its status is looked up, here and in the operations below, so a call
// that is made to fail shows in the log too.
Status NotesInitExtended(int argc, char **argv)
{
    std::string args;
    for (int i = 0; i < argc; i++)
        args += (i ? "," : "") + Quote(argv[i]);
    Log("NotesInitExtended argc=%d argv=%s", argc, args.c_str());
    return Scripted("NotesInitExtended");
}

Status NotesTerminate(void)
{
    Log("NotesTerminate");
    return Scripted("NotesTerminate");
}

Status BuildNetPath(const char *port, const char *server, const char *file, char *path)
{
    Log("BuildNetPath port=%s server=%s file=%s path=%s", Quote(port).c_str(),
        Quote(server).c_str(), Quote(file).c_str(), Set(path));
    Status status = Scripted("BuildNetPath");
    if (path == nullptr)
        return status;
    // Emptied before the status is considered, so a scripted failure and a path that is too long
    // both leave an empty string.
    path[0] = '\0';
    if (status != NOERROR)
        return status;
    // The separator appears only with a server: "Alpha" and "names.nsf" give "Alpha!!names.nsf",
    // an empty or null server gives "names.nsf".
    std::string full = server && *server ? std::string(server) + "!!" + (file ? file : "")
                                         : std::string(file ? file : "");
    // The terminator needs a byte as well, so at most MAXPATH - 1 characters fit.
    if (full.size() >= MAXPATH)
        return ERR_PATH_TOO_LONG;
    memcpy(path, full.c_str(), full.size() + 1);
    return NOERROR;
}

Status NSFDbOpenExtended(const char *path, uint16_t options, uint32_t namesList,
                         const TimeStamp *modifiedSince, DbHandle *db, TimeStamp *dataModified,
                         TimeStamp *nonDataModified)
{
    Log("NSFDbOpenExtended path=%s options=0x%04X namesList=%u since=%s db=%s dataModified=%s "
        "nonDataModified=%s",
        Quote(path).c_str(), options, namesList, Set(modifiedSince), Set(db), Set(dataModified),
        Set(nonDataModified));
    Status status = Scripted("NSFDbOpenExtended");
    // The times are stored on success only; they differ, 1 and 2, so a caller that mixes them up
    // can be told.
    if (db != nullptr)
        *db = status == NOERROR ? 1 : 0xBAD;
    if (status == NOERROR && dataModified != nullptr)
        dataModified->micros = 1;
    if (status == NOERROR && nonDataModified != nullptr)
        nonDataModified->micros = 2;
    return status;
}

Status CloseDatabase(DbHandle db)
{
    Log("CloseDatabase db=%u", db);
    return Scripted("CloseDatabase");
}

// flags, mask and since are logged but filter nothing: the scripted notes up to the first stop are
// delivered, each with its full summary even when no summary was asked for.
Status NSFSearch(DbHandle db, uint32_t formula, const char *viewTitle, uint16_t flags,
                 uint16_t noteClassMask, const TimeStamp *since, SearchProc callback, void *param,
                 TimeStamp *until)
{
    Log("NSFSearch db=%u formula=%u view=%s flags=0x%04X mask=0x%04X since=%s callback=%s "
        "param=%s until=%s",
        db, formula, Quote(viewTitle).c_str(), flags, noteClassMask, Set(since),
        Set(reinterpret_cast<void *>(callback)), Set(param), Set(until));
    Status status = Scripted("NSFSearch");
    if (status != NOERROR || callback == nullptr)
        return status;
    for (const ScriptNote &note : script.notes) {
        if (note.isStop)
            return note.stopStatus;
        SEARCH_MATCH match;
        // Fields the script cannot set, such as the sequence and the modified time, read as zero.
        memset(&match, 0, sizeof match);
        match.noteId = note.id;
        match.noteClass = note.noteClass;
        match.matchFlags = note.flags;
        std::vector<unsigned char> summary = Summary(note);
        match.itemCount = static_cast<uint16_t>(note.items.size());
        match.summaryLength = static_cast<uint32_t>(summary.size());
        // Copies on the heap, so that reading past either shows under a sanitizer.
        SEARCH_MATCH *m = static_cast<SEARCH_MATCH *>(malloc(sizeof match));
        void *s = malloc(summary.size());
        memcpy(m, &match, sizeof match);
        memcpy(s, summary.data(), summary.size());
        Status rc = callback(param, m, static_cast<const ITEM_TABLE *>(s));
        // Freed as soon as the callback returns, so a callback has to copy whatever it wants to
        // keep.
        free(s);
        free(m);
        if (rc != NOERROR)
            return rc;
    }
    return NOERROR;
}

// Returns 1 with a terminated value for the first item of that name, ignoring case. Otherwise it
// returns 0 and leaves the buffer untouched.
int ReadSummaryText(const ITEM_TABLE *summary, const char *itemName, char *buffer, uint16_t size)
{
    Log("ReadSummaryText item=%s size=%u", Quote(itemName).c_str(), size);
    if (summary == nullptr || itemName == nullptr || buffer == nullptr || size == 0)
        return 0;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(summary);
    size_t length = b[0] | (b[1] << 8);
    size_t count = b[2] | (b[3] << 8);
    size_t at = 4;
    // The six header bytes of an item must lie within the stated length before any of them is
    // read.
    for (size_t i = 0; i < count && at + 6 <= length; i++) {
        size_t nameLength = b[at] | (b[at + 1] << 8);
        size_t valueLength = b[at + 2] | (b[at + 3] << 8);
        const unsigned char *name = b + at + 6;
        const unsigned char *value = name + nameLength;
        // Likewise for the name and value bytes, before the comparison and the copy touch them.
        if (at + 6 + nameLength + valueLength > length)
            break;
        if (nameLength == strlen(itemName) &&
            strncasecmp(reinterpret_cast<const char *>(name), itemName, nameLength) == 0) {
            // Keeps one byte for the terminator: "Person" with size 4 is cut to "Per".
            size_t n = valueLength < size ? valueLength : size - 1u;
            memcpy(buffer, value, n);
            buffer[n] = '\0';
            return 1;
        }
        at += 6 + nameLength + valueLength;
    }
    return 0;
}

// Neither db nor id is checked against the script, so any id opens unless a "fail" directive says
// otherwise.
Status NSFNoteOpen(DbHandle db, NoteId id, uint16_t flags, NoteHandle *note)
{
    Log("NSFNoteOpen db=%u id=%u flags=0x%04X note=%s", db, id, flags, Set(note));
    Status status = Scripted("NSFNoteOpen");
    if (note != nullptr)
        *note = status == NOERROR ? 2 : 0xBAD;
    return status;
}

// text must be null or terminated, since it is logged up to its first zero byte; length is logged
// beside it, so a mismatch can be seen.
Status NSFItemSetText(NoteHandle note, const char *itemName, const char *text, uint32_t length)
{
    Log("NSFItemSetText note=%u item=%s text=%s length=%u", note, Quote(itemName).c_str(),
        Quote(text).c_str(), length);
    return Scripted("NSFItemSetText");
}

Status NSFNotesUpdate(NoteHandle note, uint16_t flags)
{
    Log("NSFNotesUpdate note=%u flags=0x%04X", note, flags);
    return Scripted("NSFNotesUpdate");
}

Status CloseNote(NoteHandle note)
{
    Log("CloseNote note=%u", note);
    return Scripted("CloseNote");
}

uint16_t LoadStatusText(uint16_t module, Status errorNumber, char *buffer, uint16_t size)
{
    Log("LoadStatusText module=%u number=%u size=%u", module, errorNumber, size);
    // Loaded directly because this call does not go through Scripted: it is not counted and "fail"
    // directives do not apply to it.
    LoadScript();
    if (buffer == nullptr || size == 0)
        return 0;
    if (script.unterminatedText) {
        memset(buffer, 'x', size);
        return size;
    }
    int n = snprintf(buffer, size, "Scripted error %u", errorNumber);
    // snprintf returns the length it wanted, not what it stored. "Scripted error 5" has 16
    // characters; with size 10 the buffer holds 9 of them and 9 is returned.
    return static_cast<uint16_t>(n < size ? n : size - 1);
}
}
