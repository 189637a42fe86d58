/*
 * dirctl - administration of the directory databases of libnnotes.
 *
 *   dirctl create SERVER FILE                 create a directory database
 *   dirctl import [--check] [--key ITEM] SERVER FILE CSV
 *                                             import documents from CSV ("-": stdin)
 *   dirctl list SERVER FILE                   NOTEID<TAB>FORM<TAB>FULL NAME per document
 *   dirctl show SERVER FILE NOTEID            every item of one note
 *   dirctl get SERVER FILE NOTEID ITEM        one item's value
 *   dirctl set SERVER FILE NOTEID ITEM VALUE  set a text item
 *   dirctl unset SERVER FILE NOTEID ITEM      delete an item
 *   dirctl delete SERVER FILE NOTEID          delete a note
 *   dirctl import --ldif [--check] SERVER FILE LDIF
 *                                             import LDAP entries from LDIF
 *   dirctl export SERVER FILE [CSV]           every note to CSV (stdout without CSV)
 *   dirctl export --ldif [--base DN] [--map FILE] [--no-sso-schema] [--verbose]
 *                SERVER FILE [LDIF]
 *                                             the documents as LDIF entries
 *   dirctl copy SERVER FILE TARGET            copy into another data location
 *   dirctl servers                            the servers
 *   dirctl databases SERVER                   the databases of a server
 *   dirctl drop [--yes] SERVER FILE           remove a database
 *   dirctl where                              the data folder in effect
 *   dirctl --help | --version
 *
 * Everything goes through libnnotes; the data directory is the library's
 * (NNOTES_DATA).  Messages go to standard error.  Exit codes: 0 done, 1 usage
 * (or, for get, no such item), 2 the directory reported an error, 3 a file to
 * read or write cannot be used or the CSV input is not valid.
 *
 * In this file: usage and note IDs; create; upgrade; import (CSV);
 * list; show, get, set, unset, delete; export (CSV and the binary form);
 * main and the table of commands.  The catalogue commands are in
 * catalogue/catalogue.cpp, LDIF in ldif/, the messages of failed
 * calls in status.cpp.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/copy.h"
#include "csv/csv.h"
#include "ldif/commands.h"
#include "listing.h"
#include "nnotes.h"
#include "nnotes_admin.h"
#include "os_file.h"
#include "status.h"
#include "sync/sync.h"
#include "system/system.h"
#include "values.h"

/* The columns an import takes at most.  Far more items than any directory
 * document has, and small enough that a header cannot make a row of empty
 * fields take much memory. */
enum { MAX_COLUMNS = 4096 };

/* The help text: these commands, the platform's sentence on the data folder
 * (system/system.h), then usageEnd. */
static const char usageText[] =
    "usage: dirctl COMMAND ARGUMENTS\n"
    "  create SERVER FILE                 create a directory database (and the server)\n"
    "  import [--check] [--key ITEM] SERVER FILE CSV\n"
    "                                     import documents from a CSV file, - for stdin;\n"
    "                                     --check: a dry run that stores nothing;\n"
    "                                     --key: update the document with the row's ITEM\n"
    "  list SERVER FILE                   one line per document: NOTEID, FORM, FULL NAME\n"
    "  show SERVER FILE NOTEID            every item of one note\n"
    "  get SERVER FILE NOTEID ITEM        print one item's value\n"
    "  set SERVER FILE NOTEID ITEM VALUE  set a text item\n"
    "  unset SERVER FILE NOTEID ITEM      delete an item\n"
    "  delete SERVER FILE NOTEID          delete a note\n"
    "  import --ldif [--check] SERVER FILE LDIF\n"
    "                                     import the entries of an LDIF file\n"
    "  export SERVER FILE [CSV]           every note to CSV (standard output without CSV)\n"
    "  export --ldif [--base DN] [--map FILE] [--no-sso-schema] [--verbose] SERVER FILE [LDIF]\n"
    "                                     the documents as LDIF entries\n"
    "  sync --ldap URI --base DN [--bind DN] [--password-file FILE] [--starttls]\n"
    "       [--full] [--watch SECONDS] SERVER FILE\n"
    "                                     keep an LDAP server's entries equal to the documents\n"
    "  upgrade SERVER FILE                bring a database of an earlier version up to date\n"
    "  copy SERVER FILE TARGET            copy the database into another data location\n"
    "  servers                            the servers, one per line\n"
    "  databases SERVER                   the databases of a server, one per line\n"
    "  drop [--yes] SERVER FILE           remove a database (asks first on a terminal)\n"
    "  where                              the data folder in effect and where it came from\n"
    "  --help, --version\n";
static const char usageEnd[] =
    "The local server is the empty name \"\".\n"
    "Exit codes: 0 done, 1 usage or no such item, 2 directory error, 3 bad or\n"
    "unusable file; sync: 4 entries refused by the LDAP server, 5 LDAP server\n"
    "unreachable, lost or login refused.\n";

