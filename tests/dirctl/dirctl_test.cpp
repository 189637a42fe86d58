// dirctl run as a program on a data directory of its own per test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nnotes.h"
#include "runtool.h"
#include "silent_server.h"

void RemoveTree(const std::string &path);

namespace
{

// A literal's bytes, NULs inside included.
template <size_t N> std::string Bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// A header of `count` columns C1,C2,...
std::string Columns(size_t count)
{
    std::string header;
    for (size_t i = 1; i <= count; i++)
        header += (i > 1 ? ",C" : "C") + std::to_string(i);
    return header;
}

// One row of `count` fields, each `value`.
std::string Row(size_t count, const std::string &value)
{
    std::string row;
    for (size_t i = 0; i < count; i++)
        row += (i > 0 ? "," : "") + value;
    return row;
}

class Dirctl : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        data = MakeTempDir();
        ASSERT_FALSE(data.empty());
    }
    void TearDown() override
    {
        RemoveTree(data);
    }

    ToolRun Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), DIRCTL);
        return RunTool(args, {"NNOTES_DATA=" + data});
    }

    // Runs dirctl through the shell with `input` on standard input.
    ToolRun RunWithInput(const std::string &arguments, const std::string &input)
    {
        WriteFile(data + "/stdin", input);
        return RunTool(
            {"/bin/sh", "-c", std::string(DIRCTL) + " " + arguments + " < " + data + "/stdin"},
            {"NNOTES_DATA=" + data});
    }

    // Creates Alpha/Acme names.nsf and imports `csv` into it.
    ToolRun Load(const std::string &csv)
    {
        EXPECT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
        WriteFile(data + "/in.csv", csv);
        return Run({"import", "Alpha/Acme", "names.nsf", data + "/in.csv"});
    }

    std::string data;
};

TEST_F(Dirctl, ExportGivesBackWhatWasImported)
{
    // Every hard case at once, written the way export writes: CR LF, quotes
    // only where needed, "" for the empty text, nothing for an absent item.
    const std::string csv =
        "Form,FirstName,MiddleInitial,LastName,Comment\r\n"
        "Person,Ann,,Lee,\r\n"
        "Person,  Mary  Ann,B,\t Lee \t,\"two\r\nlines, and \"\"quotes\"\"\"\r\n"
        "Person,\"\",\"\",\"\",plain\r\n"
        "Group,,,,\"a,b\"\r\n"
        "person,Zoë,Ł,Øster-Nuñez,\x01\x7f control bytes 王 𝄞\r\n"
        " Person,Bob,,,\"\"\r\n";
    ToolRun load = Load(csv);
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.err.rfind("imported 6 documents\n"
                             "dirctl: warning: a name cache lists 3 of the 6 documents;",
                             0),
              0u)
        << load.err;
    ToolRun out = Run({"export", "Alpha/Acme", "names.nsf"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, csv);
    // And to a file, which imports again into a second database the same way.
    ASSERT_EQ(Run({"export", "Alpha/Acme", "names.nsf", data + "/out.csv"}).exitCode, 0);
    EXPECT_EQ(ReadFile(data + "/out.csv"), csv);
    ASSERT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    ASSERT_EQ(Run({"import", "Beta", "names.nsf", data + "/out.csv"}).exitCode, 0);
    EXPECT_EQ(Run({"export", "Beta", "names.nsf"}).out, csv);
}

// An export's file is opened as names opens its cache: a link that another
// user planted in a world-writable sticky folder is not followed, one's own
// link is.
TEST_F(Dirctl, ExportsDoNotFollowALinkPlantedInASharedFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    ASSERT_EQ(Load("Form,FirstName,LastName\r\nPerson,Zoë,Lee\r\n").exitCode, 0);
    const std::string shared = data + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = data + "/passwd-copy";
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    const std::vector<std::vector<std::string>> exports = {
        {"export"}, {"export", "--ldif", "--base", "dc=example"}};
    for (const auto &command : exports) {
        for (uid_t owner : {65534u, 0u}) {
            SCOPED_TRACE(std::string(command.size() > 1 ? "LDIF" : "CSV") + ", a link of uid " +
                         std::to_string(owner));
            WriteFile(victim, passwd);
            const std::string link = shared + "/export-é";
            unlink(link.c_str());
            ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
            std::vector<std::string> args = command;
            args.insert(args.end(), {"Alpha/Acme", "names.nsf", link});
            ToolRun run = Run(args);
            if (owner != 0) {
                EXPECT_EQ(run.err, "dirctl: cannot write " + link + ": Permission denied\n");
                EXPECT_EQ(run.exitCode, 3);
                EXPECT_EQ(ReadFile(victim), passwd);
            } else {
                EXPECT_EQ(run.exitCode, 0) << run.err;
                EXPECT_NE(ReadFile(victim).find("Lee"), std::string::npos);
            }
        }
    }
}

// A copy's target and a creation's data folder are never where another
// user could have planted them: a link or a folder of theirs in a
// world-writable sticky folder is refused and nothing is written through
// it; one's own link or folder there, or a new one, takes the copy.
TEST_F(Dirctl, ACopyOrCreationNeverWritesWhereAnotherUserPlantedIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link or a folder to another user";
    ASSERT_EQ(Load("Form,FirstName,LastName\r\nPerson,Zoë,Lee\r\n").exitCode, 0);
    const std::string shared = data + "/sticky";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = data + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    enum Kind { Link, Folder, Nothing };
    const struct {
        const char *what;
        Kind kind;
        uid_t owner;
        bool taken;
    } cases[] = {
        {"another user's link", Link, 65534, false},
        {"another user's open folder", Folder, 65534, false},
        {"one's own link", Link, 0, true},
        {"one's own folder", Folder, 0, true},
        {"a new folder", Nothing, 0, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = shared + "/target-日本-" + std::to_string(++n);
        if (c.kind == Link) {
            ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
            ASSERT_EQ(lchown(target.c_str(), c.owner, c.owner), 0);
        } else if (c.kind == Folder) {
            ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
            ASSERT_EQ(chmod(target.c_str(), 0777), 0);
            ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
        }
        ToolRun copy = Run({"copy", "Alpha/Acme", "names.nsf", target});
        ToolRun create =
            RunTool({DIRCTL, "create", "Beta", "names.nsf"}, {"NNOTES_DATA=" + target});
        if (c.taken) {
            EXPECT_EQ(copy.exitCode, 0) << copy.err;
            EXPECT_EQ(create.exitCode, 0) << create.err;
            EXPECT_EQ(RunTool({DIRCTL, "servers"}, {"NNOTES_DATA=" + target}).out,
                      "Alpha/Acme\nBeta\n");
        } else {
            EXPECT_EQ(copy.exitCode, 2);
            EXPECT_NE(copy.err.find("cannot copy names.nsf on server \"Alpha/Acme\" to " + target +
                                    ": status "),
                      std::string::npos)
                << copy.err;
            EXPECT_NE(copy.err.find("The directory data folder is missing or cannot be used"),
                      std::string::npos)
                << copy.err;
            EXPECT_NE(create.exitCode, 0);
            EXPECT_NE(create.err.find("The directory data folder is missing or cannot be used"),
                      std::string::npos)
                << create.err;
        }
        if (c.kind == Link) {
            EXPECT_EQ(RunTool({"/bin/ls", "-A", victim}, {}).out.empty(), !c.taken);
            RemoveTree(victim);
            ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
        }
    }
}

// --password-file: a folder, or a file whose first line gives no password
// for the bind (a FIFO that nobody writes among them), is exit 3 naming it,
// at once; a file that others may read is taken with a warning; a pipe is
// read.  The LDAP server at port 1 never answers, so a password that is
// taken ends in exit 5.
TEST_F(Dirctl, ThePasswordFileIsNamedWhenItGivesNoneAndWarnedOfWhenOthersMayReadIt)
{
    const std::string sync = std::string("timeout 20 ") + DIRCTL +
                             " sync --ldap ldap://127.0.0.1:1/ --base dc=example --bind "
                             "cn=admin,dc=example --password-file ";
    const std::string folder = data + "/folder-é";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = data + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = data + "/empty", open = data + "/open", own = data + "/own";
    WriteFile(empty, "\n");
    WriteFile(open, "Pässwörd\n");
    WriteFile(own, "Pässwörd\n");
    ASSERT_EQ(chmod(empty.c_str(), 0600), 0);
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    const std::string warning = "dirctl: warning: " + open +
                                " can be read by other users; make it private: chmod 600 " + open +
                                "\n";
    const struct {
        std::string file;
        int exitCode;
        std::string errStart; // "" where the run goes on to the server
    } cases[] = {
        {folder, 3, "dirctl: cannot read " + folder + ": Is a directory\n"},
        {fifo, 3,
         "dirctl: no password for cn=admin,dc=example in " + fifo + ": its first line is empty\n"},
        {empty, 3,
         "dirctl: no password for cn=admin,dc=example in " + empty + ": its first line is empty\n"},
        {open, 5, warning},
        {own, 5, ""},
        {"<(printf Pässwörd)", 5, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ToolRun run = RunTool({"/bin/bash", "-c", sync + c.file + " Alpha/Acme names.nsf"},
                              {"NNOTES_DATA=" + data});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.exitCode == 3)
            EXPECT_EQ(run.err, c.errStart);
        else if (!c.errStart.empty())
            EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart);
        else
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Pässwörd"), std::string::npos);
    }
}

