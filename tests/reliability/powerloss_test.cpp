// A power cut at every point of a run of updates.  The run goes through the
// library with the recording VFS shim below it; afterwards the data folder
// is rebuilt as the cut would have left it (everything synced, and of the
// writes since a file's last sync none, all, or a random subset of their
// sectors), opened through the library, checked with PRAGMA integrity_check,
// and compared with what the run had acknowledged: every call that returned
// before the cut is there, the one in flight is wholly there or wholly not,
// and nothing else changed.  Each test runs under both models of the
// folder's names (vfs_shim.h): lax, and strict, where a file made, removed
// or renamed is so after the cut only once its folder was synced.
//
// RELIABILITY_TORN_ROUNDS (default 1) sets how many random torn images are
// built per cut point; the long run of scripts/reliability-ci.sh raises it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <random>

#include "directory_state.h"
#include "runtool.h"
#include "vfs_shim.h"

namespace
{

const char kServer[] = "Alpha/Acme";
const char kFile[] = "names.nsf";

// One call that changes the directory, all or nothing: the notes it leaves
// (nullopt: gone), between the op counts at its start and its return.
struct Change {
    size_t start;
    size_t ack;
    std::map<NoteId, std::optional<NoteItems>> after;
    std::string what;
};

// A database created or dropped during the run: there (gone) from its ack
// on, not there (there) before its start.
struct CatalogueChange {
    const char *server;
    bool create;
    size_t start;
    size_t ack;
};

void Apply(DirectoryState *state, const Change &c)
{
    for (const auto &[id, items] : c.after) {
        if (items)
            (*state)[id] = *items;
        else
            state->erase(id);
    }
}

NoteItems WithText(NoteItems items, const TextItems &texts)
{
    for (const auto &[name, value] : texts) {
        bool found = false;
        for (auto &item : items)
            if (strcasecmp(item.first.c_str(), name.c_str()) == 0) {
                item.second = "0500:" + value;
                found = true;
            }
        if (!found)
            items.emplace_back(name, "0500:" + value);
    }
    return items;
}

class PowerLoss : public ::testing::TestWithParam<NameModel>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(ShimInstall()) << "the shim VFS did not become SQLite's default";
        data = top = MakeTempDir();
        images = MakeTempDir();
        setenv("NNOTES_DATA", data.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("NNOTES_DATA");
        RunTool({"/bin/rm", "-rf", top, images});
    }