static void PrintUsage(FILE *out)
{
    fputs(usageText, out);
    fputs(dataFolderTexts.help, out);
    fputs(usageEnd, out);
}

static int Usage(const char *message)
{
    if (message != nullptr)
        fprintf(stderr, "dirctl: %s\n", message);
    PrintUsage(stderr);
    return EXIT_USAGE;
}

/* A note ID as typed: decimal digits, 1 to 2^31 - 1. */
static bool ParseNoteId(const char *text, NoteId *id)
{
    if (text[0] == '\0' || strlen(text) > 10)
        return false;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value == 0 || value >= 0x80000000u)
        return false;
    *id = static_cast<NoteId>(value);
    return true;
}

/* ASCII letters in lower case, other bytes unchanged: the key under which
 * item names match. */
static std::string LowerCase(const std::string &name)
{
    std::string lower = name;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return lower;
}

static uint32_t Get16(const unsigned char *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

/* ---- create ---------------------------------------------------------- */

static int CommandCreate(const char *server, const char *file)
{
    Status status = NnCreateDatabase(server, file);
    if (status != NOERROR) {
        std::string what = std::string("cannot create ") + file + " on server \"" + server + "\"";
        return DirectoryError(what.c_str(), status, server, file);
    }
    char path[4096];
    if (NnDatabaseFile(server, file, path, sizeof path) == NOERROR)
        fprintf(stderr, "created %s on server \"%s\" in %s\n", file, server, path);
    if (!SameName(file, strlen(file), "names.nsf", 9))
        fprintf(stderr, "note: names and setsso always open names.nsf, not %s\n", file);
    return EXIT_OK;
}

/* ---- upgrade --------------------------------------------------------- */

static int CommandUpgrade(const char *server, const char *file)
{
    int upgraded = 0;
    Status status = NnUpgradeDatabase(server, file, &upgraded);
    if (status != NOERROR) {
        std::string what = std::string("cannot upgrade ") + file + " on server \"" + server + "\"";
        return DirectoryError(what.c_str(), status);
    }
    fprintf(stderr,
            upgraded ? "upgraded %s on server \"%s\"\n" : "%s on server \"%s\" is up to date\n",
            file, server);
    return EXIT_OK;
}

/* ---- import ---------------------------------------------------------- */

struct ImportColumn {
    std::string name;
    bool isClass; /* the "$Class" column: the note class, not an item */
};

/* A note class as written in the "$Class" column: decimal digits (leading
 * zeros are still decimal) or 0x and hex digits, with nothing around them,
 * giving one NOTE_CLASS_ bit. */
static bool ParseClass(const std::string &text, uint16_t *noteClass)
{
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (text.size() == start)
        return false;
    uint32_t value = 0;
    for (size_t i = start; i < text.size(); i++) {
        char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        value = value * (hex ? 16 : 10) + digit;
        if (value > NOTE_CLASS_ALL)
            return false;
    }
    if (value == 0 || (value & (value - 1)) != 0)
        return false;
    *noteClass = static_cast<uint16_t>(value);
    return true;
}

static void Progress(long count, bool final)
{
    if (final)
        fprintf(stderr, "\r\033[Kimported %ld documents\n", count);
    else
        fprintf(stderr, "\rimporting... %ld documents", count);
}

/* import --key: the notes of the database by the value of the key item, and
 * the rows of the file by it.  Both are keyed by the note class and the
 * value, so a key names a note of the class the row makes. */
struct KeyIndex {
    int column = -1; /* the key column; -1 without --key */
    const char *item = nullptr;
    std::unordered_map<std::string, std::vector<NoteId>> notes;
    std::unordered_map<std::string, long> lines; /* the line a key value was on */
    long updated = 0;
};

static std::string KeyOf(uint16_t noteClass, const std::string &value)
{
    return std::to_string(noteClass) + '\0' + value;
}

static Status NNOTES_CALL IndexNote(void *param, const NnNoteInfo *note, const NnItemInfo *items,
                                    uint32_t count)
{
    KeyIndex *index = static_cast<KeyIndex *>(param);
    for (uint32_t i = 0; i < count; i++)
        if (SameName(items[i].name, items[i].nameLength, index->item, strlen(index->item))) {
            std::string value;
            ValueText(items[i].type, items[i].value, items[i].valueLength, &value);
            index->notes[KeyOf(note->noteClass, value)].push_back(note->noteId);
            break;
        }
    return NOERROR;
}

/* "3", "3 and 7", "3, 7 and 9" */
static std::string NoteList(const std::vector<NoteId> &ids)
{
    std::string text;
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0)
            text += i + 1 == ids.size() ? " and " : ", ";
        text += std::to_string(ids[i]);
    }
    return text;
}

/* Stores one record: as a new note, or with --key into the note whose key
 * item has the row's value.  False with *exitCode set on failure. */
