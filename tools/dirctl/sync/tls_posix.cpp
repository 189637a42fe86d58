/*
 * sync/tls_posix.cpp - libldap set up so that nothing in the working
 * folder weakens the checks of a server's certificate.  libldap reads the
 * files ldaprc and .ldaprc of the working folder the first time it is
 * used; a folder another user can write to (a shared project folder, /tmp)
 * could then turn the checks off (TLS_REQCERT never) or trust a certificate
 * of its own (TLS_CACERT), and the password would go to any server.  So the
 * library is first used with the root folder as the working folder, and
 * each connection then demands a certificate the client trusts, whatever
 * a configuration file or the environment says, unless the user asked
 * otherwise on the command line.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <ldap.h>

#include "sync/tls.h"

bool StartLdapLibrary(bool insecure)
{
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool moved = here >= 0 && chdir("/") == 0;
    // Any option read makes libldap read its configuration files.
    int debug = 0;
    ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &debug);
    if (moved && fchdir(here) != 0)
        perror("dirctl: cannot return to the working folder");
    if (here >= 0)
        close(here);
    // Before any TLS context is made: every connection takes it from here.
    int check = insecure ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
    return ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &check) == LDAP_OPT_SUCCESS;
}
