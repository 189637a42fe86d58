/*
 * sync/checks.cpp - the checks a sync makes of the LDAP server before it
 * writes: a base that is missing or a schema that is not loaded would
 * otherwise give one refusal per entry, thousands of lines that all say
 * the same.
 */
#include <stdio.h>
#include <string.h>

#include <ldap.h>

#include <string>
#include <vector>

#include "ldif/ldif.h"
#include "sync/checks.h"

namespace
{

bool Gone(int rc)
{
    return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR ||
           rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
}

/* The values of `attribute` of the one entry at `dn`; the search's result. */
int ReadValues(LDAP *ld, const std::string &dn, const char *filter, const char *attribute,
               std::vector<std::string> *values)
{
    const char *attributes[] = {attribute, nullptr};
    LDAPMessage *result = nullptr;
    values->clear();
    int rc =
        ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, filter, const_cast<char **>(attributes),
                          0, nullptr, nullptr, nullptr, 1, &result);
    LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, result) : nullptr;
    if (entry != nullptr) {
        struct berval **found = ldap_get_values_len(ld, entry, attribute);
        for (int i = 0; found != nullptr && found[i] != nullptr; i++)
            values->emplace_back(found[i]->bv_val, found[i]->bv_len);
        ldap_value_free_len(found);
    }
    ldap_msgfree(result);
    return rc;
}

/* Whether one of the schema definitions `definitions` has NAME 'name'. */
bool Defines(const std::vector<std::string> &definitions, const char *name)
{
    std::string quoted = std::string("'") + name + "'";
    for (const std::string &d : definitions) {
        size_t at = d.find("NAME");
        if (at == std::string::npos)
            continue;
        std::string rest = d.substr(at);
        for (char &c : rest)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::string want = quoted;
        for (char &c : want)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        size_t end = rest.find_first_of(")", 0);
        if (rest.substr(0, end == std::string::npos ? rest.size() : end).find(want) !=
            std::string::npos)
            return true;
    }
    return false;
}

} // namespace

bool CheckServer(LDAP *ld, const std::string &base, std::string *error, bool *lost)
{
    *lost = false;
    std::vector<std::string> values;
    int rc = ReadValues(ld, base, "(objectClass=*)", "subschemaSubentry", &values);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        *error = "the base " + base +
                 " does not exist on the server: add it (and the containers the entries go "
                 "under) before the first sync";
        return false;
    }
    if (rc != LDAP_SUCCESS) {
        *lost = Gone(rc);
        *error = "cannot read the base " + base + ": " + ldap_err2string(rc) +
                 (rc == LDAP_INSUFFICIENT_ACCESS ? " (the bind DN needs read access to it)" : "");
        return false;
    }
    std::string subschema = values.empty() ? "cn=Subschema" : values[0];
    std::vector<std::string> classes;
    rc = ReadValues(ld, subschema, "(objectClass=subschema)", "objectClasses", &classes);
    if (rc != LDAP_SUCCESS) {
        // A server that does not show its schema is taken at its word: the
        // entries it refuses say why.
        *lost = Gone(rc);
        return !*lost;
    }
    if (!Defines(classes, LDAP_SSO_CLASS) || !Defines(classes, LDAP_DOCUMENT_CLASS) ||
        !Defines(classes, "ssoSyncState")) {
        // One line for every server: the form of the schema each one loads.
        *error = "the server has no ssodir schema (its object classes lack " LDAP_SSO_CLASS
                 "): load share/ssodir/ssodir.ldif (slapd's cn=config: ldapadd -Y EXTERNAL -H "
                 "ldapi:/// -f ssodir.ldif), include ssodir.schema (slapd.conf) or copy "
                 "99ssodir.ldif into the instance's schema folder and reload its schema (389 "
                 "Directory Server: dsconf INSTANCE schema reload)";
        return false;
    }
    return true;
}
