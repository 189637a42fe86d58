// dirctl's LDIF import reader and export writer, without a directory: the
// reader hands each entry's document to a sink that keeps it as a note
// would (an item set again replaces the one of that name, in its place).
//
// An input whose first byte is not 0x01 is LDIF.  What the reader accepts,
// written back with the writer and read again, keeps every value that is
// not blank of every item, but the items the writer says it left out for
// names that are no attribute names; it has no blank value, a person has a
// cn and an sn, the items it gained are only those (objectClass, and the
// naming values of the DN), and the DN names the same entry; writing it
// again gives the same bytes.  Every entry is told of with
// its own line (not a blank line or a comment).  An input the reader
// refuses gives one of the messages the README documents, naming the line
// the failing entry starts on (or the line of a NUL byte or an include:
// before any entry's line), and the input cut just before that line is
// read without an error as the entries handed over before it.
//
// An input that starts with 0x01 describes documents as an LDIF import or
// dirctl set leaves them (any DN, even empty, and any value bytes, text
// lists of two or more values): written and read back they hold the same,
// as above.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <ldap.h>

#include "fuzz_input.h"
#include "ldif/ldif.h"
#include "status.h"
#include "values.h"

namespace
{

const char kPath[] = "in.ldif";
const char kNoNul[] = "LDIF has none (a value with one is written in base64)";

struct Document {
    unsigned long line;
    std::vector<LdifItem> items;
};

struct Read {
    std::vector<Document> documents;
    int exitCode;
    std::string error;
};

bool SameItemName(const std::string &a, const std::string &b)
{
    return SameName(a.data(), a.size(), b.data(), b.size());
}

// The document a note holds after its items were set in this order.
int KeepDocument(void *param, unsigned long line, const std::vector<LdifItem> &items)
{
    Document document{line, {}};
    for (const LdifItem &item : items) {
        bool replaced = false;
        for (LdifItem &kept : document.items)
            if (!replaced && SameItemName(kept.name, item.name)) {
                kept = item;
                replaced = true;
            }
        if (!replaced)
            document.items.push_back(item);
    }
    static_cast<Read *>(param)->documents.push_back(document);
    return EXIT_OK;
}

Read ReadText(const std::string &text)
{
    Read r{{}, EXIT_OK, std::string()};
    FILE *f = text.empty() ? fopen("/dev/null", "rb")
                           : fmemopen(const_cast<char *>(text.data()), text.size(), "rb");
    FUZZ_CHECK(f != nullptr);
    r.exitCode = ReadLdifEntries(f, kPath, KeepDocument, &r, &r.error);
    fclose(f);
    FUZZ_CHECK(r.exitCode == EXIT_OK ? r.error.empty() : r.exitCode == EXIT_FILE);
    FUZZ_CHECK(r.exitCode == EXIT_FILE || r.error.empty());
    return r;
}

struct Written {
    std::string text;
    LdifExport result;
};

Written Write(const std::vector<Document> &documents)
{
    Written w;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    FUZZ_CHECK(out != nullptr);
    w.result.out = out;
    w.result.base = nullptr;
    NoteId id = 1;
    for (const Document &d : documents) {
        std::vector<NnItemInfo> items;
        for (const LdifItem &item : d.items)
            items.push_back(NnItemInfo{item.name.data(), item.value.data(),
                                       static_cast<uint32_t>(item.value.size()),
                                       static_cast<uint16_t>(item.name.size()), item.type, 1});
        FUZZ_CHECK(WriteLdifEntry(&w.result, id++, items.data(),
                                  static_cast<uint32_t>(items.size())) == NOERROR);
    }
    FUZZ_CHECK(fclose(out) == 0);
    w.text.assign(buffer, size);
    free(buffer);
    FUZZ_CHECK(!w.result.writeFailed);
    return w;
}

// The README's rule for what export leaves out: a name that is no LDAP
// attribute description, that is a name (a letter, then letters, digits
// and '-') or a numeric OID (numbers without leading zeros joined by
// dots), each followed by any options (';' and letters, digits and '-').
bool KeyChars(const std::string &text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c >= 0x80 || !(isalnum(c) || c == '-'))
            return false;
    return true;
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1)
        parts.push_back(text.substr(at, end - at));
    parts.push_back(text.substr(at));
    return parts;
}

