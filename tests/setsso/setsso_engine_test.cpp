// setsso against the real directory engine: a fresh data directory per test,
// loaded and read back with dirctl in processes of their own, so what is
// checked is what a later run of anyone finds stored.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nnotes.h"
#include "runtool.h"
#include "test_location.h"

namespace
{

const char *kServer = "Beta/Acme";

// A Windows command line holds at most 32767 characters, so a longer value
// cannot reach setsso there at all.
#ifdef _WIN32
const size_t kLongestArgument = 32000;
#else
const size_t kLongestArgument = SIZE_MAX;
#endif

// The persons of the fixture, by last name; the tests find their note IDs
// in dirctl's list.  Bob already has an SSO name.
std::string FixtureCsv()
{
    std::string csv = "Form,FirstName,LastName,SSOName\n"
                      "Person,Ada,Lovelace,\n"
                      "Person,Bob,Builder,old/Acme\n"
                      "Person,Same,Target,\n";
    for (int i = 1; i <= 16; i++)
        csv += "Person,Many,Conc" + std::to_string(i) + ",\n";
    return csv;
}

// The status of a one-line failure message "OPERATION() rc N: TEXT\n", or -1
// when `err` is not exactly such a line.
long StatusOfLine(const std::string &err, const std::string &operation)
{
    std::string prefix = operation + "() rc ";
    if (err.compare(0, prefix.size(), prefix) != 0 || err.empty() || err.back() != '\n' ||
        err.find('\n') != err.size() - 1)
        return -1;
    const char *digits = err.c_str() + prefix.size();
    char *end = nullptr;
    long status = strtol(digits, &end, 10);
    if (end == digits || *digits == '-' || status > 0xffff ||
        std::string(end).rfind(": ", 0) != 0 || std::string(end).size() <= 3)
        return -1;
    return status;
}

class SetSsoEngine : public testing::Test
{
  protected:
    void SetUp() override
    {
        SKIP_WITHOUT_TEST_SERVER();
        where = std::make_unique<TestData>(PostgresRun());
        data = where->Dir();
        location = where->Location();
        ASSERT_FALSE(data.empty());
        ASSERT_FALSE(location.empty()) << where->Error();
        ToolRun created = Dirctl({"create", kServer, "names.nsf"});
        ASSERT_EQ(created.exitCode, 0) << created.err;
        std::string csv = data + "/fixture.csv";
        WriteFile(csv, FixtureCsv());
        ToolRun imported = Dirctl({"import", kServer, "names.nsf", csv});
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        ToolRun listed = Dirctl({"list", kServer, "names.nsf"});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        std::istringstream lines(listed.out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t tab = line.find('\t');
            size_t name = line.rfind('\t');
            if (tab == std::string::npos || name == tab)
                continue;
            std::string fullName = line.substr(name + 1);
            std::string lastName = fullName.substr(fullName.rfind(' ') + 1);
            ids[lastName] = line.substr(0, tab);
        }
        ASSERT_EQ(ids.size(), 19u) << listed.out;
    }

    void TearDown() override
    {
        where.reset();
    }

    ToolRun Dirctl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {DIRCTL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, {"NNOTES_DATA=" + location});
    }

    ToolRun SetSso(const std::string &server, const std::string &noteId, const std::string &ssoName)
    {
        return RunTool({SETSSO_PROGRAM, server, noteId, ssoName}, {"NNOTES_DATA=" + location});
    }

    // The stored SSOName of a note, or "<absent>".
    std::string Stored(const std::string &lastName)
    {
        ToolRun got = Dirctl({"get", kServer, "names.nsf", ids.at(lastName), "SSOName"});
        if (got.exitCode == 1)
            return "<absent>";
        EXPECT_EQ(got.exitCode, 0) << got.err;
        if (got.out.empty() || got.out.back() != '\n')
            return "<bad output: " + got.out + ">";
        return got.out.substr(0, got.out.size() - 1);
    }

