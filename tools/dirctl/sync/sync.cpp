/*
 * sync/sync.cpp - dirctl sync: one-way replication of a directory
 * database into an LDAP server, through OpenLDAP's libldap.
 *
 * Every document becomes the entry export --ldif writes of it (LdapEntryOf,
 * the one mapping), under --base.  Each entry carries the note ID it came
 * from (ssoNoteId), which is how a later run finds it again, however it was
 * renamed, and once its note is deleted (a deleted note keeps no items).
 *
 * The state - the stamp the server is synced up to, and which directory
 * database it came from - lives in the server itself, in the entry
 * cn=ssodir-sync under the base.  It describes what the server holds, so
 * it goes and comes with the server's data: a server rebuilt or restored
 * from a backup has the state that matches its entries (or none, and gets a
 * full sync); several machines may run the sync of one server in turn; and
 * nothing on the machine that runs it must be kept.  It is written only
 * once a run has sent everything and every reply is in: a run killed at any
 * point leaves the old state, and the next run sends again what changed
 * since then, which finds the entries already done and changes nothing in
 * them.
 *
 * A full sync (no state, the state of another database, or --full) sends
 * every document, then removes the entries under the base that carry a
 * note ID the directory no longer has.  An incremental run asks the
 * directory for what changed since the stamp (NnScanChanges) and, for each
 * note, the server for its entry; then sends, in this order, deletes,
 * renames (modrdn), and adds and modifies (only the attributes that
 * differ).  Everything is sent asynchronously, up to kWindow operations
 * awaiting their replies, so the server works on many at once.  An
 * operation the server refuses is reported with the entry's DN and the
 * server's reason; the rest goes on, and the exit code says so.
 *
 * In this file: the options and the password; the connection (Connect); the
 * operations in flight (Session: Submit, Collect, Drain); the state; one
 * run (Run, with the chunks of changed notes in SyncChunk and the sweep of
 * a full sync); --watch; the handlers of the command (SyncCheck, SyncRun).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// ldap.h and lber.h after stdio.h, as ldif/ldif.h has them.
#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "call.h"
#include "ldif/ldif.h"
#include "nnotes_admin.h"
#include "status.h"
#include "sync/checks.h"
#include "sync/lock.h"
#include "sync/sync.h"
#include "sync/tls.h"
#include "sync/wake.h"
#include "system/system.h"

namespace
{

constexpr int kWindow = 512;    // operations awaiting their replies at most
constexpr int kPage = 500;      // entries a page of a listing asks for (slapd's default limit)
constexpr size_t kChunk = 2000; // changed notes looked up and sent together
const char kStateRdn[] = "cn=ssodir-sync";
constexpr long kLockSeconds = 300; // a run's hold of the lock, renewed as it goes
const char kPasswordVariable[] = "LDAPBINDPW";

struct SyncOptions {
    const char *uri = nullptr;
    const char *base = nullptr;
    const char *bind = nullptr;
    const char *passwordFile = nullptr;
    bool startTls = false;
    bool full = false;
    int watch = 0; /* seconds between runs; 0: one run */
    const char *mapFile = nullptr;
    bool verbose = false;
    bool insecureTls = false; /* no certificate checks: asked for by name only */
    int timeout = 30;         /* seconds for each operation: to connect, for a reply */
    bool dryRun = false;      /* read the server, write nothing to it (no entry, state, lock) */
    bool quiet = false;       /* nothing on a run with no failure */
    LdapMap map;
    const char *server = nullptr;
    const char *file = nullptr;
};

struct Counts {
    long added = 0, modified = 0, deleted = 0, renamed = 0, refused = 0, overwritten = 0;
};

/* ---- options and the password ----------------------------------------- */

/* The options of the call, as main read them against sync's row. */
void OptionsOf(const Call &call, SyncOptions *o)
{
    o->uri = OptionValue(call, "ldap");
    o->base = OptionValue(call, "base");
    o->bind = OptionValue(call, "bind");
    o->passwordFile = OptionValue(call, "password-file");
    o->startTls = OptionGiven(call, "starttls");
    o->full = OptionGiven(call, "full");
    const char *watch = OptionValue(call, "watch");
    o->watch = watch != nullptr ? atoi(watch) : 0; /* main took 1 to 86400 only */
    o->server = call.server;
    o->file = call.file;
    o->mapFile = OptionValue(call, "map");
    o->verbose = OptionGiven(call, "verbose");
    o->insecureTls = OptionGiven(call, "insecure-tls");
    const char *timeout = OptionValue(call, "timeout");
    if (timeout != nullptr)
        o->timeout = atoi(timeout); /* main took 1 to 3600 only */
    o->dryRun = OptionGiven(call, "dry-run");
    o->quiet = OptionGiven(call, "quiet");
}

/* The bind password: the first line of --password-file, else LDAPBINDPW;
 * "" for an anonymous bind.  The file may be a pipe (a shell's <(...));
 * one that others may read is taken with a warning, as ssh warns of a key;
 * a folder, or a file that gives no password for a bind, is an error that
 * names it. */
int ReadPassword(const SyncOptions &o, std::string *password)
{
    password->clear();
    if (o.passwordFile != nullptr) {
        bool othersMayRead = false;
        FILE *in = OpenSecretFile(o.passwordFile, &othersMayRead);
        if (in == nullptr) {
            fprintf(stderr, "dirctl: cannot read %s: %s\n", o.passwordFile, strerror(errno));
            return EXIT_FILE;
        }
        if (othersMayRead)
            fprintf(stderr,
                    "dirctl: warning: %s can be read by other users; make it private: "
                    "chmod 600 %s\n",
                    o.passwordFile, o.passwordFile);
        int c;
        while ((c = fgetc(in)) != EOF && c != '\n')
            password->push_back(static_cast<char>(c));
        bool failed = ferror(in) != 0;
        int error = errno;
        fclose(in);
        if (failed) {
            fprintf(stderr, "dirctl: cannot read %s: %s\n", o.passwordFile, strerror(error));
            return EXIT_FILE;
        }
        if (!password->empty() && password->back() == '\r')
            password->pop_back();
        if (o.bind != nullptr && password->empty()) {
            fprintf(stderr, "dirctl: no password for %s in %s: its first line is empty\n", o.bind,
                    o.passwordFile);
            return EXIT_FILE;
        }
    } else if (const char *variable = getenv(kPasswordVariable)) {
        *password = variable;
    }
    if (o.bind != nullptr && password->empty()) {
        fprintf(stderr, "dirctl: no password for %s: give --password-file FILE or set %s\n", o.bind,
                kPasswordVariable);
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

/* ---- DNs ---------------------------------------------------------------- */

/* A DN in a form two spellings of one DN share: normalized by libldap, in
 * lower case; the text itself when libldap cannot read it. */
std::string DnKey(const std::string &dn)
{
    char *normal = nullptr;
    std::string key = dn;
    if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAPV3, &normal, LDAP_DN_FORMAT_LDAPV3) ==
            LDAP_SUCCESS &&
        normal != nullptr)
        key = normal;
    ldap_memfree(normal);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return key;
}

bool UnderBase(const std::string &dnKey, const std::string &baseKey)
{
    return dnKey.size() > baseKey.size() + 1 &&
           dnKey.compare(dnKey.size() - baseKey.size(), baseKey.size(), baseKey) == 0 &&
           dnKey[dnKey.size() - baseKey.size() - 1] == ',';
}

/* The first RDN of `dn` and the DN of its parent, spelled as in `dn` (a
 * server keeps the spelling a rename gives); false when libldap cannot
 * read it. */
