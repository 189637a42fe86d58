// Searches over a directory large enough to be read by several workers at
// once: every note once and in order, one snapshot for all of them while
// another process writes, early stops and failures that leave no thread
// behind, and a callback that uses the database it searches.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"

extern char **environ;

namespace
{

// Note IDs of the shared directory: more than the workers can read ahead, so
// that the far end is still unread when the first notes reach the callback.
constexpr NoteId kNotes = 60000;

// What note `id` is; IDs are handed out from 1 in a new database.
bool IsDeleted(NoteId id)
{
    // Matches 500, 1500 and so on up to 59500: 60 notes.
    return id % 1000 == 500;
}
bool IsView(NoteId id)
{
    // Matches 7, 1507 and so on up to 58507: 40 notes, which a search for documents has to pass
    // over.
    return id % 1500 == 7;
}
bool IsBig(NoteId id) // three values of 30,000 bytes, two in the summary: nearly full
{
    // Matches 3, 1000, 1997 and so on, 61 notes spread over the whole ID range, so that large
    // summaries turn up in every part of it.
    return id % 997 == 3;
}
bool HasSecret(NoteId id) // an item that is not part of the summary
{
    return id % 7 == 0;
}
bool IsLiveDocument(NoteId id)
{
    // No ID is both deleted and a view, so 60000 - 60 - 40 = 59900 documents remain.
    return !IsDeleted(id) && !IsView(id);
}

// The IDs come out in ascending order, the order in which Difference expects the search to deliver
// them.
std::vector<NoteId> LiveDocuments()
{
    std::vector<NoteId> ids;
    for (NoteId id = 1; id <= kNotes; id++)
        if (IsLiveDocument(id))
            ids.push_back(id);
    return ids;
}

// Linux lists each thread of the process as a numbered directory here; the names that begin with a
// dot are "." and "..". The result is 0 if the list cannot be opened.
int Threads()
{
    int count = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                count++;
        closedir(d);
    }
    return count;
}

// The thread count once it is back to `expected`, or what it is after a
// while: a joined thread can stay listed for a moment after it has ended.
int SettledThreads(int expected)
{
    // Up to 500 waits of a millisecond, so a thread that really was left behind costs about half a
    // second before the caller's check fails.
    for (int i = 0; i < 500 && Threads() != expected; i++)
        usleep(1000);
    return Threads();
}

int Processors()
{
    cpu_set_t set;
    // Counts the processors this process may run on, not those of the machine. On failure it
    // answers 1, which makes the tests skip their demand for several workers.
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// "" when the two agree, else where they first differ.
std::string Difference(const std::vector<NoteId> &got, const std::vector<NoteId> &want)
{
    // Compares the common part first, so a missing or repeated note is reported by its position:
    // {1, 2, 4} against {1, 2, 3} gives "at 2: 4 instead of 3". The sizes matter only when one
    // list is the beginning of the other.
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
        if (got[i] != want[i])
            return "at " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " +
                   std::to_string(want[i]);
    if (got.size() != want.size())
        return std::to_string(got.size()) + " notes instead of " + std::to_string(want.size());
    return "";
}

// The item names of a summary buffer, space-separated.
std::string ItemNames(const ITEM_TABLE *summary)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(summary);
    std::string names;
    // Items start after the 16-bit length and the 16-bit count.
    size_t at = 4;
    for (unsigned i = 0; i < summary->items && at + 6 <= summary->length; i++) {
        // Both lengths are stored low byte first; the shift binds tighter than the |, so no
        // parentheses are needed.
        size_t nameLength = b[at] | b[at + 1] << 8, valueLength = b[at + 2] | b[at + 3] << 8;
        names += (names.empty() ? "" : " ") +
                 std::string(reinterpret_cast<const char *>(b + at + 6), nameLength);
        // For Form = "Person" the step is 6 + 4 + 6 = 16, which takes the walk from offset 4 to
        // the next item at 20.
        at += 6 + nameLength + valueLength;
    }
    return names;
}

