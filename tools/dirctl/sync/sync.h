/*
 * sync/sync.h - dirctl sync, the one-way replication of a directory
 * database into an LDAP server (sync/sync.cpp, with OpenLDAP's libldap;
 * the Windows build has none, and sync/sync_win.cpp says so).
 */
#ifndef DIRCTL_SYNC_H
#define DIRCTL_SYNC_H

#include "call.h"

/* The exit codes of sync beyond dirctl's own (status.h): some
 * entries were refused by the server, the server could not be used
 * (not reached, lost, or the login refused), or another run was writing
 * under the base. */
enum { EXIT_REFUSED = 4, EXIT_LDAP_SERVER = 5, EXIT_BUSY = 6 };

/* The handlers of sync's row in the command table.  SyncCheck reads the
 * bind password before the library is started; SyncRun syncs once, or
 * with --watch until a stop signal; SyncReport lets go of the password. */
int SyncCheck(Call &call);
int SyncRun(Call &call);
void SyncReport(Call &call, int exitCode);

#endif