    // Stores `texts` into note `id` (0: a new document) and records it.
    void Update(DbHandle db, NoteId id, const TextItems &texts)
    {
        NoteHandle note = 0;
        Status status =
            id == 0 ? NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note) : NSFNoteOpen(db, id, 0, &note);
        ASSERT_EQ(status, NOERROR);
        ASSERT_EQ(SetTextItems(note, texts), NOERROR);
        Change c;
        c.start = ShimRecordedCount();
        ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
        c.ack = ShimRecordedCount();
        NnNoteInfo info = {};
        NnNoteGetInfo(note, &info);
        CloseNote(note);
        NoteItems before = id == 0 ? NoteItems() : model[info.noteId];
        c.after[info.noteId] = WithText(before, texts);
        c.what = "update of note " + std::to_string(info.noteId);
        Apply(&model, c);
        changes.push_back(c);
    }

    void Delete(DbHandle db, NoteId id)
    {
        Change c;
        c.start = ShimRecordedCount();
        ASSERT_EQ(NnNoteDelete(db, id), NOERROR);
        c.ack = ShimRecordedCount();
        c.after[id] = std::nullopt;
        c.what = "delete of note " + std::to_string(id);
        Apply(&model, c);
        changes.push_back(c);
    }

    // A batch of new persons, committed or discarded.
    void Batch(DbHandle db, long first, long count, bool commit)
    {
        Change c;
        c.start = ShimRecordedCount();
        ASSERT_EQ(NnBatchBegin(db), NOERROR);
        for (long n = first; n < first + count; n++) {
            NoteHandle note = 0;
            ASSERT_EQ(NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note), NOERROR);
            TextItems texts = GeneratedPerson(n, "Batch");
            ASSERT_EQ(SetTextItems(note, texts), NOERROR);
            ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
            NnNoteInfo info = {};
            NnNoteGetInfo(note, &info);
            CloseNote(note);
            c.after[info.noteId] = WithText(NoteItems(), texts);
        }
        ASSERT_EQ(NnBatchEnd(db, commit ? 1 : 0), NOERROR);
        c.ack = ShimRecordedCount();
        if (!commit)
            return;
        c.what = "batch of " + std::to_string(count);
        Apply(&model, c);
        changes.push_back(c);
    }

    // Checks one rebuilt folder; "" when it holds what it must.
    std::string CheckImage(size_t cut)
    {
        DirectoryState expected = base;
        const Change *inFlight = nullptr;
        for (const Change &c : changes) {
            if (c.ack <= cut)
                Apply(&expected, c);
            else if (c.start < cut)
                inFlight = &c;
        }
        std::string problem;
        setenv("NNOTES_DATA", images.c_str(), 1);
        if (NotesInitExtended(0, nullptr) != NOERROR)
            return "the library does not start";
        DirectoryState got;
        Status status = ReadState(kServer, kFile, &got);
        if (base.empty() && changes.empty()) {
            // No directory of persons in this run.
        } else if (status != NOERROR) {
            problem = "reading the directory gives status " + std::to_string(status);
        } else if (std::string d = Difference(expected, got); !d.empty()) {
            DirectoryState withFlight = expected;
            if (inFlight != nullptr)
                Apply(&withFlight, *inFlight);
            if (inFlight == nullptr || !Difference(withFlight, got).empty())
                problem = d + (inFlight ? " (in flight: " + inFlight->what + ")" : "");
        }
        for (const CatalogueChange &c : catalogue) {
            if (!problem.empty())
                break;
            DirectoryState other;
            status = ReadState(c.server, kFile, &other);
            Status error = status & ERR_MASK;
            bool there = status == NOERROR && other.empty();
            // A first creation cut before it committed leaves no directory.
            bool absent = error == ERR_UNKNOWN_SERVER || error == ERR_NO_SUCH_DATABASE ||
                          error == ERR_NO_DIRECTORY;
            bool ok = cut >= c.start && cut < c.ack ? there || absent
                      : c.create == (cut >= c.ack)  ? there
                                                    : absent;
            if (!ok)
                problem = std::string("the database ") + (c.create ? "created" : "dropped") +
                          " on " + c.server + (cut >= c.ack ? "" : " (not acknowledged)") +
                          " gives status " + std::to_string(status) + " with " +
                          std::to_string(other.size()) + " notes";
        }
        NotesTerminate();
        for (const char *name :
             {"catalogue.sqlite", "db-000001.sqlite", "db-000002.sqlite", "db-000003.sqlite"}) {
            std::string path = images + "/" + name;
            if (!problem.empty() || !FileExists(path))
                continue;
            std::string integrity = IntegrityCheck(path);
            if (integrity != "ok")
                problem = std::string(name) + ": " + integrity;
        }
        setenv("NNOTES_DATA", data.c_str(), 1);
        return problem;
    }

    // A catalogue change made by `call`, recorded.
    template <typename Call> void Catalogue(const char *server, bool create, Call call)
    {
        CatalogueChange c{server, create, ShimRecordedCount(), 0};
        ASSERT_EQ(call(), NOERROR);
        c.ack = ShimRecordedCount();
        catalogue.push_back(c);
    }

    void Prepare();
    void CutEverywhere(const DirImage &start, const std::vector<ShimOp> &ops);
    void RunAndCut(bool create);

    std::string top, data, images; // top: the temporary folder that holds data
    DirectoryState base, model;
    std::vector<Change> changes;
    std::vector<CatalogueChange> catalogue;
};

// A directory of 200 persons, closed, as the cuts' starting point, and a
// second (empty) database on another server that a run may drop.
void PowerLoss::Prepare()
{
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    ASSERT_EQ(NnCreateDatabase(kServer, kFile), NOERROR);
    ASSERT_EQ(NnCreateDatabase("Gamma/Acme", kFile), NOERROR);
    DbHandle db = 0;
    ASSERT_EQ(OpenDirectory(kServer, kFile, &db), NOERROR);
    ASSERT_NO_FATAL_FAILURE(Batch(db, 1, 200, true));
    ASSERT_EQ(ReadState(db, &base), NOERROR);
    ASSERT_EQ(base.size(), 200u);
    CloseDatabase(db);
    NotesTerminate();
    // The log folded into the file and removed, as the sqlite3 shell leaves
    // it: the run's first write makes a new log and syncs its folder,
    // wherever the commits of the filling fell against the folding point.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((data + "/db-000001.sqlite").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    model = base;
    changes.clear();
    catalogue.clear();
}