TEST_F(Dirctl, ImportReadsLfEndingsAByteOrderMarkAndStandardInput)
{
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    ToolRun run =
        RunWithInput("import Alpha/Acme names.nsf -", "\xEF\xBB\xBF"
                                                      "FirstName,LastName\nAnn,Lee\n\nBo,\"Ek\"");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "imported 2 documents\na name cache lists all 2 documents\n");
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out,
              "1\tPerson\tAnn Lee\n2\tPerson\tBo Ek\n");
}

TEST_F(Dirctl, FormIsPersonUnlessTheRowGivesOne)
{
    ToolRun load = Load("FirstName,Form\nAnn,\nBo,\"\"\nCy,Group\n");
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out,
              "1\tPerson\tAnn\n2\t\tBo\n3\tGroup\tCy\n");
    ASSERT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    WriteFile(data + "/noform.csv", "FirstName\nDee\n");
    ASSERT_EQ(Run({"import", "Beta", "names.nsf", data + "/noform.csv"}).exitCode, 0);
    EXPECT_EQ(Run({"export", "Beta", "names.nsf"}).out, "Form,FirstName\r\nPerson,Dee\r\n");
}

TEST_F(Dirctl, TheClassColumnMakesOtherNotesAndExportKeepsIt)
{
    ToolRun load = Load("$Class,Form,$Title\n,Person,\n8,,People\n0x0001,Group,\n");
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out, "1\tPerson\t\n3\tGroup\t\n");
    EXPECT_EQ(Run({"export", "Alpha/Acme", "names.nsf"}).out,
              "$Class,Form,$Title\r\n1,Person,\r\n8,,People\r\n1,Group,\r\n");
}

TEST_F(Dirctl, ABadInputFileImportsNothing)
{
    const struct {
        const char *what;
        std::string csv;
        const char *message;
    } cases[] = {
        {"unclosed quote", "FirstName\n\"Ann\n", "not closed"},
        {"text after a closing quote", "FirstName,LastName\n\"Ann\"x,Lee\n", "closing quote"},
        {"too many fields", "FirstName,LastName\nAnn,Lee\nBo,Ek,extra\n", "line 3: 3 fields"},
        {"too few fields", "FirstName,LastName\nAnn\n", "line 2: 1 fields"},
        {"duplicate column", "FirstName,firstname\nAnn,Ann\n", "appears twice"},
        {"empty column name", "FirstName,\nAnn,x\n", "column 2"},
        {"value too long", "FirstName\n" + std::string(60001, 'x') + "\n", "longer than 60000"},
        {"bad class", "$Class,Form\n3,Person\n", "one note class bit"},
        {"no header", "", "no header row"},
        {"too many columns", Columns(4097) + "\n", "at most 4096 columns"},
        {"row too large", Columns(80) + "\n" + Row(80, std::string(60000, 'x')) + "\n",
         "line 2: the row is longer than 4194304 bytes"},
        // A NUL would cut the value wherever it is read as text: refused
        // with the line it is on, quoted or not.
        {"NUL in a value", Bytes("FirstName,LastName\nAnn,Lee\nJos\xC3\xA9\0B,Lee\n"),
         "line 3: a field has a NUL byte"},
        {"NUL in a quoted value past a line end",
         Bytes("FirstName,LastName\nAnn,\"Lee\nZo\xC3\xAB\0\"\n"),
         "line 3: a field has a NUL byte"},
        {"NUL in the header", Bytes("FirstName,La\0stName\nAnn,Lee\n"),
         "line 1: a field has a NUL byte"},
    };
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    for (const auto &c : cases) {
        WriteFile(data + "/bad.csv", c.csv);
        ToolRun run = Run({"import", "Alpha/Acme", "names.nsf", data + "/bad.csv"});
        EXPECT_EQ(run.exitCode, 3) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out, "") << c.what;
    }
    ToolRun missing = Run({"import", "Alpha/Acme", "names.nsf", data + "/none.csv"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
}

TEST_F(Dirctl, ListJoinsTheNamePartsTrimmedOnePerDocument)
{
    ToolRun load = Load("Form,FirstName,MiddleInitial,LastName\n"
                        "Person,\"  Ann \",\"\",\" Lee\t\"\n"
                        "Person,,B,Lee\n"
                        "Server,,,\n"
                        "Person,\"Mary\nAnn\",,Lee\n");
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out,
              "1\tPerson\tAnn Lee\n2\tPerson\tB Lee\n3\tServer\t\n4\tPerson\tMary Ann Lee\n");
}

TEST_F(Dirctl, ShowGetSetUnsetAndDelete)
{
    ASSERT_EQ(Load("Form,FirstName,Note\nPerson,Ann,\"a\tb\"\n").exitCode, 0);
    const std::vector<std::string> db = {"Alpha/Acme", "names.nsf"};
    auto cmd = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, db.begin(), db.end());
        return Run(args);
    };
    ToolRun show = cmd({"show", "1"});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    EXPECT_NE(show.out.find("NoteID\t1\nClass\t0x0001 document\nSequence\t1\nModified\t"),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("\nItems\t3\nForm\ttext\tsummary\t\"Person\"\n"
                            "FirstName\ttext\tsummary\t\"Ann\"\nNote\ttext\tsummary\t\"a\\tb\"\n"),
              std::string::npos)
        << show.out;

    EXPECT_EQ(cmd({"get", "1", "firstname"}).out, "Ann\n");
    ToolRun absent = cmd({"get", "1", "SSOName"});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_NE(absent.err.find("no item"), std::string::npos);

    EXPECT_EQ(cmd({"set", "1", "SSOName", "ann@acme"}).exitCode, 0);
    EXPECT_EQ(cmd({"get", "1", "SSOName"}).out, "ann@acme\n");
    EXPECT_EQ(cmd({"set", "1", "SSOName", ""}).exitCode, 0);
    EXPECT_EQ(cmd({"get", "1", "SSOName"}).out, "\n");
    EXPECT_EQ(cmd({"unset", "1", "SSOName"}).exitCode, 0);
    EXPECT_EQ(cmd({"get", "1", "SSOName"}).exitCode, 1);
    ToolRun unsetAbsent = cmd({"unset", "1", "SSOName"});
    EXPECT_EQ(unsetAbsent.exitCode, 2);
    EXPECT_NE(unsetAbsent.err.find("status 44: The note has no item"), std::string::npos)
        << unsetAbsent.err;

    EXPECT_EQ(cmd({"delete", "1"}).exitCode, 0);
    ToolRun deleted = cmd({"show", "1"});
    EXPECT_EQ(deleted.exitCode, 2);
    EXPECT_NE(deleted.err.find("status 32809: The note has been deleted"), std::string::npos)
        << deleted.err;
    EXPECT_EQ(cmd({"delete", "1"}).exitCode, 2);
    EXPECT_EQ(cmd({"get", "2", "Form"}).exitCode, 2);
    EXPECT_EQ(cmd({"list"}).out, "");
}

TEST_F(Dirctl, DirectoryErrorsGiveTheStatusAndExit2)
{
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"create", "alpha/acme", "NAMES.nsf"}, "status 32794: The database already exists"},
        {{"list", "Beta", "names.nsf"}, "status 32789: Unknown server"},
        {{"list", "Alpha/Acme", "other.nsf"}, "status 32790: The database does not exist"},
        {{"show", "Alpha/Acme", "names.nsf", "7"}, "status 32808: No note with that note ID"},
        {{"import", "Beta", "names.nsf", "/dev/null"}, "no header row"},
        {{"create", "A!!B", "names.nsf"}, "status 8: An argument"},
    };
    for (const auto &c : cases) {
        ToolRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, c.args[0] == "import" ? 3 : 2) << c.args[0];
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    WriteFile(data + "/one.csv", "FirstName\nAnn\n");
    ToolRun import = Run({"import", "Beta", "names.nsf", data + "/one.csv"});
    EXPECT_EQ(import.exitCode, 2);
    EXPECT_NE(import.err.find("Unknown server"), std::string::npos) << import.err;
}

