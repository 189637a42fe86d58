// setsso run as a child process with the scripted double of the directory
// library loaded in place of the real one: what it prints, how it exits, and
// which calls it makes, in which order, with which arguments.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtool.h"

namespace
{

const std::string kProgram = SETSSO_PROGRAM;
const std::string kUsage = "Usage:  " + kProgram + " servername noteid ssoname\n";

struct Outcome {
    ToolRun run;
    std::string log; // the double's call log; empty when no call was made
};

// Runs setsso with `args` against the double driven by `script`.
Outcome RunSetSso(const std::vector<std::string> &args, const std::string &script = "")
{
    std::string dir = MakeTempDir();
    std::string scriptPath = dir + "/script";
    std::string logPath = dir + "/log";
    WriteFile(scriptPath, script);
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome;
    outcome.run = RunTool(argv, {"LD_LIBRARY_PATH=" NNOTES_DOUBLE_DIR,
                                 "NNOTES_SCRIPT=" + scriptPath, "NNOTES_LOG=" + logPath});
    if (FileExists(logPath))
        outcome.log = ReadFile(logPath);
    unlink(scriptPath.c_str());
    unlink(logPath.c_str());
    rmdir(dir.c_str());
    return outcome;
}

std::string Lines(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += line + "\n";
    return out;
}

// The calls of a run of setsso "Alpha/Acme" 42 "Jane Doe/Acme".
const std::string kInit =
    "NotesInitExtended argc=4 argv=\"" + kProgram + "\",\"Alpha/Acme\",\"42\",\"Jane Doe/Acme\"";
const std::string kPath =
    "BuildNetPath port=\"\" server=\"Alpha/Acme\" file=\"names.nsf\" path=set";
const std::string kOpen = "NSFDbOpenExtended path=\"Alpha/Acme!!names.nsf\" options=0x0200 "
                          "namesList=0 since=null db=set dataModified=set nonDataModified=set";
const std::string kNoteOpen = "NSFNoteOpen db=1 id=42 flags=0x0000 note=set";
const std::string kSet = "NSFItemSetText note=2 item=\"SSOName\" text=\"Jane Doe/Acme\" length=13";
const std::string kUpdate = "NSFNotesUpdate note=2 flags=0x0000";
const std::string kCloseNote = "CloseNote note=2";
const std::string kCloseDb = "CloseDatabase db=1";
const std::string kTerminate = "NotesTerminate";
const std::vector<std::string> kJane = {"Alpha/Acme", "42", "Jane Doe/Acme"};

std::string Text(int number)
{
    return "LoadStatusText module=0 number=" + std::to_string(number) + " size=1024";
}

TEST(SetSso, SuccessPrintsNothingAndReleasesInReverseOrder)
{
    Outcome o = RunSetSso(kJane);
    EXPECT_EQ(o.run.exitCode, 0);
    EXPECT_EQ(o.run.err, "");
    EXPECT_EQ(o.run.out, "");
    EXPECT_EQ(o.log, Lines({kInit, kPath, kOpen, kNoteOpen, kSet, kUpdate, kCloseNote, kCloseDb,
                            kTerminate}));
}

// Each failing step: its one line, exit 2, no later step of the chain, and
// the release of exactly what was held (the double hands out 0xBAD as the
// handle of a failed open, so closing it would show in the log).
TEST(SetSso, FailingStepPrintsItsLineAndReleasesWhatIsHeld)
{
    struct Case {
        const char *script;
        const char *err;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"fail NotesInitExtended 5",
         "NotesInitExtended() rc 5: Scripted error 5\n",
         {kInit, Text(5)}},
        {"fail NSFDbOpenExtended 22",
         "NSFDbOpenExtended() rc 22: Scripted error 22\n",
         {kInit, kPath, kOpen, Text(22), kTerminate}},
        {"fail NSFNoteOpen 40",
         "NSFNoteOpen() rc 40: Scripted error 40\n",
         {kInit, kPath, kOpen, kNoteOpen, Text(40), kCloseDb, kTerminate}},
        {"fail NSFItemSetText 43",
         "NSFItemSetText() rc 43: Scripted error 43\n",
         {kInit, kPath, kOpen, kNoteOpen, kSet, Text(43), kCloseNote, kCloseDb, kTerminate}},
        {"fail NSFNotesUpdate 42",
         "NSFNotesUpdate() rc 42: Scripted error 42\n",
         {kInit, kPath, kOpen, kNoteOpen, kSet, kUpdate, Text(42), kCloseNote, kCloseDb,
          kTerminate}},
        // The top two bits are printed with the status but do not reach the
        // text; a status whose error number is 0 is still a failure.
        {"fail NotesInitExtended 0x8001",
         "NotesInitExtended() rc 32769: Scripted error 1\n",
         {kInit, Text(1)}},
        {"fail NSFDbOpenExtended 0xFFFF",
         "NSFDbOpenExtended() rc 65535: Scripted error 16383\n",
         {kInit, kPath, kOpen, Text(16383), kTerminate}},
        {"fail NSFNoteOpen 0x8028",
         "NSFNoteOpen() rc 32808: Scripted error 40\n",
         {kInit, kPath, kOpen, kNoteOpen, Text(40), kCloseDb, kTerminate}},
        {"fail NSFItemSetText 0x4000",
         "NSFItemSetText() rc 16384: Scripted error 0\n",
         {kInit, kPath, kOpen, kNoteOpen, kSet, Text(0), kCloseNote, kCloseDb, kTerminate}},
        {"fail NSFNotesUpdate 0xC02A",
         "NSFNotesUpdate() rc 49194: Scripted error 42\n",
         {kInit, kPath, kOpen, kNoteOpen, kSet, kUpdate, Text(42), kCloseNote, kCloseDb,
          kTerminate}},
    };
    for (const Case &c : cases) {
        Outcome o = RunSetSso(kJane, c.script);
        EXPECT_EQ(o.run.exitCode, 2) << c.script;
        EXPECT_EQ(o.run.err, c.err) << c.script;
        EXPECT_EQ(o.run.out, "") << c.script;
        EXPECT_EQ(o.log, Lines(c.log)) << c.script;
    }
}

