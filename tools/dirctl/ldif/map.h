/*
 * ldif/map.h - which LDAP attribute each item of a document becomes, for
 * export --ldif and sync alike (ldif/map.cpp): the built-in map from the
 * items of a person document to inetOrgPerson and ssoPerson attributes, and
 * the rules of a map file (--map FILE) that extend or change it.
 */
#ifndef DIRCTL_LDIF_MAP_H
#define DIRCTL_LDIF_MAP_H

#include <map>
#include <string>
#include <vector>

/* One rule: the item, and the attribute it becomes ("" leaves it out). */
struct MapRule {
    std::string item;
    std::string attribute;
};

/* A map: the rules of a map file, looked at before the built-in ones, and
 * whether the entries carry ssodir's schema (ssoPerson, ssoName,
 * ssoNoteId) or only the stock classes a server has without it. */
struct LdapMap {
    std::vector<MapRule> rules;
    bool ssoSchema = true;
};

/* The items a map left out of the entries made, by name, and how many. */
struct LeftOutItems {
    long count = 0;
    std::map<std::string, long> names;
};

/* Reads the map file `path` into *map (its rules before the built-in
 * ones): a rule per line, "ITEM ATTRIBUTE" (blanks between), or "ITEM -"
 * to leave the item out; '#' starts a comment.  False with the message,
 * naming the file and the line, in *error. */
bool ReadLdapMap(const char *path, LdapMap *map, std::string *error);

/* The attribute the item `item` of a document becomes; false when it is
 * left out.  A person's item outside the map is left out unless it is
 * named as an attribute its classes allow (with any options, "cn;lang-ja");
 * another document's becomes the attribute of its own name.  `map` may be
 * null: the built-in map. */
bool MapItem(const LdapMap *map, bool person, const std::string &item, std::string *attribute);

/* Whether the attribute type `type` (no options) is one the map makes of
 * some item of a person, or that a person's classes allow: the attributes a
 * sync owns on a person's entry. */
bool PersonAttribute(const LdapMap *map, const std::string &type);

/* `type` as the map spells it ("uid" for "UID"), or as it stands when the
 * map does not know it. */
std::string KnownSpelling(const std::string &type);

/* Writes the line of the summary that counts the items left out, and with
 * `verbose` a line per item name, to standard error; nothing when none
 * was. */
void ReportLeftOut(const LeftOutItems &left, bool verbose);

#endif
