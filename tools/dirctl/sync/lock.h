/*
 * sync/lock.h - one dirctl sync at a time under a base, across machines:
 * a lock held on the LDAP server itself (sync/lock_posix.cpp).
 */
#ifndef DIRCTL_SYNC_LOCK_H
#define DIRCTL_SYNC_LOCK_H

#include <time.h>

// ldap.h after stdio.h, as ldif/ldif.h has it.
#include <stdio.h>

#include <ldap.h>

#include <string>

/* A lock this run holds: the entry, the description it wrote, when. */
struct SyncLock {
    std::string dn;
    std::string holder;
    time_t taken = 0;
    long seconds = 0;
};

enum class LockOutcome { Taken, Busy, Refused, Lost };

/* Takes the lock of `base` for `seconds` (renewed by RenewSyncLock): Busy
 * when another live run holds it, Refused when the server will not let this
 * account write it, Lost when the server went away; *error says which. */
LockOutcome TakeSyncLock(LDAP *ld, const std::string &base, long seconds, SyncLock *lock,
                         std::string *error);

/* Renews the lock once a third of its time has passed; false, with the
 * reason, when it is no longer this run's. */
bool RenewSyncLock(LDAP *ld, SyncLock *lock, std::string *error);

/* Removes the lock, if it is still this run's. */
void ReleaseSyncLock(LDAP *ld, const SyncLock &lock);

#endif
