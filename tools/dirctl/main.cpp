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
#include "nnotes.h"
#include "nnotes_admin.h"
#include "os/os.h"
#include "status.h"

namespace
{

/* Prints the message and the usage (the command's own for a row that asks
 * for it, else the whole help text) to standard error; EXIT_USAGE. */
int Usage(const std::string &message, const Command *command = nullptr)
{
    if (!message.empty())
        fprintf(stderr, "dirctl: %s\n", message.c_str());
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

/* A whole number in decimal from `least` to `most`. */
bool InRange(const char *text, long least, long most)
{
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= least && value <= most;
}

/* "seconds" for "SECONDS": a value's name in a sentence. */
std::string LowerCase(const char *text)
{
    std::string lower = text;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return lower;
}

/* An option given on the command line: its long name and its value. */
struct GivenOption {
    const char *name;
    const char *value;
};

/* Whether the options of `row` include `option` (a long name, or with
 * `letter` the short one); *place is where. */
bool RowTakes(const Command *row, const char *option, char letter, int *place)
{
    const OptionSpec *options = row->options;
    for (int i = 0; options != nullptr && options[i].name != nullptr; i++)
        if (letter != 0 ? options[i].letter == letter : strcmp(options[i].name, option) == 0) {
            *place = i;
            return true;
        }
    return false;
}

/* The option `option` (or the short `letter`) as one of the rows of the
 * command `name` declares it; null when none takes it. */
const OptionSpec *FindOption(const char *name, const char *option, char letter)
{
    int place = 0;
    for (size_t r = 0; r < commandCount; r++)
        if (strcmp(commands[r].name, name) == 0 && RowTakes(&commands[r], option, letter, &place))
            return &commands[r].options[place];
    return nullptr;
}

/* Reads the command line (argv[1] is the command word) into `call`: the
 * command's options, which of its rows they select, its arguments and a
 * note ID.  EXIT_OK, or EXIT_USAGE after the message and the usage. */
int ReadCommandLine(int argc, char **argv, Call *call)
{
    const char *name = argv[1];
    const Command *plain = nullptr;
    for (size_t r = 0; r < commandCount && plain == nullptr; r++)
        if (strcmp(commands[r].name, name) == 0)
            plain = &commands[r];
    if (plain == nullptr)
        return Usage(std::string("unknown command \"") + name + "\"");
    // The options come first, each "--name" or "--name VALUE", or the
    // short option of one; "--" ends them.
    std::vector<GivenOption> given;
    std::vector<char *> arguments;
    int i = 2;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        const OptionSpec *spec = nullptr;
        if (strncmp(argv[i], "--", 2) == 0)
            spec = FindOption(name, argv[i] + 2, 0);
        else if (argv[i][0] == '-' && argv[i][1] != '\0' && argv[i][2] == '\0')
            spec = FindOption(name, nullptr, argv[i][1]);
        if (spec == nullptr && strncmp(argv[i], "--", 2) != 0)
            break;
        if (spec != nullptr && spec->refusal != nullptr)
            return Usage(spec->refusal, plain);
        if (spec == nullptr || (spec->value != nullptr && i + 1 >= argc))
            return Usage(std::string("unknown option \"") + argv[i] + "\" for " + name, plain);
        const char *value = spec->value != nullptr ? argv[++i] : "";
        if (spec->most > 0 && !InRange(value, spec->least, spec->most))
            return Usage("--" + std::string(spec->name) + " takes a number of " +
                             LowerCase(spec->value) + " from " + std::to_string(spec->least) +
                             " to " + std::to_string(spec->most),
                         plain);
        given.push_back({spec->name, value});
    }
    for (; i < argc; i++)
        arguments.push_back(argv[i]);
    // The row: the one whose form option was given, else the plain one.
    const Command *command = plain;
    for (size_t r = 0; r < commandCount; r++)
        for (const GivenOption &g : given)
            if (strcmp(commands[r].name, name) == 0 && commands[r].form != nullptr &&
                strcmp(commands[r].form, g.name) == 0)
                command = &commands[r];
    for (const GivenOption &g : given) {
        int place = 0;
        if (RowTakes(command, g.name, 0, &place)) {
            call->options[place] = g.value;
            continue;
        }
        const Command *other = nullptr;
        for (size_t r = 0; r < commandCount && other == nullptr; r++)
            if (strcmp(commands[r].name, name) == 0 && RowTakes(&commands[r], g.name, 0, &place))
                other = &commands[r];
        return Usage("--" + std::string(g.name) + " is for " + other->formText + " only", command);
    }
    call->command = command;
    std::string needs;
    for (const OptionSpec *o = command->options; o != nullptr && o->name != nullptr; o++)
        if (o->required)
            needs += std::string(needs.empty() ? "" : " and ") + "--" + o->name + " " + o->value;
    for (int place = 0; command->options != nullptr && command->options[place].name != nullptr;
         place++)
        if (command->options[place].required && call->options[place] == nullptr)
            return Usage(std::string(name) + " needs " + needs, command);
    int args = static_cast<int>(arguments.size());
    if (args < command->minArgs || args > command->maxArgs)
        return Usage(std::string("wrong number of arguments for ") + name, command);
    arguments.push_back(nullptr);
    // The call keeps argv's own strings: copy overwrites a password there.
    for (int a = 0; a < args; a++)
        argv[2 + a] = arguments[static_cast<size_t>(a)];
    argv[2 + args] = nullptr;
    call->args = argv + 2;
    call->argCount = args;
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
        fprintf(stderr, "dirctl: cannot write the output\n");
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
        puts("dirctl (ssodir) " SSODIR_VERSION);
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