// Gives -1 for an item that is absent, which differs from every value the tests store; text that
// is not a number gives 0.
long SummaryNumber(const ITEM_TABLE *summary, const char *item)
{
    char value[128];
    return ReadSummaryText(summary, item, value, sizeof value) ? strtol(value, nullptr, 10) : -1;
}

void Put(NoteHandle note, const char *name, const std::string &value)
{
    EXPECT_EQ(NSFItemSetText(note, name, value.data(), static_cast<uint32_t>(value.size())),
              NOERROR);
}

// Each test builds a directory of its own, so it may update, lock or damage the file without
// touching the others.
class WideSearch : public Engine
{
  protected:
    // Builds the directory of kNotes notes, closes it so that its file is
    // complete, and opens it again.
    DbHandle Directory()
    {
        // Build is separate because the ASSERT macros return from the function they are in and so
        // need one that returns void. A failure there ends Build alone; the Open below still runs.
        Build();
        DbHandle db = 0;
        EXPECT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
        return db;
    }

  private:
    void Build()
    {
        DbHandle db = Create();
        // All 60,000 updates and the deletions go into one batch, which ends just before the
        // database is closed.
        ASSERT_EQ(NnBatchBegin(db), NOERROR);
        std::string big(30000, 'b');
        for (NoteId id = 1; id <= kNotes; id++) {
            NoteHandle note = 0;
            ASSERT_EQ(NnNoteCreate(db, IsView(id) ? NOTE_CLASS_VIEW : NOTE_CLASS_DOCUMENT, &note),
                      NOERROR);
            Put(note, "Form", "Person");
            Put(note, "Seq", std::to_string(id));
            // Documents all start with Counter 100 and Stamp 0. The mover test relies on this:
            // whatever is moved between notes, the counters must still add up to 100 times the
            // number of documents.
            if (!IsView(id)) {
                Put(note, "Counter", "100");
                Put(note, "Stamp", "0");
            }
            // A and B take 60,000 bytes of the summary. C is given summary flag 0 because a third
            // value of that size would not fit beside them.
            if (IsBig(id)) {
                Put(note, "A", big);
                Put(note, "B", big);
                EXPECT_EQ(NnItemSet(note, "C", TYPE_TEXT, big.data(), 30000, 0), NOERROR);
            }
            // D is set after C, so a summary that stopped at the first item left out of it would
            // lack D.
            if (IsBig(id))
                Put(note, "D", "small");
            if (HasSecret(id)) {
                EXPECT_EQ(NnItemSet(note, "Secret", TYPE_TEXT, "s", 1, 0), NOERROR);
            }
            ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
            // The ID has to be fetched while the note is still open.
            NnNoteInfo info = {};
            NnNoteGetInfo(note, &info);
            CloseNote(note);
            // IsDeleted, IsView and the other rules work from the ID alone, so the directory is
            // useless to the tests unless the IDs are 1, 2, 3 and so on.
            ASSERT_EQ(info.noteId, id);
        }
        // A second pass, once every ID has been given out and checked; it leaves gaps such as 499,
        // 501 in the sequence.
        for (NoteId id = 1; id <= kNotes; id++)
            if (IsDeleted(id)) {
                ASSERT_EQ(NnNoteDelete(db, id), NOERROR);
            }
        ASSERT_EQ(NnBatchEnd(db, 1), NOERROR);
        ASSERT_EQ(CloseDatabase(db), NOERROR);
    }
};

