/*
 * ldif/commands.h - dirctl's LDIF commands, the handlers of their rows in
 * the command table: import --ldif, in a batch, and export --ldif.
 * ldif/commands.cpp does them with OpenLDAP's libldap; the Windows build
 * has none, and there (ldif/commands_win.cpp) each check says so
 * (EXIT_USAGE) before the directory is touched.
 */
#ifndef DIRCTL_LDIF_COMMANDS_H
#define DIRCTL_LDIF_COMMANDS_H

#include "call.h"

/* Whether this build has OpenLDAP's libldap, which the LDIF forms and sync
 * run on: false in the Windows build. */
bool LdapBuilt();

/* import --ldif: opens the LDIF file (the third argument, "-" for standard
 * input); stores its entries as new documents in the open batch (dropped
 * with --check); says what was imported and closes the file. */
int LdifImportCheck(Call &call);
int LdifImportRun(Call &call);
void LdifImportReport(Call &call, int exitCode);

/* export --ldif: the documents of the open database as entries, to the
 * third argument or standard output; --base DN names persons that have no
 * DN of their own, --map FILE changes the map of items to attributes,
 * --no-sso-schema leaves out ssodir's own schema, --verbose names the items
 * left out. */
int LdifExportCheck(Call &call);
int LdifExportRun(Call &call);
void LdifExportReport(Call &call, int exitCode);

#endif