bool AttributeName(const std::string &name)
{
    std::vector<std::string> parts = Split(name, ';');
    const std::string &type = parts[0];
    bool valid = false;
    if (!type.empty() && isalpha(static_cast<unsigned char>(type[0])) &&
        static_cast<unsigned char>(type[0]) < 0x80) {
        valid = KeyChars(type);
    } else {
        std::vector<std::string> numbers = Split(type, '.');
        valid = numbers.size() >= 2;
        for (const std::string &n : numbers)
            valid = valid && !n.empty() && n.find_first_not_of("0123456789") == std::string::npos &&
                    (n.size() == 1 || n[0] != '0');
    }
    for (size_t i = 1; i < parts.size(); i++)
        valid = valid && KeyChars(parts[i]);
    return valid;
}

bool SameItem(const LdifItem &a, const LdifItem &b, bool exactName)
{
    return (exactName ? a.name == b.name : SameItemName(a.name, b.name)) && a.type == b.type &&
           a.value == b.value;
}

void CheckSameDocuments(const std::vector<Document> &want, const std::vector<Document> &got,
                        bool exactNames)
{
    FUZZ_CHECK(want.size() == got.size());
    for (size_t i = 0; i < want.size(); i++) {
        FUZZ_CHECK(want[i].items.size() == got[i].items.size());
        for (size_t j = 0; j < want[i].items.size(); j++)
            FUZZ_CHECK(SameItem(want[i].items[j], got[i].items[j], exactNames));
    }
}

// The messages the reader gives, after "the entry on line N".
const char *const kEntryMessages[] = {
    ": values from a URL (:<) are not read",
    ": a line is not \"name: value\"",
    ": a value (::) is not valid base64",
    " does not start with dn:",
    " is a change record; dirctl reads entries only",
};

// The line a refusal names, after checking that the message is one of the
// README's; 0 for "cannot read the input after line N" with N = 0.
unsigned long RefusedLine(const std::string &error, bool *afterLine)
{
    std::string prefix = std::string(kPath) + ": ";
    FUZZ_CHECK(error.rfind(prefix, 0) == 0);
    std::string rest = error.substr(prefix.size());
    unsigned long line = 0;
    int used = 0;
    for (const char *after : {"cannot read the input after line %lu%n",
                              "the input includes another file (include:) after line %lu%n"})
        if (sscanf(rest.c_str(), after, &line, &used) == 1 &&
            (static_cast<size_t>(used) == rest.size() ||
             rest.substr(static_cast<size_t>(used)) == "; dirctl reads no other file")) {
            *afterLine = true;
            return line;
        }
    // A NUL byte before any line of an entry, or an include: line: the
    // input cut before that line holds the entries handed over.
    if (sscanf(rest.c_str(), "line %lu has a NUL byte%n", &line, &used) == 1 &&
        rest.substr(static_cast<size_t>(used)) == std::string("; ") + kNoNul) {
        *afterLine = true;
        return line - 1;
    }
    if (sscanf(rest.c_str(), "line %lu includes another file (include:)%n", &line, &used) == 1 &&
        rest.substr(static_cast<size_t>(used)) == "; dirctl reads no other file") {
        FUZZ_CHECK(line >= 1);
        *afterLine = true;
        return line - 1;
    }
    *afterLine = false;
    FUZZ_CHECK(sscanf(rest.c_str(), "the entry on line %lu%n", &line, &used) == 1);
    std::string tail = rest.substr(static_cast<size_t>(used));
    bool known = false;
    for (const char *m : kEntryMessages)
        known = known || tail == m;
    // An attribute named as one of dirctl's own items.
    for (const char *own : {"LdapDN", "Form"}) {
        std::string start = " has an attribute \"";
        std::string end = "\", which is dirctl's own item";
        if (tail.size() == start.size() + strlen(own) + end.size() && tail.rfind(start, 0) == 0 &&
            SameName(tail.data() + start.size(), strlen(own), own, strlen(own)) &&
            tail.compare(start.size() + strlen(own), std::string::npos, end) == 0)
            known = true;
    }
    // A value or an attribute name written as it stands that is not UTF-8:
    // the file is to be converted, as the message says how.
    if ((tail.rfind(": the value of ", 0) == 0 || tail.rfind(": an attribute name ", 0) == 0) &&
        tail.find(" is not UTF-8 (byte 0x") != std::string::npos &&
        tail.find("); save the file as UTF-8 (from Latin-1: iconv -f LATIN1 -t UTF-8 ") !=
            std::string::npos)
        known = true;
    // A NUL byte, on the entry's lines or past them.
    unsigned long nulLine = 0;
    if (sscanf(tail.c_str(), " has a NUL byte on line %lu%n", &nulLine, &used) == 1 &&
        tail.substr(static_cast<size_t>(used)) == std::string("; ") + kNoNul)
        known = nulLine >= line;
    FUZZ_CHECK(known);
    FUZZ_CHECK(line >= 1);
    return line;
}