TEST_F(WideSearch, EveryLiveDocumentOnceInIdOrderWithItsSummary)
{
    DbHandle db = Directory();
    struct Seen {
        std::vector<NoteId> ids;
        std::vector<std::string> faults;
        int threadsDuring = 0;
    } seen;
    // Counted after the directory is open, so threads that are already running belong to the
    // baseline.
    int before = Threads();
    ASSERT_EQ(NSFSearch(
                  db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
                  [](void *p, const SEARCH_MATCH *m, const ITEM_TABLE *summary) -> Status {
                      auto *s = static_cast<Seen *>(p);
                      // Sampled at the first note, when the workers should still be busy with the
                      // far end of the directory.
                      if (s->ids.empty())
                          s->threadsDuring = Threads();
                      s->ids.push_back(m->noteId);
                      std::string names = ItemNames(summary);
                      std::string want = IsBig(m->noteId) ? "Form Seq Counter Stamp A B D"
                                                          : "Form Seq Counter Stamp";
                      // Checks each summary against its own note: Seq holds the ID, so a summary
                      // delivered with another note's match would show. Faults are collected
                      // instead of asserted here, to get one message rather than thousands.
                      if (SummaryNumber(summary, "Seq") != m->noteId || names != want ||
                          m->summaryLength != summary->length || m->itemCount != summary->items)
                          s->faults.push_back(std::to_string(m->noteId) + ": " + names);
                      return NOERROR;
                  },
                  &seen, nullptr),
              NOERROR);
    EXPECT_EQ(Difference(seen.ids, LiveDocuments()), "");
    // The message is evaluated only when the check fails, so faults[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.size() << " notes, first " << seen.faults[0];
    // With fewer processors a search by one reader is accepted.
    if (Processors() >= 3) {
        EXPECT_GE(seen.threadsDuring, before + 2) << "the search was not shared out";
    }
    EXPECT_EQ(SettledThreads(before), before);
}

TEST_F(WideSearch, TheScanOfAllItemsGivesThoseOutsideTheSummaryToo)
{
    DbHandle db = Directory();
    struct Seen {
        std::vector<NoteId> ids;
        std::vector<std::string> faults;
    } seen;
    ASSERT_EQ(
        NnScanNotes(
            db, NOTE_CLASS_ALL,
            [](void *p, const NnNoteInfo *note, const NnItemInfo *items, uint32_t count) -> Status {
                auto *s = static_cast<Seen *>(p);
                s->ids.push_back(note->noteId);
                std::string got;
                for (uint32_t i = 0; i < count; i++) {
                    // The name is taken by its stated length, without relying on a terminator.
                    std::string name(items[i].name, items[i].nameLength);
                    got += (i > 0 ? " " : "") + name + "/" + std::to_string(items[i].valueLength) +
                           (items[i].summary ? "" : "/hidden");
                }
                NoteId id = note->noteId;
                std::string seq = std::to_string(id);
                // The expected text follows the order in which Build sets the items. Note 7, a
                // view with a secret, gives "Form/6 Seq/1 Secret/1/hidden"; note 1000, a big one,
                // gives "Form/6 Seq/4 Counter/3 Stamp/1 A/30000 B/30000 C/30000/hidden D/5".
                std::string want = "Form/6 Seq/" + std::to_string(seq.size());
                if (!IsView(id))
                    want += " Counter/3 Stamp/1";
                if (IsBig(id))
                    want += " A/30000 B/30000 C/30000/hidden D/5";
                if (HasSecret(id))
                    want += " Secret/1/hidden";
                if (got != want || note->itemCount != count)
                    s->faults.push_back(seq + ": " + got);
                return NOERROR;
            },
            &seen),
        NOERROR);
    // NOTE_CLASS_ALL takes in the views as well, so only the 60 deleted notes are missing and
    // 59,940 are expected.
    std::vector<NoteId> live;
    for (NoteId id = 1; id <= kNotes; id++)
        if (!IsDeleted(id))
            live.push_back(id);
    EXPECT_EQ(Difference(seen.ids, live), "");
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.size() << " notes, first " << seen.faults[0];
}

