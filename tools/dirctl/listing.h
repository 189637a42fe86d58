/*
 * listing.h - what a name cache would make of imported documents.
 *
 * names lists a document when its Form is exactly "Person" and it has both
 * a FirstName and a LastName item (summary items, their names matched
 * without regard to ASCII case).  An import tallies each stored document
 * against that rule and, when some would be left out, says why: the Form
 * values that are not "Person", the missing name items, and what in the
 * header probably caused them (a misspelt column, spaces after the commas,
 * another separator).
 */
#ifndef DIRCTL_LISTING_H
#define DIRCTL_LISTING_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "nnotes.h"

struct ListingTally {
    long documents = 0;
    long listed = 0;
    long noForm = 0;
    long noFirstName = 0;
    long noLastName = 0;
    std::map<std::string, long> otherForms; /* Form value -> documents */
};

/* Adds one stored note (its open handle) to the tally; notes of other
 * classes than documents are not counted. */
void TallyNote(NoteHandle note, ListingTally *tally);

/* Writes to `out` how many documents a name cache lists and, when that is
 * fewer than all, the causes, with hints from the header's column names
 * (none for an empty header: the documents did not come from a CSV). */
void ReportListing(FILE *out, const ListingTally &tally, const std::vector<std::string> &header);

/* The column of `header` that was probably meant for `wanted` when no column
 * has that name: the same letters with other case, blanks, '_' or '-', or
 * at most two letters typed wrong, left out, added or swapped.  -1: none. */
long NearMissColumn(const std::vector<std::string> &header, const char *wanted);

#endif
