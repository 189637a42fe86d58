/*
 * sync/tls.h - libldap's start and the certificate checks of a connection
 * (sync/tls_posix.cpp).
 */
#ifndef DIRCTL_SYNC_TLS_H
#define DIRCTL_SYNC_TLS_H

#include <stdio.h>

#include <ldap.h>

/* Makes libldap read its configuration (ldap.conf, the user's ~/.ldaprc,
 * the LDAP* environment) without the ldaprc files of the working folder,
 * then makes every connection demand a certificate the client trusts (or,
 * with `insecure`, check none), whatever those said.  Call before any other
 * libldap call; false when libldap refused the setting. */
bool StartLdapLibrary(bool insecure);

#endif