TEST(SetSso, FailingReleasesChangeNothing)
{
    const char *failingReleases = "fail CloseNote 3\nfail CloseDatabase 3\nfail NotesTerminate 3\n";
    Outcome ok = RunSetSso(kJane, failingReleases);
    EXPECT_EQ(ok.run.exitCode, 0);
    EXPECT_EQ(ok.run.err, "");
    EXPECT_EQ(ok.log, Lines({kInit, kPath, kOpen, kNoteOpen, kSet, kUpdate, kCloseNote, kCloseDb,
                             kTerminate}));

    Outcome failed = RunSetSso(kJane, std::string(failingReleases) + "fail NSFNotesUpdate 42\n");
    EXPECT_EQ(failed.run.exitCode, 2);
    EXPECT_EQ(failed.run.err, "NSFNotesUpdate() rc 42: Scripted error 42\n");
}

// A path that could not be built is not a failure of its own: the open is
// made with what the buffer holds and reports for itself.
TEST(SetSso, PathStatusIsNotTested)
{
    Outcome o = RunSetSso(kJane, "fail BuildNetPath 6\n");
    EXPECT_EQ(o.run.exitCode, 0);
    EXPECT_EQ(o.run.err, "");
    EXPECT_NE(o.log.find("\nNSFDbOpenExtended path=\"\" options=0x0200"), std::string::npos)
        << o.log;
    EXPECT_EQ(o.log.find("LoadStatusText"), std::string::npos) << o.log;
}

TEST(SetSso, ServerNameReachesThePathUnchanged)
{
    struct Case {
        const char *server;
        const char *path;
    };
    const Case cases[] = {
        {"", "names.nsf"},
        {"Mail Server/Sales/Acme", "Mail Server/Sales/Acme!!names.nsf"},
    };
    for (const Case &c : cases) {
        Outcome o = RunSetSso({c.server, "7", "x"});
        EXPECT_EQ(o.run.exitCode, 0) << c.server;
        std::string built = std::string("BuildNetPath port=\"\" server=\"") + c.server +
                            "\" file=\"names.nsf\" path=set\n";
        std::string open = std::string("NSFDbOpenExtended path=\"") + c.path + "\" ";
        EXPECT_NE(o.log.find(built), std::string::npos) << o.log;
        EXPECT_NE(o.log.find(open), std::string::npos) << o.log;
    }
}