bool SplitDn(const std::string &dn, std::string *rdn, std::string *parent)
{
    LDAPDN parsed = nullptr;
    bool ok = ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
              parsed != nullptr && parsed[0] != nullptr;
    ldap_dnfree(parsed);
    if (!ok)
        return false;
    bool quoted = false;
    for (size_t i = 0; i < dn.size(); i++) {
        if (dn[i] == '\\')
            i++;
        else if (dn[i] == '"')
            quoted = !quoted;
        else if (!quoted && (dn[i] == ',' || dn[i] == ';')) {
            *rdn = dn.substr(0, i);
            size_t start = dn.find_first_not_of(' ', i + 1);
            *parent = start == std::string::npos ? "" : dn.substr(start);
            return true;
        }
    }
    *rdn = dn;
    parent->clear();
    return true;
}

/* ---- the connection ------------------------------------------------------ */

/* Unusable: the server cannot take the sync as it is (no base, no schema,
 * no write access), found before anything was written. */
enum class Outcome { Done, Refused, Unreachable, Login, Stopped, Directory, Busy, Unusable };

/* Connects and binds as the options say.  On failure *error says why and
 * the outcome whether the server could not be reached or refused the
 * login. */
Outcome Connect(const SyncOptions &o, const std::string &password, LDAP **out, std::string *error)
{
    *out = nullptr;
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, o.uri);
    if (rc != LDAP_SUCCESS) {
        *error =
            std::string("the LDAP URI \"") + o.uri + "\" cannot be used: " + ldap_err2string(rc);
        return Outcome::Unreachable;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Every operation, the synchronous ones (bind, StartTLS, the state)
    // included, waits at most o.timeout for the server.
    struct timeval timeout = {o.timeout, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (o.startTls && (rc = ldap_start_tls_s(ld, nullptr, nullptr)) != LDAP_SUCCESS) {
        char *detail = nullptr;
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &detail);
        *error = std::string("StartTLS with ") + o.uri + " failed: " + ldap_err2string(rc) +
                 (detail != nullptr && detail[0] != '\0' ? std::string(" (") + detail + ")" : "");
        ldap_memfree(detail);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR ? Outcome::Unreachable
                                                                  : Outcome::Login;
    }
    struct berval credentials = {static_cast<ber_len_t>(password.size()),
                                 const_cast<char *>(password.data())};
    rc = ldap_sasl_bind_s(ld, o.bind != nullptr ? o.bind : "", LDAP_SASL_SIMPLE, &credentials,
                          nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        bool down = rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT;
        *error = down ? std::string("the LDAP server ") + o.uri +
                            " cannot be reached: " + ldap_err2string(rc)
                      : std::string("the LDAP server ") + o.uri + " refused the login of " +
                            (o.bind != nullptr ? o.bind : "an anonymous user") + ": " +
                            ldap_err2string(rc);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return down ? Outcome::Unreachable : Outcome::Login;
    }
    *out = ld;
    return Outcome::Done;
}

/* ---- operations in flight ------------------------------------------------ */

/* Park: a rename to the entry's own temporary name, ssoNoteId=ID, the first
 * step of every rename; Probe: a look at a DN an entry is to take. */
enum class OpKind { Lookup, Add, Modify, Delete, Park, Rename, Sweep, Probe };

/* An entry as the server holds it: DN and user attributes. */
struct ServerEntry {
    std::string dn;
    std::vector<LdapAttribute> attributes;
};

struct Op {
    OpKind kind;
    NoteId id;
    std::string dn;
    std::vector<ServerEntry> found; // the entries a search gave
};

/* The operations sent and not answered yet, on one connection. */
struct Session {
    LDAP *ld = nullptr;
    std::map<int, Op> inFlight;
    std::vector<Op> answered;  // the searches answered, for the caller to take
    std::vector<NoteId> taken; // adds refused as the DN is taken, for a second look
    std::vector<NoteId> moved; // the notes whose entries the last renames moved
    Counts counts;
    const LdapMap *map = nullptr;
    int timeout = 30;  // seconds for a reply
    bool lost = false; // the connection broke: nothing more can be sent
    std::string lostWhy;
    bool progress = false;
    bool dryRun = false; // writes are shown and counted, not sent
    long sent = 0;
    long read = 0;      // the documents of the directory taken so far
    uint32_t total = 0; // the documents the run takes, when counted (a terminal); 0: not known
    // The sweep of a full sync, taken as its entries come rather than kept:
    // the note IDs of the numbered entries into sweepIds, or the DNs of
    // those whose note is not in sweepLive into sweepGone.
    std::vector<bool> *sweepIds = nullptr;
    const std::vector<bool> *sweepLive = nullptr;
    std::vector<std::string> *sweepGone = nullptr;
    std::string sweepBase;
    bool cut = false; // a listing was cut short (lostWhy says why)
    std::chrono::steady_clock::time_point shown{};
};

void ShowProgress(Session *s)
{
    if (!s->progress)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - s->shown < std::chrono::milliseconds(250))
        return;
    s->shown = now;
    if (s->total > 0)
        fprintf(stderr, "\r\033[Ksyncing... %ld of %ld documents, %ld operations sent", s->read,
                std::max<long>(s->read, s->total), s->sent);
    else
        fprintf(stderr, "\r\033[Ksyncing... %ld operations sent", s->sent);
}

void Lose(Session *s, int rc)
{
    if (!s->lost) {
        s->lost = true;
        s->lostWhy = ldap_err2string(rc);
    }
}

/* Reads the attributes of a search entry. */
ServerEntry ReadEntry(LDAP *ld, LDAPMessage *message)
{
    ServerEntry entry;
    char *dn = ldap_get_dn(ld, message);
    entry.dn = dn != nullptr ? dn : "";
    ldap_memfree(dn);
    BerElement *ber = nullptr;
    for (char *name = ldap_first_attribute(ld, message, &ber); name != nullptr;
         name = ldap_next_attribute(ld, message, ber)) {
        LdapAttribute attribute{name, {}};
        struct berval **values = ldap_get_values_len(ld, message, name);
        for (int i = 0; values != nullptr && values[i] != nullptr; i++)
            attribute.values.emplace_back(values[i]->bv_val, values[i]->bv_len);
        ldap_value_free_len(values);
        entry.attributes.push_back(std::move(attribute));
        ldap_memfree(name);
    }
    ber_free(ber, 0);
    return entry;
}

void Refuse(Session *s, const Op &op, int rc, const char *text)
{
    s->counts.refused++;
    fprintf(stderr, "%sdirctl: refused %s: %s%s%s%s\n", s->progress ? "\r\033[K" : "",
            op.dn.c_str(), ldap_err2string(rc), text != nullptr && text[0] != '\0' ? " (" : "",
            text != nullptr ? text : "", text != nullptr && text[0] != '\0' ? ")" : "");
}

/* The reply to a write: counted, or reported as refused. */
void Answered(Session *s, const Op &op, int rc, const char *text)
{
    bool ok = rc == LDAP_SUCCESS;
    // An entry already gone was deleted by someone, or by a run killed
    // before it recorded its state.
    if (op.kind == OpKind::Delete && rc == LDAP_NO_SUCH_OBJECT)
        ok = true;
    // The entry may be one a killed run added, which the server was still
    // adding when this run looked for it: looked at again after the chunk.
    if (op.kind == OpKind::Add && rc == LDAP_ALREADY_EXISTS) {
        s->taken.push_back(op.id);
        return;
    }
    if (!ok) {
        Refuse(s, op, rc, text);
        return;
    }
    if (op.kind == OpKind::Park || op.kind == OpKind::Rename)
        s->moved.push_back(op.id);
    if (op.kind == OpKind::Add)
        s->counts.added++;
    else if (op.kind == OpKind::Modify)
        s->counts.modified++;
    else if (op.kind == OpKind::Delete)
        s->counts.deleted++;
    else if (op.kind == OpKind::Rename)
        s->counts.renamed++;
}

