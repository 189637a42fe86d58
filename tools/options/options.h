/*
 * options.h - the one option parser of the tools (dirctl and
 * quorix-monitor), with getopt_long's conventions:
 *
 *   --name            a flag
 *   --name VALUE      an option with a value; also --name=VALUE
 *   -x, -x VALUE      the short form; also -xVALUE
 *   -xyz              short flags bundled (a letter that takes a value
 *                     takes the rest of the word, or the next word)
 *   --                ends the options: every word after it is an operand
 *   -                 an operand (standard input, for the commands that
 *                     read a file)
 *
 * The options come before the operands, as with getopt's "+": the first
 * operand ends them, so a value such as "-5" after it stays an operand.
 * Nothing is printed: a failure says what was wrong and where, and each
 * tool words its message.
 */
#ifndef SSODIR_TOOLS_OPTIONS_H
#define SSODIR_TOOLS_OPTIONS_H

#include <string>
#include <vector>

/* An option a program or a command takes. */
struct OptionRule {
    const char *name;    /* the long name without "--"; null ends a list */
    char letter;         /* the short option ('Z' for -Z); 0 for none */
    const char *value;   /* the value's name in the usage ("ITEM"); null for a flag */
    bool required;       /* the command cannot run without it (its caller checks) */
    long least, most;    /* most > 0: the value is a whole number from least to most */
    const char *refusal; /* not null: the option is refused with this message */
};

enum OptionFault {
    OPTION_FINE,
    OPTION_UNKNOWN,        /* no option of that name or letter */
    OPTION_NEEDS_VALUE,    /* the last word, and it takes a value */
    OPTION_TAKES_NO_VALUE, /* --flag=VALUE */
    OPTION_REFUSED,        /* an option the rule refuses (its refusal says why) */
    OPTION_OUT_OF_RANGE,   /* a number option whose value is not one from least to most */
};

/* One option as given: its place in the rule list, and its value ("" for a
 * flag). */
struct GivenOption {
    int place;
    const char *value;
};

/* What ParseOptions read: the options in the order given, the operands,
 * and the first fault with the word it was found in ("--kye", "-q") and
 * its rule (null for OPTION_UNKNOWN). */
struct ParsedOptions {
    std::vector<GivenOption> given;
    std::vector<char *> operands;
    OptionFault fault = OPTION_FINE;
    std::string word;
    const OptionRule *rule = nullptr;
};

/* Reads argv[first..argc) against `rules` (ending with a null name).  True
 * when every option is fine; false at the first fault, with what was read
 * before it kept in `out`.  The values point into argv. */
bool ParseOptions(int argc, char **argv, int first, const OptionRule *rules, ParsedOptions *out);

/* The sentence for the fault of `parsed` other than OPTION_UNKNOWN, whose
 * wording is the tool's: "--key needs a value: --key ITEM", "--check takes
 * no value", the refusal, "--watch takes a number of seconds from 1 to
 * 86400". */
std::string OptionFaultText(const ParsedOptions &parsed);

#endif
