// The tools' option parser (tools/options) against getopt_long's
// conventions: a table of command lines and what each reads as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace
{

// The parser must report this text word for word when -s is given, so the same array sits in the
// rule and in the expected sentence.
const char refusal[] = "not on the command line";
// An empty entry ends the table. A null third field means the option takes no value, and a zero
// letter, as in "number", leaves only the long spelling. The 1 and 10 bound that value at both
// ends, while "value" with 0 and 0 takes any text. Reading looks names up by position here.
const OptionRule rules[] = {
    {"flag", 'f', nullptr, false, 0, 0, nullptr},   {"other", 'o', nullptr, false, 0, 0, nullptr},
    {"value", 'v', "V", false, 0, 0, nullptr},      {"number", 0, "N", false, 1, 10, nullptr},
    {"secret", 's', nullptr, false, 0, 0, refusal}, {},
};

// Indexed by parsed.fault, so the order must follow the values of the fault codes.
const char *const faults[] = {"",        "unknown",     "needs a value", "takes no value",
                              "refused", "out of range"};

// What a command line reads as: "name=value" per option in the order
// given, then "|" and the operands, then "|" and the fault with its word.
std::string Reading(std::vector<std::string> words)
{
    // These pointers lead into the strings of words, a copy of the caller's list, so they are
    // writable and stay valid until the return. No program name comes first, hence the 0 passed to
    // ParseOptions.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    ParsedOptions parsed;
    bool fine = ParseOptions(static_cast<int>(argv.size()), argv.data(), 0, rules, &parsed);
    std::string text;
    // The long name is printed whichever spelling was given: -fo reads as "flag= other=".
    for (const GivenOption &g : parsed.given)
        text += std::string(text.empty() ? "" : " ") + rules[g.place].name + "=" + g.value;
    // The bar is added even with nothing before it, so --bogus alone gives " | | unknown --bogus".
    text += " |";
    for (const char *operand : parsed.operands)
        text += std::string(" ") + operand;
    if (!fine)
        text += std::string(" | ") + faults[parsed.fault] + " " + parsed.word;
    EXPECT_EQ(fine, parsed.fault == OPTION_FINE);
    return text;
}

TEST(OptionParser, ReadsEachSpellingOfGetoptLong)
{
    // In a group of letters, the first that takes a value claims the rest of the word: -vf is
    // value "f", not two options.
    const struct {
        std::vector<std::string> words;
        const char *reading;
    } cases[] = {
        {{"--flag"}, "flag= |"},
        {{"--value", "x"}, "value=x |"},
        {{"--value=x"}, "value=x |"},
        {{"--value=a=b"}, "value=a=b |"},
        {{"--value="}, "value= |"},
        {{"--value", "--flag"}, "value=--flag |"},
        {{"--value=Zoë 李"}, "value=Zoë 李 |"},
        {{"-v", "x"}, "value=x |"},
        {{"-vx"}, "value=x |"},
        {{"-fo"}, "flag= other= |"},
        {{"-fv", "x"}, "flag= value=x |"},
        {{"-fvx", "y"}, "flag= value=x | y"},
        {{"-vf"}, "value=f |"},
        {{"--number", "10"}, "number=10 |"},
        // Operands: the first ends the options; "--" ends them; "-" is one.
        {{"a", "--flag"}, " | a --flag"},
        {{"--flag", "a", "-o"}, "flag= | a -o"},
        {{"--", "--flag", "-o"}, " | --flag -o"},
        {{"-", "--flag"}, " | - --flag"},
        {{"--flag", "--", "--"}, "flag= | --"},
        // Faults, with what was read before them.
        {{"--bogus"}, " | | unknown --bogus"},
        {{"--bogus=1"}, " | | unknown --bogus"},
        {{"--fla"}, " | | unknown --fla"},
        {{"-fq"}, "flag= | | unknown -q"},
        {{"--flag=1"}, " | | takes no value --flag"},
        {{"--value"}, " | | needs a value --value"},
        {{"-fv"}, "flag= | | needs a value -v"},
        {{"--number", "0"}, " | | out of range --number"},
        {{"--number=11"}, " | | out of range --number"},
        {{"--number=1x"}, " | | out of range --number"},
        {{"-s"}, " | | refused -s"},
        {{"--secret=x"}, " | | refused --secret"},
        {{"-os"}, "other= | | refused -s"},
    };
    for (const auto &c : cases) {
        std::string words;
        for (const std::string &w : c.words)
            words += " " + w;
        EXPECT_EQ(Reading(c.words), c.reading) << words;
    }
}

TEST(OptionParser, SaysWhatIsWrongInASentence)
{
    // The sentence repeats the spelling that was typed, -v or --value, while a refused option
    // answers with its rule's own text.
    const struct {
        std::vector<std::string> words;
        const char *text;
    } cases[] = {
        {{"--value"}, "--value needs a value: --value V"},
        {{"-v"}, "-v needs a value: -v V"},
        {{"--flag=yes"}, "--flag takes no value"},
        {{"-s"}, refusal},
        {{"--number=0"}, "--number takes a number of n from 1 to 10"},
    };
    for (const auto &c : cases) {
        // The cases are const and argv needs writable characters, so the words are copied. The
        // copy outlives the OptionFaultText call, as parsed may still point into it.
        std::vector<std::string> words = c.words;
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        ParsedOptions parsed;
        EXPECT_FALSE(ParseOptions(static_cast<int>(argv.size()), argv.data(), 0, rules, &parsed));
        EXPECT_EQ(OptionFaultText(parsed), c.text) << words[0];
    }
}

} // namespace