// Returns when read gives 0 or fails. On a pipe that means waiting until every writing end is
// closed, so the writer must be about to finish.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST_F(WideSearch, AWriterMovingCountersBetweenRangesIsNeverSeenHalfWay)
{
    DbHandle db = Directory();
    const long documents = static_cast<long>(LiveDocuments().size());
    // Counted before the mover starts; the mover is a process of its own and does not appear in
    // this process's thread list.
    int before = Threads();
    int out = -1;
    pid_t mover = StartReadyChild(ENGINE_MOVER, data,
                                  {"Alpha/Acme", "names.nsf", std::to_string(kNotes)}, &out);
    ASSERT_GT(mover, 0);

    struct Round {
        long seen = 0, total = 0, lastStamp = 0, atLastStamp = 0;
        NoteId last = 0;
        bool ordered = true;
        int threads = 0;
    };
    std::vector<Round> rounds;
    // Six searches run while the mover keeps working. Each must see one consistent state, though
    // the state may differ from round to round.
    for (int r = 0; r < 6; r++) {
        Round round;
        Status status = NSFSearch(
            db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
            [](void *p, const SEARCH_MATCH *m, const ITEM_TABLE *summary) -> Status {
                auto *s = static_cast<Round *>(p);
                if (s->seen++ == 0)
                    s->threads = Threads();
                // Strictly greater, so a note delivered twice fails as well as one out of order.
                s->ordered = s->ordered && m->noteId > s->last;
                s->last = m->noteId;
                s->total += SummaryNumber(summary, "Counter");
                long stamp = SummaryNumber(summary, "Stamp");
                // Tracks the highest stamp and how many notes carry it. For stamps 0, 5, 3, 5 the
                // first 5 sets the count to 1, the 3 is ignored and the second 5 makes it 2.
                if (stamp > s->lastStamp) {
                    s->lastStamp = stamp;
                    s->atLastStamp = 1;
                } else if (stamp == s->lastStamp) {
                    s->atLastStamp++;
                }
                // Over 59,900 documents this makes 149 pauses, stretching a search by at least
                // 0.15 seconds.
                if (s->seen % 400 == 0)
                    usleep(1000); // time for the mover to commit meanwhile
                return NOERROR;
            },
            &round, nullptr);
        EXPECT_EQ(status, NOERROR) << Hex(status);
        rounds.push_back(round);
    }
    // The order matters: the signal ends the mover, reading to the end collects its report without
    // leaving it stuck on a full pipe, and only then is its exit awaited.
    kill(mover, SIGTERM);
    std::string report = ReadAll(out);
    close(out);
    int exit = 0;
    waitpid(mover, &exit, 0);
    // A mover killed by the signal fails here; it has to end normally with code 0.
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "the mover failed: " << exit;

    bool shared = false;
    for (size_t r = 0; r < rounds.size(); r++) {
        const Round &round = rounds[r];
        EXPECT_EQ(round.seen, documents) << "round " << r;
        EXPECT_TRUE(round.ordered) << "round " << r;
        // A snapshot that differed between workers could include a counter's loss in one range but
        // not its gain in another, and the sum would be off.
        EXPECT_EQ(round.total, 100 * documents) << "round " << r << " saw a move half-way";
        // The last move seen is seen whole: both of its notes carry its stamp.
        if (round.lastStamp > 0) {
            EXPECT_EQ(round.atLastStamp, 2) << "round " << r;
        }
        // One shared search out of six is enough, since a search that starts while the mover holds
        // the write lock may be read by a single reader.
        shared = shared || round.threads >= before + 2;
    }
    // Without this the checks above would also pass on a directory that nobody changed.
    EXPECT_GT(rounds.back().lastStamp, rounds.front().lastStamp) << "the mover never committed";
    if (Processors() >= 3) {
        EXPECT_TRUE(shared) << "no search was shared out among workers";
    }
    double slowest = 99;
    long moves = 0;
    // Both numbers must be read; a missing or cut report stops the test before slowest is
    // compared.
    ASSERT_EQ(sscanf(report.c_str(), "moves %ld slowest %lf", &moves, &slowest), 2) << report;
    EXPECT_LT(slowest, 2.0) << "the mover was held up by the searches";
}