// Line `n` of `text` (from 1), without its line end.
std::string Line(const std::string &text, unsigned long n)
{
    size_t at = 0;
    for (unsigned long i = 1; i < n && at != std::string::npos; i++) {
        at = text.find('\n', at);
        if (at != std::string::npos)
            at++;
    }
    if (at == std::string::npos || at > text.size())
        return "";
    return text.substr(at, text.find('\n', at) - at);
}

// An entry's line: the first of its own, not blank or a comment.
bool EntryLine(const std::string &line)
{
    return !line.empty() && line != "\r" && line[0] != '#';
}

// The first `lines` lines of `text`.
std::string FirstLines(const std::string &text, unsigned long lines)
{
    size_t at = 0;
    for (unsigned long n = 0; n < lines; n++) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return text;
        at = end + 1;
    }
    return text.substr(0, at);
}

// The values of an item: a text list's entries, else its text.
std::vector<std::string> ItemValues(const LdifItem &item)
{
    if (item.type == TYPE_TEXT)
        return {item.value};
    std::vector<std::string> values;
    const unsigned char *v = reinterpret_cast<const unsigned char *>(item.value.data());
    size_t count = v[0] | v[1] << 8, at = 2 + 2 * count;
    for (size_t i = 0; i < count; i++) {
        size_t length = v[2 + 2 * i] | v[3 + 2 * i] << 8;
        values.push_back(item.value.substr(at, length));
        at += length;
    }
    return values;
}

LdifItem MakeItem(const char *name, const std::vector<std::string> &values);

