/*
 * ldif/ldif.cpp - import and export of LDIF (RFC 2849), the exchange
 * format of LDAP directories, with OpenLDAP's own LDIF routines (ldif.h:
 * unfolding and parsing lines, base64 both ways, folding on output) over a
 * record reader of our own (NextRecord).
 *
 * An entry is one document.  Its DN is kept in the item "LdapDN", so export
 * writes the DN it came with.  The attributes become text items in the
 * order they come (one with several values a text list) under these names:
 *
 *   givenName -> FirstName   initials -> MiddleInitial   sn -> LastName
 *   uid -> ShortName         mail -> InternetAddress      cn -> FullName
 *
 *   ssoName -> SSOName
 *
 * and every other attribute under its own name, options included
 * ("cn;lang-ja" is an attribute of its own).  An inetOrgPerson entry
 * also gets Form "Person", first, so that a name cache lists it.  Export is
 * the reverse (LdapEntryOf, which sync shares): Form and LdapDN are not
 * attributes, and a person without an LdapDN is named under the base DN
 * given (uid=ShortName, else cn=...), with objectClass inetOrgPerson and a
 * cn composed from its name parts when it has none.  Every person carries
 * our auxiliary class ssoPerson, every other entry with classes ssoDocument,
 * and then, last, ssoNoteId, its note ID, which import leaves out (the stored entry gets an ID of
 * its own).  So an entry survives export and import unchanged but for its note ID, and an entry
 * without our class (an export of an earlier version) imports as before.
 *
 * This file reads and writes the entries; ldif/commands.cpp stores
 * them and scans the directory for them.
 *
 * In this file: an entry and the items of a person (EntryItems); parsing
 * one record (ParseRecord); under "export", attribute names, DNs and values
 * as written (RdnValue, Values, ComposedName); then the two entry points,
 * ReadLdifEntries (records split by NextRecord) and WriteLdifEntry.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <ldap.h>

#include "console.h"
#include "ldif/ldif.h"
#include "ldif/map.h"
#include "status.h"
#include "values.h"

namespace
{

const struct {
    const char *attribute;
    const char *item;
} kMapped[] = {{"givenName", "FirstName"}, {"initials", "MiddleInitial"}, {"sn", "LastName"},
               {"uid", "ShortName"},       {"mail", "InternetAddress"},   {"cn", "FullName"},
               {LDAP_SSO_NAME, "SSOName"}};

const char kDnItem[] = "LdapDN";

bool Same(const std::string &a, const char *b)
{
    return SameName(a.data(), a.size(), b, strlen(b));
}

using Attribute = LdapAttribute;

struct Entry {
    std::string dn;
    bool named = false; /* a dn line was read: the DN may be empty, the root's */
    unsigned long line = 0;
    std::vector<Attribute> attributes;
};

/* The value of a text list of these entries, encoded as nnotes.h gives. */
std::string TextList(const std::vector<std::string> &values)
{
    std::string out;
    auto put16 = [&](size_t v) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
    };
    put16(values.size());
    for (const std::string &v : values)
        put16(v.size());
    for (const std::string &v : values)
        out += v;
    return out;
}

bool IsPerson(const Entry &entry)
{
    for (const Attribute &a : entry.attributes)
        if (Same(a.name, "objectClass"))
            for (const std::string &v : a.values)
                if (Same(v, "inetOrgPerson"))
                    return true;
    return false;
}

/* The items of the document `entry` becomes, in the order they are set. */
void EntryItems(const Entry &entry, std::vector<LdifItem> *items)
{
    items->clear();
    if (IsPerson(entry))
        items->push_back({"Form", TYPE_TEXT, "Person", 1});
    items->push_back({kDnItem, TYPE_TEXT, entry.dn, 1});
    for (const Attribute &a : entry.attributes) {
        // The note ID an export wrote is the exported note's: a stored
        // entry gets a note ID of its own.
        if (Same(a.name, LDAP_NOTE_ID))
            continue;
        std::string item = a.name;
        for (const auto &m : kMapped)
            if (Same(a.name, m.attribute))
                item = m.item;
        if (a.values.size() == 1)
            items->push_back({item, TYPE_TEXT, a.values[0], 1});
        else
            items->push_back({item, TYPE_TEXT_LIST, TextList(a.values), a.values.size()});
    }
}