// Rebuilds the folder as a cut before every one of `ops` leaves it, under
// the model of the test, and checks each image.
void PowerLoss::CutEverywhere(const DirImage &start, const std::vector<ShimOp> &ops)
{
    size_t syncs = 0, folderSyncs = 0;
    for (const ShimOp &op : ops) {
        syncs += op.kind == SHIM_SYNC;
        folderSyncs += op.kind == SHIM_SYNC_FOLDER;
    }
    ASSERT_GT(syncs, 0u) << "the library's files do not go through the default VFS";
    ASSERT_GT(folderSyncs, 0u) << "the shim does not see the folder syncs";

    static const char *const kinds[] = {"open",   "write",  "truncate",    "sync",
                                        "delete", "rename", "sync-folder", "make-folder"};
    if (getenv("RELIABILITY_DUMP_OPS") != nullptr)
        for (size_t i = 0; i < ops.size(); i++)
            printf("%4zu %s %s %lld %zu\n", i, kinds[ops[i].kind], ops[i].file.c_str(),
                   static_cast<long long>(ops[i].offset), ops[i].data.size());
    const char *rounds = getenv("RELIABILITY_TORN_ROUNDS");
    int torn = rounds != nullptr ? atoi(rounds) : 1;
    NameModel names = GetParam();
    std::mt19937 random(20261219);
    size_t images_checked = 0, failures = 0;
    for (size_t cut = 0; cut <= ops.size(); cut++) {
        for (int variant = 0; variant < 2 + torn; variant++) {
            PendingWrites pending = variant == 0   ? PENDING_NONE
                                    : variant == 1 ? PENDING_ALL
                                                   : PENDING_TORN;
            DirImage image = PowerCut(start, ops, cut, pending, names, &random, data);
            ASSERT_TRUE(WriteFolder(images, image));
            std::string problem = CheckImage(cut);
            images_checked++;
            // RELIABILITY_KEEP_FAILED=DIR keeps the first failing image there.
            const char *keep = getenv("RELIABILITY_KEEP_FAILED");
            if (!problem.empty() && failures == 0 && keep != nullptr)
                RunTool({"/bin/cp", "-r", images, keep});
            if (!problem.empty() && failures++ < 10)
                ADD_FAILURE() << "cut before op " << cut << " of " << ops.size() << " (pending "
                              << (pending == PENDING_NONE  ? "none"
                                  : pending == PENDING_ALL ? "all"
                                                           : "torn")
                              << "): " << problem;
        }
    }
    EXPECT_EQ(failures, 0u);
    printf("power loss (%s names): %zu operations, %zu syncs, %zu folder syncs, %zu cut points, "
           "%zu images checked\n",
           names == NAMES_STRICT ? "strict" : "lax", ops.size(), syncs, folderSyncs, ops.size() + 1,
           images_checked);
}

