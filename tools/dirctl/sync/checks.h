/*
 * sync/checks.h - what a sync checks of the LDAP server before it writes
 * anything (sync/checks.cpp).
 */
#ifndef DIRCTL_SYNC_CHECKS_H
#define DIRCTL_SYNC_CHECKS_H

#include <stdio.h>

#include <ldap.h>

#include <string>

/* Whether the server can take the sync under `base`: the base entry
 * exists, and the server's schema has ssodir's classes.  False with one
 * line, the cause and its fix, in *error; *lost tells a server that went
 * away (or did not answer) from one that answered no.  That the bind DN
 * may write under the base is checked by taking the lock (sync/lock.h). */
bool CheckServer(LDAP *ld, const std::string &base, std::string *error, bool *lost);

#endif
