/*
 * notes/notes.h - the commands on the notes of one open database
 * (notes/notes.cpp).  Each returns dirctl's exit code, after its message.
 */
#ifndef DIRCTL_NOTES_H
#define DIRCTL_NOTES_H

#include "nnotes.h"

/* list: NOTEID, FORM and FULL NAME of each document, a line each. */
int CommandList(DbHandle db);
/* show: the note's class, sequence, time and every item. */
int CommandShow(DbHandle db, NoteId id);
/* get: one item's value; EXIT_USAGE when the note has no such item. */
int CommandGet(DbHandle db, NoteId id, const char *itemName);
/* set and unset: sets the text item `itemName` to `value`, or deletes it
 * when `value` is null, and stores the note. */
int EditNote(DbHandle db, NoteId id, const char *itemName, const char *value);
/* delete: the note goes; its note ID is not given out again. */
int CommandDelete(DbHandle db, NoteId id);

#endif
