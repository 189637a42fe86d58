/*
 * setsso - writes a single-sign-on name into one person document.
 *
 *   setsso servername noteid ssoname
 *
 * Opens names.nsf on the named server, opens the note with the given note
 * ID, sets its text item "SSOName" to `ssoname` and saves the note.  Prints
 * nothing on success; each failure is one line on standard error.
 *
 * Exit codes: 0 the item was set and the note saved; 1 a bad command line,
 * before any directory call; 2 a directory call failed.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "console.h"
#include "nnotes.h"
#include "texthelp.h"

namespace
{

// What the run holds, from the initialisation to the release.  Each handle
// is 0 while nothing is held, so the release can tell what to give back.
struct UpdateRun {
    Status status;    // of the last directory call whose result counts
    bool initialised; // NotesInitExtended returned 0: terminate at the end
    DbHandle db;
    NoteHandle note;
    char path[MAXPATH];
    TimeStamp dataModified; // stored by the database open, never read
    TimeStamp nonDataModified;
};

void PrintUsage(const char *program)
{
    ConsolePrint(stderr, "Usage:  %s servername noteid ssoname\n", program);
}

// The decimal value of a text of digits (the empty text is 0).  False when
// the value does not fit in a note ID: a mistyped long ID must not wrap round
// onto somebody else's document.  Leading zeros do not count against it.
bool ConvertNoteId(const char *text, NoteId *id)
{
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return false;
    }
    *id = static_cast<NoteId>(value);
    return true;
}

// Records the status of a directory call; when it failed, prints the call's
// line, `format` holding one %d for the whole 16-bit status and one %s for the
// text of its error number.  True when the call succeeded.
bool Succeeded(UpdateRun *run, Status status, const char *format)
{
    run->status = status;
    if (status == NOERROR)
        return true;
    ConsolePrint(stderr, format, static_cast<int>(status & 0xffff), ErrorText(status));
    return false;
}

bool Initialise(UpdateRun *run, int argc, char **argv)
{
    if (!Succeeded(run, NotesInitExtended(argc, argv), "NotesInitExtended() rc %d: %s\n"))
        return false;
    run->initialised = true;
    return true;
}

// The path's own status is not looked at: a path that could not be built is
// left empty, and the open then fails with its own line.
bool OpenDirectory(UpdateRun *run, const char *server)
{
    BuildNetPath("", server, "names.nsf", run->path);
    Status status = NSFDbOpenExtended(run->path, DBOPEN_SHARED, 0, nullptr, &run->db,
                                      &run->dataModified, &run->nonDataModified);
    if (status != NOERROR)
        run->db = 0;
    return Succeeded(run, status, "NSFDbOpenExtended() rc %d: %s\n");
}

bool OpenNote(UpdateRun *run, NoteId id)
{
    Status status = NSFNoteOpen(run->db, id, 0, &run->note);
    if (status != NOERROR)
        run->note = 0;
    return Succeeded(run, status, "NSFNoteOpen() rc %d: %s\n");
}

bool SetSsoName(UpdateRun *run, const char *ssoName)
{
    Status status =
        NSFItemSetText(run->note, "SSOName", ssoName, static_cast<uint32_t>(strlen(ssoName)));
    return Succeeded(run, status, "NSFItemSetText() rc %d: %s\n");
}

bool SaveNote(UpdateRun *run)
{
    return Succeeded(run, NSFNotesUpdate(run->note, 0), "NSFNotesUpdate() rc %d: %s\n");
}

// Gives back what the run holds, newest first.  The results are ignored: the
// outcome is that of the chain.
void Release(UpdateRun *run)
{
    if (run->note != 0)
        CloseNote(run->note);
    if (run->db != 0)
        CloseDatabase(run->db);
    if (run->initialised)
        NotesTerminate();
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "setsso";
    if (argc != 4) {
        PrintUsage(program);
        return 1;
    }
    const char *server = argv[1];
    const char *noteIdText = argv[2];
    const char *ssoName = argv[3];

    if (!IsNumeric(noteIdText)) {
        ConsolePrint(stderr, "Note ID must be numeric\n");
        PrintUsage(program);
        return 1;
    }
    NoteId noteId = 0;
    if (!ConvertNoteId(noteIdText, &noteId)) {
        ConsolePrint(stderr, "Note ID is out of range\n");
        PrintUsage(program);
        return 1;
    }

    // Each step runs only when the one before it succeeded.
    UpdateRun run = {};
    if (Initialise(&run, argc, argv) && OpenDirectory(&run, server) && OpenNote(&run, noteId) &&
        SetSsoName(&run, ssoName))
        SaveNote(&run);
    Release(&run);
    return run.status != NOERROR ? 2 : 0;
}
