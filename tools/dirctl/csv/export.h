/*
 * csv/export.h - dirctl export to CSV (csv/export.cpp).
 */
#ifndef DIRCTL_CSV_EXPORT_H
#define DIRCTL_CSV_EXPORT_H

#include "nnotes.h"

/* Every note of `db` to the CSV file `csvPath`, or standard output when it
 * is null; returns dirctl's exit code. */
int CommandExport(DbHandle db, const char *csvPath);

#endif