bool BlankValue(const std::string &v)
{
    return v.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A DN as libldap normalizes it, ASCII case ignored; the text itself when
// libldap cannot read it.
std::string DnKey(const std::string &dn)
{
    char *normal = nullptr;
    std::string key = dn;
    if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAPV3, &normal, LDAP_DN_FORMAT_LDAPV3) ==
            LDAP_SUCCESS &&
        normal != nullptr)
        key = normal;
    ldap_memfree(normal);
    for (char &c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

const LdifItem *FindItem(const Document &d, const std::string &name)
{
    for (const LdifItem &item : d.items)
        if (SameItemName(item.name, name))
            return &item;
    return nullptr;
}

// `back`, the document `kept` became once written and read back, holds
// what it should (the rules at the top).
void CheckWrittenBack(const Document &kept, const Document &back)
{
    bool person = !kept.items.empty() && kept.items[0].name == "Form";
    for (const LdifItem &item : kept.items) {
        std::string attribute;
        if (SameItemName(item.name, "Form") || SameItemName(item.name, "LdapDN") ||
            !MapItem(nullptr, person, item.name, &attribute))
            continue; // (what the map leaves out the writer counts: see the callers)
        const LdifItem *got = FindItem(back, item.name);
        for (const std::string &v : ItemValues(item)) {
            if (BlankValue(v))
                continue;
            FUZZ_CHECK(got != nullptr);
            bool there = false;
            for (const std::string &g : ItemValues(*got))
                there = there || g == v;
            FUZZ_CHECK(there);
        }
    }
    const LdifItem *dn = FindItem(back, "LdapDN");
    const LdifItem *was = FindItem(kept, "LdapDN");
    FUZZ_CHECK(dn != nullptr && was != nullptr);
    FUZZ_CHECK(DnKey(dn->value) == DnKey(was->value));
    std::string rdnTypes;
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn->value.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
        parsed != nullptr && parsed[0] != nullptr)
        for (LDAPAVA **ava = parsed[0]; *ava != nullptr; ava++)
            rdnTypes += ";" + std::string((*ava)->la_attr.bv_val, (*ava)->la_attr.bv_len) + ";";
    ldap_dnfree(parsed);
    for (const LdifItem &item : back.items) {
        for (const std::string &v : ItemValues(item))
            FUZZ_CHECK(!BlankValue(v) || SameItemName(item.name, "LdapDN"));
        bool gained = FindItem(kept, item.name) == nullptr;
        if (gained) {
            bool naming = false;
            for (const char *pair :
                 {"cn;FullName", "sn;LastName", "uid;ShortName", "givenName;FirstName",
                  "initials;MiddleInitial", "mail;InternetAddress", "ssoName;SSOName"}) {
                std::string type(pair, strchr(pair, ';')), itemName(strchr(pair, ';') + 1);
                bool rdn = false;
                for (size_t at = 0; (at = rdnTypes.find(';', at)) != std::string::npos;) {
                    size_t end = rdnTypes.find(';', at + 1);
                    rdn = rdn || SameItemName(rdnTypes.substr(at + 1, end - at - 1), type);
                    at = end + 1;
                }
                naming = naming || (rdn && SameItemName(item.name, itemName));
            }
            for (size_t at = 0; (at = rdnTypes.find(';', at)) != std::string::npos;) {
                size_t end = rdnTypes.find(';', at + 1);
                naming = naming || SameItemName(rdnTypes.substr(at + 1, end - at - 1), item.name);
                at = end + 1;
            }
            FUZZ_CHECK(naming || SameItemName(item.name, "objectClass") ||
                       (person && (SameItemName(item.name, "FullName") ||
                                   SameItemName(item.name, "LastName"))));
        }
    }
    if (person) {
        FUZZ_CHECK(FindItem(back, "FullName") != nullptr);
        FUZZ_CHECK(FindItem(back, "LastName") != nullptr);
    }
}

void CheckLdif(const std::string &text)
{
    Read first = ReadText(text);
    if (first.exitCode != EXIT_OK) {
        bool afterLine = false;
        unsigned long line = RefusedLine(first.error, &afterLine);
        if (!afterLine)
            FUZZ_CHECK(EntryLine(Line(text, line)));
        Read before = ReadText(FirstLines(text, afterLine ? line : line - 1));
        FUZZ_CHECK(before.exitCode == EXIT_OK);
        CheckSameDocuments(first.documents, before.documents, true);
        return;
    }
    for (size_t i = 0; i < first.documents.size(); i++) {
        FUZZ_CHECK(EntryLine(Line(text, first.documents[i].line)));
        FUZZ_CHECK(i == 0 || first.documents[i].line > first.documents[i - 1].line);
    }
    // What the directory itself refuses (status 45, 43) goes no further.
    for (const Document &d : first.documents)
        for (const LdifItem &item : d.items)
            if (item.name.empty() || item.name.size() > 255 || item.value.size() > MAXTEXTVALUE)
                return;

    Written written = Write(first.documents);
    FUZZ_CHECK(written.result.entries == static_cast<long>(first.documents.size()));
    FUZZ_CHECK(written.result.leftOut == 0 && written.result.unnamedPerson == 0);
    std::vector<Document> kept = first.documents;
    long leftOut = 0, outsideMap = 0;
    for (Document &d : kept) {
        bool person = !d.items.empty() && d.items[0].name == "Form";
        for (size_t j = 0; j < d.items.size();) {
            bool own =
                SameItemName(d.items[j].name, "Form") || SameItemName(d.items[j].name, "LdapDN");
            std::string attribute;
            bool mapped = own || MapItem(nullptr, person, d.items[j].name, &attribute);
            if (!own && (!mapped || !AttributeName(attribute))) {
                d.items.erase(d.items.begin() + static_cast<long>(j));
                (mapped ? leftOut : outsideMap)++;
            } else {
                j++;
            }
        }
    }
    FUZZ_CHECK(written.result.badNames == leftOut);
    FUZZ_CHECK(written.result.left.count == outsideMap);
    Read again = ReadText(written.text);
    FUZZ_CHECK(again.exitCode == EXIT_OK);
    FUZZ_CHECK(again.documents.size() == kept.size());
    for (size_t i = 0; i < kept.size(); i++)
        CheckWrittenBack(kept[i], again.documents[i]);
    FUZZ_CHECK(Write(again.documents).text == written.text);
}

