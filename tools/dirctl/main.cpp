/*
 * dirctl - administration of the directory databases of libnnotes.
 *
 *   dirctl COMMAND [OPTIONS] ARGUMENTS
 *   dirctl --help | --version
 *
 * The commands are the rows of the table in commands.cpp, which also makes
 * the help text (dirctl --help lists them).  main reads the command line
 * against the command's row, runs the row's check, starts what the row
 * needs (the library, the database, a batch), runs its handler, ends what
 * it started and lets the handler report.
 *
 * Everything goes through libnnotes; the data directory is the library's
 * (NNOTES_DATA).  Messages go to standard error.  Exit codes: 0 done, 1 usage
 * (or, for get, no such item), 2 the directory reported an error, 3 a file to
 * read or write cannot be used or the CSV input is not valid; sync adds 4
 * and 5 (sync/sync.h).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "call.h"
#include "commands.h"
#include "console.h"
#include "ldif/commands.h"
#include "nnotes.h"
#include "nnotes_admin.h"
#include "options.h"
#include "status.h"
#include "system/system.h"

namespace
{

/* Prints the message and the usage (the command's own for a row that asks
 * for it, else the whole help text) to standard error; EXIT_USAGE. */
int Usage(const std::string &message, const Command *command = nullptr)
{
    if (!message.empty())
        ConsolePrint(stderr, "dirctl: %s\n", message.c_str());
    if (command != nullptr && command->shortUsage)
        PrintCommandUsage(stderr, *command);
    else
        PrintUsage(stderr);
    return EXIT_USAGE;
}

/* A note ID as typed: decimal digits, 1 to 2^31 - 1. */
bool ParseNoteId(const char *text, NoteId *id)
{
    if (text[0] == '\0' || strlen(text) > 10)
        return false;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value == 0 || value >= 0x80000000u)
        return false;
    *id = static_cast<NoteId>(value);
    return true;
}

/* Whether the options of `row` include `option`; *place is where. */
bool RowTakes(const Command *row, const char *option, int *place)
{
    const OptionRule *options = row->options;
    for (int i = 0; options != nullptr && options[i].name != nullptr; i++)
        if (strcmp(options[i].name, option) == 0) {
            *place = i;
            return true;
        }
    return false;
}

/* The options of every row of the command `name`, each once, and the
 * null name that ends them: what its command line is read against. */
std::vector<OptionRule> OptionsOfCommand(const char *name)
{
    std::vector<OptionRule> all;
    for (size_t r = 0; r < commandCount; r++) {
        const OptionRule *options = commands[r].options;
        for (int i = 0; strcmp(commands[r].name, name) == 0 && options != nullptr &&
                        options[i].name != nullptr;
             i++) {
            bool known = false;
            for (const OptionRule &o : all)
                known = known || strcmp(o.name, options[i].name) == 0;
            if (!known)
                all.push_back(options[i]);
        }
    }
    all.push_back({});
    return all;
}

/* The first row of the command `name` (its plain form); null for a word
 * that names no command. */
const Command *FirstRow(const char *name)
{
    for (size_t r = 0; r < commandCount; r++)
        if (strcmp(commands[r].name, name) == 0)
            return &commands[r];
    return nullptr;
}

/* The row of `plain`'s command that runs: the one whose form option was
 * given, else `plain`. */
const Command *RowOfForm(const Command *plain, const ParsedOptions &parsed,
                         const std::vector<OptionRule> &rules)
{
    for (size_t r = 0; r < commandCount; r++)
        for (const GivenOption &g : parsed.given)
            if (strcmp(commands[r].name, plain->name) == 0 && commands[r].form != nullptr &&
                strcmp(commands[r].form, rules[static_cast<size_t>(g.place)].name) == 0)
                return &commands[r];
    return plain;
}

/* Puts the given options into the call, by their places in its row;
 * EXIT_USAGE after the message for one of another form's row, or when an
 * option the row cannot run without is missing. */
int TakeOptions(const ParsedOptions &parsed, const std::vector<OptionRule> &rules, Call *call)
{
    const Command *command = call->command;
    size_t count = 0;
    while (command->options != nullptr && command->options[count].name != nullptr)
        count++;
    call->options.assign(count, nullptr);
    for (const GivenOption &g : parsed.given) {
        const char *option = rules[static_cast<size_t>(g.place)].name;
        int place = 0;
        if (RowTakes(command, option, &place)) {
            call->options[static_cast<size_t>(place)] = g.value;
            continue;
        }
        const Command *other = nullptr;
        for (size_t r = 0; r < commandCount && other == nullptr; r++)
            if (strcmp(commands[r].name, command->name) == 0 &&
                RowTakes(&commands[r], option, &place))
                other = &commands[r];
        return Usage("--" + std::string(option) + " is for " + other->formText + " only", command);
    }
    // "sync needs --ldap URI and --base DN": every option it needs, when one
    // is missing.
    std::string needs;
    bool missing = false;
    for (int i = 0; command->options != nullptr && command->options[i].name != nullptr; i++) {
        const OptionRule &o = command->options[i];
        if (!o.required)
            continue;
        needs += std::string(needs.empty() ? "" : " and ") + "--" + o.name + " " + o.value;
        missing = missing || call->options[static_cast<size_t>(i)] == nullptr;
    }
    if (missing)
        return Usage(std::string(command->name) + " needs " + needs, command);
    return EXIT_OK;
}

