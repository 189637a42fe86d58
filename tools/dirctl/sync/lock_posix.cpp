/*
 * sync/lock_posix.cpp - the lock that lets one dirctl sync at a time write
 * under a base, whichever machine it runs on: the entry
 * cn=ssodir-sync-lock under the base, taken with an add (which only one
 * run can win) and removed at the end.  Its description says who holds it
 * and until when: "HOST PID UNTIL" (UNTIL in seconds since 1970).  A run
 * renews it while it works; a holder killed on the same machine (its
 * process is gone) or one whose time is past loses it.  Taking a lock over
 * is a modify that deletes the exact description read and adds ours, so of
 * two runs that try at once the server lets one through.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <ldap.h>

#include <string>

#include "sync/lock.h"

namespace
{

const char kLockRdn[] = "cn=ssodir-sync-lock";

std::string LockDn(const std::string &base)
{
    return std::string(kLockRdn) + "," + base;
}

std::string ThisHost()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        strcpy(host, "localhost");
    for (char *c = host; *c != '\0'; c++)
        if (*c == ' ')
            *c = '_';
    return host;
}

std::string Holder(long seconds)
{
    return ThisHost() + " " + std::to_string(getpid()) + " " +
           std::to_string(static_cast<long long>(time(nullptr)) + seconds);
}

/* Whether the holder "HOST PID UNTIL" may be broken: its time is past, or
 * it is a process of this machine that is gone. */
bool Broken(const std::string &holder, std::string *shown)
{
    char host[256] = "";
    long long pid = 0, until = 0;
    if (sscanf(holder.c_str(), "%255s %lld %lld", host, &pid, &until) != 3) {
        *shown = "an unreadable holder (\"" + holder + "\")";
        return true;
    }
    time_t now = time(nullptr);
    char when[32] = "";
    time_t t = static_cast<time_t>(until);
    struct tm utc;
    if (gmtime_r(&t, &utc) != nullptr)
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    *shown = std::string("process ") + std::to_string(pid) + " on " + host + ", until " + when;
    if (until < static_cast<long long>(now))
        return true;
    return ThisHost() == host && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

/* The description of the lock entry; "" when there is none.  `timeout`
 * null: the connection's own (LDAP_OPT_TIMEOUT). */
int ReadHolder(LDAP *ld, const std::string &dn, std::string *holder, struct timeval *timeout)
{
    const char *attributes[] = {"description", nullptr};
    LDAPMessage *result = nullptr;
    holder->clear();
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char **>(attributes), 0, nullptr, nullptr, timeout, 1,
                               &result);
    LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, result) : nullptr;
    if (entry != nullptr) {
        struct berval **values = ldap_get_values_len(ld, entry, "description");
        if (values != nullptr && values[0] != nullptr)
            holder->assign(values[0]->bv_val, values[0]->bv_len);
        ldap_value_free_len(values);
    }
    ldap_msgfree(result);
    return rc;
}

/* Replaces the description `from` by `to`, only if it is still `from`. */
int Swap(LDAP *ld, const std::string &dn, const std::string &from, const std::string &to)
{
    struct berval old = {static_cast<ber_len_t>(from.size()), const_cast<char *>(from.data())};
    struct berval now = {static_cast<ber_len_t>(to.size()), const_cast<char *>(to.data())};
    struct berval *oldValues[] = {&old, nullptr}, *newValues[] = {&now, nullptr};
    char type[] = "description";
    LDAPMod remove = {LDAP_MOD_DELETE | LDAP_MOD_BVALUES, type, {nullptr}};
    remove.mod_bvalues = oldValues;
    LDAPMod add = {LDAP_MOD_ADD | LDAP_MOD_BVALUES, type, {nullptr}};
    add.mod_bvalues = newValues;
    LDAPMod *mods[] = {&remove, &add, nullptr};
    return ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
}

} // namespace