/* Sets *error to the message `format` gives; returns false. */
bool Fail(std::string *error, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    error->assign(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    vsnprintf(&(*error)[0], error->size(), format, again);
    va_end(again);
    error->resize(error->size() - 1);
    return false;
}

/* Parses the lines of one record into `entry`; false with the message in
 * *error.  A record of only "version: 1" gives an entry without a dn line. */
bool ParseRecord(char *record, unsigned long firstLine, const char *path, Entry *entry,
                 std::string *error)
{
    entry->dn.clear();
    entry->named = false;
    entry->attributes.clear();
    entry->line = firstLine;
    char *next = record;
    bool first = true;
    for (char *line; (line = ldif_getline(&next)) != nullptr;) {
        if (line[0] == '#' || line[0] == '\0')
            continue;
        // A value from a URL (name:< file:///...) would read any file the
        // user can read into the directory: not taken.
        const char *colon = strchr(line, ':');
        if (colon != nullptr && colon[1] == '<') {
            return Fail(error, "%s: the entry on line %lu: values from a URL (:<) are not read",
                        path, firstLine);
        }
        // (The parser decodes in place: what the line was is known before.)
        bool base64 = colon != nullptr && colon[1] == ':';
        struct berval type, value;
        int freeValue = 0;
        if (ldif_parse_line2(line, &type, &value, &freeValue) < 0) {
            if (base64)
                return Fail(error, "%s: the entry on line %lu: a value (::) is not valid base64",
                            path, firstLine);
            return Fail(error, "%s: the entry on line %lu: a line is not \"name: value\"", path,
                        firstLine);
        }
        std::string name(type.bv_val, type.bv_len);
        std::string text(value.bv_val != nullptr ? value.bv_val : "",
                         value.bv_val != nullptr ? value.bv_len : 0);
        if (freeValue)
            ber_memfree(value.bv_val);
        // A value written as it is is UTF-8 text; one in base64 may be
        // anything, binary data included.
        if (size_t at = Utf8Prefix(name.data(), name.size()); at != name.size())
            return Fail(error, "%s: the entry on line %lu: an attribute name %s", path, firstLine,
                        NotUtf8(name.data(), name.size(), at, path).c_str());
        if (size_t at = Utf8Prefix(text.data(), text.size()); !base64 && at != text.size())
            return Fail(error, "%s: the entry on line %lu: the value of %s %s", path, firstLine,
                        name.c_str(), NotUtf8(text.data(), text.size(), at, path).c_str());
        if (first && Same(name, "version") && entry->dn.empty()) {
            continue;
        }
        if (first) {
            if (!Same(name, "dn")) {
                return Fail(error, "%s: the entry on line %lu does not start with dn:", path,
                            firstLine);
            }
            entry->dn = text;
            entry->named = true;
            first = false;
            continue;
        }
        if (Same(name, "changetype") || Same(name, "control")) {
            return Fail(error,
                        "%s: the entry on line %lu is a change record; dirctl reads entries only",
                        path, firstLine);
        }
        if (Same(name, kDnItem) || Same(name, "Form")) {
            return Fail(error,
                        "%s: the entry on line %lu has an attribute \"%s\", which is dirctl's "
                        "own item",
                        path, firstLine, name.c_str());
        }
        Attribute *attribute = nullptr;
        for (Attribute &a : entry->attributes)
            if (SameName(a.name.data(), a.name.size(), name.data(), name.size()))
                attribute = &a;
        if (attribute == nullptr) {
            entry->attributes.push_back({name, {}});
            attribute = &entry->attributes.back();
        }
        attribute->values.push_back(text);
    }
    return true;
}

/* ---- export ---------------------------------------------------------- */

bool Letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool Digit(char c)
{
    return c >= '0' && c <= '9';
}

bool KeyChar(char c)
{
    return Letter(c) || Digit(c) || c == '-';
}

/* An LDAP attribute description (RFC 4512, 2.5): an attribute type, a
 * name (a letter, then letters, digits and '-') or a numeric OID (numbers
 * without leading zeros joined by dots, at least two), then any options,
 * each ';' and one or more letters, digits and '-'.  "cn", "2.5.4.3" and
 * "givenName;lang-ja;phonetic" are; "$Title" and "sn;" are not. */
bool AttributeName(const char *name, size_t length)
{
    size_t i = 0;
    if (length > 0 && Letter(name[0])) {
        while (i < length && KeyChar(name[i]))
            i++;
    } else {
        for (size_t numbers = 0;; numbers++) {
            size_t start = i;
            while (i < length && Digit(name[i]))
                i++;
            if (i == start || (name[start] == '0' && i - start > 1))
                return false;
            if (i == length || name[i] != '.') {
                if (numbers == 0)
                    return false;
                break;
            }
            i++;
        }
    }
    while (i < length) {
        if (name[i++] != ';' || i == length || !KeyChar(name[i]))
            return false;
        while (i < length && KeyChar(name[i]))
            i++;
    }
    return true;
}

/* An RDN value with the characters RFC 4514 wants escaped escaped. */
std::string RdnValue(const std::string &value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        bool escape = strchr(",+\"\\<>;=", c) != nullptr || (i == 0 && (c == '#' || c == ' ')) ||
                      (i + 1 == value.size() && c == ' ');
        if (escape)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

void Put(LdifExport *e, const char *name, const std::string &value)
{
    char *line = ldif_put_wrap(LDIF_PUT_VALUE, name, value.data(), value.size(), 0);
    if (line == nullptr || ConsolePuts(line, e->out) == EOF)
        e->writeFailed = true;
    ber_memfree(line);
}

/* The values of an item: a text list's entries, else its text. */
std::vector<std::string> Values(const NnItemInfo &item)
{
    std::vector<std::string> values;
    std::string text;
    ValueText(item.type, item.value, item.valueLength, &text);
    if (item.type != TYPE_TEXT_LIST) {
        values.push_back(text);
        return values;
    }
    const unsigned char *v = static_cast<const unsigned char *>(item.value);
    if (item.valueLength < 2)
        return values;
    size_t count = static_cast<size_t>(v[0] | v[1] << 8);
    size_t at = 2 + 2 * count;
    for (size_t i = 0; i < count && at <= item.valueLength; i++) {
        size_t length = static_cast<size_t>(v[2 + 2 * i] | v[3 + 2 * i] << 8);
        if (length > item.valueLength - at)
            break;
        values.emplace_back(reinterpret_cast<const char *>(v + at), length);
        at += length;
    }
    return values;
}

const NnItemInfo *Find(const NnItemInfo *items, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; i++)
        if (SameName(items[i].name, items[i].nameLength, name, strlen(name)))
            return &items[i];
    return nullptr;
}

std::string FirstValue(const NnItemInfo *items, uint32_t count, const char *name)
{
    const NnItemInfo *item = Find(items, count, name);
    if (item == nullptr)
        return "";
    std::vector<std::string> values = Values(*item);
    return values.empty() ? "" : values[0];
}

/* The name parts, trimmed, joined by single spaces. */
std::string ComposedName(const NnItemInfo *items, uint32_t count)
{
    std::string name;
    for (const char *part : {"FirstName", "MiddleInitial", "LastName"}) {
        std::string value = FirstValue(items, count, part);
        size_t a = value.find_first_not_of(" \t\r\n");
        size_t b = value.find_last_not_of(" \t\r\n");
        if (a == std::string::npos)
            continue;
        if (!name.empty())
            name.push_back(' ');
        name += value.substr(a, b - a + 1);
    }
    return name;
}

} // namespace

