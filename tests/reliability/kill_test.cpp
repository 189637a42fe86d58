// SIGKILL at random moments.  On a directory of 10,000 persons, setsso runs
// on random notes, dirctl imports batches, dirctl creates databases and
// dirctl copies the directory into a new folder, each killed at a random
// point of its run (some finish first).  After each kill: PRAGMA
// integrity_check is ok on every file; a value whose setsso exited 0 is
// there, a killed one is there or not, a failed one is not; an import is
// there whole or not at all; a created database opens, or is not there and
// can be created again; a copy is there whole or not at all; nothing else
// changed; and names, setsso and dirctl still work on every database.
//
//   kill_test [--kills=N] [--seed=S]     (defaults 200 and 1)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "directory_state.h"
#include "runtool.h"

namespace
{

long kills = 200;
unsigned seed = 1;

const char kServer[] = "Alpha/Acme";
const char kFile[] = "names.nsf";
const long kPersons = 10000;
const long kImportSize = 200;

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How one killed run ended.
struct Ending {
    bool exited = false;
    int code = -1;
    double seconds = 0; // how long it ran, when it ended by itself
};

// How long a tool usually runs: a moving average of the runs that ended by
// themselves, started from unkilled runs.
struct Duration {
    double seconds;
};

void Learn(Duration *d, const Ending &e)
{
    if (e.exited)
        d->seconds = 0.8 * d->seconds + 0.2 * e.seconds;
}

// Starts argv with no output, kills it after `delay` seconds unless it has
// ended, and reaps it.
Ending RunAndKill(const std::vector<std::string> &argv, double delay)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Ending e;
    if (rc != 0)
        return e;
    double start = Now();
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            e.seconds = Now() - start;
            break;
        }
        if (Now() - start >= delay) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        struct timespec pause = {0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }
    e.exited = WIFEXITED(status);
    e.code = e.exited ? WEXITSTATUS(status) : -1;
    return e;
}

class KillTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        data = MakeTempDir();
        setenv("NNOTES_DATA", data.c_str(), 1);
        csv = data + ".import.csv";
        WriteFile(csv, PersonsCsv(1, kPersons, "P"));
        ASSERT_EQ(RunTool({DIRCTL, "create", kServer, kFile}).exitCode, 0);
        ToolRun import = RunTool({DIRCTL, "import", kServer, kFile, csv});
        ASSERT_EQ(import.exitCode, 0) << import.err;
        ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
        ASSERT_EQ(ReadState(kServer, kFile, &model), NOERROR);
        ASSERT_EQ(model.size(), static_cast<size_t>(kPersons));
        servers.push_back(kServer);
    }
    void TearDown() override
    {
        NotesTerminate();
        RunTool({"/bin/rm", "-rf", data, csv, data + ".cache"});
    }

    // The median time of three unkilled runs, which must succeed; `undo`,
    // when given, runs after each.
    double Calibrate(const std::vector<std::string> &argv,
                     const std::vector<std::string> &undo = {})
    {
        std::vector<double> times;
        for (int i = 0; i < 3; i++) {
            double start = Now();
            ToolRun run = RunTool(argv);
            times.push_back(Now() - start);
            EXPECT_EQ(run.exitCode, 0) << argv[1] << ": " << run.err;
            if (!undo.empty())
                RunTool(undo);
        }
        std::sort(times.begin(), times.end());
        return times[1];
    }

    std::string CheckMain(const Ending &e, NoteId id, const std::string &value)
    {
        DirectoryState now;
        Status status = ReadState(kServer, kFile, &now);
        if (status != NOERROR)
            return "the directory gives status " + std::to_string(status);
        DirectoryState stored = model;
        for (auto &item : stored[id])
            if (item.first == "SSOName")
                item.second = "0500:" + value;
        bool isOld = Difference(model, now).empty(), isNew = Difference(stored, now).empty();
        if (e.exited && e.code == 0 && !isNew)
            return "setsso exited 0 but note " + std::to_string(id) + ": " +
                   Difference(stored, now);
        if (e.exited && e.code != 0)
            return "setsso failed with exit code " + std::to_string(e.code);
        if (!isOld && !isNew)
            return "after a killed setsso: " + Difference(model, now);
        model = now;
        return "";
    }

    std::string CheckImport(const Ending &e, long first)
    {
        DirectoryState now;
        Status status = ReadState(kServer, kFile, &now);
        if (status != NOERROR)
            return "the directory gives status " + std::to_string(status);
        DirectoryState extra;
        for (const auto &[id, items] : now)
            if (model.find(id) == model.end())
                extra[id] = items;
            else if (model[id] != items)
                return "a killed import changed note " + std::to_string(id);
        if (model.size() + extra.size() != now.size())
            return "a killed import removed notes";
        if (e.exited && e.code != 0)
            return "dirctl import failed with exit code " + std::to_string(e.code);
        if (extra.empty() && e.exited)
            return "dirctl import exited 0 but stored nothing";
        if (!extra.empty() && extra.size() != static_cast<size_t>(kImportSize))
            return "an import stored " + std::to_string(extra.size()) + " of " +
                   std::to_string(kImportSize) + " documents";
        long n = first;
        for (const auto &[id, items] : extra) {
            TextItems want = GeneratedPerson(n++, "I");
            if (items.size() != want.size())
                return "imported note " + std::to_string(id) + " has the wrong items";
            for (size_t i = 0; i < want.size(); i++)
                if (items[i].first != want[i].first || items[i].second != "0500:" + want[i].second)
                    return "imported note " + std::to_string(id) + " differs";
        }
        model = now;
        return "";
    }

    std::string CheckCreate(const Ending &e, const std::string &server)
    {
        DirectoryState now;
        Status status = ReadState(server.c_str(), kFile, &now);
        if (e.exited && e.code != 0)
            return "dirctl create failed with exit code " + std::to_string(e.code);
        if (status == NOERROR) {
            servers.push_back(server);
            return now.empty() ? "" : "a new database holds notes";
        }
        if (e.exited)
            return "dirctl create exited 0 but the database gives status " + std::to_string(status);
        // Killed before it was made: it can be made now.
        ToolRun again = RunTool({DIRCTL, "create", server, kFile});
        if (again.exitCode != 0)
            return "after a killed create (open status " + std::to_string(status) +
                   "), create again: " + again.err;
        servers.push_back(server);
        return "";
    }

    // A copy into a new folder: there whole, or (killed) not at all, and
    // never an empty database that names would take for the directory.
    // Killed before it made the folder, there is no data folder at all.
    std::string CheckCopy(const Ending &e, const std::string &target)
    {
        if (e.exited && e.code != 0)
            return "dirctl copy failed with exit code " + std::to_string(e.code);
        bool folder = access(target.c_str(), F_OK) == 0;
        ToolRun names = RunTool({NAMES, kServer, data + ".cache"}, {"NNOTES_DATA=" + target});
        std::string cache = ReadFile(data + ".cache");
        size_t lines = static_cast<size_t>(std::count(cache.begin(), cache.end(), '\n'));
        RunTool({"/bin/rm", "-rf", target});
        if (names.exitCode == 0 && lines == model.size())
            return "";
        if (!e.exited && (names.exitCode == ERR_NO_DIRECTORY ||
                          (!folder && names.exitCode == ERR_DATA_DIRECTORY)))
            return "";
        return "after a " + std::string(e.exited ? "finished" : "killed") +
               " copy, names on the target exits " + std::to_string(names.exitCode) + " with " +
               std::to_string(lines) + " lines: " + names.err;
    }

    // Integrity of every file, and every tool on every database.
    std::string CheckAll(std::mt19937 *random)
    {
        std::string files[] = {data + "/catalogue.sqlite"};
        std::vector<std::string> paths(std::begin(files), std::end(files));
        for (const std::string &server : servers) {
            char path[4096];
            Status status = NnDatabaseFile(server.c_str(), kFile, path, sizeof path);
            if (status != NOERROR)
                return server + ": no database file, status " + std::to_string(status);
            paths.push_back(path);
        }
        for (const std::string &path : paths)
            if (std::string integrity = IntegrityCheck(path); integrity != "ok")
                return path + ": " + integrity;
        for (const std::string &server : servers) {
            bool main = server == kServer;
            ToolRun names = RunTool({NAMES, server, data + ".cache"});
            if (names.exitCode != 0)
                return "names on " + server + ": " + names.err;
            std::string cache = ReadFile(data + ".cache");
            size_t lines = static_cast<size_t>(std::count(cache.begin(), cache.end(), '\n'));
            if (lines != (main ? model.size() : 0))
                return "names on " + server + " wrote " + std::to_string(lines) + " lines";
            ToolRun list = RunTool({DIRCTL, "list", server, kFile});
            if (list.exitCode != 0)
                return "dirctl list on " + server + ": " + list.err;
        }
        NoteId id = static_cast<NoteId>(1 + (*random)() % kPersons);
        std::string value = "CN=Check " + std::to_string((*random)());
        double start = Now();
        ToolRun setsso = RunTool({SETSSO, kServer, std::to_string(id), value});
        setssoTime.seconds = 0.8 * setssoTime.seconds + 0.2 * (Now() - start);
        if (setsso.exitCode != 0)
            return "setsso: " + setsso.err;
        return CheckMain(Ending{true, 0}, id, value);
    }

    std::string data, csv;
    DirectoryState model;
    std::vector<std::string> servers;
    Duration setssoTime = {0.01};
};

