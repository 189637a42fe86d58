/*
 * sync/sync_win.cpp - dirctl sync in the Windows build, which has no
 * libldap (Debian builds none for mingw): the command says so and stops
 * before the directory is touched, as the LDIF commands do.
 */
#include <stdio.h>

#include "status.h"
#include "sync/sync.h"

int SyncCheck(Call &)
{
    fputs("dirctl: sync is not available in the Windows build: OpenLDAP's libldap is not "
          "built for it; run it on Linux\n",
          stderr);
    return EXIT_USAGE;
}

/* Never reached: the check stops the command. */
int SyncRun(Call &)
{
    return EXIT_USAGE;
}

void SyncReport(Call &, int) {}
