/*
 * Stands in for the directory library with no database behind it: initialising and opening fail
 * with ERR_UNSUPPORTED, so setsso stops at its first call and exits with 2.
 */
#include <stdio.h>

#include "nnotes.h"

extern "C" {
Status NotesInitExtended(int, char **) { return ERR_UNSUPPORTED; }
Status NotesTerminate(void) { return NOERROR; }
// The path is emptied even though the call fails, because setsso ignores this status and passes
// the path on.
Status BuildNetPath(const char *, const char *, const char *, char *path) { path[0] = '\0'; return ERR_UNSUPPORTED; }
Status NSFDbOpenExtended(const char *, uint16_t, uint32_t, const TimeStamp *, DbHandle *, TimeStamp *, TimeStamp *) { return ERR_UNSUPPORTED; }
// No open here issues a handle, so whatever handle arrives is a bad one.
Status CloseDatabase(DbHandle) { return ERR_BAD_HANDLE; }
Status NSFSearch(DbHandle, uint32_t, const char *, uint16_t, uint16_t, const TimeStamp *, SearchProc, void *, TimeStamp *) { return ERR_BAD_HANDLE; }
// A size of 0 leaves no room even for the terminator, so nothing is written then.
int ReadSummaryText(const ITEM_TABLE *, const char *, char *buffer, uint16_t size) { if (size > 0) buffer[0] = '\0'; return 0; }
Status NSFNoteOpen(DbHandle, NoteId, uint16_t, NoteHandle *) { return ERR_BAD_HANDLE; }
Status NSFItemSetText(NoteHandle, const char *, const char *, uint32_t) { return ERR_BAD_HANDLE; }
Status NSFNotesUpdate(NoteHandle, uint16_t) { return ERR_BAD_HANDLE; }
Status CloseNote(NoteHandle) { return ERR_BAD_HANDLE; }
// Given enough room, status 7 yields "status 7" and returns 8.
uint16_t LoadStatusText(uint16_t, Status n, char *buffer, uint16_t size) { return static_cast<uint16_t>(snprintf(buffer, size, "status %u", n)); }
}
