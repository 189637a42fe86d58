/*
 * Turns a database into a map that can be compared by value, and builds the test persons that fill
 * one. A read opens the database, scans its notes and lets a callback append each item as a name
 * and a type-tagged value; Difference then compares two such maps. The person generator depends
 * only on its arguments, so a test can import a CSV and later rebuild the expected items from the
 * same numbers.
 */
#include "directory_state.h"

#include <sqlite3.h>
#include <stdio.h>

Status OpenDirectory(const char *server, const char *file, DbHandle *db)
{
    char path[MAXPATH];
    Status status = BuildNetPath("", server, file, path);
    if (status != NOERROR)
        return status;
    return NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, db, nullptr, nullptr);
}

static Status AddNote(void *param, const NnNoteInfo *note, const NnItemInfo *items, uint32_t count)
{
    // Indexing creates the entry, so a note without items still counts as present.
    NoteItems &out = (*static_cast<DirectoryState *>(param))[note->noteId];
    for (uint32_t i = 0; i < count; i++) {
        char type[8];
        // Four hex digits and a colon go before the value bytes, so a text item reads "0500:" plus
        // its text, and a changed type shows up as a difference.
        snprintf(type, sizeof type, "%04x:", items[i].type);
        out.emplace_back(
            std::string(items[i].name, items[i].nameLength),
            type + std::string(static_cast<const char *>(items[i].value), items[i].valueLength));
    }
    return NOERROR;
}

Status ReadState(DbHandle db, DirectoryState *state)
{
    // AddNote appends, so notes left from an earlier read would get their items twice.
    state->clear();
    return NnScanNotes(db, NOTE_CLASS_ALL, AddNote, state);
}

Status ReadState(const char *server, const char *file, DirectoryState *state)
{
    DbHandle db = 0;
    Status status = OpenDirectory(server, file, &db);
    if (status == NOERROR)
        status = ReadState(db, state);
    // Tests the handle, not the status, so a failed scan still closes the database.
    if (db != 0)
        CloseDatabase(db);
    return status;
}

std::string IntegrityCheck(const std::string &path)
{
    sqlite3 *db = nullptr;
    // Without the create flag a missing file is an error, not a new empty database that would
    // pass.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix");
    std::string result;
    if (rc != SQLITE_OK) {
        result = std::string("cannot open: ") + sqlite3_errstr(rc);
    } else {
        sqlite3_stmt *stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
        while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            if (!result.empty())
                result += "; ";
            result += reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        }
        if (rc != SQLITE_OK)
            result = std::string("cannot check: ") + sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    }
    // SQLite usually hands out a handle even when the open fails, and it must be closed too;
    // closing null does nothing.
    sqlite3_close(db);
    return result;
}

Status SetTextItems(NoteHandle note, const TextItems &items)
{
    for (const auto &[name, value] : items) {
        Status status =
            NSFItemSetText(note, name.c_str(), value.data(), static_cast<uint32_t>(value.size()));
        if (status != NOERROR)
            return status;
    }
    return NOERROR;
}

static const char *const firstNames[] = {"Ann", "John", "Mary Ann", "  Peter", "Zoë", "Łukasz"};
static const char *const lastNames[] = {"Lee", "Smith", "van Dam", "Nuñez", "O'Brien", "Miller  "};

TextItems GeneratedPerson(long n, const std::string &tag)
{
    // For n = 8 and tag "P" this picks "Mary Ann" (8 % 6 = 2) and "Smith" (8 / 6 = 1), giving
    // initial "I", last name "Smith P8" and SSOName "CN=Mary Ann 8/O=Acme". The initial is empty
    // when n divides by 3.
    std::string first = firstNames[n % 6], last = lastNames[(n / 6) % 6];
    return {{"Form", "Person"},
            {"FirstName", first},
            {"MiddleInitial", n % 3 == 0 ? "" : std::string(1, static_cast<char>('A' + n % 26))},
            {"LastName", last + " " + tag + std::to_string(n)},
            {"SSOName", "CN=" + first + " " + std::to_string(n) + "/O=Acme"}};
}

std::string PersonsCsv(long first, long count, const std::string &tag)
{
    // The columns must stay in the item order of GeneratedPerson.
    std::string csv = "Form,FirstName,MiddleInitial,LastName,SSOName\r\n";
    for (long n = first; n < first + count; n++) {
        TextItems p = GeneratedPerson(n, tag);
        // Only empty values are quoted, so generated values and the tag must hold no comma, quote
        // or line break.
        for (size_t i = 0; i < p.size(); i++)
            csv += (i > 0 ? "," : "") + (p[i].second.empty() ? "\"\"" : p[i].second);
        csv += "\r\n";
    }
    return csv;
}

std::string Difference(const DirectoryState &want, const DirectoryState &got)
{
    // The first pass finds missing and changed notes, the second extra ones. Item order counts as
    // well.
    for (const auto &[id, items] : want) {
        auto it = got.find(id);
        if (it == got.end())
            return "note " + std::to_string(id) + " is missing";
        if (it->second != items)
            return "note " + std::to_string(id) + " differs";
    }
    for (const auto &[id, items] : got)
        if (want.find(id) == want.end())
            return "note " + std::to_string(id) + " should not be there";
    return "";
}