static bool ImportRecord(DbHandle db, const std::vector<ImportColumn> &columns, int formColumn,
                         const std::vector<CsvField> &fields, long line, KeyIndex *key,
                         ListingTally *tally, int *exitCode)
{
    uint16_t noteClass = NOTE_CLASS_DOCUMENT;
    for (size_t i = 0; i < columns.size(); i++) {
        const CsvField &f = fields[i];
        if (columns[i].isClass && !(f.value.empty() && !f.quoted) &&
            !ParseClass(f.value, &noteClass)) {
            fprintf(stderr, "dirctl: line %ld: \"$Class\" must be one note class bit, not \"%s\"\n",
                    line, f.value.c_str());
            *exitCode = EXIT_FILE;
            return false;
        }
    }
    NoteId existing = 0;
    if (key->column >= 0) {
        const CsvField &k = fields[static_cast<size_t>(key->column)];
        if (!k.value.empty() || k.quoted) {
            std::string keyOf = KeyOf(noteClass, k.value);
            auto seen = key->lines.emplace(keyOf, line);
            if (!seen.second) {
                fprintf(stderr, "dirctl: line %ld: %s \"%s\" was on line %ld already\n", line,
                        key->item, k.value.c_str(), seen.first->second);
                *exitCode = EXIT_FILE;
                return false;
            }
            auto found = key->notes.find(keyOf);
            if (found != key->notes.end() && found->second.size() > 1) {
                fprintf(stderr,
                        "dirctl: line %ld: %s \"%s\" matches notes %s; a key must name one "
                        "note\n",
                        line, key->item, k.value.c_str(), NoteList(found->second).c_str());
                *exitCode = EXIT_FILE;
                return false;
            }
            if (found != key->notes.end())
                existing = found->second[0];
        }
    }
    NoteHandle note = 0;
    char what[64];
    snprintf(what, sizeof what, "line %ld", line);
    Status status =
        existing != 0 ? NSFNoteOpen(db, existing, 0, &note) : NnNoteCreate(db, noteClass, &note);
    // A document's form is "Person" unless the row gives one; a document
    // that is updated keeps its own when the file has no Form column.
    bool defaultForm = noteClass == NOTE_CLASS_DOCUMENT &&
                       (formColumn < 0 || (fields[static_cast<size_t>(formColumn)].value.empty() &&
                                           !fields[static_cast<size_t>(formColumn)].quoted));
    // The file's names and values are UTF-8, which the admin call takes
    // whatever the code page of the process (NSFItemSetText would read them
    // in that code page).  Text items with the summary flag, as
    // NSFItemSetText makes them.
    if (status == NOERROR && defaultForm && formColumn < 0 && existing == 0)
        status = NnItemSet(note, "Form", TYPE_TEXT, "Person", 6, 1);
    for (size_t i = 0; i < columns.size() && status == NOERROR; i++) {
        const CsvField &f = fields[i];
        if (columns[i].isClass)
            continue;
        if (static_cast<int>(i) == formColumn && defaultForm) {
            status = NnItemSet(note, columns[i].name.c_str(), TYPE_TEXT, "Person", 6, 1);
        } else if (!f.value.empty() || f.quoted) {
            status = NnItemSet(note, columns[i].name.c_str(), TYPE_TEXT, f.value.data(),
                               static_cast<uint32_t>(f.value.size()), 1);
        } else if (existing != 0) {
            // An absent value: the updated document no longer has the item.
            status = NnItemDelete(note, columns[i].name.c_str());
            if ((status & ERR_MASK) == ERR_ITEM_MISSING)
                status = NOERROR;
        }
    }
    if (status == NOERROR)
        status = NSFNotesUpdate(note, 0);
    if (status == NOERROR)
        TallyNote(note, tally);
    if (note != 0)
        CloseNote(note);
    if (status != NOERROR) {
        *exitCode = DirectoryError(what, status);
        return false;
    }
    if (existing != 0)
        key->updated++;
    return true;
}

struct ImportOptions {
    bool check;      /* a dry run: everything but the commit */
    const char *key; /* --key ITEM: rows update the document with that ITEM value */
    bool ldif;       /* the input is LDIF, not CSV */
};

struct ExportOptions {
    bool ldif;                 /* write LDIF, not CSV */
    const char *base;          /* --base DN: names persons without a DN of their own */
    LdifExportOptions entries; /* --map FILE, --no-sso-schema, --verbose */
};