TEST(SetSso, WrongArgumentCountPrintsUsageOnly)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"Alpha/Acme"},
        {"Alpha/Acme", "42"},
        {"Alpha/Acme", "42", "x", "y"},
        {"Alpha/Acme", "42", "x", "y", "z"},
    };
    for (const std::vector<std::string> &args : cases) {
        Outcome o = RunSetSso(args);
        EXPECT_EQ(o.run.exitCode, 1) << args.size();
        EXPECT_EQ(o.run.err, kUsage) << args.size();
        EXPECT_EQ(o.run.out, "") << args.size();
        EXPECT_EQ(o.log, "") << args.size();
    }
}

TEST(SetSso, RefusedNoteIdsMakeNoCall)
{
    struct Case {
        const char *noteId;
        const char *message;
    };
    const char *numeric = "Note ID must be numeric\n";
    const char *range = "Note ID is out of range\n";
    const Case cases[] = {
        {"+5", numeric},
        {"-5", numeric},
        {" 5", numeric},
        {"5 ", numeric},
        {"12a", numeric},
        {"1.5", numeric},
        {"0x10", numeric},
        {"99999999999a", numeric}, // the digit check comes first
        {"4294967296", range},     // 2^32 would wrap to note 0
        {"4294967297", range},     // and 2^32 + 1 to note 1
        {"99999999999", range},
        {"0004294967296", range},
        {"18446744073709551617", range}, // wraps to 1 in 64 bits as well
        {"123456789012345678901234567890", range},
    };
    for (const Case &c : cases) {
        Outcome o = RunSetSso({"Alpha/Acme", c.noteId, "x"});
        EXPECT_EQ(o.run.exitCode, 1) << c.noteId;
        EXPECT_EQ(o.run.err, c.message + kUsage) << c.noteId;
        EXPECT_EQ(o.log, "") << c.noteId;
    }
}

TEST(SetSso, AcceptedNoteIdsReachTheNoteOpen)
{
    struct Case {
        const char *noteId;
        const char *id;
    };
    const Case cases[] = {
        {"", "0"},
        {"0", "0"},
        {"0042", "42"},
        {"2147483648", "2147483648"},
        {"4294967295", "4294967295"},
        {"000000000004294967295", "4294967295"},
    };
    for (const Case &c : cases) {
        Outcome o = RunSetSso({"Alpha/Acme", c.noteId, "x"});
        EXPECT_EQ(o.run.exitCode, 0) << c.noteId;
        EXPECT_EQ(o.run.err, "") << c.noteId;
        std::string open =
            std::string("\nNSFNoteOpen db=1 id=") + c.id + " flags=0x0000 note=set\n";
        EXPECT_NE(o.log.find(open), std::string::npos) << o.log;
    }
}

// A text longer than 16 bits can count, where the command line allows it:
// Windows takes at most 32,767 characters for the whole command line.
#ifdef _WIN32
const size_t kLongName = 32000;
#else
const size_t kLongName = 70000;
#endif

// The log shows the text as the double quotes it: \t, \", \\ and \xHH for
// bytes outside printable ASCII.
TEST(SetSso, SsoNameReachesTheItemUnchangedWithItsByteLength)
{
    struct Case {
        std::string ssoName;
        std::string logged;
        size_t length;
    };
    const Case cases[] = {
        {"", "", 0},
        {"  padded\t", "  padded\\t", 9},
        {"Zo\xC3\xAB \"Q\" \\", "Zo\\xC3\\xAB \\\"Q\\\" \\\\", 10},
        {std::string(kLongName, 's'), std::string(kLongName, 's'), kLongName},
    };
    for (const Case &c : cases) {
        Outcome o = RunSetSso({"Alpha/Acme", "42", c.ssoName});
        EXPECT_EQ(o.run.exitCode, 0) << c.length;
        std::string set = "\nNSFItemSetText note=2 item=\"SSOName\" text=\"" + c.logged +
                          "\" length=" + std::to_string(c.length) + "\n";
        EXPECT_NE(o.log.find(set), std::string::npos) << c.length;
    }
}

} // namespace
