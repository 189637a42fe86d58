/*
 * ldif/commands_win.cpp - import --ldif and export --ldif in the Windows
 * build, which has no LDIF: ldif/ldif.cpp reads and writes it with
 * OpenLDAP's libldap, and Debian builds no libldap for mingw.  Both commands
 * say so and stop before the directory is touched.
 */
#include <stdio.h>

#include "ldif/commands.h"
#include "status.h"

static int LdifUnavailable()
{
    fputs("dirctl: LDIF import and export are not available in the Windows build: "
          "OpenLDAP's libldap is not built for it\n",
          stderr);
    return EXIT_USAGE;
}

int CommandImportLdif(const char *, const char *, const char *, bool)
{
    return LdifUnavailable();
}

int CommandExportLdif(const char *, const char *, const char *, const char *,
                      const LdifExportOptions &)
{
    return LdifUnavailable();
}