std::vector<std::string> TakeValues(FuzzInput &in)
{
    std::vector<std::string> values;
    size_t count = TakeByte(in) & 1 ? 2 + TakeBelow(in, 3) : 1;
    for (size_t i = 0; i < count; i++)
        values.push_back(TakeString(in, 40));
    return values;
}

LdifItem MakeItem(const char *name, const std::vector<std::string> &values)
{
    if (values.size() == 1)
        return LdifItem{name, TYPE_TEXT, values[0], 1};
    std::string list;
    auto put16 = [&](size_t v) {
        list.push_back(static_cast<char>(v & 0xff));
        list.push_back(static_cast<char>(v >> 8));
    };
    put16(values.size());
    for (const std::string &v : values)
        put16(v.size());
    for (const std::string &v : values)
        list += v;
    return LdifItem{name, TYPE_TEXT_LIST, list, values.size()};
}

void CheckDocuments(FuzzInput &in)
{
    const char *const names[] = {"FirstName",  "MiddleInitial",      "LastName",    "ShortName",
                                 "FullName",   "InternetAddress",    "description", "member",
                                 "cn;lang-ja", "sn;lang-ja;phonetic"};
    std::vector<Document> documents;
    size_t count = 1 + TakeBelow(in, 4);
    for (size_t i = 0; i < count; i++) {
        Document d{0, {}};
        bool person = TakeByte(in) & 1;
        if (person)
            d.items.push_back(MakeItem("Form", {"Person"}));
        d.items.push_back(MakeItem("LdapDN", {TakeString(in, 60)}));
        if (person)
            d.items.push_back(MakeItem(
                "objectClass", TakeByte(in) & 1
                                   ? std::vector<std::string>{"inetOrgPerson"}
                                   : std::vector<std::string>{"top", "person", "inetOrgPerson"}));
        else if (TakeByte(in) & 1)
            d.items.push_back(MakeItem("objectClass", {"groupOfNames"}));
        unsigned present = TakeByte(in);
        present |= static_cast<unsigned>(TakeByte(in)) << 8;
        for (size_t n = 0; n < sizeof names / sizeof names[0]; n++)
            if ((present >> n & 1) || (person && strcmp(names[n], "FullName") == 0))
                d.items.push_back(MakeItem(names[n], TakeValues(in)));
        documents.push_back(d);
    }
    Written written = Write(documents);
    FUZZ_CHECK(written.result.entries == static_cast<long>(documents.size()));
    FUZZ_CHECK(written.result.badNames == 0 && written.result.leftOut == 0);
    Read back = ReadText(written.text);
    FUZZ_CHECK(back.exitCode == EXIT_OK);
    FUZZ_CHECK(back.documents.size() == documents.size());
    for (size_t i = 0; i < documents.size(); i++)
        CheckWrittenBack(documents[i], back.documents[i]);
    FUZZ_CHECK(Write(back.documents).text == written.text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 0x01) {
        FuzzInput in = MakeInput(data + 1, size - 1);
        CheckDocuments(in);
    } else {
        CheckLdif(std::string(reinterpret_cast<const char *>(data), size));
    }
    return 0;
}
