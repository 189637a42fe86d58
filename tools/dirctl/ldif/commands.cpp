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

#include "console.h"
#include "ldif/commands.h"
#include "ldif/ldif.h"
#include "listing.h"
#include "nnotes_admin.h"
#include "os_file.h"
#include "status.h"
#include "values.h"

bool LdapBuilt()
{
    return true;
}

namespace
{

struct Import {
    DbHandle db = 0;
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

/* One import, from its check to its report. */
struct LdifImport {
    const char *path;
    bool useStdin;
    FILE *in;
    bool check;
    Import import;
};

int LdifImportCheck(Call &call)
{
    const char *path = call.args[2];
    bool useStdin = strcmp(path, "-") == 0;
    FILE *in = useStdin ? stdin : fopen(path, "r");
    if (in == nullptr) {
        ConsolePrint(stderr, "dirctl: cannot read %s: %s\n", path, strerror(errno));
        return EXIT_FILE;
    }
    LdifImport *job = new LdifImport{path, useStdin, in, OptionGiven(call, "check"), {}};
    call.job = job;
    call.keep = !job->check;
    return EXIT_OK;
}

int LdifImportRun(Call &call)
{
    LdifImport *job = static_cast<LdifImport *>(call.job);
    job->import.db = call.db;
    std::string error;
    int exitCode = ReadLdifEntries(job->in, job->path, StoreEntry, &job->import, &error);
    if (!error.empty())
        ConsolePrint(stderr, "dirctl: %s\n", error.c_str());
    return exitCode;
}

void LdifImportReport(Call &call, int exitCode)
{
    LdifImport *job = static_cast<LdifImport *>(call.job);
    if (!job->useStdin)
        fclose(job->in);
    long imported = job->import.imported;
    if (exitCode == EXIT_OK) {
        if (job->check)
            ConsolePrint(stderr, "checked %s, nothing was stored\n",
                         Counted(imported, "entry", "entries").c_str());
        else
            ConsolePrint(stderr, "imported %s\n", Counted(imported, "entry", "entries").c_str());
        ReportListing(stderr, job->import.tally, {});
    } else if (imported > 0) {
        ConsolePrint(stderr, "dirctl: nothing was imported\n");
    }
    delete job;
}

/* export --ldif's map: the built-in one, or --map FILE read before the
 * library starts (a bad line is exit 3 with nothing written); without
 * ssodir's schema under --no-sso-schema.  The run reads it from call.job,
 * the report frees it. */
int LdifExportCheck(Call &call)
{
    LdapMap *map = new LdapMap;
    map->ssoSchema = !OptionGiven(call, "no-sso-schema");
    std::string error;
    const char *mapFile = OptionValue(call, "map");
    if (mapFile != nullptr && !ReadLdapMap(mapFile, map, &error)) {
        ConsolePrint(stderr, "dirctl: %s\n", error.c_str());
        delete map;
        return EXIT_FILE;
    }
    call.job = map;
    return EXIT_OK;
}

void LdifExportReport(Call &call, int)
{
    delete static_cast<LdapMap *>(call.job);
    call.job = nullptr;
}

/* The documents of the open database as LDIF entries, to `path` or
 * standard output. */
static int ExportLdif(DbHandle db, const char *path, const char *base, const LdapMap *map,
                      bool verbose)
{
    FILE *out = path != nullptr ? OsOpenOutput(path) : stdout;
    if (out == nullptr) {
        ConsolePrint(stderr, "dirctl: cannot write %s: %s\n", path, strerror(errno));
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
        ConsolePrint(stderr,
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
        ConsolePrint(stderr, "dirctl: cannot write %s\n", path != nullptr ? path : "the output");
        return EXIT_FILE;
    }
    ConsolePrint(stderr, "exported %s\n", Counted(e.entries, "entry", "entries").c_str());
    if (e.leftOut > 0)
        ConsolePrint(stderr, "left out %s\n",
                     Counted(e.leftOut, "document that is no person and has no LdapDN item",
                             "documents that are no persons and have no LdapDN item")
                         .c_str());
    ReportLeftOut(e.left, verbose);
    if (e.badNames == 1)
        ConsolePrint(
            stderr,
            "dirctl: warning: left out 1 item whose name is no LDAP attribute name (\"%s\")\n",
            e.badName.c_str());
    else if (e.badNames > 0)
        ConsolePrint(stderr,
                     "dirctl: warning: left out %ld items whose names are no LDAP attribute names "
                     "(\"%s\" among them)\n",
                     e.badNames, e.badName.c_str());
    return EXIT_OK;
}

int LdifExportRun(Call &call)
{
    return ExportLdif(call.db, call.args.size() == 3 ? call.args[2] : nullptr,
                      OptionValue(call, "base"), static_cast<const LdapMap *>(call.job),
                      OptionGiven(call, "verbose"));
}