TEST_F(KillTest, EveryKilledRunLeavesAWorkingDirectory)
{
    std::mt19937 random(seed);
    setssoTime.seconds = Calibrate({SETSSO, kServer, "5", "CN=Calibrate/O=Acme"});
    ASSERT_EQ(ReadState(kServer, kFile, &model), NOERROR);
    WriteFile(csv, PersonsCsv(900000, kImportSize, "I"));
    Duration importTime = {Calibrate({DIRCTL, "import", kServer, kFile, csv})};
    ASSERT_EQ(ReadState(kServer, kFile, &model), NOERROR);
    double start = Now();
    ASSERT_EQ(RunTool({DIRCTL, "create", "Calibrate/Acme", kFile}).exitCode, 0);
    Duration createTime = {Now() - start};
    servers.push_back("Calibrate/Acme");
    std::string target = data + ".copy";
    Duration copyTime = {
        Calibrate({DIRCTL, "copy", kServer, kFile, target}, {"/bin/rm", "-rf", target})};

    long finished = 0, failures = 0;
    // The moment of the kill: anywhere in the usual run time, a little past
    // it now and then, so that some runs end by themselves.
    for (long i = 0; i < kills && failures < 5; i++) {
        unsigned long pick = random() % 20;
        std::string problem;
        std::uniform_real_distribution<double> share(0.0, 1.1);
        if (pick == 0) {
            std::string server = "Kill" + std::to_string(i) + "/Acme";
            Ending e =
                RunAndKill({DIRCTL, "create", server, kFile}, createTime.seconds * share(random));
            Learn(&createTime, e);
            finished += e.exited;
            problem = CheckCreate(e, server);
        } else if (pick == 19) {
            Ending e = RunAndKill({DIRCTL, "copy", kServer, kFile, target},
                                  copyTime.seconds * share(random));
            Learn(&copyTime, e);
            finished += e.exited;
            problem = CheckCopy(e, target);
        } else if (pick <= 2) {
            long first = 1000000 + i * kImportSize;
            WriteFile(csv, PersonsCsv(first, kImportSize, "I"));
            Ending e = RunAndKill({DIRCTL, "import", kServer, kFile, csv},
                                  importTime.seconds * share(random));
            Learn(&importTime, e);
            finished += e.exited;
            problem = CheckImport(e, first);
        } else {
            NoteId id = static_cast<NoteId>(1 + random() % kPersons);
            std::string value = "CN=Kill " + std::to_string(i) + "/O=Acme";
            Ending e = RunAndKill({SETSSO, kServer, std::to_string(id), value},
                                  setssoTime.seconds * share(random));
            finished += e.exited;
            problem = CheckMain(e, id, value);
        }
        if (problem.empty())
            problem = CheckAll(&random);
        if (!problem.empty()) {
            failures++;
            ADD_FAILURE() << "kill " << i << " (seed " << seed << "): " << problem;
        }
    }
    printf("kills: %ld runs, %ld killed while running, %ld ended first; %zu databases, %zu "
           "notes\n",
           kills, kills - finished, finished, servers.size(), model.size());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--kills=", 8) == 0)
            kills = atol(argv[i] + 8);
        else if (strncmp(argv[i], "--seed=", 7) == 0)
            seed = static_cast<unsigned>(atol(argv[i] + 7));
    }
    return RUN_ALL_TESTS();
}