const LdapAttribute *FindAttribute(const std::vector<LdapAttribute> &attributes,
                                   const std::string &name);

/* In a dry run: shows the write `op` would send (on standard output, as
 * "add DN", "rename to DN", ...) and counts it as done; true then, and the
 * caller sends nothing.  The temporary name of a rename is not shown. */
bool Pretended(Session *s, const Op &op)
{
    if (!s->dryRun)
        return false;
    const char *verb = op.kind == OpKind::Add      ? "add"
                       : op.kind == OpKind::Modify ? "modify"
                       : op.kind == OpKind::Delete ? "delete"
                       : op.kind == OpKind::Rename ? "rename to"
                                                   : nullptr;
    if (verb != nullptr) {
        if (s->progress)
            fputs("\r\033[K", stderr); // the progress line is on the terminal, not in a file
        printf("%s %s\n", verb, op.dn.c_str());
    }
    Answered(s, op, LDAP_SUCCESS, nullptr);
    return true;
}

bool Has(const std::vector<bool> &set, NoteId id)
{
    return id < set.size() && set[id];
}

void Mark(std::vector<bool> *set, NoteId id)
{
    if (id >= set->size())
        set->resize(std::max<size_t>(id + 1, set->size() * 2), false);
    (*set)[id] = true;
}

/* One entry of the sweep of a full sync. */
void Swept(Session *s, const ServerEntry &e)
{
    const LdapAttribute *a = FindAttribute(e.attributes, LDAP_NOTE_ID);
    long long id =
        a != nullptr && a->values.size() == 1 ? strtoll(a->values[0].c_str(), nullptr, 10) : 0;
    bool valid = id > 0 && id < 0x80000000LL;
    if (s->sweepIds != nullptr && valid)
        Mark(s->sweepIds, static_cast<NoteId>(id));
    if (s->sweepGone != nullptr && (!valid || !Has(*s->sweepLive, static_cast<NoteId>(id))))
        s->sweepGone->push_back(e.dn);
}

/* The fix that follows the cause of a listing cut short by the server's
 * limit `rc` on the bind DN, in the setting of each server; "" for any
 * other cause. */
const char *CutFix(int rc)
{
    if (rc == LDAP_SIZELIMIT_EXCEEDED)
        return "; the bind DN needs a size limit that allows every entry of the base (slapd: "
               "limits dn.exact=\"BIND DN\" size=unlimited; 389 Directory Server: "
               "nsPagedSizeLimit: -1 on the bind DN's entry)";
    // 389-DS's look-through limit (5,000 by default) counts the entries a
    // search looks at, the pages of a listing together.
    if (rc == LDAP_ADMINLIMIT_EXCEEDED)
        return "; the bind DN needs a look-through limit that allows every entry of the base "
               "(389 Directory Server: nsPagedLookThroughLimit: -1 on the bind DN's entry)";
    return "";
}

void SendSweep(Session *s, const struct berval *cookie);

/* Takes one message of the server's; false when none came in time or the
 * connection broke. */
bool CollectOne(Session *s)
{
    struct timeval timeout = {s->timeout, 0};
    LDAPMessage *message = nullptr;
    int type = ldap_result(s->ld, LDAP_RES_ANY, LDAP_MSG_ONE, &timeout, &message);
    if (type <= 0) {
        int rc = LDAP_TIMEOUT;
        if (type < 0)
            ldap_get_option(s->ld, LDAP_OPT_RESULT_CODE, &rc);
        Lose(s, rc);
        ldap_msgfree(message);
        return false;
    }
    int msgid = ldap_msgid(message);
    auto it = s->inFlight.find(msgid);
    if (it == s->inFlight.end()) {
        ldap_msgfree(message);
        return true;
    }
    Op &op = it->second;
    if (type == LDAP_RES_SEARCH_ENTRY && op.kind == OpKind::Sweep) {
        Swept(s, ReadEntry(s->ld, message));
        ldap_msgfree(message);
        return true;
    }
    if (type == LDAP_RES_SEARCH_ENTRY) {
        op.found.push_back(ReadEntry(s->ld, message));
        ldap_msgfree(message);
        return true;
    }
    if (type == LDAP_RES_SEARCH_REFERENCE) {
        ldap_msgfree(message);
        return true;
    }
    int rc = LDAP_OTHER;
    char *text = nullptr;
    LDAPControl **controls = nullptr;
    int parsed = ldap_parse_result(s->ld, message, &rc, nullptr, &text, nullptr, &controls, 1);
    if (parsed != LDAP_SUCCESS)
        rc = parsed;
    if (rc == LDAP_SERVER_DOWN || rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY) {
        Lose(s, rc);
    } else if (op.kind == OpKind::Sweep) {
        // The listing goes on page by page; one cut short for any reason
        // fails the run, which then records nothing.
        struct berval cookie = {0, nullptr};
        LDAPControl *page = controls != nullptr
                                ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)
                                : nullptr;
        ber_int_t estimate = 0;
        if (rc == LDAP_SUCCESS && page != nullptr)
            ldap_parse_pageresponse_control(s->ld, page, &estimate, &cookie);
        s->inFlight.erase(msgid);
        if (rc != LDAP_SUCCESS) {
            Lose(s, rc);
            s->cut = true;
            s->lostWhy = "the listing of the entries under " + s->sweepBase + " was cut short (" +
                         ldap_err2string(rc) +
                         (text != nullptr && text[0] != '\0' ? std::string(": ") + text : "") +
                         ")" + CutFix(rc);
        } else if (cookie.bv_len > 0) {
            SendSweep(s, &cookie);
        }
        ber_memfree(cookie.bv_val);
        ldap_controls_free(controls);
        ldap_memfree(text);
        return !s->lost;
    } else if (op.kind == OpKind::Lookup || op.kind == OpKind::Sweep || op.kind == OpKind::Probe) {
        if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
            Refuse(s, op, rc, text);
        else
            s->answered.push_back(std::move(op));
    } else {
        Answered(s, op, rc, text);
    }
    ldap_controls_free(controls);
    ldap_memfree(text);
    s->inFlight.erase(msgid);
    return !s->lost;
}

/* Waits until at most `left` operations await their replies. */
bool Drain(Session *s, size_t left = 0)
{
    while (s->inFlight.size() > left && !s->lost)
        if (!CollectOne(s))
            return false;
    return !s->lost;
}

/* Records an operation just sent (rc its sending's result), then makes room
 * in the window. */
void Sent(Session *s, Op op, int rc, int msgid)
{
    if (rc != LDAP_SUCCESS) {
        if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR)
            Lose(s, rc);
        else
            Refuse(s, op, rc, nullptr);
        return;
    }
    s->sent++;
    ShowProgress(s);
    s->inFlight.emplace(msgid, std::move(op));
    Drain(s, kWindow - 1);
}

/* The LDAPMod array of `attributes` for an add (op LDAP_MOD_ADD) or a
 * modify (each with its own op); owns what the pointers point at. */
