/*
 * gen_persons - writes a CSV directory of N generated documents for
 * `dirctl import`:
 *
 *   gen_persons N | dirctl import SERVER names.nsf -
 *
 * The output depends on N alone.  Most documents are persons with FirstName,
 * often a MiddleInitial, LastName, ShortName and InternetAddress; a few
 * hundredths are groups and servers, and some persons have the shapes a real
 * directory has: blanks around names, runs of spaces, no first or no last
 * name, UTF-8 names, a lower-case form.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

// The number of entries feeds the modulo in Pick, so adding, removing or moving a name changes the
// rows a given N produces. The last row holds non-ASCII spellings and a two-word name, which Ascii
// has to reduce.
const char *const firstNames[] = {
    "James",  "Mary",    "Robert", "Patricia", "John",    "Jennifer", "Michael", "Linda",
    "David",  "Susan",   "Thomas", "Karen",    "Daniel",  "Nancy",    "Paul",    "Lisa",
    "Mark",   "Betty",   "Steven", "Sandra",   "Andrew",  "Ashley",   "Joshua",  "Emily",
    "Kevin",  "Donna",   "Brian",  "Michelle", "George",  "Carol",    "Edward",  "Amanda",
    "Ronald", "Melissa", "Jason",  "Deborah",  "Ryan",    "Laura",    "Gary",    "Rebecca",
    "Jacob",  "Sharon",  "Eric",   "Cynthia",  "Stephen", "Kathleen", "Jonas",   "Amy",
    "Søren",  "Zoë",     "José",   "Łukasz",   "Anaïs",   "Björn",    "Ana",     "Mary Ann"};

// The group branch in main draws from this table with a literal 46, its present length; a shorter
// table would let that index run past the end.
const char *const lastNames[] = {
    "Smith",  "Johnson",  "Williams", "Brown",    "Jones",   "Garcia",    "Miller", "Davis",
    "Lee",    "Martinez", "Wilson",   "Anderson", "Taylor",  "Thomas",    "Moore",  "Jackson",
    "Martin", "White",    "Harris",   "Clark",    "Lewis",   "Robinson",  "Walker", "Young",
    "Allen",  "King",     "Wright",   "Scott",    "Hill",    "Green",     "Adams",  "Baker",
    "Nelson", "Carter",   "Mitchell", "Roberts",  "Turner",  "Phillips",  "Parker", "Evans",
    "Müller", "Øster",    "Nuñez",    "O'Brien",  "van Dam", "de la Cruz"};

struct Random {
    // Each draw advances this, so one draw more or less in main shifts everything generated after
    // it.
    uint64_t state;
};

/* splitmix64: small, fast and the same everywhere. */
uint64_t Next(Random *r)
{
    // The sum wraps modulo 2^64, which is well defined for unsigned types; the shifts and
    // multiplications then scramble a copy, leaving the plain sum as the next state.
    uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Returns an index from 0 to n - 1 and uses up one draw; n must not be 0, since it is the divisor.
size_t Pick(Random *r, size_t n)
{
    return static_cast<size_t>(Next(r) % n);
}

/* The field as CSV: quoted when it is empty or holds a comma or quote. */
void Field(std::string *out, const std::string &value, bool last)
{
    // Quoting the empty string keeps it distinct from the bare field Absent writes. Blanks and
    // tabs alone do not cause quoting, so "  James " goes out as it is.
    bool quote = value.empty() || value.find_first_of(",\"\r\n") != std::string::npos;
    if (quote) {
        out->push_back('"');
        for (char c : value) {
            // A quote inside the value is doubled: 5" disk becomes "5"" disk".
            if (c == '"')
                out->push_back('"');
            out->push_back(c);
        }
        out->push_back('"');
    } else {
        *out += value;
    }
    out->push_back(last ? '\n' : ',');
}

/* An absent item: the unquoted empty field. */
void Absent(std::string *out, bool last)
{
    out->push_back(last ? '\n' : ',');
}

// Reduces a name to lower-case ASCII letters for short names and mail addresses. The first byte of
// a multi-byte UTF-8 character becomes x, and its continuation bytes are dropped along with spaces
// and punctuation: "Søren" gives "sxren", "O'Brien" gives "obrien".
std::string Ascii(const char *name)
{
    std::string out;
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        else if (c >= 0x80 && (c & 0xC0) == 0xC0)
            out.push_back('x');
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: gen_persons N\n");
        return 1;
    }
    char *end = nullptr;
    long long count = strtoll(argv[1], &end, 10);
    // Refuses an argument without digits, with trailing text such as "10k", or below zero; 0 is
    // accepted and yields the header line alone.
    if (end == argv[1] || *end != '\0' || count < 0) {
        fprintf(stderr, "gen_persons: N must be a number of documents\n");
        return 1;
    }
    // The fixed seed makes runs repeatable, and since N only bounds the loop, a smaller N gives
    // the opening rows of a larger one.
    Random random = {0x5EED5EED};
    std::string out;
    out.reserve(1 << 20);
    // Every branch below must write these eight columns in this order, the last one with `last`
    // set to end the row.
    out += "Form,FirstName,MiddleInitial,LastName,ShortName,InternetAddress,ListName,Members\n";
    for (long long i = 1; i <= count; i++) {
        // One draw out of 1000 settles the row's shape: 0-14 group, 15-16 server, 17 and up a
        // person.
        uint64_t kind = Next(&random) % 1000;
        if (kind < 15) { // a group
            std::string name = "Group " + std::to_string(i);
            Field(&out, "Group", false);
            for (int k = 0; k < 5; k++)
                Absent(&out, false);
            Field(&out, name, false);
            Field(&out, std::string(lastNames[Pick(&random, 46)]) + " team", true);
            continue;
        }
        if (kind < 17) { // a server
            Field(&out, "Server", false);
            for (int k = 0; k < 5; k++)
                Absent(&out, false);
            Field(&out, "Srv" + std::to_string(i) + "/Acme", false);
            Absent(&out, true);
            continue;
        }
        // Both names are drawn even if one will be left out, because the short name and address
        // are still built from them.
        const char *first = firstNames[Pick(&random, sizeof firstNames / sizeof firstNames[0])];
        const char *last = lastNames[Pick(&random, sizeof lastNames / sizeof lastNames[0])];
        std::string firstName = first, lastName = last, form = "Person";
        bool hasFirst = true, hasLast = true;
        // Groups and servers are gone by now, so the first test means 17-19. Then 20-22 lack a
        // last name, 23-29 get blanks around the first name, 30-34 a tab after the last, 35-36 the
        // lower-case form; 37-999 stay plain.
        if (kind < 20)
            hasFirst = false;
        else if (kind < 23)
            hasLast = false;
        else if (kind < 30)
            firstName = "  " + firstName + " ";
        else if (kind < 35)
            lastName = lastName + "\t";
        else if (kind < 37)
            form = "person";
        Field(&out, form, false);
        if (hasFirst)
            Field(&out, firstName, false);
        else
            Absent(&out, false);
        // About three persons in ten get an initial, and only they use up a second draw for its
        // letter.
        if (Next(&random) % 10 < 3)
            Field(&out, std::string(1, static_cast<char>('A' + Pick(&random, 26))), false);
        else
            Absent(&out, false);
        if (hasLast)
            Field(&out, lastName, false);
        else
            Absent(&out, false);
        std::string shortName = Ascii(first).substr(0, 1) + Ascii(last) + std::to_string(i);
        Field(&out, shortName, false);
        Field(&out, Ascii(first) + "." + Ascii(last) + std::to_string(i) + "@acme.example", false);
        Absent(&out, false);
        Absent(&out, true);
        // Writing out 512 bytes short of the reserved megabyte leaves room for one more row, so
        // the string need not grow.
        if (out.size() > (1 << 20) - 512) {
            fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