namespace
{

const char kNoNul[] = "LDIF has none (a value with one is written in base64)";

/* One record of LDIF as read by NextRecord: its lines as they stand in the
 * input (folded, each with its line end), the comments before the entry
 * left out. */
struct Record {
    std::string text;
    unsigned long first = 0; /* the line its entry starts on; 0: no entry yet */
};

/* True when `line` starts with "include:", in any case. */
bool IncludeLine(const char *line)
{
    static const char include[] = "include:";
    for (size_t i = 0; i < sizeof include - 1; i++) {
        char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != include[i])
            return false;
    }
    return true;
}

/* Reads the next record of `in` into *record: the lines up to a blank line
 * or the end, *line counting the lines read.  Blank lines and comments
 * (with their continued lines) before an entry are passed over, and so is
 * a line that starts with a digit there (an entry's number, which some
 * tools write).  Returns 1 for a record, 0 at the end, or -1 with the
 * message in *error.  The reader is our own rather than OpenLDAP's: that
 * one ends a line at a NUL byte (taking the next line for the rest of the
 * value) and follows "include: FILE" lines, which would read any file the
 * user can read into the directory; both are refused here. */
int NextRecord(FILE *in, const char *path, unsigned long *line, Record *record, std::string *error)
{
    record->text.clear();
    record->first = 0;
    bool comment = false; /* the last line was a comment before the entry */
    char *buffer = nullptr;
    size_t capacity = 0;
    int result = 0;
    for (;;) {
        ssize_t length = getline(&buffer, &capacity, in);
        if (length < 0) {
            if (ferror(in)) {
                Fail(error, "%s: cannot read the input after line %lu", path, *line);
                result = -1;
            } else {
                result = record->first != 0 ? 1 : 0;
            }
            break;
        }
        ++*line;
        size_t n = static_cast<size_t>(length);
        if (memchr(buffer, '\0', n) != nullptr) {
            if (record->first != 0)
                Fail(error, "%s: the entry on line %lu has a NUL byte on line %lu; %s", path,
                     record->first, *line, kNoNul);
            else
                Fail(error, "%s: line %lu has a NUL byte; %s", path, *line, kNoNul);
            result = -1;
            break;
        }
        bool blank =
            strcmp(buffer, "\n") == 0 || strcmp(buffer, "\r\n") == 0 || strcmp(buffer, "\r") == 0;
        if (blank && record->first != 0) {
            result = 1;
            break;
        }
        if (record->first == 0) {
            // Before the entry: blank lines, comments, numbers, include:.
            if (blank || buffer[0] == '#' || (comment && buffer[0] == ' ')) {
                comment = !blank;
                continue;
            }
            comment = false;
            if (buffer[0] >= '0' && buffer[0] <= '9')
                continue;
            if (IncludeLine(buffer)) {
                Fail(error,
                     "%s: line %lu includes another file (include:); dirctl reads no other file",
                     path, *line);
                result = -1;
                break;
            }
            record->first = *line;
        }
        record->text.append(buffer, n);
        // The last line may lack its line end.
        if (buffer[n - 1] != '\n')
            record->text.push_back('\n');
    }
    free(buffer);
    return result;
}

} // namespace

