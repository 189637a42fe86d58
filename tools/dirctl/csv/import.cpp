/*
 * csv/import.cpp - dirctl import: the rows of a CSV file stored as
 * documents in one batch, new ones or, with --key, into the documents they
 * name; then what a name cache would make of them.
 */
#include "csv/import.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "console.h"
#include "csv/csv.h"
#include "listing.h"
#include "nnotes_admin.h"
#include "status.h"
#include "system/system.h"
#include "values.h"

/* The columns an import takes at most.  Far more items than any directory
 * document has, and small enough that a header cannot make a row of empty
 * fields take much memory. */
enum { MAX_COLUMNS = 4096 };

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
        ConsolePrint(stderr, "\r\033[Kimported %s\n",
                     Counted(count, "document", "documents").c_str());
    else
        ConsolePrint(stderr, "\rimporting... %ld documents", count);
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
            ConsolePrint(stderr,
                         "dirctl: line %ld: \"$Class\" must be one note class bit, not \"%s\"\n",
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
                ConsolePrint(stderr, "dirctl: line %ld: %s \"%s\" was on line %ld already\n", line,
                             key->item, k.value.c_str(), seen.first->second);
                *exitCode = EXIT_FILE;
                return false;
            }
            auto found = key->notes.find(keyOf);
            if (found != key->notes.end() && found->second.size() > 1) {
                ConsolePrint(stderr,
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

/* One import, from its check to its report. */
struct CsvImport {
    const char *path;
    bool useStdin;
    FILE *in;
    bool check; /* --check: a dry run, everything but the commit */
    bool progress;
    CsvReader reader;
    std::vector<CsvField> fields;
    std::vector<ImportColumn> columns;
    std::vector<std::string> header;
    int formColumn = -1;
    KeyIndex key;
    ListingTally tally;
    long imported = 0;
};

/* Ends the import's hold on its input. */
static void FreeImport(CsvImport *import)
{
    if (!import->useStdin)
        fclose(import->in);
    delete import;
}

/* Room for a message of the reader, which may name the file twice (the
 * command that converts it). */
static std::vector<char> ErrorRoom(const char *path)
{
    return std::vector<char>(2 * strlen(path) + 512);
}

/* Reads the header: the columns, and the key column of --key. */
static int ReadHeader(CsvImport *import)
{
    const char *csvPath = import->path;
    const char *keyItem = import->key.item;
    size_t count = 0;
    std::vector<char> error = ErrorRoom(csvPath);
    import->reader.fieldLimit = MAX_COLUMNS;
    int rc = CsvRead(&import->reader, &import->fields, &count, error.data(), error.size());
    if (rc <= 0) {
        ConsolePrint(stderr, "dirctl: %s: %s\n", csvPath, rc == 0 ? "no header row" : error.data());
        return EXIT_FILE;
    }
    if (count > MAX_COLUMNS) {
        ConsolePrint(stderr,
                     "dirctl: %s: the header has %zu columns, at most %d columns are taken\n",
                     csvPath, count, MAX_COLUMNS);
        return EXIT_FILE;
    }
    std::unordered_set<std::string> seen; /* the names in lower case */
    for (size_t i = 0; i < count; i++) {
        const std::string &name = import->fields[i].value;
        if (name.empty() || name.size() > 255 ||
            memchr(name.data(), '\0', name.size()) != nullptr) {
            ConsolePrint(stderr, "dirctl: %s: column %zu: an item name must have 1 to 255 bytes\n",
                         csvPath, i + 1);
            return EXIT_FILE;
        }
        if (!seen.insert(LowerCase(name)).second) {
            ConsolePrint(stderr, "dirctl: %s: column \"%s\" appears twice\n", csvPath,
                         name.c_str());
            return EXIT_FILE;
        }
        bool isClass = SameName(name.data(), name.size(), "$Class", 6);
        if (SameName(name.data(), name.size(), "Form", 4))
            import->formColumn = static_cast<int>(i);
        import->columns.push_back({name, isClass});
        import->header.push_back(name);
    }
    const std::vector<ImportColumn> &columns = import->columns;
    for (size_t i = 0; keyItem != nullptr && i < columns.size(); i++)
        if (SameName(columns[i].name.data(), columns[i].name.size(), keyItem, strlen(keyItem)))
            import->key.column = static_cast<int>(i);
    if (keyItem != nullptr &&
        (import->key.column < 0 || columns[static_cast<size_t>(import->key.column)].isClass)) {
        ConsolePrint(stderr, "dirctl: %s: the header has no column \"%s\" for --key\n", csvPath,
                     keyItem);
        return EXIT_FILE;
    }
    // A row's fields past the header's count are counted, not kept.
    import->reader.fieldLimit = columns.size();
    return EXIT_OK;
}

int CsvImportCheck(Call &call)
{
    const char *csvPath = call.args[2];
    bool useStdin = strcmp(csvPath, "-") == 0;
    FILE *in = useStdin ? stdin : fopen(csvPath, "rb");
    if (in == nullptr) {
        ConsolePrint(stderr, "dirctl: cannot read %s: %s\n", csvPath, strerror(errno));
        return EXIT_FILE;
    }
    CsvImport *import = new CsvImport;
    import->path = csvPath;
    import->useStdin = useStdin;
    import->in = in;
    import->check = OptionGiven(call, "check");
    import->key.item = OptionValue(call, "key");
    CsvOpen(&import->reader, in, csvPath, MAXTEXTVALUE);
    int exitCode = ReadHeader(import);
    if (exitCode != EXIT_OK) {
        FreeImport(import);
        return exitCode;
    }
    import->progress = ProgressTerminal();
    call.job = import;
    call.keep = !import->check;
    return EXIT_OK;
}

int CsvImportRun(Call &call)
{
    CsvImport *import = static_cast<CsvImport *>(call.job);
    // The batch holds the database's write lock, so no one can store a note
    // between this look at the keys and the end of the import.
    if (import->key.column >= 0) {
        Status status = NnScanNotes(call.db, NOTE_CLASS_ALL, IndexNote, &import->key);
        if (status != NOERROR)
            return DirectoryError("cannot read the notes", status);
    }
    int exitCode = EXIT_OK;
    size_t count = 0;
    std::vector<char> error = ErrorRoom(import->path);
    const std::vector<ImportColumn> &columns = import->columns;
    for (;;) {
        int rc = CsvRead(&import->reader, &import->fields, &count, error.data(), error.size());
        if (rc == 0)
            break;
        if (rc < 0) {
            ConsolePrint(stderr, "dirctl: %s: %s\n", import->path, error.data());
            return EXIT_FILE;
        }
        if (count != columns.size()) {
            ConsolePrint(stderr, "dirctl: %s: line %ld: %zu fields, but the header has %zu\n",
                         import->path, import->reader.recordLine, count, columns.size());
            return EXIT_FILE;
        }
        if (!ImportRecord(call.db, columns, import->formColumn, import->fields,
                          import->reader.recordLine, &import->key, &import->tally, &exitCode))
            return exitCode;
        import->imported++;
        if (import->progress && import->imported % 10000 == 0)
            Progress(import->imported, false);
    }
    return EXIT_OK;
}

void CsvImportReport(Call &call, int exitCode)
{
    CsvImport *import = static_cast<CsvImport *>(call.job);
    long imported = import->imported;
    bool progress = import->progress;
    const KeyIndex &key = import->key;
    if (exitCode == EXIT_OK) {
        if (import->check)
            ConsolePrint(stderr, "%schecked %s, nothing was stored\n", progress ? "\r\033[K" : "",
                         Counted(imported, "document", "documents").c_str());
        else if (progress)
            Progress(imported, true);
        else
            ConsolePrint(stderr, "imported %s\n",
                         Counted(imported, "document", "documents").c_str());
        if (key.column >= 0)
            ConsolePrint(stderr, "%ld updated by %s, %ld new\n", key.updated, key.item,
                         imported - key.updated);
        ReportListing(stderr, import->tally, import->header);
    } else if (progress && imported >= 10000) {
        ConsolePutc('\n', stderr);
    }
    if (exitCode != EXIT_OK && imported > 0)
        ConsolePrint(stderr, "dirctl: nothing was imported\n");
    FreeImport(import);
}