struct Mods {
    std::vector<LDAPMod> mods;
    std::deque<std::string> names; // the mods' types; a deque never moves them
    std::vector<std::vector<struct berval>> values;
    std::vector<std::vector<struct berval *>> pointers;
    std::vector<LDAPMod *> list;

    void Add(int op, const LdapAttribute &a)
    {
        values.emplace_back();
        for (const std::string &v : a.values)
            values.back().push_back(
                {static_cast<ber_len_t>(v.size()), const_cast<char *>(v.data())});
        mods.push_back({});
        LDAPMod &m = mods.back();
        m.mod_op = op | LDAP_MOD_BVALUES;
        names.push_back(a.name);
        m.mod_type = const_cast<char *>(names.back().c_str());
    }
    LDAPMod **Finish()
    {
        pointers.resize(values.size());
        list.clear();
        for (size_t i = 0; i < mods.size(); i++) {
            pointers[i].clear();
            for (struct berval &b : values[i])
                pointers[i].push_back(&b);
            pointers[i].push_back(nullptr);
            mods[i].mod_bvalues = values[i].empty() ? nullptr : pointers[i].data();
            list.push_back(&mods[i]);
        }
        list.push_back(nullptr);
        return list.data();
    }
};

void SendAdd(Session *s, NoteId id, const LdapEntry &entry)
{
    Mods mods;
    for (const LdapAttribute &a : entry.attributes)
        mods.Add(LDAP_MOD_ADD, a);
    if (Pretended(s, {OpKind::Add, id, entry.dn, {}}))
        return;
    int msgid = 0;
    int rc = ldap_add_ext(s->ld, entry.dn.c_str(), mods.Finish(), nullptr, nullptr, &msgid);
    Sent(s, {OpKind::Add, id, entry.dn, {}}, rc, msgid);
}

void SendDelete(Session *s, NoteId id, const std::string &dn)
{
    if (Pretended(s, {OpKind::Delete, id, dn, {}}))
        return;
    int msgid = 0;
    int rc = ldap_delete_ext(s->ld, dn.c_str(), nullptr, nullptr, &msgid);
    Sent(s, {OpKind::Delete, id, dn, {}}, rc, msgid);
}

void SendSearch(Session *s, OpKind kind, NoteId id, const std::string &base, const char *filter,
                const char **attributes, const std::string &shown)
{
    int msgid = 0;
    int rc = ldap_search_ext(
        s->ld, base.c_str(), kind == OpKind::Probe ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE, filter,
        const_cast<char **>(attributes), 0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &msgid);
    Sent(s, {kind, id, shown, {}}, rc, msgid);
}

/* Asks for the next page of the listing of the numbered entries under
 * s->sweepBase (the first without a cookie): pages of kPage entries, so a
 * server's size limit, which applies to a page, is not reached by one. */
void SendSweep(Session *s, const struct berval *cookie)
{
    const char *attributes[] = {LDAP_NOTE_ID, nullptr};
    LDAPControl *page = nullptr;
    struct berval none = {0, nullptr};
    int rc = ldap_create_page_control(
        s->ld, kPage, cookie != nullptr ? const_cast<struct berval *>(cookie) : &none, 0, &page);
    LDAPControl *controls[] = {page, nullptr};
    int msgid = 0;
    if (rc == LDAP_SUCCESS)
        rc = ldap_search_ext(s->ld, s->sweepBase.c_str(), LDAP_SCOPE_SUBTREE,
                             "(" LDAP_NOTE_ID "=*)", const_cast<char **>(attributes), 0, controls,
                             nullptr, nullptr, LDAP_NO_LIMIT, &msgid);
    ldap_control_free(page);
    Sent(s, {OpKind::Sweep, 0, s->sweepBase, {}}, rc, msgid);
}

/* Values as a set, for comparing what the server holds with what we send. */
std::vector<std::string> Sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

const LdapAttribute *FindAttribute(const std::vector<LdapAttribute> &attributes,
                                   const std::string &name)
{
    for (const LdapAttribute &a : attributes)
        if (SameAttribute(a.name, name.c_str()))
            return &a;
    return nullptr;
}

/* Whether `values` holds `v`, ASCII case ignored (as objectClass values
 * and the naming attributes compare). */
bool HasValue(const std::vector<std::string> &values, const std::string &v)
{
    for (const std::string &x : values)
        if (SameAttribute(x, v.c_str()))
            return true;
    return false;
}

/* Sends the attributes of `want` that differ from `held`, and removes the
 * ones `held` has and `want` has not, of those the sync owns
 * (OwnedAttribute): every other attribute of the entry (a password, the
 * attributes of another program) is left as it is, and objectClass values
 * are only added.  False when nothing differed. */
bool SendChanges(Session *s, NoteId id, const std::string &dn, const LdapEntry &want,
                 const ServerEntry &held)
{
    Mods mods;
    for (const LdapAttribute &a : want.attributes) {
        const LdapAttribute *h = FindAttribute(held.attributes, a.name);
        if (SameAttribute(a.name, "objectClass")) {
            LdapAttribute missing = {a.name, {}};
            for (const std::string &v : a.values)
                if (h == nullptr || !HasValue(h->values, v))
                    missing.values.push_back(v);
            if (!missing.values.empty())
                mods.Add(LDAP_MOD_ADD, missing);
        } else if (h == nullptr || Sorted(h->values) != Sorted(a.values)) {
            mods.Add(LDAP_MOD_REPLACE, a);
        }
    }
    for (const LdapAttribute &h : held.attributes)
        if (!SameAttribute(h.name, "objectClass") && OwnedAttribute(s->map, want, h.name) &&
            FindAttribute(want.attributes, h.name) == nullptr)
            mods.Add(LDAP_MOD_DELETE, {h.name, {}});
    if (mods.mods.empty())
        return false;
    if (Pretended(s, {OpKind::Modify, id, dn, {}}))
        return true;
    int msgid = 0;
    int rc = ldap_modify_ext(s->ld, dn.c_str(), mods.Finish(), nullptr, nullptr, &msgid);
    Sent(s, {OpKind::Modify, id, dn, {}}, rc, msgid);
    return true;
}

/* ---- the state ------------------------------------------------------------ */

struct SyncState {
    bool found = false;
    int64_t stamp = 0;
    std::string source;
};

std::string StateDn(const SyncOptions &o)
{
    return std::string(kStateRdn) + "," + o.base;
}

/* Reads the state entry; false when the server could not be asked. */
bool ReadState(Session *s, const SyncOptions &o, SyncState *state, std::string *error)
{
    const char *attributes[] = {"ssoSyncStamp", "ssoSyncSource", nullptr};
    LDAPMessage *result = nullptr;
    struct timeval timeout = {s->timeout, 0};
    int rc = ldap_search_ext_s(s->ld, StateDn(o).c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char **>(attributes), 0, nullptr, nullptr, &timeout, 1,
                               &result);
    *state = {};
    if (rc == LDAP_NO_SUCH_OBJECT) {
        ldap_msgfree(result);
        return true;
    }
    if (rc != LDAP_SUCCESS) {
        *error =
            std::string("cannot read the sync state ") + StateDn(o) + ": " + ldap_err2string(rc);
        ldap_msgfree(result);
        return false;
    }
    LDAPMessage *entry = ldap_first_entry(s->ld, result);
    if (entry != nullptr) {
        ServerEntry e = ReadEntry(s->ld, entry);
        const LdapAttribute *stamp = FindAttribute(e.attributes, "ssoSyncStamp");
        const LdapAttribute *source = FindAttribute(e.attributes, "ssoSyncSource");
        if (stamp != nullptr && source != nullptr && stamp->values.size() == 1 &&
            source->values.size() == 1) {
            state->found = true;
            state->stamp = strtoll(stamp->values[0].c_str(), nullptr, 10);
            state->source = source->values[0];
        }
    }
    ldap_msgfree(result);
    return true;
}

