/*
 * csv/import.h - dirctl import of a CSV file (csv/import.cpp): the
 * handlers of its row in the command table, which runs it in a batch.
 */
#ifndef DIRCTL_CSV_IMPORT_H
#define DIRCTL_CSV_IMPORT_H

#include "call.h"

/* Opens the CSV file (the call's third argument, "-" for standard input)
 * and reads its header, before the directory is touched. */
int CsvImportCheck(Call &call);
/* Stores the rows in the open batch; with --check the batch is dropped. */
int CsvImportRun(Call &call);
/* What was imported and what a name cache makes of it; closes the file. */
void CsvImportReport(Call &call, int exitCode);

#endif
