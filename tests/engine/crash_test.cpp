// A write killed at each of its steps, one step after the other: after every
// kill, every tool still works on every database that was there, a new
// database can still be made, and SQLite finds every file intact.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace
{

// args[0] is the program to run. An argument that is exactly "CSV" stands for a path not known
// until SetUp has made its folder; Tool fills it in. `what` names the case in messages and, cut
// down to letters and digits, in the name of the test.
struct Write {
    const char *what;
    bool emptyFolder; // run on a data folder with nothing in it yet
    std::vector<std::string> args;
};

void PrintTo(const Write &w, std::ostream *out)
{
    *out << w.what;
}

const char *const kServers[] = {"Alpha", "Beta"};

// Works with two folders: `data`, from Engine, is the template and stays as SetUp left it, while
// `work` is a copy made anew for each round, which the killed tool and the checks after it may
// change.
class CrashAt : public Engine, public ::testing::WithParamInterface<Write>
{
  protected:
    void SetUp() override
    {
        Engine::SetUp();
        root = MakeTempDir();
        work = root + "/data";
        if (!GetParam().emptyFolder)
            for (const char *server : kServers) {
                DbHandle db = Create(server);
                for (const char *first : {"Ann", "Bob", "Cy"})
                    Add(db, {{"Form", "Person"}, {"FirstName", first}, {"LastName", "Lee"}});
            }
        NotesTerminate(); // every file closed and whole: the template of each round
        // It lies beside `work`, not in it, so that Restore does not delete it between rounds.
        WriteFile(root + "/people.csv", "FirstName,LastName\nDee,Lee\nEd,Lee\nFay,Lee\n");
    }
    void TearDown() override
    {
        RemoveTree(root);
        Engine::TearDown();
    }

    // A fresh copy of the template in `work`.
    void Restore()
    {
        // What the last round left must go first: a log from a killed run would otherwise lie
        // beside a fresh copy of its database, and mkdir would fail on a folder still there.
        RemoveTree(work);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        DIR *d = opendir(data.c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') {
                WriteFile(work + "/" + e->d_name, ReadFile(data + "/" + e->d_name));
                chmod((work + "/" + e->d_name).c_str(), 0600);
            }
        closedir(d);
    }

    // Both lists are taken by value, as they are altered here while the test's parameters must
    // keep "CSV" for the next round.
    ToolRun Tool(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        for (std::string &a : args)
            if (a == "CSV")
                a = root + "/people.csv";
        env.push_back("NNOTES_DATA=" + work);
        return RunTool(args, env);
    }

    // What goes wrong with the folder after a kill; empty when nothing does.
    // names runs as the tool; what setsso and dirctl do runs through the
    // same calls of the library here, which is quicker than starting them.
    std::string Faults(const std::string &when)
    {
        std::string faults;
        // Collects failures instead of asserting, so that one round can report several and the
        // test decides by the text whether to go on.
        auto expect = [&](Status status, const std::string &what) {
            if (status != NOERROR)
                faults += when + ": " + what + " gives " + Hex(status) + "\n";
        };
        if (!GetParam().emptyFolder)
            for (const char *server : kServers) {
                // names goes first, so that it meets the files just as the kill left them, before
                // the library in this process opens them.
                ToolRun names = Tool({NAMES, server, root + "/names.cache"});
                if (names.exitCode != 0)
                    faults += when + ": names " + server + " exits " +
                              std::to_string(names.exitCode) + ": " + names.err + "\n";
            }
        setenv("NNOTES_DATA", work.c_str(), 1);
        expect(NotesInitExtended(0, nullptr), "NotesInitExtended");
        if (!GetParam().emptyFolder)
            for (const char *server : kServers) {
                DbHandle db = 0;
                NoteHandle note = 0;
                Status status = Open(server, "names.nsf", &db);
                expect(status, std::string("opening ") + server);
                if (status != NOERROR)
                    continue;
                expect(NnScanNotes(
                           db, NOTE_CLASS_ALL,
                           [](void *, const NnNoteInfo *, const NnItemInfo *, uint32_t) -> Status {
                               return NOERROR;
                           },
                           nullptr),
                       std::string("scanning ") + server);
                // Note 1 is there whatever the case did: set and setsso name note 2, and delete
                // names note 3. Storing it again shows that the database still takes writes after
                // the kill.
                expect(NSFNoteOpen(db, 1, 0, &note), std::string("opening note 1 of ") + server);
                expect(NSFItemSetText(note, "SSOName", "CN=After", 8), "setting SSOName");
                expect(NSFNotesUpdate(note, 0), std::string("updating note 1 of ") + server);
                CloseNote(note);
                CloseDatabase(db);
            }
        // Delta is neither in the template nor in a case, so the name is new in each round.
        expect(NnCreateDatabase("Delta", "names.nsf"), "creating Delta");
        NotesTerminate();
        // Back to the template folder, as the next Restore deletes `work`.
        setenv("NNOTES_DATA", data.c_str(), 1);
        // Only now, as opening a file with the sqlite3 library would mend it.
        DIR *d = opendir(work.c_str());
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            // Passes the catalogue and the databases but not the files SQLite keeps beside them:
            // "db-000001.sqlite" has no dash from position 3 on, while "db-000001.sqlite-wal" has
            // one at 16 and is skipped.
            if (name != "catalogue.sqlite" &&
                (name.rfind("db-", 0) != 0 || name.find('-', 3) != std::string::npos))
                continue;
            sqlite3 *db = nullptr;
            std::string result;
            if (sqlite3_open((work + "/" + name).c_str(), &db) == SQLITE_OK)
                sqlite3_exec(
                    db, "PRAGMA integrity_check",
                    [](void *p, int, char **v, char **) -> int {
                        *static_cast<std::string *>(p) += v[0] != nullptr ? v[0] : "NULL";
                        return 0;
                    },
                    &result, nullptr);
            sqlite3_close(db);
            // An intact file gives the single row "ok". Several rows of complaints run together in
            // `result`, and it stays empty when the open fails or the check gives no row, so both
            // count as faults.
            if (result != "ok")
                faults += when + ": integrity_check of " + name + ": " + result + "\n";
        }
        if (d != nullptr)
            closedir(d);
        return faults;
    }

    std::string root, work;
};