/* Writes the state entry, made when it is missing. */
bool WriteState(Session *s, const SyncOptions &o, int64_t stamp, const std::string &source,
                std::string *error)
{
    std::string stampText = std::to_string(stamp);
    LdapEntry entry = {StateDn(o),
                       {{"objectClass", {"applicationProcess", "ssoSyncState"}},
                        {"cn", {"ssodir-sync"}},
                        {"ssoSyncStamp", {stampText}},
                        {"ssoSyncSource", {source}}}};
    Mods mods;
    mods.Add(LDAP_MOD_REPLACE, entry.attributes[2]);
    mods.Add(LDAP_MOD_REPLACE, entry.attributes[3]);
    int rc = ldap_modify_ext_s(s->ld, entry.dn.c_str(), mods.Finish(), nullptr, nullptr);
    if (rc == LDAP_NO_SUCH_OBJECT || rc == LDAP_OBJECT_CLASS_VIOLATION ||
        rc == LDAP_UNDEFINED_TYPE) {
        ldap_delete_ext_s(s->ld, entry.dn.c_str(), nullptr, nullptr);
        Mods add;
        for (const LdapAttribute &a : entry.attributes)
            add.Add(LDAP_MOD_ADD, a);
        rc = ldap_add_ext_s(s->ld, entry.dn.c_str(), add.Finish(), nullptr, nullptr);
    }
    if (rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT)
        Lose(s, rc);
    if (rc != LDAP_SUCCESS) {
        *error = std::string("cannot write the sync state ") + entry.dn + ": " +
                 ldap_err2string(rc) +
                 (rc == LDAP_UNDEFINED_TYPE || rc == LDAP_OBJECT_CLASS_VIOLATION
                      ? " (is ssodir's schema loaded into the server?)"
                      : "");
        return false;
    }
    return true;
}

/* A 64-bit FNV-1a hash of `text`, in hex: how the state names a data
 * location without showing it. */
std::string HashOf(const std::string &text)
{
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

/* Which directory database the entries come from, and made with which map:
 * a hash of the data location (no path on the server), the server, the
 * file, when the database was made (which tells it from one of the same
 * name made after a drop), and a hash of the map's rules.  A state of
 * another source gets a full sync: so does the first run with another map,
 * or after this version changed the built-in one ("2|..."). */
std::string SourceOf(const SyncOptions &o, DbHandle db)
{
    char location[1024] = "";
    int from = 0;
    NnDataDirectoryInfo(location, sizeof location, &from);
    TimeStamp created = {0};
    NnDatabaseCreated(db, &created);
    std::string rules;
    for (const MapRule &r : o.map.rules)
        rules += r.item + "=" + r.attribute + "\n";
    return "2|" + HashOf(location) + "|" + o.server + "|" + o.file + "|" +
           std::to_string(created.micros) + "|" + HashOf(rules);
}

/* ---- one run -------------------------------------------------------------- */

/* A note of the chunk being synced. */
struct Wanted {
    NoteId id;
    bool deleted;   /* deleted in the directory, or no entry export writes */
    bool unchanged; /* stored before the state's stamp (a full sync) */
    LdapEntry entry;
};

struct Run {
    const SyncOptions *o;
    Session *s;
    std::string baseKey;
    bool full = false;
    int64_t stateStamp = 0;     // the stamp of the state read, 0 without one
    std::vector<bool> onServer; // full: note IDs the server has entries of
    std::vector<bool> live;     // full: note IDs the directory has entries of
    std::vector<Wanted> chunk;
    SyncLock *lock = nullptr;
    NoteId mark = 0;        // the live note stored last of those seen
    int64_t markMicros = 0; // and when
    bool stopped = false;
    long badNames = 0;
    std::string badName;
    LeftOutItems left; // the items the map left out
};

/* A DN in the form libldap normalizes it to, case kept: two spellings of
 * one name compare equal, a change of case does not. */
std::string DnExact(const std::string &dn)
{
    char *normal = nullptr;
    std::string exact = dn;
    if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAPV3, &normal, LDAP_DN_FORMAT_LDAPV3) ==
            LDAP_SUCCESS &&
        normal != nullptr)
        exact = normal;
    ldap_memfree(normal);
    return exact;
}

/* The note ID an entry carries; 0 for none. */
NoteId NoteIdOf(const ServerEntry &e)
{
    const LdapAttribute *a = FindAttribute(e.attributes, LDAP_NOTE_ID);
    long long id =
        a != nullptr && a->values.size() == 1 ? strtoll(a->values[0].c_str(), nullptr, 10) : 0;
    return id > 0 && id < 0x80000000LL ? static_cast<NoteId>(id) : 0;
}

/* After an add refused because its DN is taken: the entry there, when it
 * carries the same note ID, gets the changes; else the add is reported as
 * refused.  False when the connection broke. */
bool TakeOver(Session *s, const Wanted &w)
{
    const char *all[] = {"*", nullptr};
    LDAPMessage *result = nullptr;
    struct timeval timeout = {s->timeout, 0};
    int rc = ldap_search_ext_s(s->ld, w.entry.dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char **>(all), 0, nullptr, nullptr, &timeout, 1, &result);
    Op op = {OpKind::Add, w.id, w.entry.dn, {}};
    LDAPMessage *first = rc == LDAP_SUCCESS ? ldap_first_entry(s->ld, result) : nullptr;
    if (first == nullptr) {
        if (rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT)
            Lose(s, rc);
        else
            Refuse(s, op, LDAP_ALREADY_EXISTS, nullptr);
        ldap_msgfree(result);
        return !s->lost;
    }
    ServerEntry held = ReadEntry(s->ld, first);
    ldap_msgfree(result);
    NoteId other = NoteIdOf(held);
    if (other != w.id) {
        std::string why = "the DN holds " +
                          (other == 0 ? std::string("an entry of no note")
                                      : "the entry of note " + std::to_string(other)) +
                          "; note " + std::to_string(w.id) +
                          " is added once that one is named otherwise";
        Refuse(s, op, LDAP_ALREADY_EXISTS, why.c_str());
        return true;
    }
    if (!SendChanges(s, w.id, w.entry.dn, w.entry, held))
        s->counts.added++; // the killed run's add, as this run would have made it
    return true;
}

/* A rename of a chunk's entry: from its DN to the note's, through the
 * entry's own temporary name ssoNoteId=ID under its old parent, which no
 * other note's entry can hold; so a swap of two names, or a name passed on
 * from one person to another, never has an entry at a DN another wants. */
struct Move {
    NoteId id;
    std::string from, to;
    std::string rdn, parent, oldParent;
    std::string parked; // ssoNoteId=ID,oldParent
};

/* Adds to `held` the values the server gives an entry renamed to `dn`
 * without its old naming values deleted. */
void Renamed(ServerEntry *held, const std::string &dn)
{
    LdapEntry named = {dn, held->attributes, false};
    AddNamingValues(&named);
    held->dn = dn;
    held->attributes = std::move(named.attributes);
}

/* Sends what the chunk's notes need: looks their entries up, then sends the
 * deletes (of deleted notes, and of any second entry of one note), then the
 * renames, then the adds and modifies.  No write ever goes to a DN that
 * holds another note's entry: a rename goes to the note's temporary name
 * first, a DN taken by an entry of another note is refused (naming both),
 * and the changes go to wherever the note's own entry is. */