    // Runs setsso once per (note ID, value) pair, the processes all started
    // at the same moment.
    std::vector<ToolRun>
    SetSsoTogether(const std::vector<std::pair<std::string, std::string>> &jobs)
    {
        std::vector<ToolRun> runs(jobs.size());
        std::latch start(static_cast<std::ptrdiff_t>(jobs.size()));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < jobs.size(); i++)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                runs[i] = SetSso(kServer, jobs[i].first, jobs[i].second);
            });
        for (std::thread &t : threads)
            t.join();
        return runs;
    }

    std::unique_ptr<TestData> where;        // the backend's data location, per test
    std::string data;                       // a folder for the test's files
    std::string location;                   // NNOTES_DATA
    std::map<std::string, std::string> ids; // last name -> note ID text
};

TEST_F(SetSsoEngine, SetsTheItemDurably)
{
    struct Case {
        const char *lastName;
        std::string ssoName;
    };
    const Case cases[] = {
        {"Lovelace", "Ada Lovelace/Acme"}, // a new item
        {"Builder", "Bob Builder/Acme"},   // replaces the old value
        {"Conc1", ""},                     // the empty text is a value
        {"Conc2", "  Zo\xC3\xAB\tK\xC3\xB6nig/Acme  "},
        {"Conc3", std::string(MAXTEXTVALUE, 'v')}, // the longest value stored
    };
    for (const Case &c : cases) {
        if (c.ssoName.size() > kLongestArgument)
            continue;
        ToolRun run = SetSso(kServer, ids.at(c.lastName), c.ssoName);
        EXPECT_EQ(run.exitCode, 0) << c.lastName << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.lastName;
        EXPECT_EQ(run.out, "") << c.lastName;
        EXPECT_EQ(Stored(c.lastName), c.ssoName) << c.lastName;
    }
    // The rest of the document is left as it was.
    ToolRun first = Dirctl({"get", kServer, "names.nsf", ids.at("Lovelace"), "FirstName"});
    EXPECT_EQ(first.out, "Ada\n");
    EXPECT_EQ(Stored("Target"), "<absent>");
}

