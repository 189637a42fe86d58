/*
 * ldif/commands.h - dirctl's LDIF commands.
 */
#ifndef DIRCTL_LDIF_COMMANDS_H
#define DIRCTL_LDIF_COMMANDS_H

/* LDIF: import into a database, export of its documents to `path` (null:
 * standard output); `base` names persons that have no DN of their own, and
 * may be null.  Each initialises the library and opens the database itself.
 * ldif/commands.cpp does it with OpenLDAP's libldap; the Windows build has
 * none, and ldif/commands_win.cpp says so instead (EXIT_USAGE). */
int CommandImportLdif(const char *server, const char *file, const char *path, bool check);
/* The choices of export --ldif beyond its base: a map file (--map), entries
 * for a server without ssodir's schema (--no-sso-schema), and the names of
 * the items left out (--verbose). */
struct LdifExportOptions {
    const char *mapFile = nullptr;
    bool noSsoSchema = false;
    bool verbose = false;
};
int CommandExportLdif(const char *server, const char *file, const char *path, const char *base,
                      const LdifExportOptions &options);

#endif
