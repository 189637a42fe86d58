/*
 * ldif/map.cpp - the map from a document's items to LDAP attributes that
 * export --ldif and sync share, and the map files that change it.
 *
 * The built-in map gives a person document's items the attributes of
 * inetOrgPerson (and ssoName of ssoPerson):
 *
 *   FirstName -> givenName     LastName -> sn          MiddleInitial -> initials
 *   FullName -> cn             ShortName -> uid        InternetAddress -> mail
 *   SSOName -> ssoName         OfficePhoneNumber -> telephoneNumber
 *   CellPhoneNumber -> mobile  PhoneNumber -> homePhone
 *   JobTitle -> title          Department -> departmentNumber
 *   CompanyName -> o           EmployeeID -> employeeNumber
 *   OfficeStreetAddress -> street   OfficeCity -> l     OfficeState -> st
 *   OfficeZIP -> postalCode    Location -> physicalDeliveryOfficeName
 *   Comment -> description
 *
 * An item named as an attribute that a person's classes allow
 * (telephoneNumber, description, cn;lang-ja: what an LDIF import stores)
 * is that attribute.  Every other item of a person is left out: an entry
 * gets no attribute its classes do not allow.  A document other than a
 * person (a group with an LdapDN) keeps every item as the attribute of its
 * own name, as its objectClass item allows what it will.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ldif/map.h"
#include "values.h"

namespace
{

const MapRule kBuiltIn[] = {
    {"FirstName", "givenName"},
    {"LastName", "sn"},
    {"MiddleInitial", "initials"},
    {"FullName", "cn"},
    {"ShortName", "uid"},
    {"InternetAddress", "mail"},
    {"SSOName", "ssoName"},
    {"OfficePhoneNumber", "telephoneNumber"},
    {"CellPhoneNumber", "mobile"},
    {"PhoneNumber", "homePhone"},
    {"JobTitle", "title"},
    {"Department", "departmentNumber"},
    {"CompanyName", "o"},
    {"EmployeeID", "employeeNumber"},
    {"OfficeStreetAddress", "street"},
    {"OfficeCity", "l"},
    {"OfficeState", "st"},
    {"OfficeZIP", "postalCode"},
    {"Location", "physicalDeliveryOfficeName"},
    {"Comment", "description"},
};

/* The attributes person, organizationalPerson and inetOrgPerson allow, but
 * userPassword, which stays the server's. */
const char *const kPersonAttributes[] = {"objectClass",
                                         "cn",
                                         "sn",
                                         "telephoneNumber",
                                         "seeAlso",
                                         "description",
                                         "title",
                                         "x121Address",
                                         "registeredAddress",
                                         "destinationIndicator",
                                         "preferredDeliveryMethod",
                                         "telexNumber",
                                         "teletexTerminalIdentifier",
                                         "internationaliSDNNumber",
                                         "facsimileTelephoneNumber",
                                         "street",
                                         "postOfficeBox",
                                         "postalCode",
                                         "postalAddress",
                                         "physicalDeliveryOfficeName",
                                         "ou",
                                         "st",
                                         "l",
                                         "audio",
                                         "businessCategory",
                                         "carLicense",
                                         "departmentNumber",
                                         "displayName",
                                         "employeeNumber",
                                         "employeeType",
                                         "givenName",
                                         "homePhone",
                                         "homePostalAddress",
                                         "initials",
                                         "jpegPhoto",
                                         "labeledURI",
                                         "mail",
                                         "manager",
                                         "mobile",
                                         "o",
                                         "pager",
                                         "photo",
                                         "roomNumber",
                                         "secretary",
                                         "uid",
                                         "userCertificate",
                                         "x500uniqueIdentifier",
                                         "preferredLanguage",
                                         "userSMIMECertificate",
                                         "userPKCS12",
                                         "ssoName"};

bool Same(const std::string &a, const std::string &b)
{
    return SameName(a.data(), a.size(), b.data(), b.size());
}

