// The soak: everything at once on one directory for a given time.
//   16 setsso loops, each on notes of its own, checking after every run
//      that the note holds the last value a run stored (exit 0) and never
//      one whose run failed;
//   2 writers (in this process, through the library) that change
//      FirstName, MiddleInitial and LastName of a note together, retrying
//      when a setsso stored the note in between;
//   4 names loops, overlapping one another, that check every cache they
//      write: no note with a name half of one writer's update, every
//      import whole or absent, and every import acknowledged before the
//      run began present;
//   2 import loops, each run one dirctl import of 100 persons.
// Allowed failures are the ones the README gives for this load: a setsso
// that loses to a writer (status 49194), and a busy status (49179, or 27 in
// process) from a call that waited at least the busy timeout, since some
// writer held the lock that long (a slow sync on a loaded machine does).
// Anything else fails the soak, as does a consistency check at the end that
// is not ok: SQLite's integrity check of every file, or on PostgreSQL
// amcheck's checks of every table and index of the schema and the
// invariants the tables keep (ConsistencyCheck).  On SQLite the soak also
// watches the size of the database's log, which every first opener reads
// whole: it must stay within kLogBound frames however the readers overlap,
// as long as they are quick (kQuickRead; the directory grows with the
// imports, and the library's folds give up on readers far slower).
//
//   soak [--postgres] SECONDS
// --postgres runs on a fresh database of the server SSODIR_PG_URI names
// (scripts/soak.sh --postgres starts a throwaway one).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "directory_state.h"
#include "runtool.h"
#include "test_location.h"