int ReadLdifEntries(FILE *in, const char *path, LdifSink sink, void *param, std::string *error)
{
    unsigned long line = 0;
    Record record;
    Entry entry;
    std::vector<LdifItem> items;
    int exitCode = EXIT_OK;
    while (exitCode == EXIT_OK) {
        int rc = NextRecord(in, path, &line, &record, error);
        if (rc == 0)
            break;
        if (rc < 0 || !ParseRecord(&record.text[0], record.first, path, &entry, error)) {
            exitCode = EXIT_FILE;
            break;
        }
        if (!entry.named)
            continue; // the version line alone
        EntryItems(entry, &items);
        exitCode = sink(param, entry.line, items);
    }
    return exitCode;
}

bool SameAttribute(const std::string &name, const char *type)
{
    return Same(name, type);
}

/* Whether `value` has anything but blanks: an LDAP string value may not be
 * empty, and a server refuses one of only blanks for most syntaxes. */
static bool Blank(const std::string &value)
{
    return value.find_first_not_of(" \t\r\n") == std::string::npos;
}

/* The type of an attribute description: "cn" of "cn;lang-ja". */
static std::string TypeOf(const std::string &name)
{
    return name.substr(0, name.find(';'));
}

/* Adds the values of the first RDN of entry->dn to the attributes that
 * lack them, before ssoNoteId (the last): a server keeps an entry's naming
 * values among its values, and refuses an entry or a change without them.
 * A value is there when it is equal ignoring ASCII case, as the naming
 * attributes a person has (uid, cn) compare. */