bool SyncChunk(Run *run)
{
    Session *s = run->s;
    std::map<NoteId, ServerEntry> held;
    std::map<NoteId, const Wanted *> wanted;
    for (const Wanted &w : run->chunk)
        wanted[w.id] = &w;
    const char *all[] = {"*", nullptr};
    for (const Wanted &w : run->chunk) {
        if (run->full && !Has(run->onServer, w.id))
            continue; // the server has no entry of it: nothing to look up
        std::string filter = std::string("(" LDAP_NOTE_ID "=") + std::to_string(w.id) + ")";
        SendSearch(s, OpKind::Lookup, w.id, run->o->base, filter.c_str(), all,
                   w.entry.dn.empty() ? "note " + std::to_string(w.id) : w.entry.dn);
    }
    if (!Drain(s))
        return false;
    // One entry per note: the one at the note's DN, else the first; any
    // other (left by runs that overlapped) goes.
    std::vector<std::pair<NoteId, std::string>> extra;
    for (Op &op : s->answered) {
        if (op.kind != OpKind::Lookup || op.found.empty())
            continue;
        const Wanted *w = wanted[op.id];
        size_t keep = 0;
        for (size_t i = 0; w != nullptr && !w->deleted && i < op.found.size(); i++)
            if (DnKey(op.found[i].dn) == DnKey(w->entry.dn))
                keep = i;
        for (size_t i = 0; i < op.found.size(); i++)
            if (i != keep)
                extra.emplace_back(op.id, op.found[i].dn);
        held[op.id] = std::move(op.found[keep]);
    }
    s->answered.clear();

    // Deletes first, so that a new entry may take the DN of one deleted.
    for (const auto &e : extra)
        SendDelete(s, e.first, e.second);
    for (const Wanted &w : run->chunk) {
        auto h = held.find(w.id);
        if (w.deleted && h != held.end())
            SendDelete(s, w.id, h->second.dn);
    }
    if (!Drain(s))
        return false;

    // The renames, and the DNs the chunk's entries leave.
    std::vector<Move> moves;
    std::map<std::string, NoteId> leaving;
    for (const Wanted &w : run->chunk) {
        auto h = held.find(w.id);
        if (h == held.end())
            continue;
        if (w.deleted) {
            leaving[DnKey(h->second.dn)] = w.id;
            continue;
        }
        if (DnExact(h->second.dn) == DnExact(w.entry.dn))
            continue;
        Move m = {w.id, h->second.dn, w.entry.dn, "", "", "", ""};
        std::string oldRdn;
        if (!SplitDn(w.entry.dn, &m.rdn, &m.parent) || !SplitDn(m.from, &oldRdn, &m.oldParent)) {
            Op op = {OpKind::Rename, w.id, w.entry.dn, {}};
            Refuse(s, op, LDAP_INVALID_DN_SYNTAX, "the DN cannot be read");
            continue;
        }
        m.parked = std::string(LDAP_NOTE_ID "=") + std::to_string(w.id) + "," + m.oldParent;
        leaving[DnKey(m.from)] = w.id;
        moves.push_back(std::move(m));
    }
    // A DN to take that holds an entry of another note which stays there
    // is refused, naming both; the entry stays where it is until then.
    const char *idOnly[] = {LDAP_NOTE_ID, nullptr};
    for (const Move &m : moves)
        SendSearch(s, OpKind::Probe, m.id, m.to, "(objectClass=*)", idOnly, m.to);
    if (!Drain(s))
        return false;
    std::map<NoteId, std::string> taken;
    for (Op &op : s->answered) {
        if (op.kind != OpKind::Probe || op.found.empty())
            continue;
        NoteId other = NoteIdOf(op.found[0]);
        auto away = leaving.find(DnKey(op.found[0].dn));
        if (other == op.id || (away != leaving.end() && away->second == other && other != 0))
            continue;
        taken[op.id] = other == 0 ? std::string("an entry of no note")
                                  : "the entry of note " + std::to_string(other);
    }
    s->answered.clear();
    std::vector<Move> go;
    for (Move &m : moves) {
        auto t = taken.find(m.id);
        if (t == taken.end()) {
            go.push_back(std::move(m));
            continue;
        }
        Op op = {OpKind::Rename, m.id, m.to, {}};
        std::string why = "the DN holds " + t->second + "; the entry of note " +
                          std::to_string(m.id) + " stays at " + m.from +
                          " until one of them is named otherwise";
        Refuse(s, op, LDAP_ALREADY_EXISTS, why.c_str());
    }
    // First every entry to its temporary name, then each to its new one.
    s->moved.clear();
    for (const Move &m : go) {
        if (DnKey(m.from) == DnKey(m.parked)) {
            s->moved.push_back(m.id); // parked by a run that stopped
            continue;
        }
        if (Pretended(s, {OpKind::Park, m.id, m.from, {}}))
            continue;
        int msgid = 0;
        std::string rdn = m.parked.substr(0, m.parked.size() - m.oldParent.size() - 1);
        int rc =
            ldap_rename(s->ld, m.from.c_str(), rdn.c_str(), nullptr, 0, nullptr, nullptr, &msgid);
        Sent(s, {OpKind::Park, m.id, m.from, {}}, rc, msgid);
    }
    if (!Drain(s))
        return false;
    std::vector<NoteId> parked = s->moved;
    s->moved.clear();
    for (const Move &m : go) {
        if (std::find(parked.begin(), parked.end(), m.id) == parked.end())
            continue;
        Renamed(&held[m.id], m.parked);
        if (Pretended(s, {OpKind::Rename, m.id, m.to, {}}))
            continue;
        bool moved = DnKey(m.parent) != DnKey(m.oldParent);
        int msgid = 0;
        int rc = ldap_rename(s->ld, m.parked.c_str(), m.rdn.c_str(),
                             moved ? m.parent.c_str() : nullptr, 0, nullptr, nullptr, &msgid);
        Sent(s, {OpKind::Rename, m.id, m.to, {}}, rc, msgid);
    }
    if (!Drain(s))
        return false;
    for (NoteId id : s->moved)
        Renamed(&held[id], wanted[id]->entry.dn);
    s->moved.clear();

    for (const Wanted &w : run->chunk) {
        if (w.deleted)
            continue;
        auto h = held.find(w.id);
        if (h == held.end()) {
            SendAdd(s, w.id, w.entry);
            continue;
        }
        // An entry that could not be renamed keeps the naming values of the
        // DN it has.
        LdapEntry want = w.entry;
        if (DnExact(h->second.dn) != DnExact(w.entry.dn)) {
            want.dn = h->second.dn;
            AddNamingValues(&want);
        }
        if (SendChanges(s, w.id, h->second.dn, want, h->second) && w.unchanged) {
            // Its note did not change since the last run: someone else
            // changed the entry on the server.
            s->counts.overwritten++;
        }
    }
    if (!Drain(s))
        return false;
    // Adds whose DN was taken: an entry of the same note is brought up to
    // date, any other is left as it is and the add reported.
    for (NoteId id : s->taken)
        for (const Wanted &w : run->chunk)
            if (w.id == id && !TakeOver(s, w))
                return false;
    s->taken.clear();
    run->chunk.clear();
    return Drain(s);
}

