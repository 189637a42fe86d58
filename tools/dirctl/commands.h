/*
 * commands.h - dirctl's command table and the usage text made from it
 * (commands.cpp).
 */
#ifndef DIRCTL_COMMANDS_H
#define DIRCTL_COMMANDS_H

#include <stddef.h>
#include <stdio.h>

#include "call.h"

/* Every command, a row per form, in the order of the usage text. */
extern const Command commands[];
extern const size_t commandCount;

/* The help text: every command with its synopsis and description, the
 * platform's sentence on the data folder, the exit codes. */
void PrintUsage(FILE *out);

/* "usage: dirctl NAME ..." for one row, folded as the help text folds it. */
void PrintCommandUsage(FILE *out, const Command &command);

#endif
