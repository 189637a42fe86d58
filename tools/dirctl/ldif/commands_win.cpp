/*
 * ldif/commands_win.cpp - import --ldif and export --ldif in the Windows
 * build, which has no LDIF: ldif/ldif.cpp reads and writes it with
 * OpenLDAP's libldap, and Debian builds no libldap for mingw.  Both commands
 * say so and stop before the directory is touched.
 */
#include <stdio.h>

#include "console.h"
#include "ldif/commands.h"
#include "status.h"

bool LdapBuilt()
{
    return false;
}

static int LdifUnavailable()
{
    ConsolePuts("dirctl: LDIF import and export are not available in the Windows build: "
                "OpenLDAP's libldap is not built for it\n",
                stderr);
    return EXIT_USAGE;
}

int LdifImportCheck(Call &)
{
    return LdifUnavailable();
}

int LdifExportCheck(Call &)
{
    return LdifUnavailable();
}

/* Never reached: the checks stop the commands. */
int LdifImportRun(Call &)
{
    return LdifUnavailable();
}

void LdifImportReport(Call &, int) {}

void LdifExportReport(Call &, int) {}

int LdifExportRun(Call &)
{
    return LdifUnavailable();
}
