/*
 * sync/sync.h - dirctl sync, the one-way replication of a directory
 * database into an LDAP server (sync/sync.cpp, with OpenLDAP's libldap;
 * the Windows build has none, and sync/sync_win.cpp says so).
 */
#ifndef DIRCTL_SYNC_H
#define DIRCTL_SYNC_H

/* The exit codes of sync beyond dirctl's own (status.h): some
 * entries were refused by the server, the server could not be used
 * (not reached, lost, or the login refused), or another run was writing
 * under the base. */
enum { EXIT_REFUSED = 4, EXIT_LDAP_SERVER = 5, EXIT_BUSY = 6 };

/* dirctl sync with the arguments after the command word: its options, then
 * SERVER FILE.  Initialises the library and opens the database itself. */
int CommandSync(int argc, char **argv);

#endif
