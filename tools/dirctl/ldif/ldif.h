/*
 * ldif/ldif.h - LDIF entries as dirctl reads and writes them, apart from
 * any directory (ldif/ldif.cpp; the commands are in
 * ldif/commands.cpp).
 *
 * Reading hands each entry, as the items of the document it becomes, to a
 * sink; writing takes a document's items as a scan of the directory gives
 * them.
 */
#ifndef DIRCTL_LDIF_H
#define DIRCTL_LDIF_H

#include <stdint.h>
#include <stdio.h>

// ldif.h needs FILE from stdio.h first.
#include <lber.h>
#include <ldif.h>

#include <string>
#include <vector>

#include "ldif/map.h"
#include "nnotes.h"
#include "nnotes_admin.h"

/* One item of the document an entry becomes, in the order it is set. */
struct LdifItem {
    std::string name;
    uint16_t type;     /* TYPE_TEXT, or TYPE_TEXT_LIST for several values */
    std::string value; /* the value in the API's encoding */
    size_t values;     /* the attribute's values: 1 for TYPE_TEXT */
};

/* Takes the document of the entry that starts on `line`: Form "Person"
 * first for an inetOrgPerson, then LdapDN, then the attributes in their
 * order under their item names.  Returns EXIT_OK to go on, or the exit code
 * to stop with (its message printed). */
typedef int (*LdifSink)(void *param, unsigned long line, const std::vector<LdifItem> &items);

/* Reads the entries of `in` to its end and hands each to `sink`.  Returns
 * EXIT_OK, the sink's exit code, or EXIT_FILE for input that is no list of
 * entries dirctl reads, with the message (which names `path`, and is
 * printed after "dirctl: ") in *error. */
int ReadLdifEntries(FILE *in, const char *path, LdifSink sink, void *param, std::string *error);

/* The LDAP schema of our own (share/ssodir/ssodir.schema): the auxiliary
 * class every exported or synced person carries, the one of every other
 * entry with classes of its own, the SSO name and the note ID the entry
 * came from. */
#define LDAP_SSO_CLASS "ssoPerson"
#define LDAP_DOCUMENT_CLASS "ssoDocument"
#define LDAP_SSO_NAME "ssoName"
#define LDAP_NOTE_ID "ssoNoteId"

/* One attribute of an entry with its values, in the order they come. */
struct LdapAttribute {
    std::string name;
    std::vector<std::string> values;
};

/* The entry a document becomes: its DN and its attributes, in the order
 * export writes them and sync sends them. */
struct LdapEntry {
    std::string dn;
    std::vector<LdapAttribute> attributes;
    bool person = false; /* made from a person document */
};

/* What LdapEntryOf made of a document. */
enum class EntryOutcome {
    Entry,   /* *entry is it */
    LeftOut, /* no person, and no LdapDN item */
    Unnamed  /* a person without an LdapDN item, and no base given */
};

/* The one mapping from a document to its LDAP entry, shared by export and
 * sync.  The DN is the LdapDN item, else, for a person, uid=ShortName (or
 * cn= its cn) under `base`, spelled as a server spells it.  Items become
 * the attributes `map` gives them (ldif/map.h; null: the built-in map);
 * those it leaves out are counted in *left (may be null), and those whose
 * names are no attribute names in *badNames (the first in *badName).
 * Blank values are never written.  A person also gets objectClass
 * inetOrgPerson when it has none, the class ssoPerson, a cn when it has
 * none (FullName, else its name parts, else ShortName, else "note ID"), an
 * sn when it has none (the cn), and ssoNoteId last; any other entry with an
 * objectClass item gets the class ssoDocument and ssoNoteId last.  Without
 * map->ssoSchema, none of ssodir's classes and attributes.  The values of
 * the DN's first RDN are among the attributes' values. */
EntryOutcome LdapEntryOf(NoteId id, const NnItemInfo *items, uint32_t count, const char *base,
                         const LdapMap *map, LdapEntry *entry, long *badNames, std::string *badName,
                         LeftOutItems *left);

/* Adds the values of the first RDN of entry->dn to the attributes that
 * lack them (before ssoNoteId, when it is last), as a server keeps them. */
void AddNamingValues(LdapEntry *entry);

/* Whether the attribute `name` (a description, options included) of an
 * entry on the server is one the sync of `entry` writes, and so sets and
 * removes: for a person, the attributes `map` makes of its items and those
 * its classes allow (userPassword excepted); for another document, every
 * attribute but userPassword.  objectClass values are only ever added. */
bool OwnedAttribute(const LdapMap *map, const LdapEntry &entry, const std::string &name);

/* Whether `name` (an attribute description, options included) names the
 * same attribute type as `type`, ASCII case ignored. */
bool SameAttribute(const std::string &name, const char *type);

struct LdifExport {
    FILE *out;
    const char *base;
    bool writeFailed = false;
    NoteId unnamedPerson = 0; /* a person without a DN, and no base given */
    long leftOut = 0;         /* documents without a DN that are no persons */
    long badNames = 0;        /* items whose names are no attribute names */
    std::string badName;
    const LdapMap *map = nullptr; /* null: the built-in map */
    LeftOutItems left;            /* items the map leaves out */
    long entries = 0;
};

/* Writes the document `id` with these items to e->out as an entry, or
 * counts it as left out.  Returns 1, which stops a scan, for a person
 * without an LdapDN when no base was given. */
Status WriteLdifEntry(LdifExport *e, NoteId id, const NnItemInfo *items, uint32_t count);

#endif