static int CommandImport(const char *server, const char *file, const char *csvPath,
                         const ImportOptions &options)
{
    bool useStdin = strcmp(csvPath, "-") == 0;
    FILE *in = useStdin ? stdin : fopen(csvPath, "rb");
    if (in == nullptr) {
        fprintf(stderr, "dirctl: cannot read %s: %s\n", csvPath, strerror(errno));
        return EXIT_FILE;
    }
    CsvReader reader;
    CsvOpen(&reader, in, MAXTEXTVALUE);
    std::vector<CsvField> fields;
    size_t count = 0;
    char error[256];
    int exitCode = EXIT_OK;
    std::vector<ImportColumn> columns;
    std::vector<std::string> header;
    ListingTally tally;
    int formColumn = -1;

    reader.fieldLimit = MAX_COLUMNS;
    int rc = CsvRead(&reader, &fields, &count, error, sizeof error);
    if (rc <= 0) {
        fprintf(stderr, "dirctl: %s: %s\n", csvPath, rc == 0 ? "no header row" : error);
        exitCode = EXIT_FILE;
    } else if (count > MAX_COLUMNS) {
        fprintf(stderr, "dirctl: %s: the header has %zu columns, at most %d columns are taken\n",
                csvPath, count, MAX_COLUMNS);
        exitCode = EXIT_FILE;
    }
    std::unordered_set<std::string> seen; /* the names in lower case */
    for (size_t i = 0; exitCode == EXIT_OK && i < count; i++) {
        const std::string &name = fields[i].value;
        if (name.empty() || name.size() > 255 ||
            memchr(name.data(), '\0', name.size()) != nullptr) {
            fprintf(stderr, "dirctl: %s: column %zu: an item name must have 1 to 255 bytes\n",
                    csvPath, i + 1);
            exitCode = EXIT_FILE;
            break;
        }
        if (!seen.insert(LowerCase(name)).second) {
            fprintf(stderr, "dirctl: %s: column \"%s\" appears twice\n", csvPath, name.c_str());
            exitCode = EXIT_FILE;
            break;
        }
        bool isClass = SameName(name.data(), name.size(), "$Class", 6);
        if (SameName(name.data(), name.size(), "Form", 4))
            formColumn = static_cast<int>(i);
        columns.push_back({name, isClass});
        header.push_back(name);
    }

    KeyIndex key;
    key.item = options.key;
    for (size_t i = 0; exitCode == EXIT_OK && options.key != nullptr && i < columns.size(); i++)
        if (SameName(columns[i].name.data(), columns[i].name.size(), options.key,
                     strlen(options.key)))
            key.column = static_cast<int>(i);
    if (exitCode == EXIT_OK && options.key != nullptr &&
        (key.column < 0 || columns[static_cast<size_t>(key.column)].isClass)) {
        fprintf(stderr, "dirctl: %s: the header has no column \"%s\" for --key\n", csvPath,
                options.key);
        exitCode = EXIT_FILE;
    }
    // A row's fields past the header's count are counted, not kept.
    reader.fieldLimit = columns.size();
    DbHandle db = 0;
    bool initialised = false;
    bool batch = false;
    long imported = 0;
    bool progress = ProgressTerminal();
    if (exitCode == EXIT_OK) {
        Status status = NotesInitExtended(0, nullptr);
        if (status != NOERROR)
            exitCode = DirectoryError("cannot initialise the directory library", status);
        else
            initialised = true;
    }
    if (exitCode == EXIT_OK)
        OpenDatabase(server, file, &db, &exitCode);
    if (exitCode == EXIT_OK) {
        Status status = NnBatchBegin(db);
        if (status != NOERROR)
            exitCode = DirectoryError("cannot start the import", status);
        else
            batch = true;
    }
    // The batch holds the database's write lock, so no one can store a note
    // between this look at the keys and the end of the import.
    if (exitCode == EXIT_OK && key.column >= 0) {
        Status status = NnScanNotes(db, NOTE_CLASS_ALL, IndexNote, &key);
        if (status != NOERROR)
            exitCode = DirectoryError("cannot read the notes", status);
    }
    while (exitCode == EXIT_OK) {
        rc = CsvRead(&reader, &fields, &count, error, sizeof error);
        if (rc == 0)
            break;
        if (rc < 0) {
            fprintf(stderr, "dirctl: %s: %s\n", csvPath, error);
            exitCode = EXIT_FILE;
            break;
        }
        if (count != columns.size()) {
            fprintf(stderr, "dirctl: %s: line %ld: %zu fields, but the header has %zu\n", csvPath,
                    reader.recordLine, count, columns.size());
            exitCode = EXIT_FILE;
            break;
        }
        if (!ImportRecord(db, columns, formColumn, fields, reader.recordLine, &key, &tally,
                          &exitCode))
            break;
        imported++;
        if (progress && imported % 10000 == 0)
            Progress(imported, false);
    }
    if (batch) {
        Status status = NnBatchEnd(db, exitCode == EXIT_OK && !options.check);
        if (status != NOERROR && exitCode == EXIT_OK)
            exitCode = DirectoryError("cannot store the import", status);
    }
    if (db != 0)
        CloseDatabase(db);
    if (initialised)
        NotesTerminate();
    if (!useStdin)
        fclose(in);
    if (exitCode == EXIT_OK) {
        if (options.check)
            fprintf(stderr, "%schecked %ld documents, nothing was stored\n",
                    progress ? "\r\033[K" : "", imported);
        else if (progress)
            Progress(imported, true);
        else
            fprintf(stderr, "imported %ld documents\n", imported);
        if (key.column >= 0)
            fprintf(stderr, "%ld updated by %s, %ld new\n", key.updated, options.key,
                    imported - key.updated);
        ReportListing(stderr, tally, header);
    } else if (progress && imported >= 10000) {
        fputc('\n', stderr);
    }
    if (exitCode != EXIT_OK && imported > 0)
        fprintf(stderr, "dirctl: nothing was imported\n");
    return exitCode;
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
        putchar(static_cast<unsigned char>(*p) < 0x20 ? ' ' : *p);
}