namespace
{

const char kServer[] = "Alpha/Acme";
const char kFile[] = "names.nsf";
const long kPersons = 2000;
const long kImportSize = 100;
const int kSetssoLoops = 16;
const int kNamesLoops = 4;
const long kNotesPerLoop = kPersons / kSetssoLoops;
// The log, in frames of one 16 KiB page: the library folds it into the
// database at 128, and from 256 on waits for the readers of older
// snapshots, 250 ms at first and twice as long at each further 128 frames.
// A fold must wait for two reads at most, so with names runs under
// kQuickRead the fold at 512 frames cannot fail; the bound leaves room for
// one more and for the frames of some imports.  A sample counts while no
// names run has taken kQuickRead yet, nor a slower one ended within
// kSlowWindow seconds.
const long kFrameBytes = 16384 + 24;
const long kLogBound = 768;
const double kQuickRead = 0.5, kSlowWindow = 10;

std::string data;     // the soak's folder (and on SQLite its data)
std::string database; // on PostgreSQL: the URI of the soak's database
std::atomic<bool> stop{false};
std::mutex lock; // guards what follows
std::vector<std::string> problems;
std::map<NoteId, std::string> names;    // the name a writer's last stored update gives
std::map<std::string, double> imported; // batch tag -> when its import was acknowledged
std::set<std::string> failedImports;
long busyRuns = 0;                        // busy statuses after the whole timeout
long largestLog = 0, largestQuickLog = 0; // frames, on SQLite
double slowReadSeen = -1e9;               // when a names run slower than kQuickRead last ended
double namesSince[kNamesLoops];           // when each loop's names run began; 0 between runs
long setssoRuns = 0, setssoConflicts = 0, writerUpdates = 0, writerConflicts = 0, namesRuns = 0,
     importRuns = 0;

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The busy timeout of the library, in seconds (NNOTES_BUSY_TIMEOUT).
double BusyTimeout()
{
    const char *text = getenv("NNOTES_BUSY_TIMEOUT");
    return (text != nullptr && *text != '\0' ? atof(text) : 5000.0) / 1000.0;
}

// A busy status is as the README says only after the whole timeout.
bool BusyAsDocumented(double seconds)
{
    return seconds >= BusyTimeout() * 0.98;
}

void Problem(const std::string &what)
{
    std::lock_guard<std::mutex> guard(lock);
    if (problems.size() < 20)
        problems.push_back(what);
    stop = true;
}

// The text of item `name` of a note, "<absent>" or "<status N>".
std::string ItemText(DbHandle db, NoteId id, const char *name)
{
    NoteHandle note = 0;
    Status status = NSFNoteOpen(db, id, 0, &note);
    if (status != NOERROR)
        return "<status " + std::to_string(status) + ">";
    std::string value = "<absent>";
    NnItemInfo item;
    for (uint32_t i = 0; NnItemGet(note, i, &item) == NOERROR; i++)
        if (std::string(item.name, item.nameLength) == name)
            value.assign(static_cast<const char *>(item.value), item.valueLength);
    CloseNote(note);
    return value;
}

void SetssoLoop(int loop)
{
    DbHandle db = 0;
    if (OpenDirectory(kServer, kFile, &db) != NOERROR)
        return Problem("setsso loop cannot open the directory");
    std::mt19937 random(static_cast<unsigned>(loop));
    std::map<NoteId, std::string> stored;
    for (long k = 0; !stop; k++) {
        NoteId id = static_cast<NoteId>(1 + loop * kNotesPerLoop + random() % kNotesPerLoop);
        if (stored.find(id) == stored.end())
            stored[id] = ItemText(db, id, "SSOName");
        std::string value = "CN=Loop" + std::to_string(loop) + "-" + std::to_string(k);
        double started = Now();
        ToolRun run = RunTool({SETSSO, kServer, std::to_string(id), value});
        double took = Now() - started;
        bool conflict = run.exitCode == 2 && run.err.find("NSFNotesUpdate() rc 49194:") == 0;
        bool busy = run.exitCode == 2 && run.err.find(" rc 49179:") != std::string::npos;
        if (run.exitCode == 0)
            stored[id] = value;
        else if (busy && BusyAsDocumented(took))
            conflict = true; // a failed run all the same: its value must not be there
        else if (!conflict)
            Problem("setsso exit " + std::to_string(run.exitCode) + " after " +
                    std::to_string(took) + " s: " + run.err);
        std::string now = ItemText(db, id, "SSOName");
        if (now != stored[id])
            Problem("note " + std::to_string(id) + " holds SSOName \"" + now + "\", not \"" +
                    stored[id] + "\" (" + (conflict ? "after a failed run" : "after a stored run") +
                    ")");
        std::lock_guard<std::mutex> guard(lock);
        setssoRuns++;
        setssoConflicts += conflict && !busy;
        busyRuns += busy;
    }
    for (const auto &[id, value] : stored)
        if (ItemText(db, id, "SSOName") != value)
            Problem("at the end note " + std::to_string(id) + " lost SSOName " + value);
    CloseDatabase(db);
}

void Writer(int writer)
{
    DbHandle db = 0;
    if (OpenDirectory(kServer, kFile, &db) != NOERROR)
        return Problem("writer cannot open the directory");
    std::mt19937 random(static_cast<unsigned>(100 + writer));
    for (long k = 0; !stop; k++) {
        // Each writer has its own notes: the even ones, the odd ones.
        NoteId id = static_cast<NoteId>(1 + writer + 2 * (random() % (kPersons / 2)));
        std::string word = "Wrt" + std::to_string(writer) + "x" + std::to_string(k);
        std::string middle(1, static_cast<char>('A' + k % 26));
        for (;;) {
            NoteHandle note = 0;
            Status status = NSFNoteOpen(db, id, 0, &note);
            if (status == NOERROR)
                status = SetTextItems(
                    note, {{"FirstName", word}, {"MiddleInitial", middle}, {"LastName", word}});
            double started = Now();
            if (status == NOERROR)
                status = NSFNotesUpdate(note, 0);
            double took = Now() - started;
            if (note != 0)
                CloseNote(note);
            std::lock_guard<std::mutex> guard(lock);
            if (status == NOERROR) {
                names[id] = word + " " + middle + " " + word;
                writerUpdates++;
                break;
            }
            if ((status & ERR_MASK) == ERR_DB_BUSY && BusyAsDocumented(took)) {
                busyRuns++;
                continue;
            }
            if ((status & ERR_MASK) != ERR_NOTE_CONFLICT) {
                problems.push_back("writer: status " + std::to_string(status));
                stop = true;
                break;
            }
            writerConflicts++;
        }
    }
    CloseDatabase(db);
}

// Checks one cache: writers' names whole, imports whole, acknowledged
// imports there.
void CheckCache(const std::string &cache, double started)
{
    std::map<std::string, long> batches;
    for (size_t at = 0; at < cache.size();) {
        size_t end = cache.find("\r\n", at);
        if (end == std::string::npos)
            return Problem("a cache line without CR LF");
        std::string line = cache.substr(at, end - at),
                    name = line.size() > 13 ? line.substr(13) : "";
        at = end + 2;
        if (name.find("Wrt") != std::string::npos) {
            char first[64], last[64], middle[8];
            if (sscanf(name.c_str(), "%63s %7s %63s", first, middle, last) != 3 ||
                strcmp(first, last) != 0 || strncmp(first, "Wrt", 3) != 0)
                Problem("a torn name in the cache: \"" + name + "\"");
        }
        size_t tag = name.find(" Imp");
        if (tag != std::string::npos)
            batches[name.substr(tag + 1, name.find('n', tag) - tag - 1)]++;
    }
    std::lock_guard<std::mutex> guard(lock);
    for (const auto &[tag, count] : batches) {
        if (count != kImportSize) {
            problems.push_back("a cache holds " + std::to_string(count) + " documents of import " +
                               tag);
            stop = true;
        }
        if (failedImports.count(tag) != 0) {
            problems.push_back("a failed import is in the cache: " + tag);
            stop = true;
        }
    }
    for (const auto &[tag, when] : imported)
        if (when < started && batches.find(tag) == batches.end()) {
            problems.push_back("an acknowledged import is missing from the cache: " + tag);
            stop = true;
        }
}

void NamesLoop(int loop)
{
    std::string path = data + ".cache" + std::to_string(loop);
    while (!stop) {
        double started = Now();
        {
            std::lock_guard<std::mutex> guard(lock);
            namesSince[loop] = started;
        }
        ToolRun run = RunTool({NAMES, kServer, path});
        double ended = Now();
        {
            std::lock_guard<std::mutex> guard(lock);
            namesSince[loop] = 0;
        }
        if (run.exitCode != 0)
            return Problem("names exit " + std::to_string(run.exitCode) + ": " + run.err);
        CheckCache(ReadFile(path), started);
        std::lock_guard<std::mutex> guard(lock);
        namesRuns++;
        if (ended - started >= kQuickRead)
            slowReadSeen = ended;
    }
}

void ImportLoop(int loop)
{
    std::string path = data + ".import" + std::to_string(loop) + ".csv";
    for (long k = 0; !stop; k++) {
        // The tag ends in "n" and is followed by the person's number.
        std::string tag = "Imp" + std::to_string(loop) + "x" + std::to_string(k) + "n";
        WriteFile(path, PersonsCsv(1, kImportSize, tag));
        double started = Now();
        ToolRun run = RunTool({DIRCTL, "import", kServer, kFile, path});
        double took = Now() - started;
        std::string key = tag.substr(0, tag.size() - 1);
        std::lock_guard<std::mutex> guard(lock);
        importRuns++;
        if (run.exitCode == 0) {
            imported[key] = Now();
        } else if (run.exitCode == 2 && run.err.find("status 49179:") != std::string::npos &&
                   BusyAsDocumented(took)) {
            failedImports.insert(key);
            busyRuns++;
        } else {
            failedImports.insert(key);
            problems.push_back("dirctl import exit " + std::to_string(run.exitCode) + " after " +
                               std::to_string(took) + " s: " + run.err);
            stop = true;
        }
    }
}

// Samples the size of the log every few milliseconds; keeps the largest.
void WatchLog(const std::string &log)
{
    while (!stop) {
        struct stat st;
        if (stat(log.c_str(), &st) == 0) {
            long frames = st.st_size > 32 ? static_cast<long>((st.st_size - 32) / kFrameBytes) : 0;
            std::lock_guard<std::mutex> guard(lock);
            largestLog = std::max(largestLog, frames);
            double now = Now();
            bool quick = now - slowReadSeen > kSlowWindow;
            for (double since : namesSince)
                quick = quick && (since == 0 || now - since < kQuickRead);
            if (quick)
                largestQuickLog = std::max(largestQuickLog, frames);
        }
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The checks of a PostgreSQL database after the soak, each a query that
// gives no row when all is well: amcheck's heap and B-tree checks (with
// every heap tuple looked up in each index), and what the tables promise
// one another.
const struct {
    const char *what;
    const char *sql;
} kConsistency[] = {
    {"a damaged table",
     "WITH t AS MATERIALIZED (SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON "
     "n.oid = c.relnamespace WHERE n.nspname = 'nnotes' AND c.relkind = 'r') SELECT t.relname || "
     "': ' || v.msg FROM t, verify_heapam(t.oid) v"},
    {"a damaged index",
     "WITH i AS MATERIALIZED (SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON "
     "n.oid = c.relnamespace JOIN pg_am a ON a.oid = c.relam WHERE n.nspname = 'nnotes' AND "
     "c.relkind = 'i' AND a.amname = 'btree') SELECT relname FROM i WHERE "
     "bt_index_parent_check(oid, true)::text IS NULL"},
    {"items of no note",
     "SELECT i.db_id || '/' || i.note_id FROM nnotes.items i LEFT JOIN nnotes.notes n USING "
     "(db_id, note_id) WHERE n.note_id IS NULL LIMIT 5"},
    {"a note of no database",
     "SELECT n.db_id || '/' || n.note_id FROM nnotes.notes n LEFT JOIN nnotes.databases d USING "
     "(db_id) WHERE d.db_id IS NULL LIMIT 5"},
    {"a note ID at or past the database's next one",
     "SELECT d.file_name || ': ' || max(n.note_id) || ' >= ' || d.next_note_id FROM "
     "nnotes.databases d JOIN nnotes.notes n USING (db_id) GROUP BY d.db_id, d.file_name, "
     "d.next_note_id HAVING max(n.note_id) >= d.next_note_id"},
    {"a note time past the database's last stamp",
     "SELECT d.file_name || ': ' || max(n.modified) || ' > ' || d.last_stamp FROM "
     "nnotes.databases d JOIN nnotes.notes n USING (db_id) GROUP BY d.db_id, d.file_name, "
     "d.last_stamp HAVING max(n.modified) > d.last_stamp"},
    {"a live note without items or sequence",
     "SELECT n.db_id || '/' || n.note_id FROM nnotes.notes n WHERE NOT n.deleted AND (n.sequence "
     "< 1 OR NOT EXISTS (SELECT 1 FROM nnotes.items i WHERE i.db_id = n.db_id AND i.note_id = "
     "n.note_id)) LIMIT 5"},
    {"a deleted note with items",
     "SELECT DISTINCT n.db_id || '/' || n.note_id FROM nnotes.notes n JOIN nnotes.items i USING "
     "(db_id, note_id) WHERE n.deleted LIMIT 5"},
};

// "ok", or what the checks of kConsistency found.
std::string ConsistencyCheck(const std::string &uri)
{
    ToolRun extension = Psql(uri, "CREATE EXTENSION IF NOT EXISTS amcheck");
    if (extension.exitCode != 0)
        return "cannot load amcheck: " + extension.err;
    std::string found;
    for (const auto &check : kConsistency) {
        ToolRun run = Psql(uri, check.sql);
        if (run.exitCode != 0 || !run.out.empty())
            found += std::string(found.empty() ? "" : "; ") + check.what + ": " +
                     (run.exitCode != 0 ? run.err : run.out);
    }
    return found.empty() ? "ok" : found;
}

} // namespace

int main(int argc, char **argv)
{
    bool postgres = argc > 1 && strcmp(argv[1], "--postgres") == 0;
    double seconds = argc > 1 + postgres ? atof(argv[1 + postgres]) : 20;
    data = MakeTempDir();
    std::string where = data, databaseName;
    if (postgres) {
        if (TestServerUri() == nullptr) {
            fprintf(stderr, "soak: --postgres needs the server's URI in SSODIR_PG_URI "
                            "(scripts/soak.sh --postgres starts a throwaway server)\n");
            return 1;
        }
        databaseName = "soak" + std::to_string(getpid());
        ToolRun made =
            Psql(TestServerUri(), "CREATE DATABASE " + databaseName + " TEMPLATE template0");
        if (made.exitCode != 0) {
            fprintf(stderr, "soak: cannot create the database: %s", made.err.c_str());
            return 1;
        }
        database = WithDatabase(TestServerUri(), databaseName);
        where = database;
    }
    setenv("NNOTES_DATA", where.c_str(), 1);
    std::string csv = data + ".persons.csv";
    WriteFile(csv, PersonsCsv(1, kPersons, "P"));
    if (RunTool({DIRCTL, "create", kServer, kFile}).exitCode != 0 ||
        RunTool({DIRCTL, "import", kServer, kFile, csv}).exitCode != 0 ||
        NotesInitExtended(0, nullptr) != NOERROR) {
        fprintf(stderr, "soak: cannot set up the directory in %s\n", where.c_str());
        return 1;
    }
    std::vector<std::thread> threads;
    char path[4096];
    if (!postgres && NnDatabaseFile(kServer, kFile, path, sizeof path) == NOERROR)
        threads.emplace_back(WatchLog, std::string(path) + "-wal");
    for (int i = 0; i < kSetssoLoops; i++)
        threads.emplace_back(SetssoLoop, i);
    for (int i = 0; i < 2; i++) {
        threads.emplace_back(Writer, i);
        threads.emplace_back(ImportLoop, i);
    }
    for (int i = 0; i < kNamesLoops; i++)
        threads.emplace_back(NamesLoop, i);
    double begun = Now(), end = begun + seconds;
    while (!stop && Now() < end) {
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    stop = true;
    double ran = Now() - begun;
    for (std::thread &t : threads)
        t.join();

    // The end: every writer's last name, every acknowledged import, intact files.
    DbHandle db = 0;
    if (OpenDirectory(kServer, kFile, &db) != NOERROR) {
        Problem("the directory does not open at the end");
    } else {
        for (const auto &[id, name] : names) {
            std::string got = ItemText(db, id, "FirstName") + " " +
                              ItemText(db, id, "MiddleInitial") + " " +
                              ItemText(db, id, "LastName");
            if (got != name)
                Problem("note " + std::to_string(id) + " is \"" + got + "\", not \"" + name + "\"");
        }
        CloseDatabase(db);
    }
    if (largestQuickLog > kLogBound)
        Problem("the log reached " + std::to_string(largestQuickLog) + " frames, past " +
                std::to_string(kLogBound) + ", while the names runs were quick");
    ToolRun final = RunTool({NAMES, kServer, data + ".cache"});
    if (final.exitCode != 0)
        Problem("the last names run: " + final.err);
    else
        CheckCache(ReadFile(data + ".cache"), Now());
    if (postgres) {
        if (std::string consistency = ConsistencyCheck(database); consistency != "ok")
            Problem(databaseName + ": " + consistency);
    } else if (NnDatabaseFile(kServer, kFile, path, sizeof path) == NOERROR) {
        for (const std::string &file : {std::string(path), data + "/catalogue.sqlite"})
            if (std::string integrity = IntegrityCheck(file); integrity != "ok")
                Problem(file + ": " + integrity);
    }
    NotesTerminate();
    long operations = setssoRuns + writerUpdates + writerConflicts + namesRuns + importRuns;
    printf("soak: %s%.0f s, %ld operations: %ld setsso (%ld lost to a writer), %ld writer updates "
           "(%ld retried), %ld names runs, %ld imports of %ld; %ld busy after the whole "
           "timeout\n",
           postgres ? "PostgreSQL, " : "", ran, operations, setssoRuns, setssoConflicts,
           writerUpdates, writerConflicts, namesRuns, importRuns, kImportSize, busyRuns);
    if (!postgres)
        printf("soak: the largest log held %ld frames (%.1f MiB), %ld while the names runs took "
               "under %.1f s\n",
               largestLog, static_cast<double>(largestLog * kFrameBytes) / (1 << 20),
               largestQuickLog, kQuickRead);
    for (const std::string &p : problems)
        printf("soak: FAILED: %s\n", p.c_str());
    if (problems.empty()) {
        std::vector<std::string> remove = {"/bin/rm",
                                           "-rf",
                                           data,
                                           csv,
                                           data + ".cache",
                                           data + ".import0.csv",
                                           data + ".import1.csv"};
        for (int i = 0; i < kNamesLoops; i++)
            remove.push_back(data + ".cache" + std::to_string(i));
        RunTool(remove);
        if (postgres)
            Psql(TestServerUri(), "DROP DATABASE " + databaseName + " WITH (FORCE)");
    } else if (postgres) {
        // The throwaway server goes when the soak ends: a dump keeps the
        // directory (pg_restore -d URI puts it into a database of one's own).
        RunTool({PgProgram("pg_dump"), "-Fc", "-f", data + "/" + databaseName + ".dump", database});
        printf("soak: the directory is kept in %s/%s.dump, the caches beside it\n", data.c_str(),
               databaseName.c_str());
    } else {
        printf("soak: the directory is kept in %s\n", data.c_str());
    }
    return problems.empty() ? 0 : 1;
}
