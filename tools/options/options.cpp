/*
 * options.cpp - the tools' option parser (options.h).
 */
#include "options.h"

#include <stdlib.h>
#include <string.h>

namespace
{

/* The place in `specs` of the long name `name` (its first `length` bytes),
 * or of the short `letter`; -1 when there is none. */
int Find(const OptionSpec *specs, const char *name, size_t length, char letter)
{
    for (int i = 0; specs != nullptr && specs[i].name != nullptr; i++) {
        if (letter != 0
                ? specs[i].letter == letter
                : strlen(specs[i].name) == length && strncmp(specs[i].name, name, length) == 0)
            return i;
    }
    return -1;
}

bool InRange(const char *text, long least, long most)
{
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= least && value <= most;
}

bool Fault(ParsedOptions *out, OptionFault fault, const std::string &word, const OptionSpec *spec)
{
    out->fault = fault;
    out->word = word;
    out->spec = spec;
    return false;
}

/* Takes the option at `place` with `value` (null: none yet), checking it
 * against its spec. */
bool Take(ParsedOptions *out, const OptionSpec *specs, int place, const char *value,
          const std::string &word)
{
    const OptionSpec &spec = specs[place];
    if (spec.refusal != nullptr)
        return Fault(out, OPTION_REFUSED, word, &spec);
    if (spec.most > 0 && !InRange(value, spec.least, spec.most))
        return Fault(out, OPTION_OUT_OF_RANGE, word, &spec);
    out->given.push_back({place, value != nullptr ? value : ""});
    return true;
}

} // namespace

bool ParseOptions(int argc, char **argv, int first, const OptionSpec *specs, ParsedOptions *out)
{
    int i = first;
    for (; i < argc; i++) {
        char *word = argv[i];
        if (strcmp(word, "--") == 0) {
            i++;
            break;
        }
        if (word[0] != '-' || word[1] == '\0')
            break; /* the first operand */
        if (word[1] == '-') {
            const char *name = word + 2;
            const char *equals = strchr(name, '=');
            size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : strlen(name);
            int place = Find(specs, name, length, 0);
            std::string shown = std::string(word, static_cast<size_t>(name + length - word));
            if (place < 0)
                return Fault(out, OPTION_UNKNOWN, shown, nullptr);
            const OptionSpec &spec = specs[place];
            const char *value = nullptr;
            if (spec.value == nullptr && equals != nullptr && spec.refusal == nullptr)
                return Fault(out, OPTION_TAKES_NO_VALUE, shown, &spec);
            if (spec.value != nullptr && equals != nullptr)
                value = equals + 1;
            else if (spec.value != nullptr && spec.refusal == nullptr) {
                if (i + 1 >= argc)
                    return Fault(out, OPTION_NEEDS_VALUE, shown, &spec);
                value = argv[++i];
            }
            if (!Take(out, specs, place, value, shown))
                return false;
            continue;
        }
        for (const char *letter = word + 1; *letter != '\0'; letter++) {
            std::string shown = std::string("-") + *letter;
            int place = Find(specs, nullptr, 0, *letter);
            if (place < 0)
                return Fault(out, OPTION_UNKNOWN, shown, nullptr);
            const OptionSpec &spec = specs[place];
            const char *value = nullptr;
            if (spec.value != nullptr && spec.refusal == nullptr) {
                if (letter[1] != '\0')
                    value = letter + 1;
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return Fault(out, OPTION_NEEDS_VALUE, shown, &spec);
            }
            if (!Take(out, specs, place, value, shown))
                return false;
            if (value != nullptr)
                break; /* the value took the rest of the word */
        }
    }
    for (; i < argc; i++)
        out->operands.push_back(argv[i]);
    return true;
}

std::string OptionFaultText(const ParsedOptions &parsed)
{
    const OptionSpec *spec = parsed.spec;
    std::string name = spec != nullptr ? std::string("--") + spec->name : parsed.word;
    switch (parsed.fault) {
    case OPTION_NEEDS_VALUE:
        return parsed.word + " needs a value: " + parsed.word + " " + spec->value;
    case OPTION_TAKES_NO_VALUE:
        return name + " takes no value";
    case OPTION_REFUSED:
        return spec->refusal;
    case OPTION_OUT_OF_RANGE: {
        std::string unit = spec->value;
        for (char &c : unit)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        return name + " takes a number of " + unit + " from " + std::to_string(spec->least) +
               " to " + std::to_string(spec->most);
    }
    default:
        return "unknown option " + parsed.word;
    }
}
