/*
 * texthelp.h - in-place editing of NUL-terminated byte strings, and the
 * message text of a directory Status.
 *
 * Every routine works byte by byte, with no locale and no notion of
 * multi-byte characters.  Routines that edit a text return the pointer they
 * were given, so calls nest: TrimRightBlanks(TrimLeftSpaces(name)).
 *
 * Where a caller passes values outside what the routines are meant for, they
 * take the safe way out rather than write outside a buffer:
 *   - a null text, set, insert or find does nothing and returns what was
 *     given (IsNumeric of null is 0, DuplicateText of null is null);
 *   - InsertText never lengthens a text past its capacity: an insertion that
 *     would not fit, terminator included, leaves the text unchanged;
 *   - ReplaceAll stops its pass before a replacement that would not fit, and
 *     returns the text unchanged when find is empty;
 *   - DeleteChars that runs past the end cuts the text at the position; a
 *     position at or past the end, or a negative count, changes nothing;
 *   - InsertText at a position past the end appends, below 0 prepends.
 */
#ifndef SSODIR_TEXTHELP_H
#define SSODIR_TEXTHELP_H

#include <stdint.h>

#include "nnotes.h"

/* Removes every trailing byte that is in `set`.  "ab,," with set "," -> "ab". */
char *TrimRightChars(char *text, const char *set);

/* Removes every leading byte that is in `set`.  ",, ab" with set ", " -> "ab". */
char *TrimLeftChars(char *text, const char *set);

/* The text of `status`'s error number, in one static 1024-byte buffer that the
 * module owns; the next call overwrites it.  Always terminated. */
char *ErrorText(Status status);

/* Turns A-Z into a-z; every other byte stays.  "ABC xyz" -> "abc xyz". */
char *LowerCaseText(char *text);

/* A copy of `text` on the heap, which the caller frees; null when the heap
 * refuses. */
char *DuplicateText(const char *text);

/* Removes trailing spaces, tabs, CRs and LFs.  "a \t\r\n" -> "a". */
char *TrimRightBlanks(char *text);

/* Removes leading spaces (not tabs).  "   a " -> "a ". */
char *TrimLeftSpaces(char *text);

/* Deletes `count` bytes at `position`.  ("abcdef", 2, 1) -> "adef". */
char *DeleteChars(char *text, int32_t count, int32_t position);

/* Inserts `insert` at `position` in a text held in `capacity` bytes.
 * ("abc", 16, "XY", 1) -> "aXYbc". */
char *InsertText(char *text, int32_t capacity, const char *insert, int32_t position);

/* One left-to-right pass replacing each occurrence of `find`; the search
 * resumes behind each replacement.  ("p  q   r", 16, "  ", " ") -> "p q  r". */
char *ReplaceAll(char *text, int32_t capacity, const char *find, const char *replacement);

/* 1 when every byte is one of 0-9 (the empty text included), else 0. */
int32_t IsNumeric(const char *text);

#endif