void AddNamingValues(LdapEntry *entry)
{
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(entry->dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS ||
        parsed == nullptr || parsed[0] == nullptr) {
        ldap_dnfree(parsed);
        return;
    }
    std::vector<Attribute> &attributes = entry->attributes;
    size_t at = !attributes.empty() && Same(attributes.back().name, LDAP_NOTE_ID)
                    ? attributes.size() - 1
                    : attributes.size();
    std::vector<Attribute> missing;
    for (LDAPAVA **ava = parsed[0]; *ava != nullptr; ava++) {
        if (((*ava)->la_flags & LDAP_AVA_BINARY) != 0)
            continue;
        std::string type((*ava)->la_attr.bv_val, (*ava)->la_attr.bv_len);
        std::string value((*ava)->la_value.bv_val, (*ava)->la_value.bv_len);
        // Only an attribute an import keeps and an export writes back under
        // its own name: any other would not come back the same (and a
        // server refuses a DN of such a type anyway).
        std::string item = type, back;
        for (const auto &m : kMapped)
            if (Same(type, m.attribute))
                item = m.item;
        if (Blank(value) || !AttributeName(type.data(), type.size()) || Same(type, "Form") ||
            Same(type, kDnItem) || !MapItem(nullptr, entry->person, item, &back) ||
            !Same(back, type.c_str()))
            continue;
        Attribute *held = nullptr;
        for (Attribute &a : attributes)
            if (Same(a.name, type.c_str()))
                held = &a;
        for (Attribute &a : missing)
            if (Same(a.name, type.c_str()))
                held = &a;
        if (held == nullptr) {
            missing.push_back({KnownSpelling(type), {value}});
            continue;
        }
        bool there = false;
        for (const std::string &v : held->values)
            there = there || SameName(v.data(), v.size(), value.data(), value.size());
        if (!there)
            held->values.push_back(value);
    }
    ldap_dnfree(parsed);
    // In the order of their names, whichever order the RDN gives them in;
    // for a person, those its classes allow first (an import keeps them as
    // items, in this order, and leaves the others to be added again here).
    bool person = entry->person;
    std::sort(missing.begin(), missing.end(), [person](const Attribute &a, const Attribute &b) {
        bool otherA = person && !PersonAttribute(nullptr, a.name);
        bool otherB = person && !PersonAttribute(nullptr, b.name);
        if (otherA != otherB)
            return otherB;
        std::string x = a.name, y = b.name;
        for (char &c : x)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        for (char &c : y)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return x < y;
    });
    attributes.insert(attributes.begin() + static_cast<long>(at), missing.begin(), missing.end());
}

/* `dn` as an LDAP server spells it once stored (libldap's pretty form,
 * which slapd gives every DN it takes: "uid=a\2Cb" for "uid=a\,b"), so that
 * an export and the server's entries read the same; `dn` itself when
 * libldap cannot read it. */
static std::string ServerSpelling(const std::string &dn)
{
    LDAPDN parsed = nullptr;
    std::string out = dn;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS) {
        char *text = nullptr;
        if (ldap_dn2str(parsed, &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) == LDAP_SUCCESS &&
            text != nullptr)
            out = text;
        ldap_memfree(text);
    }
    ldap_dnfree(parsed);
    return out;
}