/* The rule for `item`: the map file's first, then the built-in one. */
const MapRule *RuleOf(const LdapMap *map, const std::string &item)
{
    if (map != nullptr)
        for (const MapRule &r : map->rules)
            if (Same(r.item, item))
                return &r;
    for (const MapRule &r : kBuiltIn)
        if (Same(r.item, item))
            return &r;
    return nullptr;
}

} // namespace

bool PersonAttribute(const LdapMap *map, const std::string &type)
{
    if (map != nullptr)
        for (const MapRule &r : map->rules)
            if (!r.attribute.empty() && Same(r.attribute.substr(0, r.attribute.find(';')), type))
                return true;
    for (const MapRule &r : kBuiltIn)
        if (Same(r.attribute, type))
            return true;
    for (const char *a : kPersonAttributes)
        if (Same(a, type))
            return true;
    return false;
}

std::string KnownSpelling(const std::string &type)
{
    for (const MapRule &r : kBuiltIn)
        if (Same(r.attribute, type))
            return r.attribute;
    for (const char *a : kPersonAttributes)
        if (Same(a, type))
            return a;
    return type;
}

bool MapItem(const LdapMap *map, bool person, const std::string &item, std::string *attribute)
{
    if (const MapRule *r = RuleOf(map, item)) {
        *attribute = r->attribute;
        return !r->attribute.empty();
    }
    *attribute = item;
    return !person || PersonAttribute(map, item.substr(0, item.find(';')));
}

bool ReadLdapMap(const char *path, LdapMap *map, std::string *error)
{
    FILE *in = fopen(path, "r");
    if (in == nullptr) {
        *error = std::string("cannot read the map ") + path + ": " + strerror(errno);
        return false;
    }
    char line[1024];
    unsigned long number = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, in) != nullptr) {
        number++;
        std::string text(line);
        if (text.find('\n') == std::string::npos && !feof(in)) {
            *error = std::string(path) + ": line " + std::to_string(number) + " is too long";
            ok = false;
            break;
        }
        size_t hash = text.find('#');
        if (hash != std::string::npos)
            text.erase(hash);
        char item[512] = "", attribute[512] = "", extra[2] = "";
        int fields = sscanf(text.c_str(), "%511s %511s %1s", item, attribute, extra);
        if (fields <= 0)
            continue;
        bool valid = fields == 2;
        for (const char *c = attribute; valid && *c != '\0'; c++)
            valid = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '-' || *c == ';' || *c == '.';
        if (!valid ||
            (strcmp(attribute, "-") != 0 && !((attribute[0] >= 'a' && attribute[0] <= 'z') ||
                                              (attribute[0] >= 'A' && attribute[0] <= 'Z')))) {
            *error = std::string(path) + ": line " + std::to_string(number) +
                     " is not \"ITEM ATTRIBUTE\" nor \"ITEM -\"";
            ok = false;
            break;
        }
        map->rules.push_back({item, strcmp(attribute, "-") == 0 ? "" : attribute});
    }
    if (ok && ferror(in)) {
        *error = std::string("cannot read the map ") + path;
        ok = false;
    }
    fclose(in);
    return ok;
}

void ReportLeftOut(const LeftOutItems &left, bool verbose)
{
    if (left.count == 0)
        return;
    std::string some;
    size_t shown = 0;
    for (const auto &n : left.names) {
        if (shown++ == 3) {
            some += ", ...";
            break;
        }
        some += (some.empty() ? "\"" : ", \"") + n.first + "\"";
    }
    fprintf(stderr, "left out %s that the LDAP map gives no attribute: %s%s\n",
            Counted(left.count, "item", "items").c_str(), some.c_str(),
            verbose || left.names.size() == 1 ? "" : " (--verbose counts each)");
    if (verbose)
        for (const auto &n : left.names)
            fprintf(stderr, "  \"%s\": %ld\n", n.first.c_str(), n.second);
}