/* For a row this build cannot run (it needs libldap, which the build lacks):
 * its check, which says so and fails, before anything else is read.
 * EXIT_OK for every other row. */
int RefuseUnbuilt(const Command *row, Call *call)
{
    if (!row->needsLdap || LdapBuilt())
        return EXIT_OK;
    call->command = row;
    return row->check(*call);
}

/* Reads the command line (argv[1] is the command word) into `call`: the
 * command's options, which of its rows they select, its arguments and a
 * note ID.  EXIT_OK, or EXIT_USAGE after the message and the usage. */
int ReadCommandLine(int argc, char **argv, Call *call)
{
    const char *name = argv[1];
    const Command *plain = FirstRow(name);
    if (plain == nullptr)
        return Usage(std::string("unknown command \"") + name + "\"");
    int refused = RefuseUnbuilt(plain, call);
    if (refused != EXIT_OK)
        return refused;
    // The options (options.h), before the arguments.  A command without
    // options takes every word as an argument, "--" and "-x" too.
    std::vector<OptionRule> rules = OptionsOfCommand(name);
    ParsedOptions parsed;
    if (rules.size() == 1) {
        for (int i = 2; i < argc; i++)
            parsed.operands.push_back(argv[i]);
    } else if (!ParseOptions(argc, argv, 2, rules.data(), &parsed)) {
        if (parsed.fault == OPTION_UNKNOWN)
            return Usage("unknown option \"" + parsed.word + "\" for " + name, plain);
        return Usage(OptionFaultText(parsed), plain);
    }
    const Command *row = RowOfForm(plain, parsed, rules);
    int exitCode = RefuseUnbuilt(row, call);
    if (exitCode != EXIT_OK)
        return exitCode;
    call->command = row;
    exitCode = TakeOptions(parsed, rules, call);
    if (exitCode != EXIT_OK)
        return exitCode;
    const Command *command = call->command;
    call->args = parsed.operands;
    int args = static_cast<int>(call->args.size());
    if (args < command->minArgs || args > command->maxArgs)
        return Usage(std::string("wrong number of arguments for ") + name, command);
    call->server = args >= 1 ? call->args[0] : nullptr;
    call->file = args >= 2 ? call->args[1] : nullptr;
    if (command->takesNoteId && !ParseNoteId(call->args[2], &call->id))
        return Usage(std::string("not a note ID: \"") + call->args[2] + "\"", command);
    return EXIT_OK;
}

/* Starts what the command needs, runs its handler and ends what was
 * started: the batch is stored when the handler succeeded and keeps it. */
int RunCommand(Call &call)
{
    const Command &command = *call.command;
    Status status = NotesInitExtended(0, nullptr);
    if (status != NOERROR)
        return DirectoryError("cannot initialise the directory library", status);
    int exitCode = EXIT_OK;
    bool batch = false;
    if (command.needs != NEEDS_LIBRARY)
        OpenDatabase(call.server, call.file, &call.db, &exitCode);
    if (exitCode == EXIT_OK && command.needs == NEEDS_BATCH) {
        status = NnBatchBegin(call.db);
        if (status != NOERROR)
            exitCode = DirectoryError("cannot start the import", status);
        else
            batch = true;
    }
    if (exitCode == EXIT_OK)
        exitCode = command.run(call);
    if (batch) {
        status = NnBatchEnd(call.db, exitCode == EXIT_OK && call.keep);
        if (status != NOERROR && exitCode == EXIT_OK)
            exitCode = DirectoryError("cannot store the import", status);
    }
    if (call.db != 0)
        CloseDatabase(call.db);
    if (fflush(stdout) != 0 && exitCode == EXIT_OK) {
        ConsolePrint(stderr, "dirctl: cannot write the output\n");
        exitCode = EXIT_FILE;
    }
    NotesTerminate();
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    BinaryStandardStreams();
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout);
        return EXIT_OK;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        ConsolePuts("dirctl (ssodir) " SSODIR_VERSION "\n", stdout);
        return EXIT_OK;
    }
    if (argc < 2)
        return Usage("");
    Call call;
    int exitCode = ReadCommandLine(argc, argv, &call);
    const Command *command = call.command;
    if (exitCode == EXIT_OK && command->check != nullptr)
        exitCode = command->check(call);
    if (exitCode != EXIT_OK)
        return exitCode;
    exitCode = RunCommand(call);
    if (command->report != nullptr)
        command->report(call, exitCode);
    return exitCode;
}