static char listBuffers[4][MAXSUMMARY];

static Status NNOTES_CALL ListNote(void *, const SEARCH_MATCH *match, const ITEM_TABLE *summary)
{
    static const char *const names[4] = {"Form", "FirstName", "MiddleInitial", "LastName"};
    for (int i = 0; i < 4; i++)
        if (!ReadSummaryText(summary, names[i], listBuffers[i], sizeof listBuffers[i]))
            listBuffers[i][0] = '\0';
    printf("%u\t", static_cast<unsigned>(match->noteId));
    PrintField(listBuffers[0]);
    putchar('\t');
    bool first = true;
    for (int i = 1; i < 4; i++) {
        if (TrimBlanks(listBuffers[i]) == 0)
            continue;
        if (!first)
            putchar(' ');
        PrintField(listBuffers[i]);
        first = false;
    }
    putchar('\n');
    return NOERROR;
}

static int CommandList(DbHandle db)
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
    putchar('"');
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c == '\t')
            fputs("\\t", stdout);
        else if (c == '\r')
            fputs("\\r", stdout);
        else if (c == '\n')
            fputs("\\n", stdout);
        else if (c < 0x20 || c == 0x7f)
            printf("\\x%02X", c);
        else
            putchar(c);
    }
    putchar('"');
}

static void PrintItem(const NnItemInfo &item)
{
    fwrite(item.name, 1, item.nameLength, stdout);
    const unsigned char *value = static_cast<const unsigned char *>(item.value);
    std::string text;
    if (item.type == TYPE_TEXT) {
        fputs("\ttext\t", stdout);
        fputs(item.summary ? "summary\t" : "-\t", stdout);
        PrintQuoted(static_cast<const char *>(item.value), item.valueLength);
    } else if (item.type == TYPE_NUMBER) {
        fputs("\tnumber\t", stdout);
        fputs(item.summary ? "summary\t" : "-\t", stdout);
        ValueText(item.type, item.value, item.valueLength, &text);
        fputs(text.c_str(), stdout);
    } else if (item.type == TYPE_TEXT_LIST) {
        fputs("\ttextlist\t", stdout);
        fputs(item.summary ? "summary\t" : "-\t", stdout);
        uint32_t count = item.valueLength >= 2 ? Get16(value) : 0;
        size_t at = 2 + 2 * static_cast<size_t>(count);
        putchar('[');
        for (uint32_t i = 0; i < count && at <= item.valueLength; i++) {
            size_t entry = Get16(value + 2 + 2 * i);
            if (entry > item.valueLength - at)
                break;
            if (i > 0)
                fputs(", ", stdout);
            PrintQuoted(reinterpret_cast<const char *>(value + at), entry);
            at += entry;
        }
        putchar(']');
    } else {
        printf("\ttype 0x%04X\t%s\t%u bytes", item.type, item.summary ? "summary" : "-",
               item.valueLength);
    }
    putchar('\n');
}

static int CommandShow(DbHandle db, NoteId id)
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
    printf("NoteID\t%u\n", static_cast<unsigned>(info.noteId));
    printf("Class\t0x%04X %s\n", info.noteClass, ClassName(info.noteClass));
    printf("Sequence\t%llu\n", static_cast<unsigned long long>(info.sequence));
    printf("Modified\t%s.%06lld UTC\n", when, fraction);
    printf("Items\t%u\n", info.itemCount);
    NnItemInfo item;
    for (uint32_t i = 0; NnItemGet(note, i, &item) == NOERROR; i++)
        PrintItem(item);
    CloseNote(note);
    return EXIT_OK;
}

static int CommandGet(DbHandle db, NoteId id, const char *itemName)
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
        fwrite(text.data(), 1, text.size(), stdout);
        putchar('\n');
    } else {
        fprintf(stderr, "dirctl: note %u has no item \"%s\"\n", static_cast<unsigned>(id),
                itemName);
        exitCode = EXIT_USAGE;
    }
    CloseNote(note);
    return exitCode;
}

/* Opens the note, changes it with `edit` and stores it. */
static int EditNote(DbHandle db, NoteId id, const char *itemName, const char *value)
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