TEST_P(CrashAt, EveryStep)
{
    // Options already set are kept and the new one joined on with a colon: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    // The shim must come first, before a sanitizer's runtime.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    int kills = 0;
    // Round N stops the tool with N-1 steps done. A tool of 12 steps is killed in rounds 1 to 12
    // and runs through in round 13, where exit code 0 ends the loop. The bound only keeps a tool
    // that never gets through from running on without end.
    for (int step = 1; step < 5000; step++) {
        Restore();
        ToolRun run = Tool(GetParam().args,
                           {"LD_PRELOAD=" CRASH_SHIM, "CRASH_SHIM_UNDER=" + work,
                            "CRASH_SHIM_AT=" + std::to_string(step), "ASAN_OPTIONS=" + asan});
        std::string when = "killed at step " + std::to_string(step);
        if (run.exitCode == 0) {
            EXPECT_EQ(Faults("after the last step"), "");
            break;
        }
        // An error exit or another signal is not the shim's doing, so the test stops there with
        // the tool's own message.
        ASSERT_EQ(run.signal, SIGKILL) << when << ": exit " << run.exitCode << ": " << run.err;
        kills++;
        std::string faults = Faults(when);
        EXPECT_EQ(faults, "");
        if (!faults.empty())
            break;
    }
    // Were the shim not loaded, or the folder not matched, the tool would exit with 0 in round 1
    // and the loop would end with nothing tested. At least four kills are asked for.
    EXPECT_GT(kills, 3) << "the shim saw no steps";
}

// Only the first case starts from an empty folder; there Faults leaves out the servers and checks
// just that the library starts, Delta can be made and the files are intact.
INSTANTIATE_TEST_SUITE_P(
    Writes, CrashAt,
    ::testing::Values(
        Write{"the first create", true, {DIRCTL, "create", "Alpha", "names.nsf"}},
        Write{"create, a new server", false, {DIRCTL, "create", "Gamma", "names.nsf"}},
        Write{"create, a known server", false, {DIRCTL, "create", "Alpha", "other.nsf"}},
        Write{"import", false, {DIRCTL, "import", "Alpha", "names.nsf", "CSV"}},
        Write{"set", false, {DIRCTL, "set", "Alpha", "names.nsf", "2", "SSOName", "CN=Bob"}},
        Write{"delete", false, {DIRCTL, "delete", "Alpha", "names.nsf", "3"}},
        Write{"setsso", false, {SETSSO, "Beta", "2", "CN=Bob Lee/O=Acme"}}),
    [](const ::testing::TestParamInfo<Write> &param) {
        // GoogleTest takes no spaces or commas in a test name, so "create, a new server" becomes
        // "createanewserver". Two cases must not come out the same.
        std::string name;
        for (const char *p = param.param.what; *p != '\0'; p++)
            if (isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        return name;
    });

} // namespace