LockOutcome TakeSyncLock(LDAP *ld, const std::string &base, long seconds, SyncLock *lock,
                         std::string *error)
{
    std::string dn = LockDn(base);
    for (int attempt = 0; attempt < 3; attempt++) {
        std::string holder = Holder(seconds);
        char objectClass[] = "objectClass", cn[] = "cn", description[] = "description";
        char applicationProcess[] = "applicationProcess", name[] = "ssodir-sync-lock";
        char *classValues[] = {applicationProcess, nullptr}, *cnValues[] = {name, nullptr};
        char *descriptionValues[] = {&holder[0], nullptr};
        LDAPMod mods[] = {{LDAP_MOD_ADD, objectClass, {classValues}},
                          {LDAP_MOD_ADD, cn, {cnValues}},
                          {LDAP_MOD_ADD, description, {descriptionValues}}};
        LDAPMod *list[] = {&mods[0], &mods[1], &mods[2], nullptr};
        int rc = ldap_add_ext_s(ld, dn.c_str(), list, nullptr, nullptr);
        if (rc == LDAP_SUCCESS) {
            *lock = {dn, holder, time(nullptr), seconds};
            return LockOutcome::Taken;
        }
        if (rc == LDAP_INSUFFICIENT_ACCESS || rc == LDAP_STRONG_AUTH_REQUIRED ||
            rc == LDAP_UNWILLING_TO_PERFORM) {
            *error = std::string("the bind DN may not write under ") + base + " (" +
                     ldap_err2string(rc) +
                     "): give it write access to the base (slapd: access to dn.subtree=\"" + base +
                     "\" by dn.exact=\"BIND DN\" write; 389 Directory Server: aci: "
                     "(targetattr=\"*\")(version 3.0; acl \"dirctl sync\"; allow (all) "
                     "userdn=\"ldap:///BIND DN\";) on the base)";
            return LockOutcome::Refused;
        }
        if (rc != LDAP_ALREADY_EXISTS) {
            *error = "cannot take the sync lock " + dn + ": " + ldap_err2string(rc);
            return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT ? LockOutcome::Lost
                                                                : LockOutcome::Refused;
        }
        std::string held, shown;
        rc = ReadHolder(ld, dn, &held, nullptr);
        if (rc == LDAP_NO_SUCH_OBJECT)
            continue; // released meanwhile: try the add again
        if (rc != LDAP_SUCCESS) {
            *error = "cannot read the sync lock " + dn + ": " + ldap_err2string(rc);
            return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT ? LockOutcome::Lost
                                                                : LockOutcome::Refused;
        }
        if (!Broken(held, &shown)) {
            *error = "another dirctl sync is writing under " + base + " (" + shown +
                     "); this run sent nothing";
            return LockOutcome::Busy;
        }
        rc = Swap(ld, dn, held, holder);
        if (rc == LDAP_SUCCESS) {
            *lock = {dn, holder, time(nullptr), seconds};
            return LockOutcome::Taken;
        }
        // Another run took it over first, or it went: look again.
    }
    *error = "the sync lock " + dn + " changed hands while this run tried to take it";
    return LockOutcome::Busy;
}

bool RenewSyncLock(LDAP *ld, SyncLock *lock, std::string *error)
{
    if (time(nullptr) - lock->taken < lock->seconds / 3)
        return true;
    std::string holder = Holder(lock->seconds);
    int rc = Swap(ld, lock->dn, lock->holder, holder);
    if (rc != LDAP_SUCCESS) {
        *error = "the sync lock " + lock->dn + " was lost (" + ldap_err2string(rc) +
                 "): another run may have taken it";
        return false;
    }
    lock->holder = holder;
    lock->taken = time(nullptr);
    return true;
}

void ReleaseSyncLock(LDAP *ld, const SyncLock &lock)
{
    std::string held;
    if (ReadHolder(ld, lock.dn, &held, nullptr) == LDAP_SUCCESS && held == lock.holder)
        ldap_delete_ext_s(ld, lock.dn.c_str(), nullptr, nullptr);
}