static int CommandDelete(DbHandle db, NoteId id)
{
    Status status = NnNoteDelete(db, id);
    if (status != NOERROR) {
        char what[64];
        snprintf(what, sizeof what, "cannot delete note %u", static_cast<unsigned>(id));
        return DirectoryError(what, status);
    }
    return EXIT_OK;
}

/* ---- export ---------------------------------------------------------- */

/*
 * One pass over the directory in one snapshot.  Each note's fields go to a
 * scratch file as (column, CSV text) pairs while the columns are collected;
 * the header and the rows are written at the end, each row laid out in the
 * final column order.  A column new to the header goes right before the
 * column of the note's next item that already has one, so a file that was
 * imported comes out with its columns in the order they had.
 */
struct ExportColumn {
    std::string name;
    size_t position;
};

struct Export {
    FILE *scratch;
    std::vector<ExportColumn> columns;
    std::vector<size_t> order; /* column numbers in output order */
    bool anyNonDocument;
    bool writeFailed;
    NoteId classItemNote; /* a note with an item named "$Class", which stops the export */
    std::string row;
    std::string text;
    std::string field;
};

static void Put32(std::string *out, uint32_t v)
{
    char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                 static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    out->append(b, 4);
}

static bool Read32(FILE *f, uint32_t *v)
{
    unsigned char b[4];
    if (fread(b, 1, 4, f) != 4)
        return false;
    *v = b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
    return true;
}

/* The column of a name; -1 when it has none yet. */
static long FindColumn(const Export *e, const char *name, size_t length)
{
    for (size_t c = 0; c < e->columns.size(); c++)
        if (SameName(e->columns[c].name.data(), e->columns[c].name.size(), name, length))
            return static_cast<long>(c);
    return -1;
}

/* The column of item `i` of a note, made when new: placed right before the
 * column of the first later item of the note that has one, else last. */
static size_t ColumnOf(Export *e, const NnItemInfo *items, uint32_t count, uint32_t i)
{
    long found = FindColumn(e, items[i].name, items[i].nameLength);
    if (found >= 0)
        return static_cast<size_t>(found);
    size_t at = e->order.size();
    for (uint32_t k = i + 1; k < count; k++) {
        long later = FindColumn(e, items[k].name, items[k].nameLength);
        if (later >= 0) {
            at = e->columns[static_cast<size_t>(later)].position;
            break;
        }
    }
    size_t column = e->columns.size();
    e->columns.push_back({std::string(items[i].name, items[i].nameLength), at});
    e->order.insert(e->order.begin() + static_cast<std::ptrdiff_t>(at), column);
    for (size_t k = at; k < e->order.size(); k++)
        e->columns[e->order[k]].position = k;
    return column;
}

static Status NNOTES_CALL ExportNote(void *param, const NnNoteInfo *note, const NnItemInfo *items,
                                     uint32_t count)
{
    Export *e = static_cast<Export *>(param);
    if (note->noteClass != NOTE_CLASS_DOCUMENT)
        e->anyNonDocument = true;
    // Such an item could not be told from the class column in the CSV: the
    // header would name "$Class" twice, or import would read the item's
    // value as the note class.
    for (uint32_t i = 0; i < count; i++)
        if (SameName(items[i].name, items[i].nameLength, "$Class", 6)) {
            e->classItemNote = note->noteId;
            return 1;
        }
    e->row.clear();
    Put32(&e->row, note->noteClass);
    Put32(&e->row, count);
    for (uint32_t i = 0; i < count; i++) {
        size_t column = ColumnOf(e, items, count, i);
        ValueText(items[i].type, items[i].value, items[i].valueLength, &e->text);
        e->field.clear();
        CsvAppendField(&e->field, e->text.data(), e->text.size());
        Put32(&e->row, static_cast<uint32_t>(column));
        Put32(&e->row, static_cast<uint32_t>(e->field.size()));
        e->row += e->field;
    }
    if (fwrite(e->row.data(), 1, e->row.size(), e->scratch) != e->row.size())
        e->writeFailed = true;
    return NOERROR;
}

/* Writes the header and the rows from the scratch file. */
static bool WriteExport(Export *e, FILE *out)
{
    std::string line;
    bool first = true;
    if (e->anyNonDocument) {
        line = "$Class";
        first = false;
    }
    for (size_t c : e->order) {
        if (!first)
            line.push_back(',');
        CsvAppendField(&line, e->columns[c].name.data(), e->columns[c].name.size());
        first = false;
    }
    line += "\r\n";
    if (fwrite(line.data(), 1, line.size(), out) != line.size())
        return false;
    rewind(e->scratch);
    std::vector<std::string> cells(e->columns.size());
    uint32_t noteClass, count;
    while (Read32(e->scratch, &noteClass) && Read32(e->scratch, &count)) {
        for (std::string &cell : cells)
            cell.clear();
        for (uint32_t i = 0; i < count; i++) {
            uint32_t column, length;
            if (!Read32(e->scratch, &column) || !Read32(e->scratch, &length) ||
                column >= cells.size())
                return false;
            cells[column].resize(length);
            if (length > 0 && fread(cells[column].data(), 1, length, e->scratch) != length)
                return false;
        }
        line.clear();
        first = true;
        if (e->anyNonDocument) {
            line += std::to_string(noteClass);
            first = false;
        }
        for (size_t c : e->order) {
            if (!first)
                line.push_back(',');
            line += cells[c];
            first = false;
        }
        line += "\r\n";
        if (fwrite(line.data(), 1, line.size(), out) != line.size())
            return false;
    }
    return true;
}