TEST_F(WideSearch, StoppingEarlyEndsEveryWorkerBeforeTheSearchReturns)
{
    DbHandle db = Directory();
    const long documents = static_cast<long>(LiveDocuments().size());
    // With 59,900 documents the stops fall at calls 10, 29950 and 59895.
    const struct {
        const char *where;
        long stopAt;
    } cases[] = {{"in the first chunk", 10},
                 {"half-way", documents / 2},
                 {"in the last chunk", documents - 5}};
    struct Count {
        long calls, stopAt;
    };
    for (const auto &c : cases) {
        // Counted afresh for each case, so a thread left over from one case is not blamed on the
        // next.
        int before = Threads();
        Count count = {0, c.stopAt};
        Status status = NSFSearch(
            db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
            [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status {
                auto *n = static_cast<Count *>(p);
                // Returns a status of the test's own at exactly one call. Both branches are cast
                // to Status so that the conditional has that one type.
                return ++n->calls == n->stopAt ? Status(0xC321) : Status(NOERROR);
            },
            &count, nullptr);
        // The callback's status must come back as it is, without STS_SERVER added.
        EXPECT_EQ(status, 0xC321) << c.where;
        // Notes that the workers had already read ahead must not reach the callback after it asked
        // to stop.
        EXPECT_EQ(count.calls, c.stopAt) << c.where;
        EXPECT_EQ(SettledThreads(before), before) << c.where << ": a worker outlived the search";
    }
    // The connections the stopped searches handed back still serve a whole one.
    Count all = {0, 0};
    ASSERT_EQ(NSFSearch(
                  db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
                  [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status {
                      static_cast<Count *>(p)->calls++;
                      return NOERROR;
                  },
                  &all, nullptr),
              NOERROR);
    EXPECT_EQ(all.calls, documents);
}

TEST_F(WideSearch, TheCallbackMayOpenAndUpdateNotesWhileWorkersReadAhead)
{
    DbHandle db = Directory();
    struct Context {
        DbHandle db;
        std::set<NoteId> changed;
        long calls = 0, opened = 0, changedSeenChanged = 0;
        std::vector<std::string> faults;
    } context;
    context.db = db;
    ASSERT_EQ(
        NSFSearch(
            db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
            [](void *p, const SEARCH_MATCH *m, const ITEM_TABLE *summary) -> Status {
                auto *c = static_cast<Context *>(p);
                // Changes the last 50 live documents, 59951 to 60000, during the very first call.
                // A worker that reads them later must still show the state in which the search
                // began.
                if (c->calls++ == 0) {
                    // The far end of the directory changes before the search gets there.
                    for (NoteId id = kNotes; c->changed.size() < 50; id--) {
                        if (!IsLiveDocument(id))
                            continue;
                        NoteHandle note = 0;
                        Status s = NSFNoteOpen(c->db, id, 0, &note);
                        if (s == NOERROR)
                            s = NSFItemSetText(note, "Counter", "7", 1);
                        if (s == NOERROR)
                            s = NSFNotesUpdate(note, 0);
                        // Runs after a failed step too; note is still 0 if the open itself failed.
                        CloseNote(note);
                        if (s != NOERROR)
                            c->faults.push_back("update " + std::to_string(id) + ": " + Hex(s));
                        // Recorded even when the update failed, as the loop ends on the size of
                        // this set. The failure itself is kept in faults.
                        c->changed.insert(id);
                    }
                }
                // The outer search must deliver the old Counter, 100, for every changed note.
                if (c->changed.count(m->noteId) != 0 && SummaryNumber(summary, "Counter") != 100)
                    c->changedSeenChanged++;
                if (c->calls == 1000) {
                    // A search of its own, begun after the updates, sees them.
                    long sevens = 0;
                    // Nested in the callback of a running search on the same handle. It must find
                    // exactly the 50 notes set to 7, while the outer search goes on showing 100
                    // for them.
                    Status s = NSFSearch(
                        c->db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
                        [](void *q, const SEARCH_MATCH *, const ITEM_TABLE *inner) -> Status {
                            *static_cast<long *>(q) += SummaryNumber(inner, "Counter") == 7;
                            return NOERROR;
                        },
                        &sevens, nullptr);
                    if (s != NOERROR || sevens != 50)
                        c->faults.push_back("inner search: " + Hex(s) + ", " +
                                            std::to_string(sevens) + " changed");
                }
                if (c->calls % 100 == 0) {
                    NoteHandle note = 0;
                    Status s = NSFNoteOpen(c->db, m->noteId, 0, &note);
                    NnItemInfo item = {};
                    if (s == NOERROR)
                        s = NnItemGet(note, 1, &item);
                    if (s != NOERROR || std::string(static_cast<const char *>(item.value),
                                                    item.valueLength) != std::to_string(m->noteId))
                        c->faults.push_back("open " + std::to_string(m->noteId) + ": " + Hex(s));
                    CloseNote(note);
                    c->opened++;
                }
                return NOERROR;
            },
            &context, nullptr),
        NOERROR);
    EXPECT_EQ(context.calls, static_cast<long>(LiveDocuments().size()));
    EXPECT_GT(context.opened, 100);
    EXPECT_TRUE(context.faults.empty()) << context.faults[0];
    EXPECT_EQ(context.changedSeenChanged, 0) << "the search saw updates made after it began";
    // Confirms that the updates were stored; otherwise the zero above would prove nothing.
    EXPECT_EQ(Value(db, kNotes - 1, "Counter"), "7");
}

TEST_F(WideSearch, WhileAnotherConnectionHoldsTheWriteLockOneReaderDoesItAll)
{
    DbHandle db = Directory();
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. Other
    // connections can still read but cannot start writing.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    struct Seen {
        std::vector<NoteId> ids;
        int threadsDuring = 0;
    } seen;
    int before = Threads();
    Status status = NSFSearch(
        db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
        [](void *p, const SEARCH_MATCH *m, const ITEM_TABLE *) -> Status {
            auto *s = static_cast<Seen *>(p);
            if (s->ids.empty())
                s->threadsDuring = Threads();
            s->ids.push_back(m->noteId);
            return NOERROR;
        },
        &seen, nullptr);
    // The lock is released before the checks, and only after the search has returned, so it was
    // held for the whole search.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    EXPECT_EQ(Difference(seen.ids, LiveDocuments()), "");
    // No extra thread at all, whatever the number of processors. The search must still deliver
    // every document, in order.
    EXPECT_EQ(seen.threadsDuring, before) << "the caller reads alone when writers cannot be held";
    EXPECT_EQ(SettledThreads(before), before);
}

TEST_F(WideSearch, AWorkerThatMeetsDamageEndsTheSearchWithItsStatus)
{
    // The database is closed before its file is read, changed and written back behind the engine's
    // back.
    CloseDatabase(Directory());
    std::string path = File();
    FoldLog(path);
    std::string whole = ReadFile(path);
    // Makes sure that the middle of the file lies well inside the data and that the 65,536 bytes
    // overwritten below fit.
    ASSERT_GT(whole.size(), 4000000u);
    // The start of the file, with SQLite's header, stays intact, so opening still works and the
    // damage is met only while notes are being read.
    for (size_t i = whole.size() / 2; i < whole.size() / 2 + 65536; i++)
        whole[i] = static_cast<char>(i * 7);
    WriteFile(path, whole);
    DbHandle db = 0;
    ASSERT_EQ(Open("Alpha/Acme", "names.nsf", &db), NOERROR);
    int before = Threads();
    long calls = 0;
    Status status = NSFSearch(
        db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
        [](void *p, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status {
            ++*static_cast<long *>(p);
            return NOERROR;
        },
        &calls, nullptr);
    // Unlike a status returned by the callback, one that arises inside the engine carries
    // STS_SERVER.
    EXPECT_EQ(status, ERR_DB_DAMAGED | STS_SERVER) << Hex(status);
    // Notes from before the damage may have been delivered, but the search must not claim the full
    // number.
    EXPECT_LT(calls, static_cast<long>(LiveDocuments().size()));
    EXPECT_EQ(SettledThreads(before), before);
}

} // namespace