Status NNOTES_CALL TakeNote(void *param, const NnNoteInfo *note, const NnItemInfo *items,
                            uint32_t count)
{
    Run *run = static_cast<Run *>(param);
    if (StopSignalled()) {
        run->stopped = true;
        return 1;
    }
    run->s->read++;
    Wanted w = {note->noteId,
                (note->flags & NN_NOTE_DELETED) != 0,
                run->stateStamp != 0 && note->modified.micros <= run->stateStamp,
                {}};
    if (!w.deleted) {
        EntryOutcome outcome = LdapEntryOf(note->noteId, items, count, run->o->base, &run->o->map,
                                           &w.entry, &run->badNames, &run->badName, &run->left);
        // A document export leaves out has no entry: one it had goes.
        if (outcome != EntryOutcome::Entry)
            w.deleted = true;
        else if (!UnderBase(DnKey(w.entry.dn), run->baseKey)) {
            Op op = {OpKind::Add, note->noteId, w.entry.dn, {}};
            Refuse(run->s, op, LDAP_NAMING_VIOLATION, "the DN is not under the base DN");
            w.deleted = true;
        }
    }
    if (run->full && !w.deleted)
        Mark(&run->live, w.id);
    if ((note->flags & NN_NOTE_DELETED) == 0 && note->modified.micros >= run->markMicros) {
        run->mark = note->noteId;
        run->markMicros = note->modified.micros;
    }
    run->chunk.push_back(std::move(w));
    if (run->chunk.size() >= kChunk && !SyncChunk(run))
        return 1;
    std::string lost;
    if (run->chunk.empty() && run->lock != nullptr &&
        !RenewSyncLock(run->s->ld, run->lock, &lost)) {
        Lose(run->s, LDAP_OTHER);
        run->s->lostWhy = lost;
        return 1;
    }
    return NOERROR;
}

/* The note IDs of the entries under the base that carry one (into *ids),
 * or the DNs of those whose note has no entry any more (into *gone). */
bool ListNumbered(Run *run, std::vector<bool> *ids, std::vector<std::string> *gone)
{
    Session *s = run->s;
    s->sweepIds = ids;
    s->sweepLive = &run->live;
    s->sweepGone = gone;
    s->sweepBase = run->o->base;
    SendSweep(s, nullptr);
    bool ok = Drain(s);
    s->sweepIds = nullptr;
    s->sweepGone = nullptr;
    s->answered.clear();
    return ok;
}

/* A state's source as written: the source, the last change the run saw
 * (the live note stored last, and when), and whether it refused entries. */
struct StateSource {
    std::string source;
    NoteId mark = 0;
    int64_t markMicros = 0;
    bool refused = false;
};

StateSource ParseSource(const std::string &text)
{
    StateSource parsed;
    size_t at = text.find("|mark=");
    parsed.source = text.substr(0, at);
    if (at == std::string::npos)
        return parsed;
    unsigned long long id = 0;
    long long micros = 0;
    if (sscanf(text.c_str() + at, "|mark=%llu:%lld", &id, &micros) == 2) {
        parsed.mark = static_cast<NoteId>(id);
        parsed.markMicros = micros;
    }
    parsed.refused = text.find("|refused", at) != std::string::npos;
    return parsed;
}

/* Whether the directory still holds note `id` as stored at `micros` or
 * later; true for no mark (no live note was seen). */
bool StillHas(DbHandle db, NoteId id, int64_t micros)
{
    if (id == 0)
        return true;
    NoteHandle note = 0;
    if (NSFNoteOpen(db, id, 0, &note) != NOERROR)
        return false;
    NnNoteInfo info;
    bool has = NnNoteGetInfo(note, &info) == NOERROR && info.modified.micros >= micros;
    CloseNote(note);
    return has;
}

/* The message of a run that could not go on. */
std::string LostWhy(const SyncOptions &o, const Session &s)
{
    return s.cut ? s.lostWhy : "the LDAP server " + std::string(o.uri) + " was lost: " + s.lostWhy;
}

/* One sync of the database into the server on `s`.  *what receives the
 * message of a failure. */
Outcome RunLocked(const SyncOptions &o, Session *s, DbHandle db, const std::string &source,
                  SyncLock *lock, std::string *what, bool *fullRun);

Outcome RunOnce(const SyncOptions &o, Session *s, std::string *what, bool *fullRun)
{
    DbHandle db = 0;
    int exitCode = EXIT_OK;
    if (!OpenDatabase(o.server, o.file, &db, &exitCode))
        return Outcome::Directory;
    std::string source = SourceOf(o, db);
    bool gone = false;
    if (!CheckServer(s->ld, o.base, what, &gone)) {
        CloseDatabase(db);
        return gone ? Outcome::Unreachable : Outcome::Unusable;
    }
    // A dry run writes nothing, the lock included: it reads what another
    // run may be changing, and says what a run would do at that moment.
    s->dryRun = o.dryRun;
    if (o.dryRun)
        return RunLocked(o, s, db, source, nullptr, what, fullRun);
    SyncLock lock;
    LockOutcome locked = TakeSyncLock(s->ld, o.base, kLockSeconds, &lock, what);
    if (locked != LockOutcome::Taken) {
        CloseDatabase(db);
        // A server lost while the lock is taken is told like one lost at
        // any other step: the line names the server first.
        if (locked == LockOutcome::Lost)
            *what = "the LDAP server " + std::string(o.uri) + " was lost: " + *what;
        return locked == LockOutcome::Busy      ? Outcome::Busy
               : locked == LockOutcome::Refused ? Outcome::Unusable
                                                : Outcome::Unreachable;
    }
    Outcome outcome = RunLocked(o, s, db, source, &lock, what, fullRun);
    if (!s->lost)
        ReleaseSyncLock(s->ld, lock);
    return outcome;
}

/* RunOnce with the lock held; closes `db`. */
Outcome RunLocked(const SyncOptions &o, Session *s, DbHandle db, const std::string &source,
                  SyncLock *lock, std::string *what, bool *fullRun)
{
    SyncState state;
    if (!ReadState(s, o, &state, what)) {
        CloseDatabase(db);
        return Outcome::Unreachable;
    }
    Run run;
    run.o = &o;
    run.s = s;
    run.lock = lock;
    run.baseKey = DnKey(o.base);
    // The state is trusted only when it is of this source, its stamp is one
    // the directory can have given, the directory still has the last change
    // the state saw (a directory restored from a backup has lost it), and
    // the run that wrote it had nothing refused; else a full sync.
    StateSource held = ParseSource(state.source);
    const char *why = nullptr;
    if (state.found && held.source == source) {
        int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        if (state.stamp <= 0 || state.stamp > now + 60 * 1000000LL)
            why = "the server's sync state has a stamp the directory cannot have given";
        else if (!StillHas(db, held.mark, held.markMicros))
            why = "the directory no longer has the last change the server's sync state saw "
                  "(restored from a backup?)";
    }
    // A run after one that refused entries is a full sync, which tries them
    // all again.
    bool trusted = state.found && held.source == source && !held.refused && why == nullptr;
    if (why != nullptr)
        fprintf(stderr, "dirctl: %s: a full sync\n", why);
    run.full = o.full || !trusted;
    run.stateStamp = trusted ? state.stamp : 0;
    if (trusted) {
        run.mark = held.mark;
        run.markMicros = held.markMicros;
    }
    *fullRun = run.full;
    TimeStamp since = {run.full ? 0 : state.stamp}, until = {0};
    // The progress line's total: counted without the items, on a terminal
    // only, where someone watches it.
    if (s->progress && NnCountChanges(db, NOTE_CLASS_DOCUMENT, &since, &s->total) != NOERROR)
        s->total = 0;
    if (run.full && !ListNumbered(&run, &run.onServer, nullptr)) {
        CloseDatabase(db);
        *what = LostWhy(o, *s);
        return Outcome::Unreachable;
    }
    Status status = NnScanChanges(db, NOTE_CLASS_DOCUMENT, &since, TakeNote, &run, &until);
    bool sent = !s->lost && !run.stopped && (status == NOERROR) && SyncChunk(&run);
    CloseDatabase(db);
    if (!sent && !s->lost && !run.stopped) {
        DirectoryError("cannot read the notes", status);
        return Outcome::Directory;
    }
    std::vector<std::string> gone;
    if (sent && run.full && ListNumbered(&run, nullptr, &gone)) {
        for (const std::string &dn : gone)
            SendDelete(s, 0, dn);
    }
    if (!Drain(s) || s->lost) {
        *what = LostWhy(o, *s);
        return Outcome::Unreachable;
    }
    if (run.stopped)
        return Outcome::Stopped;
    if (!o.quiet)
        ReportLeftOut(run.left, o.verbose);
    if (run.badNames > 0 && !o.quiet)
        fprintf(stderr,
                "dirctl: warning: left out %ld items whose names are no LDAP attribute "
                "names (\"%s\" among them)\n",
                run.badNames, run.badName.c_str());
    std::string written = source + "|mark=" + std::to_string(run.mark) + ":" +
                          std::to_string(run.markMicros) +
                          (s->counts.refused > 0 ? "|refused" : "");
    if (!o.dryRun && !WriteState(s, o, until.micros, written, what))
        return s->lost ? Outcome::Unreachable : Outcome::Refused;
    return Outcome::Done;
}