// The run, and a check of every cut through it.  With `create`, a database
// is created and another dropped in the middle of the run (writes of the
// catalogue).
void PowerLoss::RunAndCut(bool create)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    DirImage start = ReadFolder(data);

    std::mt19937 random(20261218);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    ShimStartRecording();
    DbHandle db = 0;
    ASSERT_EQ(OpenDirectory(kServer, kFile, &db), NOERROR);
    for (int i = 0; i < 30; i++) {
        NoteId id = static_cast<NoteId>(1 + random() % 200);
        if (i % 5 == 4)
            Update(db, id,
                   {{"FirstName", "First" + std::to_string(i)},
                    {"MiddleInitial", std::string(1, static_cast<char>('A' + i % 26))},
                    {"LastName", "Last" + std::to_string(i)}});
        else
            Update(db, id, {{"SSOName", "CN=Cut " + std::to_string(i) + "/O=Acme"}});
        ASSERT_FALSE(HasFatalFailure());
    }
    for (int i = 0; i < 4; i++)
        ASSERT_NO_FATAL_FAILURE(Update(db, 0, GeneratedPerson(1000 + i, "New")));
    ASSERT_NO_FATAL_FAILURE(Delete(db, 7));
    ASSERT_NO_FATAL_FAILURE(Delete(db, 150));
    ASSERT_NO_FATAL_FAILURE(Batch(db, 2000, 25, true));
    ASSERT_NO_FATAL_FAILURE(Batch(db, 3000, 10, false));
    CloseDatabase(db);
    if (create) {
        ASSERT_NO_FATAL_FAILURE(
            Catalogue("Beta/Acme", true, [] { return NnCreateDatabase("Beta/Acme", kFile); }));
        ASSERT_NO_FATAL_FAILURE(
            Catalogue("Gamma/Acme", false, [] { return NnDropDatabase("Gamma/Acme", kFile); }));
    }
    ASSERT_EQ(OpenDirectory(kServer, kFile, &db), NOERROR);
    for (int i = 30; i < 40; i++)
        ASSERT_NO_FATAL_FAILURE(Update(db, static_cast<NoteId>(1 + random() % 200),
                                       {{"SSOName", "CN=Late " + std::to_string(i)}}));
    CloseDatabase(db);
    NotesTerminate();
    ASSERT_NO_FATAL_FAILURE(CutEverywhere(start, ShimStopRecording()));
}

TEST_P(PowerLoss, AcknowledgedChangesSurviveACutAtAnyPoint)
{
    RunAndCut(false);
}

// A cut while the catalogue is written (creating or dropping a database)
// leaves a hot journal beside catalogue.sqlite, which the next lookup must
// roll back rather than fail every open of every database; and a creation
// or drop that returned stays, whatever the cut keeps of the journal's
// removal.
TEST_P(PowerLoss, ACutWhileTheCatalogueIsWrittenLeavesEveryDatabaseUsable)
{
    RunAndCut(true);
}

// The log removed between runs (as the sqlite3 shell's checkpoint and close
// does) and made again by a writer killed before its first sync: the
// updates of every later run go into that log, and must survive a cut.
TEST_P(PowerLoss, UpdatesIntoALogMadeAgainSurviveACut)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    DirImage start = ReadFolder(data);
    std::string path = data + "/db-000001.sqlite"; // the first database created
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    ShimStartRecording();

    // The last connection of a program that keeps no log removes it.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_FALSE(FileExists(path + "-wal"));

    // A writer through the library's file layer that writes its commit into
    // a new log and never syncs: one killed before its first sync.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, "nnotes-keep-logs"),
              SQLITE_OK);
    int on = 1;
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(
        sqlite3_exec(
            raw,
            "PRAGMA synchronous=OFF; BEGIN; CREATE TABLE scratch(x); DROP TABLE scratch; COMMIT",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_TRUE(FileExists(path + "-wal"));

    DbHandle db = 0;
    std::mt19937 random(20261219);
    for (int run = 0; run < 4; run++) {
        ASSERT_EQ(OpenDirectory(kServer, kFile, &db), NOERROR);
        for (int i = 0; i < 3; i++)
            ASSERT_NO_FATAL_FAILURE(
                Update(db, static_cast<NoteId>(1 + random() % 200),
                       {{"SSOName", "CN=R\xC3\xA9mi " + std::to_string(run * 3 + i) + "/O=Acme"}}));
        CloseDatabase(db);
    }
    NotesTerminate();
    ASSERT_NO_FATAL_FAILURE(CutEverywhere(start, ShimStopRecording()));
}

// The first database of a data folder that is not there yet: the folder is
// made, and a creation that returned is there after a cut.
TEST_P(PowerLoss, ACreationInANewFolderSurvivesACut)
{
    data = top + "/new";
    setenv("NNOTES_DATA", data.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    ShimStartRecording();
    ASSERT_NO_FATAL_FAILURE(
        Catalogue("Beta/Acme", true, [] { return NnCreateDatabase("Beta/Acme", kFile); }));
    NotesTerminate();
    ASSERT_NO_FATAL_FAILURE(CutEverywhere(DirImage(), ShimStopRecording()));
}

INSTANTIATE_TEST_SUITE_P(Names, PowerLoss, ::testing::Values(NAMES_LAX, NAMES_STRICT),
                         [](const ::testing::TestParamInfo<NameModel> &param) {
                             return std::string(param.param == NAMES_STRICT ? "Strict" : "Lax");
                         });

} // namespace