TEST_F(SetSsoEngine, AnUpdateSyncsOnceAndLeavesTheLogForTheNextRun)
{
    // The durable change is the one sync of the log; the log and its index
    // stay, so the next run neither makes them anew nor syncs the folder.
    if (PostgresRun())
        GTEST_SKIP() << "the syncs counted are those of the SQLite store";
#ifdef _WIN32
    GTEST_SKIP() << "the syncs are counted with strace, on Linux";
#endif
    const char *strace = "/usr/bin/strace";
    if (!FileExists(strace))
        GTEST_SKIP() << "strace is not installed (apt-get install strace)";
    std::string trace = data + "/syncs.txt";
    for (const char *value : {"first/Acme", "second/Acme"}) {
        ToolRun run = RunTool({strace, "-f", "-c", "-o", trace, "-e", "trace=fsync,fdatasync,sync",
                               SETSSO_PROGRAM, kServer, ids.at("Lovelace"), value},
                              // LeakSanitizer cannot run under a tracer.
                              {"NNOTES_DATA=" + location, "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::istringstream summary(ReadFile(trace));
        long syncs = 0;
        for (std::string line; std::getline(summary, line);) {
            std::istringstream fields(line);
            std::string percent, seconds, usecs, calls;
            if (fields >> percent >> seconds >> usecs >> calls && line.find("sync") != line.npos &&
                line.find("total") == line.npos)
                syncs += strtol(calls.c_str(), nullptr, 10);
        }
        EXPECT_EQ(syncs, 1) << value << "\n" << ReadFile(trace);
        EXPECT_EQ(Stored("Lovelace"), value);
    }
    EXPECT_TRUE(std::filesystem::exists(location + "/db-000001.sqlite-wal"));
}

TEST_F(SetSsoEngine, NoteIdWithLeadingZerosFindsTheNote)
{
    ToolRun run = SetSso(kServer, "000" + ids.at("Lovelace"), "zeros/Acme");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Stored("Lovelace"), "zeros/Acme");
}

TEST_F(SetSsoEngine, FailuresPrintTheirLineAndStoreNothing)
{
    struct Case {
        const char *what;
        std::string server;
        std::string noteId;
        std::string ssoName;
        const char *operation;
        int errorNumber;
    };
    const Case cases[] = {
        {"unknown server", "Nowhere/Acme", ids.at("Builder"), "x", "NSFDbOpenExtended",
         ERR_UNKNOWN_SERVER},
        {"server name too long", std::string(300, 's'), ids.at("Builder"), "x", "NSFDbOpenExtended",
         ERR_PATH_TOO_LONG},
        {"path too long", std::string(245, 's'), ids.at("Builder"), "x", "NSFDbOpenExtended",
         ERR_PATH_TOO_LONG},
        {"missing note", kServer, "2000000000", "x", "NSFNoteOpen", ERR_NOTE_MISSING},
        {"note ID 0", kServer, "", "x", "NSFNoteOpen", ERR_NOTE_MISSING},
        {"value too long", kServer, ids.at("Builder"), std::string(MAXTEXTVALUE + 1, 'v'),
         "NSFItemSetText", ERR_VALUE_TOO_LONG},
    };
    for (const Case &c : cases) {
        if (c.ssoName.size() > kLongestArgument)
            continue;
        ToolRun run = SetSso(c.server, c.noteId, c.ssoName);
        EXPECT_EQ(run.exitCode, 2) << c.what;
        long status = StatusOfLine(run.err, c.operation);
        EXPECT_NE(status, -1) << c.what << ": " << run.err;
        EXPECT_EQ(status & ERR_MASK, c.errorNumber) << c.what << ": " << run.err;
        EXPECT_EQ(Stored("Builder"), "old/Acme") << c.what;
    }
}

TEST_F(SetSsoEngine, SixteenProcessesOnSixteenNotesAllLand)
{
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 1; i <= 16; i++)
        jobs.push_back({ids.at("Conc" + std::to_string(i)), "conc" + std::to_string(i) + "/Acme"});
    std::vector<ToolRun> runs = SetSsoTogether(jobs);
    for (int i = 1; i <= 16; i++) {
        const ToolRun &run = runs[static_cast<size_t>(i - 1)];
        EXPECT_EQ(run.exitCode, 0) << i << ": " << run.err;
        EXPECT_EQ(run.err, "") << i;
        EXPECT_EQ(Stored("Conc" + std::to_string(i)), "conc" + std::to_string(i) + "/Acme");
    }
}

// Writers of one note either land or are told of the conflict; none is lost
// without a word, and the stored value is one whose writer reported success.
TEST_F(SetSsoEngine, EightProcessesOnOneNoteLandOrReportTheConflict)
{
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 1; i <= 8; i++)
        jobs.push_back({ids.at("Target"), "same" + std::to_string(i) + "/Acme"});
    std::vector<ToolRun> runs = SetSsoTogether(jobs);
    std::set<std::string> landed;
    for (size_t i = 0; i < runs.size(); i++) {
        const ToolRun &run = runs[i];
        if (run.exitCode == 0) {
            EXPECT_EQ(run.err, "") << i;
            landed.insert(jobs[i].second);
            continue;
        }
        EXPECT_EQ(run.exitCode, 2) << i << ": " << run.err;
        long status = StatusOfLine(run.err, "NSFNotesUpdate");
        EXPECT_EQ(status & ERR_MASK, ERR_NOTE_CONFLICT) << i << ": " << run.err;
    }
    ASSERT_FALSE(landed.empty());
    EXPECT_EQ(landed.count(Stored("Target")), 1u) << Stored("Target");
}

} // namespace