EntryOutcome LdapEntryOf(NoteId id, const NnItemInfo *items, uint32_t count, const char *base,
                         const LdapMap *map, LdapEntry *entry, long *badNames, std::string *badName,
                         LeftOutItems *left)
{
    bool sso = map == nullptr || map->ssoSchema;
    entry->dn.clear();
    entry->attributes.clear();
    bool person = FirstValue(items, count, "Form") == "Person" && Find(items, count, "Form");
    entry->person = person;
    // A person's cn: its FullName, else its name parts, else its ShortName,
    // else its note ID; its sn: its LastName, else the cn (inetOrgPerson
    // must have both).
    std::string cn = FirstValue(items, count, "FullName");
    if (Blank(cn))
        cn = ComposedName(items, count);
    if (Blank(cn))
        cn = FirstValue(items, count, "ShortName");
    if (Blank(cn))
        cn = "note " + std::to_string(id);
    const NnItemInfo *dnItem = Find(items, count, kDnItem);
    if (dnItem != nullptr) {
        entry->dn = FirstValue(items, count, kDnItem);
    } else if (!person) {
        return EntryOutcome::LeftOut;
    } else if (base == nullptr) {
        return EntryOutcome::Unnamed;
    } else {
        std::string uid = FirstValue(items, count, "ShortName");
        entry->dn = (Blank(uid) ? "cn=" + RdnValue(cn) : "uid=" + RdnValue(uid)) + "," + base;
    }
    entry->dn = ServerSpelling(entry->dn);
    std::vector<Attribute> &attributes = entry->attributes;
    bool numbered = false; // the entry has our class, which carries the note ID
    if (person && Find(items, count, "objectClass") == nullptr) {
        attributes.push_back({"objectClass", {"inetOrgPerson"}});
        if (sso)
            attributes.back().values.push_back(LDAP_SSO_CLASS);
        numbered = sso;
    }
    bool hasCn = false, hasSn = false;
    for (uint32_t i = 0; i < count; i++) {
        const NnItemInfo &item = items[i];
        std::string name;
        if (!MapItem(map, person, std::string(item.name, item.nameLength), &name))
            continue;
        bool values = false;
        for (const std::string &v : Values(item))
            values = values || !Blank(v);
        hasCn = hasCn || (values && Same(name, "cn"));
        hasSn = hasSn || (values && Same(name, "sn"));
    }
    if (person && !hasCn)
        attributes.push_back({"cn", {cn}});
    for (uint32_t i = 0; i < count; i++) {
        const NnItemInfo &item = items[i];
        if (SameName(item.name, item.nameLength, "Form", 4) ||
            SameName(item.name, item.nameLength, kDnItem, strlen(kDnItem)))
            continue;
        std::string itemName(item.name, item.nameLength), name;
        bool mapped = MapItem(map, person, itemName, &name);
        if (Same(name, LDAP_NOTE_ID))
            continue; // the note's own ID comes last
        if (!mapped || (!sso && Same(TypeOf(name), LDAP_SSO_NAME))) {
            if (left != nullptr) {
                left->count++;
                left->names[itemName]++;
            }
            continue;
        }
        if (!AttributeName(name.data(), name.size())) {
            if ((*badNames)++ == 0)
                *badName = name;
            continue;
        }
        // Empty values are never sent: an item cleared is an attribute gone.
        Attribute attribute = {name, {}};
        for (std::string &v : Values(item))
            if (!Blank(v))
                attribute.values.push_back(std::move(v));
        if (Same(name, "objectClass") && sso) {
            const char *ours = person ? LDAP_SSO_CLASS : LDAP_DOCUMENT_CLASS;
            bool classed = false;
            for (const std::string &v : attribute.values)
                classed = classed || Same(v, ours);
            if (!classed)
                attribute.values.push_back(ours);
            numbered = true;
        } else if (Same(name, "objectClass")) {
            std::vector<std::string> stock;
            for (std::string &v : attribute.values)
                if (!Same(v, LDAP_SSO_CLASS) && !Same(v, LDAP_DOCUMENT_CLASS))
                    stock.push_back(std::move(v));
            attribute.values = std::move(stock);
        }
        if (!attribute.values.empty())
            attributes.push_back(std::move(attribute));
    }
    if (person && !hasSn)
        attributes.push_back({"sn", {cn}});
    if (numbered)
        attributes.push_back({LDAP_NOTE_ID, {std::to_string(id)}});
    AddNamingValues(entry);
    return EntryOutcome::Entry;
}

bool OwnedAttribute(const LdapMap *map, const LdapEntry &entry, const std::string &name)
{
    // Passwords are the server's: a sync never writes nor removes them.
    std::string type = TypeOf(name);
    if (Same(type, "userPassword"))
        return false;
    if (!entry.person || Same(type, LDAP_NOTE_ID))
        return true;
    if (PersonAttribute(map, type))
        return true;
    for (const Attribute &a : entry.attributes)
        if (Same(TypeOf(a.name), TypeOf(name).c_str()))
            return true;
    return false;
}

Status WriteLdifEntry(LdifExport *e, NoteId id, const NnItemInfo *items, uint32_t count)
{
    LdapEntry entry;
    EntryOutcome outcome =
        LdapEntryOf(id, items, count, e->base, e->map, &entry, &e->badNames, &e->badName, &e->left);
    if (outcome == EntryOutcome::LeftOut) {
        e->leftOut++;
        return NOERROR;
    }
    if (outcome == EntryOutcome::Unnamed) {
        e->unnamedPerson = id;
        return 1; // stops the scan
    }
    Put(e, "dn", entry.dn);
    for (const Attribute &a : entry.attributes)
        for (const std::string &value : a.values)
            Put(e, a.name.c_str(), value);
    if (ConsolePutc('\n', e->out) == EOF)
        e->writeFailed = true;
    e->entries++;
    return NOERROR;
}