TEST_F(Dirctl, UsageErrorsExit1AndHelpExits0)
{
    ToolRun help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: dirctl"), std::string::npos);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "A", "names.nsf"},
        {"create", "A"},
        {"export", "A", "names.nsf", "x.csv", "extra"},
        {"show", "A", "names.nsf", "abc"},
        {"show", "A", "names.nsf", "0"},
        {"show", "A", "names.nsf", "2147483648"},
        {"show", "A", "names.nsf", "-1"},
        {"get", "A", "names.nsf", "1"},
    };
    for (const auto &args : cases) {
        ToolRun run = Run(args);
        EXPECT_EQ(run.exitCode, 1) << (args.empty() ? "" : args[0]);
        EXPECT_NE(run.err.find("usage: dirctl"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(FileExists(data + "/catalogue.sqlite"));
}

TEST_F(Dirctl, TheSampleDirectoryLoads)
{
    ToolRun load = RunTool({"/bin/bash", SAMPLE_LOADER, data, BUILD_DIR});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    ToolRun list = Run({"list", "Alpha/Acme", "names.nsf"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    size_t lines = 0;
    for (char c : list.out)
        lines += c == '\n';
    EXPECT_GE(lines, 25u);
    // Export gives the sample file back byte for byte.
    ToolRun exported = Run({"export", "Alpha/Acme", "names.nsf"});
    ASSERT_EQ(exported.exitCode, 0);
    EXPECT_EQ(exported.out, ReadFile(SAMPLE_CSV));
}

} // namespace

namespace
{

TEST_F(Dirctl, ImportTakesBoundedMemoryForAnyRow)
{
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    // 30 million commas on one line: the fields past the header's count are
    // counted, not kept.  Outside the sanitizers (which reserve far more
    // address space for themselves) dirctl runs with 256 MiB at most.
    WriteFile(data + "/commas.csv", "A,B\n" + std::string(30000000, ',') + "\n");
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 262144 && ";
#endif
    ToolRun run =
        RunTool({"/bin/sh", "-c",
                 limit + "exec " + DIRCTL + " import Alpha/Acme names.nsf " + data + "/commas.csv"},
                {"NNOTES_DATA=" + data});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("line 2: 30000001 fields, but the header has 2"), std::string::npos)
        << run.err;
    // The widest header that is taken, and a row that fills it.
    WriteFile(data + "/wide.csv", Columns(4096) + "\n" + Row(4096, "v") + "\n");
    ToolRun wide = Run({"import", "Alpha/Acme", "names.nsf", data + "/wide.csv"});
    EXPECT_EQ(wide.exitCode, 0) << wide.err;
}

TEST_F(Dirctl, ShowPrintsTimesBeforeAndAfter1970)
{
    ASSERT_EQ(Load("FirstName\nAnn\n").exitCode, 0);
    const struct {
        long long micros;
        const char *shown;
    } cases[] = {
        {0, "1970-01-01 00:00:00.000000"},
        {1, "1970-01-01 00:00:00.000001"},
        {-1, "1969-12-31 23:59:59.999999"},
        {-1000000, "1969-12-31 23:59:59.000000"},
        {-1000001, "1969-12-31 23:59:58.999999"},
        {-86400000000LL * 365, "1969-01-01 00:00:00.000000"},
        {1798242763351453LL, "2026-12-25 23:52:43.351453"},
    };
    std::string file = data + "/db-000001.sqlite";
    for (const auto &c : cases) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        std::string sql = "UPDATE notes SET modified = " + std::to_string(c.micros);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        ToolRun show = Run({"show", "Alpha/Acme", "names.nsf", "1"});
        EXPECT_NE(show.out.find(std::string("\nModified\t") + c.shown + " UTC\n"),
                  std::string::npos)
            << c.micros << ": " << show.out << show.err;
    }
}

TEST_F(Dirctl, TheClassIsDecimalOrHexOneBit)
{
    const struct {
        const char *text;
        int noteClass; // 0: refused
    } cases[] = {
        {"8", 8},         {"0008", 8},   {"08", 8},
        {"0x8", 8},       {"0X0008", 8}, {"010", 0},
        {"0x10", 16},     {"16", 16},    {"0", 0},
        {"0x", 0},        {" 8", 0},     {"8 ", 0},
        {"+8", 0},        {"-8", 0},     {"0x10000", 0},
        {"16384", 16384}, {"32768", 0},  {"18446744073709551624", 0},
        {"8x", 0},        {"x8", 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string file = "c" + std::to_string(n++) + ".nsf";
        ASSERT_EQ(Run({"create", "Alpha/Acme", file}).exitCode, 0);
        WriteFile(data + "/class.csv", std::string("$Class,Form\n") + c.text + ",X\n");
        ToolRun run = Run({"import", "Alpha/Acme", file, data + "/class.csv"});
        if (c.noteClass == 0) {
            EXPECT_EQ(run.exitCode, 3) << c.text << ": " << run.err;
            EXPECT_NE(run.err.find("one note class bit"), std::string::npos) << run.err;
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << c.text << ": " << run.err;
        EXPECT_EQ(Run({"export", "Alpha/Acme", file}).out,
                  "$Class,Form\r\n" + std::to_string(c.noteClass) + ",X\r\n")
            << c.text;
    }
}

// An item of that name cannot be told from the class column in a CSV:
// export refuses such a directory rather than write a file that import
// would refuse or misread, and set does not make one.
TEST_F(Dirctl, AnItemNamedClassIsNotExported)
{
    ASSERT_EQ(Load("$Class,Form\n,Person\n8,View\n").exitCode, 0);
    ASSERT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    WriteFile(data + "/documents.csv", "Form\nPerson\n");
    ASSERT_EQ(Run({"import", "Beta", "names.nsf", data + "/documents.csv"}).exitCode, 0);
    EXPECT_EQ(Run({"set", "Alpha/Acme", "names.nsf", "1", "$class", "8"}).exitCode, 1);
    // Stored through the library, as another program could.
    setenv("NNOTES_DATA", data.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    for (const char *server : {"Alpha/Acme", "Beta"}) {
        DbHandle db = 0;
        char path[MAXPATH];
        ASSERT_EQ(BuildNetPath("", server, "names.nsf", path), NOERROR);
        ASSERT_EQ(NSFDbOpenExtended(path, 0, 0, nullptr, &db, nullptr, nullptr), NOERROR);
        NoteHandle note = 0;
        ASSERT_EQ(NSFNoteOpen(db, 1, 0, &note), NOERROR);
        ASSERT_EQ(NSFItemSetText(note, "$Class", "8", 1), NOERROR);
        ASSERT_EQ(NSFNotesUpdate(note, 0), NOERROR);
        CloseNote(note);
        CloseDatabase(db);
    }
    NotesTerminate();
    for (const char *server : {"Alpha/Acme", "Beta"}) {
        ToolRun out = Run({"export", server, "names.nsf"});
        EXPECT_EQ(out.exitCode, 3) << server;
        EXPECT_EQ(out.out, "") << server;
        EXPECT_NE(out.err.find("has an item named \"$Class\""), std::string::npos) << out.err;
        ToolRun file = Run({"export", server, "names.nsf", data + "/out.csv"});
        EXPECT_EQ(file.exitCode, 3);
        EXPECT_FALSE(FileExists(data + "/out.csv"));
    }
}

// After an import dirctl says how many documents a name cache lists, and,
// when not all, why not: the mistakes a new user makes in a CSV.
TEST_F(Dirctl, ImportSaysWhatANameCacheWouldList)
{
    const struct {
        const char *what;
        const char *csv;
        const char *report; // the lines after "imported N documents"
    } cases[] = {
        {"all listed", "Form,FirstName,LastName\nPerson,Ann,Lee\nPerson,\"\",\"\"\n",
         "a name cache lists all 2 documents\n"},
        {"no Form column", "FirstName,LastName\nAnn,Lee\n",
         "a name cache lists the one document\n"},
        {"misspelt column", "Form,FirstName,LastNmae\nPerson,Ann,Lee\n",
         "dirctl: warning: a name cache lists 0 of the 1 document; the others:\n"
         "  1 has no LastName: the header has no \"LastName\" column; \"LastNmae\" (column 3) is "
         "probably meant\n"},
        {"other spelling", "Form,First Name,last_name\nPerson,Ann,Lee\n",
         "dirctl: warning: a name cache lists 0 of the 1 document; the others:\n"
         "  1 has no FirstName: the header has no \"FirstName\" column; \"First Name\" (column "
         "2) is probably meant\n"
         "  1 has no LastName: the header has no \"LastName\" column; \"last_name\" (column 3) is "
         "probably meant\n"},
        {"spaces after commas", "Form, FirstName, LastName\nPerson, Ann, Lee\n",
         "dirctl: warning: a name cache lists 0 of the 1 document; the others:\n"
         "  1 has no FirstName: the header has no \"FirstName\" column; \" FirstName\" (column 2) "
         "is probably meant: no spaces after the commas\n"
         "  1 has no LastName: the header has no \"LastName\" column; \" LastName\" (column 3) is "
         "probably meant: no spaces after the commas\n"},
        {"forms and empty names",
         "Form,FirstName,LastName\nperson,Ann,Lee\nPerson ,Bo,Ek\nperson,Cy,Fu\n$Class,,\n"
         "Person,,Lee\nPerson,Ann,\n",
         "dirctl: warning: a name cache lists 0 of the 6 documents; the others:\n"
         "  4 have a Form other than \"Person\" (case and spaces count): \"person\" (2), "
         "\"$Class\" (1), \"Person \" (1)\n"
         "  2 have no FirstName (an empty field without quotes)\n"
         "  2 have no LastName (an empty field without quotes)\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string file = "d" + std::to_string(n++) + ".nsf";
        ASSERT_EQ(Run({"create", "Alpha/Acme", file}).exitCode, 0);
        WriteFile(data + "/in.csv", c.csv);
        ToolRun run = Run({"import", "Alpha/Acme", file, data + "/in.csv"});
        EXPECT_EQ(run.exitCode, 0) << c.what << ": " << run.err;
        size_t end = run.err.find('\n');
        ASSERT_NE(end, std::string::npos) << c.what;
        EXPECT_EQ(run.err.substr(end + 1), c.report) << c.what;
    }
}

TEST_F(Dirctl, ImportCheckStoresNothing)
{
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    WriteFile(data + "/in.csv", "Form,FirstName,LastName\nPerson,Ann,Lee\nperson,Bo,Ek\n");
    ToolRun check = Run({"import", "--check", "Alpha/Acme", "names.nsf", data + "/in.csv"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.err.rfind("checked 2 documents, nothing was stored\n"
                              "dirctl: warning: a name cache lists 1 of the 2 documents;",
                              0),
              0u)
        << check.err;
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out, "");
    // The same faults as an import, and nothing stored after them either.
    WriteFile(data + "/bad.csv", "$Class,Form\n3,Person\n");
    EXPECT_EQ(Run({"import", "--check", "Alpha/Acme", "names.nsf", data + "/bad.csv"}).exitCode, 3);
    ToolRun unknown = Run({"import", "--check", "Beta", "names.nsf", data + "/in.csv"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("Unknown server"), std::string::npos) << unknown.err;
    EXPECT_EQ(Run({"import", "--frobnicate", "Alpha/Acme", "names.nsf", data + "/in.csv"}).exitCode,
              1);
    // A real import afterwards gets the note IDs from 1: the check took none.
    ASSERT_EQ(Run({"import", "Alpha/Acme", "names.nsf", data + "/in.csv"}).exitCode, 0);
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out,
              "1\tPerson\tAnn Lee\n2\tperson\tBo Ek\n");
}

// A count of one is said in the singular, in every count dirctl gives.
TEST_F(Dirctl, ACountOfOneIsSingular)
{
    ASSERT_EQ(Load("FirstName,LastName\nJosé,García\n").exitCode, 0);
    WriteFile(data + "/one.ldif", "dn: uid=wl,o=Acme\nobjectClass: inetOrgPerson\nsn: Wróbel\n");
    const std::string copy = data + "/copy";
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char *says; // the start of standard error
    } cases[] = {
        {{"import", "--check", "Alpha/Acme", "names.nsf", data + "/in.csv"},
         0,
         "checked 1 document, nothing was stored\n"},
        {{"import", "--ldif", "--check", "Alpha/Acme", "names.nsf", data + "/one.ldif"},
         0,
         "checked 1 entry, nothing was stored\n"},
        {{"export", "--ldif", "--base", "o=Acme", "Alpha/Acme", "names.nsf"},
         0,
         "exported 1 entry\n"},
        {{"copy", "Alpha/Acme", "names.nsf", copy}, 0, "copied 1 note of names.nsf"},
        {{"drop", "Alpha/Acme", "names.nsf"},
         1,
         "dirctl: drop removes names.nsf on server \"Alpha/Acme\" with its 1 note for good;"},
        {{"drop", "--yes", "Alpha/Acme", "names.nsf"},
         0,
         "dropped names.nsf on server \"Alpha/Acme\" (1 note)\n"},
        {{"create", "Alpha/Acme", "names.nsf"}, 0, "created names.nsf"},
        {{"import", "Alpha/Acme", "names.nsf", data + "/in.csv"}, 0, "imported 1 document\n"},
        {{"import", "--ldif", "Alpha/Acme", "names.nsf", data + "/one.ldif"},
         0,
         "imported 1 entry\n"},
    };
    for (const auto &c : cases) {
        ToolRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << ": " << run.err;
        EXPECT_EQ(run.err.rfind(c.says, 0), 0u) << run.err;
    }
}

TEST_F(Dirctl, ImportWithAKeyUpdatesTheDocumentsItNamesAndAddsTheOthers)
{
    ASSERT_EQ(Load("ShortName,FirstName,MiddleInitial,LastName\n"
                   "alee,Ann,B,Lee\nbek,Bo,,Ek\n")
                  .exitCode,
              0);
    const std::vector<std::string> db = {"Alpha/Acme", "names.nsf"};
    ASSERT_EQ(Run({"set", db[0], db[1], "1", "SSOName", "CN=Ann Lee"}).exitCode, 0);
    WriteFile(data + "/again.csv", "ShortName,FirstName,MiddleInitial,LastName\n"
                                   "alee,Anne,,Lee\ncfu,Cy,,Fu\nbek,Bo,\"\",Ek\n");
    ToolRun run = Run({"import", "--key", "shortname", db[0], db[1], data + "/again.csv"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "imported 3 documents\n2 updated by shortname, 1 new\n"
                       "a name cache lists all 3 documents\n");
    // Columns of the file set the items as an import would (an empty field
    // without quotes removes one); items the file has no column for stay.
    EXPECT_EQ(Run({"export", db[0], db[1]}).out,
              "Form,ShortName,FirstName,LastName,SSOName,MiddleInitial\r\n"
              "Person,alee,Anne,Lee,CN=Ann Lee,\r\n"
              "Person,bek,Bo,Ek,,\"\"\r\n"
              "Person,cfu,Cy,Fu,,\r\n");
    ToolRun show = Run({"show", db[0], db[1], "1"});
    EXPECT_NE(show.out.find("\nSequence\t3\n"), std::string::npos) << show.out;
}

// A port on this machine where nothing listens: a connection is refused.
int ClosedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// The spellings the option parser takes besides "--name VALUE" (=VALUE,
// short options, bundled ones, "--", sync's LDAP letters) each mean what
// the long form means: the same output and exit code.  Sync is shown
// without an LDAP server: what it does with each option shows before it
// connects (the password file, the bind DN), or in the refused connection.
TEST_F(Dirctl, EachOptionSpellingMeansWhatTheLongFormMeans)
{
    ASSERT_EQ(Load("ShortName,FirstName,LastName\nzunal,Zoë,Ünal\n").exitCode, 0);
    WriteFile(data + "/again.csv", "ShortName,FirstName,LastName\nzunal,Zoë,Ünal\nxli,小龙,李\n");
    const std::string db[] = {"Alpha/Acme", "names.nsf"};
    const std::string csv = data + "/again.csv", missing = data + "/no-password";
    const std::string uri = "ldap://127.0.0.1:" + std::to_string(ClosedPort());
    const struct {
        std::vector<std::string> spelled, meant;
        int exitCode;
        const char *says;
    } cases[] = {
        {{"import", "--check", "--key=ShortName", db[0], db[1], csv},
         {"import", "--check", "--key", "ShortName", db[0], db[1], csv},
         0,
         "1 updated by ShortName, 1 new"},
        {{"import", "--check", "--", db[0], db[1], csv},
         {"import", "--check", db[0], db[1], csv},
         0,
         "checked 2 documents"},
        {{"export", "--ldif", "--base=o=Acme", db[0], db[1]},
         {"export", "--ldif", "--base", "o=Acme", db[0], db[1]},
         0,
         "exported 1 entry\n"},
        {{"drop", "--yes", "--", db[0], "other.nsf"},
         {"drop", "--yes", db[0], "other.nsf"},
         2,
         "cannot"},
        {{"sync", "-H", uri, "-b", "o=Acme", "-y", missing, db[0], db[1]},
         {"sync", "--ldap", uri, "--base", "o=Acme", "--password-file", missing, db[0], db[1]},
         3,
         "cannot read"},
        {{"sync", "-Zy", missing, "--ldap=" + uri, "--base=o=Acme", db[0], db[1]},
         {"sync", "--starttls", "--password-file", missing, "--ldap", uri, "--base", "o=Acme",
          db[0], db[1]},
         3,
         "cannot read"},
        {{"sync", "-H" + uri, "-bo=Acme", "-Dcn=Zoë,o=Acme", db[0], db[1]},
         {"sync", "--ldap", uri, "--base", "o=Acme", "--bind", "cn=Zoë,o=Acme", db[0], db[1]},
         1,
         "no password for cn=Zoë,o=Acme"},
        {{"sync", "-H", uri, "-b", "o=Acme", db[0], db[1]},
         {"sync", "--ldap", uri, "--base", "o=Acme", db[0], db[1]},
         5,
         uri.c_str()},
        // What the spellings refuse.
        {{"sync", "-w", "secret", db[0], db[1]},
         {"sync", "--password", "secret", db[0], db[1]},
         1,
         "a password on the command line is seen by every user"},
        {{"sync", "--password=secret", db[0], db[1]},
         {"sync", "--password", db[0], db[1]},
         1,
         "a password on the command line is seen by every user"},
        {{"import", "--check=yes", db[0], db[1], csv}, {}, 1, "--check takes no value"},
        {{"import", "--key"}, {}, 1, "--key needs a value: --key ITEM"},
        {{"sync", "-Zq", db[0], db[1]}, {}, 1, "unknown option \"-q\" for sync"},
        {{"sync", "--watch=0", db[0], db[1]},
         {"sync", "--watch", "0", db[0], db[1]},
         1,
         "--watch takes a number of seconds from 1 to 86400"},
        // The first argument ends the options.
        {{"import", db[0], db[1], csv, "--check"}, {}, 1, "wrong number of arguments for import"},
    };
    for (const auto &c : cases) {
        ToolRun spelled = Run(c.spelled);
        EXPECT_EQ(spelled.exitCode, c.exitCode) << c.spelled[1] << "\n" << spelled.err;
        EXPECT_NE(spelled.err.find(c.says), std::string::npos) << spelled.err;
        if (c.meant.empty())
            continue;
        ToolRun meant = Run(c.meant);
        EXPECT_EQ(spelled.exitCode, meant.exitCode) << c.spelled[1];
        EXPECT_EQ(spelled.out, meant.out) << c.spelled[1];
        EXPECT_EQ(spelled.err, meant.err) << c.spelled[1];
    }
}

TEST_F(Dirctl, ImportWithAKeyRefusesWhatItCannotMatch)
{
    ASSERT_EQ(Load("ShortName,LastName\nalee,Lee\nbek,Ek\nalee,Other\n").exitCode, 0);
    const std::string before = Run({"export", "Alpha/Acme", "names.nsf"}).out;
    const struct {
        const char *what;
        const char *key;
        const char *csv;
        int exitCode;
        const char *message;
    } cases[] = {
        {"two documents", "ShortName", "ShortName,LastName\nbek,Ek\nalee,Lee\n", 3,
         "line 3: ShortName \"alee\" matches notes 1 and 3; a key must name one note"},
        {"twice in the file", "ShortName", "ShortName,LastName\nnew,A\nbek,B\nnew,C\n", 3,
         "line 4: ShortName \"new\" was on line 2 already"},
        {"no such column", "Mail", "ShortName,LastName\nbek,Ek\n", 3,
         "the header has no column \"Mail\" for --key"},
        {"the class column", "$Class", "$Class,LastName\n,Ek\n", 3, "no column \"$Class\""},
    };
    for (const auto &c : cases) {
        WriteFile(data + "/key.csv", c.csv);
        ToolRun run = Run({"import", "--key", c.key, "Alpha/Acme", "names.nsf", data + "/key.csv"});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(Run({"export", "Alpha/Acme", "names.nsf"}).out, before) << c.what;
    }
    EXPECT_EQ(Run({"import", "--key", "Alpha/Acme", "names.nsf"}).exitCode, 1);
}

TEST_F(Dirctl, ServersDatabasesAndDrop)
{
    EXPECT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    EXPECT_EQ(Run({"create", "", "local.nsf"}).exitCode, 0);
    EXPECT_EQ(Run({"create", "alpha/acme", "names.nsf"}).exitCode, 0);
    EXPECT_EQ(Run({"create", "Alpha/Acme", "archive.nsf"}).exitCode, 0);
    EXPECT_EQ(Run({"servers"}).out, "\"\"\nalpha/acme\nBeta\n");
    EXPECT_EQ(Run({"databases", "ALPHA/ACME"}).out, "archive.nsf\nnames.nsf\n");
    ToolRun unknown = Run({"databases", "Gamma"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("Unknown server"), std::string::npos) << unknown.err;

    // Without a terminal to ask on, drop wants --yes and removes nothing.
    std::string file = ReadFile(data + "/db-000004.sqlite");
    ToolRun asked = Run({"drop", "Alpha/Acme", "archive.nsf"});
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_NE(asked.err.find("give --yes"), std::string::npos) << asked.err;
    EXPECT_EQ(Run({"databases", "Alpha/Acme"}).out, "archive.nsf\nnames.nsf\n");
    ToolRun dropped = Run({"drop", "--yes", "Alpha/Acme", "archive.nsf"});
    EXPECT_EQ(dropped.exitCode, 0) << dropped.err;
    EXPECT_EQ(dropped.err, "dropped archive.nsf on server \"Alpha/Acme\" (0 notes)\n");
    EXPECT_FALSE(FileExists(data + "/db-000004.sqlite"));
    EXPECT_EQ(Run({"databases", "Alpha/Acme"}).out, "names.nsf\n");
    ToolRun gone = Run({"list", "Alpha/Acme", "archive.nsf"});
    EXPECT_EQ(gone.exitCode, 2);
    EXPECT_NE(gone.err.find("The database does not exist"), std::string::npos) << gone.err;
    // The server goes with its last database; a new one of the same name
    // gets a file of its own.
    EXPECT_EQ(Run({"drop", "--yes", "Beta", "names.nsf"}).exitCode, 0);
    EXPECT_EQ(Run({"servers"}).out, "\"\"\nalpha/acme\n");
    EXPECT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    EXPECT_TRUE(FileExists(data + "/db-000005.sqlite"));
    EXPECT_FALSE(FileExists(data + "/db-000001.sqlite"));

    const std::vector<std::vector<std::string>> refused = {
        {"drop", "--yes", "Alpha/Acme", "none.nsf"},
        {"drop", "--yes", "Gamma", "names.nsf"},
        {"drop", "--yes", "A!!B", "names.nsf"},
    };
    for (const auto &args : refused)
        EXPECT_EQ(Run(args).exitCode, 2) << args[2];
    EXPECT_EQ(Run({"drop", "--force", "Beta", "names.nsf"}).exitCode, 1);
    EXPECT_EQ(Run({"servers"}).out, "\"\"\nalpha/acme\nBeta\n");
}

// Why script(1) cannot give a command a terminal here (a container or a
// chroot without /dev/pts, no script at all), in script's own words; "" when
// it can.
std::string NoTerminalReason()
{
    ToolRun probe = RunTool({"/bin/sh", "-c", "script -qec true /dev/null </dev/null"});
    if (probe.exitCode == 0)
        return "";
    std::string reason = probe.err.empty() ? probe.out : probe.err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    return reason.empty() ? "script exited with " + std::to_string(probe.exitCode) : reason;
}

TEST_F(Dirctl, DropAsksOnATerminal)
{
    std::string noTerminal = NoTerminalReason();
    if (!noTerminal.empty())
        GTEST_SKIP() << "no pseudo-terminal can be made: " << noTerminal;
    ASSERT_EQ(Load("FirstName\nAnn\nBo\n").exitCode, 0);
    // script(1) gives dirctl a terminal and passes the answer on to it.
    for (const char *answer : {"n", "", "y"}) {
        WriteFile(data + "/answer", std::string(answer) + "\n");
        ToolRun run = RunTool({"/bin/sh", "-c",
                               std::string("script -qec '") + DIRCTL +
                                   " drop Alpha/Acme names.nsf' /dev/null < " + data + "/answer"},
                              {"NNOTES_DATA=" + data});
        EXPECT_NE(run.out.find("Remove names.nsf on server \"Alpha/Acme\" with its 2 notes for "
                               "good? [y/N]"),
                  std::string::npos)
            << answer << ": " << run.out;
        EXPECT_EQ(run.exitCode, answer[0] == 'y' ? 0 : 1) << answer << ": " << run.out;
        EXPECT_EQ(Run({"servers"}).out, answer[0] == 'y' ? "" : "Alpha/Acme\n") << answer;
    }
}

const char kPasswordWarning[] =
    "dirctl: warning: the target holds a password, which every local user can read in "
    "dirctl's command line; leave it out and let libpq take it from ~/.pgpass, PGPASSFILE or "
    "PGPASSWORD\n";

// A copy target's password is left out of dirctl's lines however the URI
// gives it, and dirctl warns that the command line shows it.
TEST_F(Dirctl, ACopyTargetsPasswordIsNeitherPrintedNorLeftInTheCommandLine)
{
    ASSERT_EQ(Load("Form,FirstName,LastName\r\nPerson,Ann,Lee\r\n").exitCode, 0);
    const std::string base = "postgresql://ann@127.0.0.1:1/directory";
    const struct {
        std::string target;
        std::string shown;
    } cases[] = {
        {"postgresql://ann:S3cret@127.0.0.1:1/directory", base},
        {base + "?pass%77ord=S3cret&connect_timeout=1", base + "?connect_timeout=1"},
        {base + "?%70assword=S3cret", base},
        {base + "?PASSWORD=S3cret", base},
        {base + "?password=Pässwörd日本S3cret", base},
        {base + "?connect_timeout=1", base + "?connect_timeout=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ToolRun run = Run({"copy", "Alpha/Acme", "names.nsf", c.target});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err.find("S3cret"), std::string::npos) << run.err;
        std::string line =
            "dirctl: cannot copy names.nsf on server \"Alpha/Acme\" to " + c.shown + ": status ";
        if (c.shown != c.target)
            line = kPasswordWarning + line;
        EXPECT_EQ(run.err.substr(0, line.size()), line);
    }

    // A server that takes the connection and never answers keeps the copy
    // waiting: meanwhile its command line is read as any user could.
    int silentPort = 0;
    int silent = ListenSilently(&silentPort);
    ASSERT_GE(silent, 0);
    const std::string target = "postgresql://ann:S3cret@127.0.0.1:" + std::to_string(silentPort) +
                               "/directory?connect_timeout=3";
    std::string env = "NNOTES_DATA=" + data;
    char *envp[] = {env.data(), nullptr};
    std::vector<std::string> args = {DIRCTL, "copy", "Alpha/Acme", "names.nsf", target};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, DIRCTL, &actions, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    // The warning comes before the copy starts.
    std::string said;
    char buf[512];
    struct pollfd wait = {err[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&wait, 1, 5000) == 1) {
        ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0)
            break;
        said.append(buf, static_cast<size_t>(n));
    }
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(silent);
    EXPECT_EQ(said.substr(0, sizeof kPasswordWarning - 1), kPasswordWarning);
    EXPECT_NE(cmdline.find("postgresql://ann"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("S3cret"), std::string::npos) << cmdline;
    EXPECT_EQ(said.find("S3cret"), std::string::npos) << said;
}

TEST_F(Dirctl, WhereSaysWhichDataFolderAndWhy)
{
    ToolRun set = Run({"where"});
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_EQ(set.out, data + "\nfrom NNOTES_DATA\n");
    const struct {
        std::vector<std::string> env;
        std::string out;
    } cases[] = {
        {{"NNOTES_DATA", "XDG_DATA_HOME=" + data + "/xdg", "HOME=" + data},
         data + "/xdg/nnotes\nthe default under XDG_DATA_HOME (NNOTES_DATA is not set)\n"
                "it does not exist yet: dirctl create makes it\n"},
        {{"NNOTES_DATA", "XDG_DATA_HOME=relative", "HOME=" + data},
         data + "/.local/share/nnotes\nthe default under the home folder (NNOTES_DATA and "
                "XDG_DATA_HOME are not set)\nit does not exist yet: dirctl create makes it\n"},
        {{"NNOTES_DATA=" + data + "/stdin"},
         data + "/stdin\nfrom NNOTES_DATA\nit is not a folder\n"},
    };
    WriteFile(data + "/stdin", "");
    for (const auto &c : cases) {
        ToolRun run = RunTool({DIRCTL, "where"}, c.env);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    // A relative NNOTES_DATA in a working folder that was removed: the
    // setting is there, but gives no path.
    ToolRun gone = RunTool({"/bin/sh", "-c",
                            "mkdir \"$0/gone\" && cd \"$0/gone\" && rmdir \"$0/gone\" && "
                            "exec \"$1\" where",
                            data, DIRCTL},
                           {"NNOTES_DATA=relative"});
    EXPECT_EQ(gone.exitCode, 0) << gone.err;
    EXPECT_EQ(gone.out, "no data folder: NNOTES_DATA cannot be made an absolute path\n");
}

// NNOTES_DATA set to nothing (`export NNOTES_DATA=$(a command that failed)`)
// names no folder: dirctl says so, and a create makes nothing in the
// default folder, whose directory stays out of reach.
TEST_F(Dirctl, AnEmptyNnotesDataIsNoFolderRatherThanTheDefault)
{
    const std::string home = data + "/home";
    const std::string empty = "no data folder: NNOTES_DATA is set but empty (unset it for the "
                              "default folder)\n";
    ASSERT_EQ(RunTool({DIRCTL, "create", "Alpha/Acme", "names.nsf"},
                      {"NNOTES_DATA", "XDG_DATA_HOME", "HOME=" + home})
                  .exitCode,
              0);
    const std::vector<std::string> env = {"NNOTES_DATA=", "XDG_DATA_HOME", "HOME=" + home};
    ToolRun where = RunTool({DIRCTL, "where"}, env);
    EXPECT_EQ(where.exitCode, 0) << where.err;
    EXPECT_EQ(where.out, empty);
    ToolRun create = RunTool({DIRCTL, "create", "Beta/Acme", "names.nsf"}, env);
    EXPECT_NE(create.exitCode, 0);
    EXPECT_NE(create.err.find("status 32788: The directory data folder is missing or cannot be "
                              "used (see NNOTES_DATA)\ndirctl: " +
                              empty),
              std::string::npos)
        << create.err;
    ToolRun servers = RunTool({DIRCTL, "servers"}, env);
    EXPECT_NE(servers.exitCode, 0);
    EXPECT_EQ(servers.out, "");
    ToolRun names =
        RunTool({std::string(BUILD_DIR) + "/names/names", "Alpha/Acme", data + "/cache.txt"}, env);
    EXPECT_EQ(names.exitCode, ERR_DATA_DIRECTORY) << names.err;
    // The default folder holds only what was made there with NNOTES_DATA unset.
    ToolRun listed = RunTool({DIRCTL, "servers"}, {"NNOTES_DATA", "XDG_DATA_HOME", "HOME=" + home});
    EXPECT_EQ(listed.out, "Alpha/Acme\n");
}

// What a status text cannot say: which data folder, what the system said,
// which servers and databases there are.
TEST_F(Dirctl, MessagesNameTheDataFolderAndWhatExists)
{
    WriteFile(data + "/plain", "");
    const struct {
        std::string dataFolder;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {data + "/none",
         {"list", "Alpha/Acme", "names.nsf"},
         "dirctl: data folder " + data +
             "/none (set by NNOTES_DATA): No such file or directory; dirctl create makes it\n"},
        {data + "/plain",
         {"servers"},
         "dirctl: data folder " + data + "/plain (set by NNOTES_DATA) is not a folder\n"},
        {data,
         {"list", "Alpha/Acme", "names.nsf"},
         "dirctl: no server has been created in " + data +
             " (set by NNOTES_DATA) yet; dirctl create makes one\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), DIRCTL);
        ToolRun run = RunTool(args, {"NNOTES_DATA=" + c.dataFolder});
        EXPECT_EQ(run.exitCode, 2) << c.args[0];
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }

    ToolRun other = Run({"create", "Alpha/Acme", "people.nsf"});
    EXPECT_NE(other.err.find("\nnote: names and setsso always open names.nsf, not people.nsf\n"),
              std::string::npos)
        << other.err;
    EXPECT_EQ(Run({"create", "", "names.nsf"}).err.find("note:"), std::string::npos);
    ToolRun server = Run({"list", "Beta", "names.nsf"});
    EXPECT_NE(server.err.find("\ndirctl: the servers in " + data + ": \"\", \"Alpha/Acme\"\n"),
              std::string::npos)
        << server.err;
    ToolRun database = Run({"list", "alpha/acme", "names.nsf"});
    EXPECT_NE(
        database.err.find("\ndirctl: the databases of server \"alpha/acme\": \"people.nsf\"\n"),
        std::string::npos)
        << database.err;
    ToolRun csv = Run({"import", "Alpha/Acme", "people.nsf", data + "/none.csv"});
    EXPECT_EQ(csv.exitCode, 3);
    EXPECT_EQ(csv.err, "dirctl: cannot read " + data + "/none.csv: No such file or directory\n");
}

// A data folder in which nothing was created yet is no directory yet, as a
// PostgreSQL database without the tables is: the tools and every dirctl
// command that reads say so, and that dirctl create makes one.
TEST_F(Dirctl, AnEmptyDataFolderHasNoDirectoryYet)
{
    const std::string text = "There is no directory in this database yet; dirctl create makes one";
    const std::string folder = "dirctl: no server has been created in " + data +
                               " (set by NNOTES_DATA) yet; dirctl "
                               "create makes one\n";
    const std::vector<std::string> env = {"NNOTES_DATA=" + data};
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{std::string(BUILD_DIR) + "/names/names", "Zürich/Acme", data + "/names.cache"},
         ERR_NO_DIRECTORY,
         "NSFDbOpenExtended rc 32825: " + text +
             "\nDirectory error 57, probably with server name Zürich/Acme\n"},
        {{std::string(BUILD_DIR) + "/setsso/setsso", "Zürich/Acme", "1", "CN=Jürg/O=Acme"},
         2,
         "NSFDbOpenExtended() rc 32825: " + text + "\n"},
        {{DIRCTL, "servers"},
         2,
         "dirctl: cannot list the servers: status 32825: " + text + "\n" + folder},
        {{DIRCTL, "databases", "Zürich/Acme"},
         2,
         "dirctl: cannot list the databases of server \"Zürich/Acme\": status 32825: " + text +
             "\n" + folder},
        {{DIRCTL, "list", "Zürich/Acme", "names.nsf"},
         2,
         "dirctl: cannot open names.nsf on server \"Zürich/Acme\": status 32825: " + text + "\n" +
             folder},
    };
    for (const auto &c : cases) {
        ToolRun run = RunTool(c.args, env);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
    }
    EXPECT_FALSE(FileExists(data + "/catalogue.sqlite"));
    // Once the last database is dropped the directory is there, without servers.
    ASSERT_EQ(Run({"create", "Zürich/Acme", "names.nsf"}).exitCode, 0);
    ASSERT_EQ(Run({"drop", "--yes", "Zürich/Acme", "names.nsf"}).exitCode, 0);
    ToolRun servers = Run({"servers"});
    EXPECT_EQ(servers.exitCode, 0) << servers.err;
    EXPECT_EQ(servers.out, "");
}

TEST_F(Dirctl, ADataFolderThatIsNotPermittedSaysSo)
{
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    std::vector<std::string> args = {DIRCTL, "list", "Alpha/Acme", "names.nsf"};
    std::vector<std::string> env = {"NNOTES_DATA=" + data};
    std::string copies;
    if (geteuid() == 0) {
        // Root may read anything: run as nobody, from copies of dirctl and
        // the library that nobody can reach (the build tree may lie in a
        // folder only root can enter).
        copies = MakeTempDir();
        ASSERT_EQ(chmod(copies.c_str(), 0755), 0);
        WriteFile(copies + "/dirctl", ReadFile(DIRCTL));
        WriteFile(copies + "/libnnotes.so.1", ReadFile(NNOTES_LIBRARY));
        ASSERT_EQ(chmod((copies + "/dirctl").c_str(), 0755), 0);
        ASSERT_EQ(chmod((copies + "/libnnotes.so.1").c_str(), 0644), 0);
        args[0] = copies + "/dirctl";
        args.insert(args.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        env.push_back("LD_LIBRARY_PATH=" + copies);
    }
    ASSERT_EQ(chmod(data.c_str(), geteuid() == 0 ? 0700 : 0), 0);
    ToolRun run = RunTool(args, env);
    chmod(data.c_str(), 0700);
    RemoveTree(copies);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(
        run.err.find("dirctl: data folder " + data + " (set by NNOTES_DATA): Permission denied\n"),
        std::string::npos)
        << run.err;
}

// What is no CSV of UTF-8 text separated by commas is refused, by an
// import and by its check alike, with what it is and what to do.
TEST_F(Dirctl, UnusableEncodingsSeparatorsAndLineEndsAreNamed)
{
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    const std::string iconv = "; save the file as UTF-8 (from Latin-1: iconv -f LATIN1 -t UTF-8 " +
                              data + "/in.csv > " + data +
                              "/in-utf8.csv; from Windows-1252: -f "
                              "CP1252)";
    const struct {
        const char *what;
        std::string csv;
        std::string message;
    } cases[] = {
        {"Latin-1",
         "FirstName,MiddleInitial,LastName\nAnn,,Lee\nJos\xE9,M,Garc\xED"
         "a\n",
         "in.csv: line 3: field 1 is not UTF-8 (byte 0xE9 after \"Jos\")" + iconv + "\n"},
        {"Latin-1 after UTF-8 in a quoted field on its second line",
         "FirstName,LastName\n\"Zo\xC3\xAB\",\"Lee\nJ\xFCrg\"\n",
         "line 3: field 2 is not UTF-8 (byte 0xFC after \"Lee J\")"},
        {"Latin-1 in the header",
         "Vorname,Stra\xDF"
         "e\nAnn,Weg\n",
         "line 1: field 2 is not UTF-8 (byte 0xDF after \"Stra\")"},
        {"a character cut short before a comma", "FirstName,LastName\n\xE7\x8E,Wang\n",
         "line 2: field 1 is not UTF-8 (byte 0xE7 at its start)"},
        {"an overlong form", "FirstName\n\xC0\xAF\n", "line 2: field 1 is not UTF-8"},
        {"a surrogate", "FirstName\n\xED\xA0\x80\n", "line 2: field 1 is not UTF-8"},
        {"past U+10FFFF", "FirstName\n\xF4\x90\x80\x80\n", "line 2: field 1 is not UTF-8"},
        {"semicolons", "Form;FirstName;LastName\nPerson;Ann;Lee\n",
         "in.csv: the header is one column with ';' in it: the file looks ;-separated, and "
         "dirctl reads comma-separated files only; save it with commas between the fields\n"},
        {"semicolons, quoted", "\"First;Name\"\nAnn\n", "the file looks ;-separated"},
        {"tabs", "Form\tFirstName\tLastName\nPerson\tAnn\tLee\n",
         "the header is one column with tabs in it: the file looks tab-separated"},
        {"UTF-16LE with its mark",
         Bytes("\xFF\xFE"
               "F\0i\0r\0s\0t\0\n\0A\0\n\0"),
         "the file is in UTF-16; save it as UTF-8"},
        {"UTF-16BE with its mark", Bytes("\xFE\xFF\0F\0i\0\n\0A\0\n"), "the file is in UTF-16"},
        {"UTF-16LE without a mark", Bytes("F\0i\0\n\0A\0\n\0"), "the file is in UTF-16"},
        {"CR alone", "Form,FirstName,LastName\rPerson,Ann,Lee\r",
         "its lines end in CR alone (an old Mac file)"},
    };
    for (const auto &c : cases) {
        WriteFile(data + "/in.csv", c.csv);
        for (bool check : {false, true}) {
            ToolRun run = Run(check ? std::vector<std::string>{"import", "--check", "Alpha/Acme",
                                                               "names.nsf", data + "/in.csv"}
                                    : std::vector<std::string>{"import", "Alpha/Acme", "names.nsf",
                                                               data + "/in.csv"});
            EXPECT_EQ(run.exitCode, 3) << c.what << ", check " << check << ": " << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        }
    }
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out, "");
    // The command is whole for a long file name, quoted for the shell.
    const std::string named = data + "/" + std::string(200, 'p') + " Müller's.csv";
    WriteFile(named, "LastName\nM\xFCller\n");
    ToolRun longName = Run({"import", "Alpha/Acme", "names.nsf", named});
    EXPECT_NE(longName.err.find(" > '" + data + "/" + std::string(200, 'p') +
                                " Müller'\\''s-utf8.csv'; from Windows-1252: -f CP1252)\n"),
              std::string::npos)
        << longName.err;
    // UTF-8 in every length, and a header of one column, are taken.
    WriteFile(data + "/in.csv", "LastName\nGarcía\nŁukasz\n王\n𝄞\n");
    EXPECT_EQ(Run({"import", "Alpha/Acme", "names.nsf", data + "/in.csv"}).exitCode, 0);
    // A CR inside a quoted field of a file with LF line ends is data.
    WriteFile(data + "/in.csv", "FirstName,LastName\n\"A\rB\",Lee\n");
    EXPECT_EQ(Run({"import", "Alpha/Acme", "names.nsf", data + "/in.csv"}).exitCode, 0);
}

TEST_F(Dirctl, LdifEntriesComeBackAsTheyWentIn)
{
    // A UTF-8 DN and values (base64), a value with a leading space (base64
    // too), a folded line, several values of one attribute, a group.
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    ToolRun load = Run({"import", "--ldif", "Alpha/Acme", "names.nsf", SAMPLE_LDIF});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.err.rfind("imported 4 entries\n"
                             "dirctl: warning: a name cache lists 3 of the 4 documents;",
                             0),
              0u)
        << load.err;
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out,
              "1\tPerson\tAnn B Lee\n2\tPerson\tZoë Øster-Nuñez\n"
              "3\tPerson\tBo Ek\n4\t\t\n");
    ToolRun show = Run({"show", "Alpha/Acme", "names.nsf", "1"});
    EXPECT_NE(show.out.find("\nFullName\ttextlist\tsummary\t[\"Ann Lee\", \"Ann B. Lee\"]\n"),
              std::string::npos)
        << show.out;
    ToolRun out = Run({"export", "--ldif", "Alpha/Acme", "names.nsf"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, ReadFile(SAMPLE_LDIF));
    EXPECT_EQ(out.err, "exported 4 entries\n");
    // From standard input, and as a dry run.
    ASSERT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    ToolRun check = RunWithInput("import --ldif --check Beta names.nsf -", ReadFile(SAMPLE_LDIF));
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.err.rfind("checked 4 entries, nothing was stored\n", 0), 0u) << check.err;
    EXPECT_EQ(Run({"list", "Beta", "names.nsf"}).out, "");
    ToolRun piped = RunWithInput("import --ldif Beta names.nsf -", ReadFile(SAMPLE_LDIF));
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(Run({"export", "--ldif", "Beta", "names.nsf"}).out, ReadFile(SAMPLE_LDIF));
}

// An export of a version before our LDAP class (no ssoPerson, no
// ssoNoteId, the SSO name under its item's name) imports as it did, and
// exports with the class.
TEST_F(Dirctl, LdifWithoutOurClassImportsAndExportsWithIt)
{
    std::string sample = ReadFile(SAMPLE_LDIF), old;
    for (size_t at = 0; at < sample.size();) {
        size_t end = sample.find('\n', at) + 1;
        std::string line = sample.substr(at, end - at);
        at = end;
        if (line == "objectClass: ssoPerson\n" || line == "objectClass: ssoDocument\n" ||
            line.rfind("ssoNoteId: ", 0) == 0)
            continue;
        old += line.rfind("ssoName: ", 0) == 0 ? "SSOName: " + line.substr(9) : line;
    }
    ASSERT_NE(old, sample);
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    ToolRun load = RunWithInput("import --ldif Alpha/Acme names.nsf -", old);
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(Run({"get", "Alpha/Acme", "names.nsf", "1", "SSOName"}).out, "CN=Ann Lee/O=Acme\n");
    EXPECT_EQ(Run({"export", "--ldif", "Alpha/Acme", "names.nsf"}).out, sample);
}

// Attribute descriptions with options (cn;lang-ja, givenName;lang-ja;phonetic)
// are attributes of their own: every one comes back, with base64 UTF-8
// values and DNs, a folded value and a value with a CR in it.
TEST_F(Dirctl, LdifAttributesWithOptionsComeBack)
{
    const std::string fixture = ReadFile(std::string(FIXTURES) + "/options.ldif");
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    ToolRun load = Run(
        {"import", "--ldif", "Alpha/Acme", "names.nsf", std::string(FIXTURES) + "/options.ldif"});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(Run({"get", "Alpha/Acme", "names.nsf", "1", "givenName;lang-ja;phonetic"}).out,
              "たろう\n");
    ToolRun out = Run({"export", "--ldif", "Alpha/Acme", "names.nsf"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, fixture);
    EXPECT_EQ(out.err, "exported 2 entries\n");
    // And once more from the export.
    ASSERT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    ToolRun again = RunWithInput("import --ldif Beta names.nsf -", out.out);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(Run({"export", "--ldif", "Beta", "names.nsf"}).out, fixture);
    EXPECT_EQ(Run({"get", "Beta", "names.nsf", "1", "description;lang-ja"}).out,
              "一行目\r\n二行目\n");
}

// Export writes an item under its name when that is an attribute
// description: a name or a numeric OID, then options of letters, digits
// and '-', each after a ';'.
TEST_F(Dirctl, LdifExportTakesAttributeDescriptionsOnly)
{
    const struct {
        const char *name;
        bool written;
    } cases[] = {
        {"x-Custom-2", true},    {"cn;lang-ja", true},  {"sn;lang-ja;phonetic", true},
        {"2.5.4.3", true},       {"2.5.4.3;x-1", true}, {"1.0.10", true},
        {"sn;", false},          {";lang-ja", false},   {"sn;;x", false},
        {"sn;lang_ja", false},   {"1x", false},         {"2.5.04", false},
        {"2.", false},           {"7", false},          {"sn lang", false},
        {"\xC3\xA9tage", false},
    };
    std::string csv = "Form,LdapDN";
    for (const auto &c : cases)
        csv += std::string(",\"") + c.name + "\"";
    csv += "\nGroup,cn=g";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        csv += ",v" + std::to_string(i);
    ASSERT_EQ(Load(csv + "\n").exitCode, 0);
    ToolRun out = Run({"export", "--ldif", "Alpha/Acme", "names.nsf"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    size_t left = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string line = "\n" + std::string(cases[i].name) + ": v" + std::to_string(i) + "\n";
        EXPECT_EQ(out.out.find(line) != std::string::npos, cases[i].written) << cases[i].name;
        left += cases[i].written ? 0 : 1;
    }
    EXPECT_NE(out.err.find("left out " + std::to_string(left) + " items whose names"),
              std::string::npos)
        << out.err;
}

TEST_F(Dirctl, LdifThatIsNoEntryListImportsNothing)
{
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    const std::string ok = "dn: uid=a,dc=x\nobjectClass: inetOrgPerson\nsn: A\ncn: A\n\n";
    const struct {
        const char *what;
        std::string ldif;
        const char *message;
    } cases[] = {
        {"a value from a URL", ok + "dn: uid=b,dc=x\nsn:< file:///etc/passwd\n",
         "the entry on line 6: values from a URL (:<) are not read"},
        {"a change record", ok + "dn: uid=b,dc=x\nchangetype: delete\n", "is a change record"},
        // The line named is the entry's own, past blank lines and comments.
        {"a change record further on", ok + "\n\n# c\n# d\ndn: uid=b,dc=x\nchangetype: delete\n",
         "the entry on line 10 is a change record"},
        {"no dn first", ok + "sn: B\ndn: uid=b,dc=x\n", "line 6 does not start with dn:"},
        {"dirctl's own item", ok + "dn: uid=b,dc=x\nLdapDN: uid=c\n", "dirctl's own item"},
        {"not name: value", ok + "dn: uid=b,dc=x\njust words\n", "is not \"name: value\""},
        {"bad base64", ok + "dn: uid=b,dc=x\nsn:: !!!!\n",
         "the entry on line 6: a value (::) is not valid base64"},
        // A value written as it is is UTF-8 text, the DN's too.
        {"a Latin-1 value",
         ok + "dn: uid=b,dc=x\nsn: Garc\xED"
              "a\n",
         "the entry on line 6: the value of sn is not UTF-8 (byte 0xED after \"Garc\")"},
        {"a Latin-1 DN", ok + "dn: cn=J\xFCrg,dc=x\nsn: J\n",
         "the entry on line 6: the value of dn is not UTF-8 (byte 0xFC after \"cn=J\")"},
        // The reader took a last line of CR and one byte, without a line
        // end, for a blank line, and dropped the byte.
        {"a last line of CR and a byte", ok + "dn: uid=b,dc=x\nsn: B\n\rx",
         "the entry on line 6: a line is not \"name: value\""},
        {"a value too long", ok + "dn: uid=b,dc=x\nsn: " + std::string(60001, 'x') + "\n",
         "status 43"},
        // A NUL ended the line for OpenLDAP's record reader, which took the
        // next line for the rest of the value.
        {"a NUL byte", ok + "dn: uid=b,dc=x\nsn: Lee" + std::string(1, '\0') + " x\ncn: B\n",
         "the entry on line 6 has a NUL byte on line 7; LDIF has none"},
        // include: would read another file into the directory.
        {"another file included",
         ok + "# c\ninclude: file://" + data + "/other.ldif\n\ndn: uid=c,dc=x\nsn: C\n",
         "line 7 includes another file (include:); dirctl reads no other file"},
        // Even one without entries is not opened.
        {"an empty file included", ok + "INCLUDE: /dev/null\n\ndn: uid=c,dc=x\nsn: C\n",
         "line 6 includes another file (include:); dirctl reads no other file"},
    };
    WriteFile(data + "/other.ldif", "dn: uid=secret,dc=x\nsn: S\n");
    for (const auto &c : cases) {
        WriteFile(data + "/in.ldif", c.ldif);
        ToolRun run = Run({"import", "--ldif", "Alpha/Acme", "names.nsf", data + "/in.ldif"});
        EXPECT_NE(run.exitCode, 0) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out, "") << c.what;
    }
    // The message says how to convert the file.
    WriteFile(data + "/in.ldif", "dn: uid=b,dc=x\nsn: Garc\xED"
                                 "a\n");
    ToolRun latin1 = Run({"import", "--ldif", "Alpha/Acme", "names.nsf", data + "/in.ldif"});
    EXPECT_NE(latin1.err.find("; save the file as UTF-8 (from Latin-1: iconv -f LATIN1 -t UTF-8 " +
                              data + "/in.ldif > " + data +
                              "/in-utf8.ldif; from Windows-1252: "
                              "-f CP1252)\n"),
              std::string::npos)
        << latin1.err;
    // A value in base64 may be any bytes.
    WriteFile(data + "/in.ldif", "dn: uid=b,dc=x\nsn:: Sm9z6Q==\n");
    EXPECT_EQ(Run({"import", "--ldif", "Alpha/Acme", "names.nsf", data + "/in.ldif"}).exitCode, 0);
    EXPECT_EQ(
        Run({"import", "--ldif", "--key", "uid", "Alpha/Acme", "names.nsf", SAMPLE_LDIF}).exitCode,
        1);
    EXPECT_EQ(Run({"export", "--base", "dc=x", "Alpha/Acme", "names.nsf"}).exitCode, 1);
}

TEST_F(Dirctl, LdifEntryWithTheEmptyDnComesBack)
{
    // The empty DN (the root entry of a server) is a DN like any other.
    ASSERT_EQ(Load("Form,LdapDN,description\nGroup,\"\",The root entry\n").exitCode, 0);
    ToolRun out = Run({"export", "--ldif", "Alpha/Acme", "names.nsf", data + "/out.ldif"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(ReadFile(data + "/out.ldif"), "dn:\ndescription: The root entry\n\n");
    ASSERT_EQ(Run({"create", "Beta", "names.nsf"}).exitCode, 0);
    ToolRun in = Run({"import", "--ldif", "Beta", "names.nsf", data + "/out.ldif"});
    ASSERT_EQ(in.exitCode, 0) << in.err;
    EXPECT_EQ(in.err.rfind("imported 1 entry\n", 0), 0u) << in.err;
    EXPECT_EQ(Run({"export", "--ldif", "Beta", "names.nsf"}).out,
              "dn:\ndescription: The root entry\n\n");
}

TEST_F(Dirctl, LdifNumberLineAloneIsSkipped)
{
    // A line that starts with a digit (an entry's number, as some tools
    // write it) is skipped where a record starts; one alone is a record of nothing, not
    // the entry before it again (nor, first in the file, a crash).
    ASSERT_EQ(Run({"create", "Alpha/Acme", "names.nsf"}).exitCode, 0);
    WriteFile(data + "/in.ldif",
              "7\n\ndn: uid=a,dc=x\nsn: A\n\n8\n\n9\ndn: uid=b,dc=x\nsn: B\n\n10\n");
    ToolRun run = Run({"import", "--ldif", "Alpha/Acme", "names.nsf", data + "/in.ldif"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.rfind("imported 2 entries\n", 0), 0u) << run.err;
    EXPECT_EQ(Run({"list", "Alpha/Acme", "names.nsf"}).out, "1\t\tA\n2\t\tB\n");
}

TEST_F(Dirctl, LdifExportNamesPersonsUnderTheBase)
{
    ASSERT_EQ(Load("Form,ShortName,FirstName,MiddleInitial,LastName,$Title\n"
                   "Person,alee,Ann,,Lee,x\nPerson,,\" Bo\",Q,\"Ek, Jr\",\nGroup,,,,,\n")
                  .exitCode,
              0);
    ToolRun refused = Run({"export", "--ldif", "Alpha/Acme", "names.nsf", data + "/out.ldif"});
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("note 1 is a person without an LdapDN item; give --base DN"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(FileExists(data + "/out.ldif"));
    ToolRun out = Run(
        {"export", "--ldif", "--base", "ou=People,dc=acme,dc=example", "Alpha/Acme", "names.nsf"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, "dn: uid=alee,ou=People,dc=acme,dc=example\n"
                       "objectClass: inetOrgPerson\nobjectClass: ssoPerson\ncn: Ann Lee\n"
                       "uid: alee\ngivenName: Ann\nsn: Lee\nssoNoteId: 1\n\n"
                       "dn: cn=Bo Q Ek\\2C Jr,ou=People,dc=acme,dc=example\n"
                       "objectClass: inetOrgPerson\nobjectClass: ssoPerson\ncn: Bo Q Ek, Jr\n"
                       "givenName:: IEJv\ninitials: Q\nsn: Ek, Jr\nssoNoteId: 2\n\n");
    EXPECT_EQ(out.err, "exported 2 entries\n"
                       "left out 1 document that is no person and has no LdapDN item\n"
                       "left out 1 item that the LDAP map gives no attribute: \"$Title\"\n");
}

} // namespace
