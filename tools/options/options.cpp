/*
 * options.cpp - the tools' option parser (options.h).
 */
#include "options.h"

#include <stdlib.h>
#include <string.h>

namespace
{

/* The place in `rules` of the long name `name` (its first `length` bytes),
 * or of the short `letter`; -1 when there is none. */
int Find(const OptionRule *rules, const char *name, size_t length, char letter)
{
    for (int i = 0; rules != nullptr && rules[i].name != nullptr; i++) {
        if (letter != 0
                ? rules[i].letter == letter
                : strlen(rules[i].name) == length && strncmp(rules[i].name, name, length) == 0)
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

bool Fault(ParsedOptions *out, OptionFault fault, const std::string &word, const OptionRule *rule)
{
    out->fault = fault;
    out->word = word;
    out->rule = rule;
    return false;
}

/* Takes the option at `place` with `value` (null: none yet), checking it
 * against its rule. */
bool Take(ParsedOptions *out, const OptionRule *rules, int place, const char *value,
          const std::string &word)
{
    const OptionRule &rule = rules[place];
    if (rule.refusal != nullptr)
        return Fault(out, OPTION_REFUSED, word, &rule);
    if (rule.most > 0 && !InRange(value, rule.least, rule.most))
        return Fault(out, OPTION_OUT_OF_RANGE, word, &rule);
    out->given.push_back({place, value != nullptr ? value : ""});
    return true;
}

} // namespace

bool ParseOptions(int argc, char **argv, int first, const OptionRule *rules, ParsedOptions *out)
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
            int place = Find(rules, name, length, 0);
            std::string shown = std::string(word, static_cast<size_t>(name + length - word));
            if (place < 0)
                return Fault(out, OPTION_UNKNOWN, shown, nullptr);
            const OptionRule &rule = rules[place];
            const char *value = nullptr;
            if (rule.value == nullptr && equals != nullptr && rule.refusal == nullptr)
                return Fault(out, OPTION_TAKES_NO_VALUE, shown, &rule);
            if (rule.value != nullptr && equals != nullptr)
                value = equals + 1;
            else if (rule.value != nullptr && rule.refusal == nullptr) {
                if (i + 1 >= argc)
                    return Fault(out, OPTION_NEEDS_VALUE, shown, &rule);
                value = argv[++i];
            }
            if (!Take(out, rules, place, value, shown))
                return false;
            continue;
        }
        for (const char *letter = word + 1; *letter != '\0'; letter++) {
            std::string shown = std::string("-") + *letter;
            int place = Find(rules, nullptr, 0, *letter);
            if (place < 0)
                return Fault(out, OPTION_UNKNOWN, shown, nullptr);
            const OptionRule &rule = rules[place];
            const char *value = nullptr;
            if (rule.value != nullptr && rule.refusal == nullptr) {
                if (letter[1] != '\0')
                    value = letter + 1;
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return Fault(out, OPTION_NEEDS_VALUE, shown, &rule);
            }
            if (!Take(out, rules, place, value, shown))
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
    const OptionRule *rule = parsed.rule;
    std::string name = rule != nullptr ? std::string("--") + rule->name : parsed.word;
    switch (parsed.fault) {
    case OPTION_NEEDS_VALUE:
        return parsed.word + " needs a value: " + parsed.word + " " + rule->value;
    case OPTION_TAKES_NO_VALUE:
        return name + " takes no value";
    case OPTION_REFUSED:
        return rule->refusal;
    case OPTION_OUT_OF_RANGE: {
        std::string unit = rule->value;
        for (char &c : unit)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        return name + " takes a number of " + unit + " from " + std::to_string(rule->least) +
               " to " + std::to_string(rule->most);
    }
    default:
        return "unknown option " + parsed.word;
    }
}