void Summary(const SyncOptions &o, const Counts &c, bool full, bool progress)
{
    fprintf(stderr,
            "%s%s %s on server \"%s\" to %s (%s): %ld added, %ld modified, %ld deleted, "
            "%ld renamed, %ld refused",
            progress ? "\r\033[K" : "", o.dryRun ? "dry run: would sync" : "synced", o.file,
            o.server, o.uri, full ? "full" : "incremental", c.added, c.modified, c.deleted,
            c.renamed, c.refused);
    if (c.overwritten > 0)
        fprintf(stderr, ", %ld changed on the server and overwritten", c.overwritten);
    fputc('\n', stderr);
}

/* Whether a run's summary is shown: always when the server refused
 * something; else not with --quiet (cron mails nothing), and under --watch
 * only for a run that changed something, so its log holds the changes
 * (with --verbose every run's). */
bool SummaryWanted(const SyncOptions &o, const Counts &c, Outcome outcome)
{
    if (outcome != Outcome::Done && outcome != Outcome::Refused && outcome != Outcome::Stopped)
        return false;
    if (c.refused > 0 || outcome == Outcome::Refused)
        return true;
    if (o.quiet)
        return false;
    bool changed = c.added + c.modified + c.deleted + c.renamed + c.overwritten > 0;
    return o.watch == 0 || changed || o.verbose;
}

} // namespace

/* What sync's check hands on to its run. */
struct SyncJob {
    SyncOptions options;
    std::string password;
};

int SyncCheck(Call &call)
{
    SyncJob *job = new SyncJob;
    OptionsOf(call, &job->options);
    int exitCode = ReadPassword(job->options, &job->password);
    if (exitCode != EXIT_OK) {
        delete job;
        return exitCode;
    }
    SyncOptions &o = job->options;
    if (o.dryRun && o.watch > 0) {
        fprintf(stderr, "dirctl: --dry-run is one run that writes nothing: it does not go with "
                        "--watch\n");
        delete job;
        return EXIT_USAGE;
    }
    std::string mapError;
    if (o.mapFile != nullptr && !ReadLdapMap(o.mapFile, &o.map, &mapError)) {
        fprintf(stderr, "dirctl: %s\n", mapError.c_str());
        delete job;
        return EXIT_FILE;
    }
    if (!StartLdapLibrary(o.insecureTls)) {
        fprintf(stderr, "dirctl: libldap refused the setting of its certificate checks\n");
        delete job;
        return EXIT_LDAP_SERVER;
    }
    if (o.insecureTls)
        fprintf(stderr, "dirctl: warning: --insecure-tls: the server's certificate is not "
                        "checked, and the password goes to whoever answers\n");
    call.job = job;
    return EXIT_OK;
}

void SyncReport(Call &call, int)
{
    delete static_cast<SyncJob *>(call.job);
}

int SyncRun(Call &call)
{
    const SyncJob *job = static_cast<const SyncJob *>(call.job);
    const SyncOptions &o = job->options;
    const std::string &password = job->password;
    // A server that goes away mid-run is a failure of the run, reported,
    // not the end of the program.
    IgnoreBrokenPipes();
    // --watch wakes on a change of the directory as well as at the
    // interval: of its file, or at the engine's notice of a commit on a
    // server; a directory with neither has the interval alone.
    ChangeWatch changes;
    if (o.watch > 0) {
        WatchStopSignals();
        std::string why;
        if (!OpenChangeWatch(o.server, o.file, &changes, &why) && o.verbose)
            fprintf(stderr, "dirctl: runs every %d s only: %s\n", o.watch, why.c_str());
    }
    int backoff = 1;
    int exitCode = EXIT_OK;
    for (;;) {
        ForgetChanges(&changes); /* this run reads them */
        Session s;
        s.map = &o.map;
        s.timeout = o.timeout;
        s.progress = o.watch == 0 && ProgressTerminal();
        std::string what;
        Outcome outcome = Connect(o, password, &s.ld, &what);
        bool full = false;
        if (outcome == Outcome::Done)
            outcome = RunOnce(o, &s, &what, &full);
        if (s.ld != nullptr)
            ldap_unbind_ext_s(s.ld, nullptr, nullptr);
        if (SummaryWanted(o, s.counts, outcome))
            Summary(o, s.counts, full, s.progress);
        if (!what.empty() && outcome != Outcome::Done)
            fprintf(stderr, "dirctl: %s\n", what.c_str());
        if (outcome == Outcome::Unreachable || outcome == Outcome::Login ||
            outcome == Outcome::Unusable)
            exitCode = EXIT_LDAP_SERVER;
        else if (outcome == Outcome::Directory)
            exitCode = EXIT_DIRECTORY;
        else if (outcome == Outcome::Busy)
            exitCode = EXIT_BUSY;
        else if (s.counts.refused > 0 || outcome == Outcome::Refused)
            exitCode = EXIT_REFUSED;
        else
            exitCode = EXIT_OK;
        if (o.watch == 0 || outcome == Outcome::Stopped || outcome == Outcome::Login ||
            outcome == Outcome::Unusable || StopSignalled())
            break;
        // The next run after the interval, or, when the server went away,
        // after a wait that doubles up to a minute.
        int wait = o.watch;
        if (outcome == Outcome::Unreachable) {
            fprintf(stderr, "dirctl: trying again in %d s\n", backoff);
            wait = backoff;
            backoff = std::min(backoff * 2, 60);
        } else {
            backoff = 1;
        }
        if (outcome == Outcome::Unreachable) {
            for (int tenth = 0; tenth < wait * 10 && !StopSignalled(); tenth++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            WaitForChange(&changes, wait, StopSignalled);
        }
        if (StopSignalled())
            break;
    }
    CloseChangeWatch(&changes);
    if (StopSignalled())
        exitCode = EXIT_OK;
    return exitCode;
}
