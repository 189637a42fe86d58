/*
 * ldif/commands.cpp - dirctl import --ldif and export --ldif: the
 * entries ldif/ldif.cpp reads stored as new documents in one batch, and
 * the documents of a scan written as entries.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ldif/commands.h"
#include "ldif/ldif.h"
#include "listing.h"
#include "nnotes_admin.h"
#include "os_file.h"
#include "status.h"

namespace
{

struct Import {
    DbHandle db;
    ListingTally tally;
    long imported = 0;
};

/* Stores one entry's document as a new note. */
int StoreEntry(void *param, unsigned long line, const std::vector<LdifItem> &items)
{
    Import *import = static_cast<Import *>(param);
    char what[64];
    snprintf(what, sizeof what, "the entry on line %lu", line);
    NoteHandle note = 0;
    Status status = NnNoteCreate(import->db, NOTE_CLASS_DOCUMENT, &note);
    for (size_t i = 0; i < items.size() && status == NOERROR; i++) {
        const LdifItem &item = items[i];
        if (item.type == TYPE_TEXT)
            status = NSFItemSetText(note, item.name.c_str(), item.value.data(),
                                    static_cast<uint32_t>(item.value.size()));
        else
            status = item.value.size() > MAXTEXTVALUE + 2 + 2 * item.values
                         ? static_cast<Status>(ERR_VALUE_TOO_LONG)
                         : NnItemSet(note, item.name.c_str(), TYPE_TEXT_LIST, item.value.data(),
                                     static_cast<uint32_t>(item.value.size()), 1);
    }
    if (status == NOERROR)
        status = NSFNotesUpdate(note, 0);
    if (status == NOERROR)
        TallyNote(note, &import->tally);
    if (note != 0)
        CloseNote(note);
    if (status != NOERROR)
        return DirectoryError(what, status);
    import->imported++;
    return EXIT_OK;
}

Status NNOTES_CALL ExportEntry(void *param, const NnNoteInfo *note, const NnItemInfo *items,
                               uint32_t count)
{
    return WriteLdifEntry(static_cast<LdifExport *>(param), note->noteId, items, count);
}

} // namespace

int CommandImportLdif(const char *server, const char *file, const char *path, bool check)
{
    bool useStdin = strcmp(path, "-") == 0;
    FILE *in = useStdin ? stdin : fopen(path, "r");
    if (in == nullptr) {
        fprintf(stderr, "dirctl: cannot read %s: %s\n", path, strerror(errno));
        return EXIT_FILE;
    }
    int exitCode = EXIT_OK;
    DbHandle db = 0;
    bool initialised = false, batch = false;
    Status status = NotesInitExtended(0, nullptr);
    if (status != NOERROR)
        exitCode = DirectoryError("cannot initialise the directory library", status);
    else
        initialised = true;
    if (exitCode == EXIT_OK)
        OpenDatabase(server, file, &db, &exitCode);
    if (exitCode == EXIT_OK) {
        status = NnBatchBegin(db);
        if (status != NOERROR)
            exitCode = DirectoryError("cannot start the import", status);
        else
            batch = true;
    }
    Import import;
    import.db = db;
    if (exitCode == EXIT_OK) {
        std::string error;
        exitCode = ReadLdifEntries(in, path, StoreEntry, &import, &error);
        if (!error.empty())
            fprintf(stderr, "dirctl: %s\n", error.c_str());
    }
    long imported = import.imported;
    if (batch) {
        status = NnBatchEnd(db, exitCode == EXIT_OK && !check);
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
        if (check)
            fprintf(stderr, "checked %ld entries, nothing was stored\n", imported);
        else
            fprintf(stderr, "imported %ld entries\n", imported);
        ReportListing(stderr, import.tally, {});
    } else if (imported > 0) {
        fprintf(stderr, "dirctl: nothing was imported\n");
    }
    return exitCode;
}

/* The documents of the open database as LDIF entries, to `path` or
 * standard output. */
static int ExportLdif(DbHandle db, const char *path, const char *base, const LdapMap *map,
                      bool verbose)
{
    FILE *out = path != nullptr ? OsOpenOutput(path) : stdout;
    if (out == nullptr) {
        fprintf(stderr, "dirctl: cannot write %s: %s\n", path, strerror(errno));
        return EXIT_FILE;
    }
    LdifExport e;
    e.out = out;
    e.base = base;
    e.map = map;
    Status status = NnScanNotes(db, NOTE_CLASS_DOCUMENT, ExportEntry, &e);
    bool ok = !e.writeFailed && fflush(out) == 0;
    if (path != nullptr && fclose(out) != 0)
        ok = false;
    if (e.unnamedPerson != 0) {
        fprintf(stderr,
                "dirctl: cannot export: note %u is a person without an LdapDN item; give "
                "--base DN to name such persons uid=ShortName (or cn=...) under DN\n",
                static_cast<unsigned>(e.unnamedPerson));
        if (path != nullptr)
            remove(path);
        return EXIT_FILE;
    }
    if (status != NOERROR)
        return DirectoryError("cannot read the notes", status);
    if (!ok) {
        fprintf(stderr, "dirctl: cannot write %s\n", path != nullptr ? path : "the output");
        return EXIT_FILE;
    }
    fprintf(stderr, "exported %ld entries\n", e.entries);
    if (e.leftOut > 0)
        fprintf(stderr, "left out %ld documents that are no persons and have no LdapDN item\n",
                e.leftOut);
    ReportLeftOut(e.left, verbose);
    if (e.badNames > 0)
        fprintf(stderr,
                "dirctl: warning: left out %ld items whose names are no LDAP attribute names "
                "(\"%s\" among them)\n",
                e.badNames, e.badName.c_str());
    return EXIT_OK;
}

int CommandExportLdif(const char *server, const char *file, const char *path, const char *base,
                      const LdifExportOptions &options)
{
    LdapMap map;
    map.ssoSchema = !options.noSsoSchema;
    std::string error;
    if (options.mapFile != nullptr && !ReadLdapMap(options.mapFile, &map, &error)) {
        fprintf(stderr, "dirctl: %s\n", error.c_str());
        return EXIT_FILE;
    }
    Status status = NotesInitExtended(0, nullptr);
    if (status != NOERROR)
        return DirectoryError("cannot initialise the directory library", status);
    DbHandle db = 0;
    int exitCode = EXIT_OK;
    if (OpenDatabase(server, file, &db, &exitCode)) {
        exitCode = ExportLdif(db, path, base, &map, options.verbose);
        CloseDatabase(db);
    }
    NotesTerminate();
    return exitCode;
}