static int CommandExport(DbHandle db, const char *csvPath)
{
    Export e;
    e.scratch = ScratchFile();
    e.anyNonDocument = false;
    e.writeFailed = false;
    e.classItemNote = 0;
    if (e.scratch == nullptr) {
        fprintf(stderr, "dirctl: cannot make a scratch file for the export\n");
        return EXIT_FILE;
    }
    Status status = NnScanNotes(db, NOTE_CLASS_ALL, ExportNote, &e);
    if (e.classItemNote != 0) {
        fclose(e.scratch);
        fprintf(stderr,
                "dirctl: cannot export: note %u has an item named \"$Class\", which a CSV "
                "cannot tell from the note class; remove it with dirctl unset\n",
                static_cast<unsigned>(e.classItemNote));
        return EXIT_FILE;
    }
    if (status != NOERROR) {
        fclose(e.scratch);
        return DirectoryError("cannot read the notes", status);
    }
    FILE *out = csvPath != nullptr ? OsOpenOutput(csvPath) : stdout;
    if (out == nullptr) {
        fclose(e.scratch);
        fprintf(stderr, "dirctl: cannot write %s: %s\n", csvPath, strerror(errno));
        return EXIT_FILE;
    }
    bool ok = !e.writeFailed && fflush(e.scratch) == 0 && WriteExport(&e, out);
    fclose(e.scratch);
    if (fflush(out) != 0)
        ok = false;
    if (csvPath != nullptr && fclose(out) != 0)
        ok = false;
    if (!ok) {
        fprintf(stderr, "dirctl: cannot write %s\n", csvPath != nullptr ? csvPath : "the output");
        return EXIT_FILE;
    }
    return EXIT_OK;
}

/* ---- main ------------------------------------------------------------ */

struct Command {
    const char *name;
    int minArgs, maxArgs; /* after the command word and its options */
    bool takesNoteId;
    bool opensDatabase; /* works on the database SERVER FILE */
};

static const Command commands[] = {
    {"create", 2, 2, false, false},    {"import", 3, 3, false, false},
    {"list", 2, 2, false, true},       {"show", 3, 3, true, true},
    {"get", 4, 4, true, true},         {"set", 5, 5, true, true},
    {"unset", 4, 4, true, true},       {"delete", 3, 3, true, true},
    {"export", 2, 3, false, true},     {"servers", 0, 0, false, false},
    {"databases", 1, 1, false, false}, {"drop", 2, 2, false, false},
    {"where", 0, 0, false, false},     {"copy", 3, 3, false, false},
    {"upgrade", 2, 2, false, false},
};

/* The options of import and drop, which come right after the command word;
 * they are taken out of argv.  False (the message printed) for an option
 * the command does not take. */
