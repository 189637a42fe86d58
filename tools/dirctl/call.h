/*
 * call.h - a row of dirctl's command table (the table is in commands.cpp)
 * and one run of a command as its handlers see it: the arguments and
 * options of the command line, read against the row, and the directory
 * that main opened for it (call.cpp).
 */
#ifndef DIRCTL_CALL_H
#define DIRCTL_CALL_H

#include <stddef.h>

#include <vector>

#include "nnotes.h"
#include "options.h"

/* What a command needs started before its handler runs: the library, the
 * database SERVER FILE open as well, or in addition a batch
 * on it (NnBatchBegin), which is stored or dropped at the end. */
enum Needs { NEEDS_LIBRARY, NEEDS_DATABASE, NEEDS_BATCH };

struct Call;

/* One row of the command table: what main reads, checks, starts and runs
 * for the command, and what the usage text says of it.  A command of two
 * forms (import and export: CSV, or LDIF with --ldif) has a row for each;
 * the row whose `form` option is given is the one that runs. */
struct Command {
    const char *name;
    const char *form;          /* the option that selects this row; null for the plain form */
    const char *formText;      /* how messages name the form: "CSV files", "--ldif" */
    const OptionRule *options; /* ends with a null name; may be null */
    const char *arguments;     /* the arguments as the usage shows them: "SERVER FILE [CSV]" */
    int minArgs, maxArgs;      /* after the command word and its options */
    bool takesNoteId;          /* the third argument is a NOTEID */
    Needs needs;
    /* Before the library is started: what can be checked and read without
     * the directory (null: nothing).  A failure returns the exit code after
     * its message, and nothing else runs. */
    int (*check)(Call &call);
    /* The command itself, once `needs` is met; returns the exit code. */
    int (*run)(Call &call);
    /* After the teardown, whatever `run` returned (null: nothing to say);
     * also ends what `check` started. */
    void (*report)(Call &call, int exitCode);
    const char *help; /* the usage text's lines for it, '\n' between them */
    bool shortUsage;  /* a usage error shows this row's usage alone */
    /* The command runs on OpenLDAP's libldap: where the build has none
     * (LdapBuilt), the help leaves the row out, and when it is typed all
     * the same its check says so before the rest of the command line is
     * read. */
    bool needsLdap;
};

struct Call {
    const Command *command = nullptr;
    /* The arguments after the command word and its options: argv's own
     * strings, so that copy can overwrite a password in its target where
     * other users see the command line. */
    std::vector<char *> args;
    const char *server = nullptr; /* args[0] and args[1], when given */
    const char *file = nullptr;
    NoteId id = 0; /* the NOTEID argument of a command that takes one */
    /* By the option's place in the command's list: its value, "" for a flag
     * that was given, null for one that was not. */
    std::vector<const char *> options;
    DbHandle db = 0;     /* NEEDS_DATABASE and NEEDS_BATCH: the open database */
    bool keep = true;    /* NEEDS_BATCH: whether the batch is stored at its end */
    void *job = nullptr; /* what a command's check hands on to its run and report */
};

/* The value of the option `name` in `call`, "" for a flag; null when it was
 * not given.  OptionGiven says whether it was. */
const char *OptionValue(const Call &call, const char *name);
bool OptionGiven(const Call &call, const char *name);

#endif