static bool TakeOptions(int *argc, char **argv, ImportOptions *import, ExportOptions *exporting,
                        bool *yes)
{
    bool isImport = strcmp(argv[1], "import") == 0, isDrop = strcmp(argv[1], "drop") == 0;
    bool isExport = strcmp(argv[1], "export") == 0;
    int kept = 2;
    int i = 2;
    for (; i < *argc && strncmp(argv[i], "--", 2) == 0 && (isImport || isDrop || isExport); i++) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        if (isImport && strcmp(argv[i], "--check") == 0) {
            import->check = true;
        } else if (isImport && strcmp(argv[i], "--key") == 0 && i + 1 < *argc) {
            import->key = argv[++i];
        } else if (isImport && strcmp(argv[i], "--ldif") == 0) {
            import->ldif = true;
        } else if (isExport && strcmp(argv[i], "--ldif") == 0) {
            exporting->ldif = true;
        } else if (isExport && strcmp(argv[i], "--base") == 0 && i + 1 < *argc) {
            exporting->base = argv[++i];
        } else if (isExport && strcmp(argv[i], "--map") == 0 && i + 1 < *argc) {
            exporting->entries.mapFile = argv[++i];
        } else if (isExport && strcmp(argv[i], "--no-sso-schema") == 0) {
            exporting->entries.noSsoSchema = true;
        } else if (isExport && strcmp(argv[i], "--verbose") == 0) {
            exporting->entries.verbose = true;
        } else if (isDrop && strcmp(argv[i], "--yes") == 0) {
            *yes = true;
        } else {
            std::string message = std::string("unknown option \"") + argv[i] + "\" for " + argv[1];
            Usage(message.c_str());
            return false;
        }
    }
    for (; i < *argc; i++)
        argv[kept++] = argv[i];
    argv[kept] = nullptr;
    *argc = kept;
    const char *wrong = import->ldif && import->key != nullptr ? "--key is for CSV files only"
                        : (exporting->base != nullptr || exporting->entries.mapFile != nullptr ||
                           exporting->entries.noSsoSchema || exporting->entries.verbose) &&
                                !exporting->ldif
                            ? "--base, --map, --no-sso-schema and --verbose are for --ldif only"
                            : nullptr;
    if (wrong != nullptr) {
        Usage(wrong);
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    BinaryStandardStreams();
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout);
        return EXIT_OK;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts("dirctl (ssodir) " SSODIR_VERSION);
        return EXIT_OK;
    }
    if (argc < 2)
        return Usage(nullptr);
    if (strcmp(argv[1], "sync") == 0)
        return CommandSync(argc - 2, argv + 2);
    ImportOptions importOptions = {false, nullptr, false};
    ExportOptions exportOptions = {false, nullptr, {}};
    bool yes = false;
    if (!TakeOptions(&argc, argv, &importOptions, &exportOptions, &yes))
        return EXIT_USAGE;
    const Command *command = nullptr;
    for (const Command &c : commands)
        if (strcmp(argv[1], c.name) == 0)
            command = &c;
    if (command == nullptr) {
        std::string message = std::string("unknown command \"") + argv[1] + "\"";
        return Usage(message.c_str());
    }
    int args = argc - 2;
    if (args < command->minArgs || args > command->maxArgs) {
        std::string message = std::string("wrong number of arguments for ") + command->name;
        return Usage(message.c_str());
    }
    const char *server = args >= 1 ? argv[2] : nullptr;
    const char *file = args >= 2 ? argv[3] : nullptr;
    NoteId id = 0;
    if (command->takesNoteId && !ParseNoteId(argv[4], &id)) {
        std::string message = std::string("not a note ID: \"") + argv[4] + "\"";
        return Usage(message.c_str());
    }
    if (strcmp(command->name, "import") == 0 && importOptions.ldif)
        return CommandImportLdif(server, file, argv[4], importOptions.check);
    if (strcmp(command->name, "export") == 0 && exportOptions.ldif)
        return CommandExportLdif(server, file, args == 3 ? argv[4] : nullptr, exportOptions.base,
                                 exportOptions.entries);
    if (strcmp(command->name, "import") == 0)
        return CommandImport(server, file, argv[4], importOptions);
    if (strcmp(command->name, "set") == 0 && SameName(argv[5], strlen(argv[5]), "$Class", 6)) {
        fprintf(stderr, "dirctl: \"$Class\" names the note class in a CSV; it cannot be set "
                        "as an item\n");
        return EXIT_USAGE;
    }

    Status status = NotesInitExtended(argc, argv);
    if (status != NOERROR)
        return DirectoryError("cannot initialise the directory library", status);
    int exitCode = EXIT_OK;
    DbHandle db = 0;
    if (strcmp(command->name, "create") == 0)
        exitCode = CommandCreate(server, file);
    else if (strcmp(command->name, "upgrade") == 0)
        exitCode = CommandUpgrade(server, file);
    else if (strcmp(command->name, "copy") == 0)
        exitCode = CommandCopy(server, file, argv[4]);
    else if (strcmp(command->name, "servers") == 0)
        exitCode = CommandServers();
    else if (strcmp(command->name, "databases") == 0)
        exitCode = CommandDatabases(server);
    else if (strcmp(command->name, "drop") == 0)
        exitCode = CommandDrop(server, file, yes);
    else if (strcmp(command->name, "where") == 0)
        exitCode = CommandWhere();
    else if (command->opensDatabase && OpenDatabase(server, file, &db, &exitCode)) {
        if (strcmp(command->name, "list") == 0)
            exitCode = CommandList(db);
        else if (strcmp(command->name, "show") == 0)
            exitCode = CommandShow(db, id);
        else if (strcmp(command->name, "get") == 0)
            exitCode = CommandGet(db, id, argv[5]);
        else if (strcmp(command->name, "set") == 0)
            exitCode = EditNote(db, id, argv[5], argv[6]);
        else if (strcmp(command->name, "unset") == 0)
            exitCode = EditNote(db, id, argv[5], nullptr);
        else if (strcmp(command->name, "delete") == 0)
            exitCode = CommandDelete(db, id);
        else
            exitCode = CommandExport(db, args == 3 ? argv[4] : nullptr);
        CloseDatabase(db);
    }
    if (fflush(stdout) != 0 && exitCode == EXIT_OK) {
        fprintf(stderr, "dirctl: cannot write the output\n");
        exitCode = EXIT_FILE;
    }
    NotesTerminate();
    return exitCode;
}
