// names run as a child process with the scripted double of the directory
// library loaded in place of the real one: what it prints, how it exits, the
// cache file it leaves, and which calls it makes, in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "runtool.h"

namespace
{

const std::string kProgram = NAMES_PROGRAM;
const std::string kServer = "Alpha/Acme";
const std::string kUsage = "usage: names <directory server name> <output cache file name>\n";

struct Outcome {
    ToolRun run;
    std::string log;   // the double's call log; empty when no call was made
    std::string cache; // the cache file's bytes, "<missing>" when there is none
};

// A fresh folder per run, removed again afterwards.
struct Scratch {
    std::string dir = MakeTempDir();
    std::string script = dir + "/script";
    std::string log = dir + "/log";
    std::string cache = dir + "/cache.txt";
    ~Scratch()
    {
        std::filesystem::remove_all(dir);
    }
};

// Runs names with `args` against the double driven by `script`.
Outcome RunWith(const Scratch &s, const std::vector<std::string> &args, const std::string &script,
                const std::string &cachePath)
{
    WriteFile(s.script, script);
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.run = RunTool(argv, {"LD_LIBRARY_PATH=" NNOTES_DOUBLE_DIR, "NNOTES_SCRIPT=" + s.script,
                           "NNOTES_LOG=" + s.log});
    if (FileExists(s.log))
        o.log = ReadFile(s.log);
    o.cache = ReadFile(cachePath);
    return o;
}

// The usual run: names <server> <scratch cache file>.
Outcome RunNames(const Scratch &s, const std::string &script)
{
    return RunWith(s, {kServer, s.cache}, script, s.cache);
}

std::string Lines(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += line + "\n";
    return out;
}

std::string Init(const std::string &cache)
{
    return "NotesInitExtended argc=3 argv=\"" + kProgram + "\",\"" + kServer + "\",\"" + cache +
           "\"";
}
const std::string kPath =
    "BuildNetPath port=\"\" server=\"" + kServer + "\" file=\"names.nsf\" path=set";
const std::string kOpen = "NSFDbOpenExtended path=\"" + kServer +
                          "!!names.nsf\" options=0x0200 namesList=0 since=null db=set "
                          "dataModified=set nonDataModified=set";
const std::string kSearch = "NSFSearch db=1 formula=0 view=null flags=0x0002 mask=0x0001 "
                            "since=null callback=set param=null until=null";
const std::string kCloseDb = "CloseDatabase db=1";
const std::string kTerminate = "NotesTerminate";
const std::string kForm = "ReadSummaryText item=\"Form\" size=128";
const std::string kFirst = "ReadSummaryText item=\"FirstName\" size=128";
const std::string kMiddle = "ReadSummaryText item=\"MiddleInitial\" size=128";
const std::string kLast = "ReadSummaryText item=\"LastName\" size=128";

std::string Text(int number)
{
    return "LoadStatusText module=0 number=" + std::to_string(number) + " size=1024";
}

// The exit code of a run whose result is `number`: Windows keeps it whole,
// POSIX systems are told at most 255.
int ExitCodeOf(int number)
{
#ifdef _WIN32
    return number;
#else
    return number > 255 ? 255 : number;
#endif
}

std::string Final(int number)
{
    return "Directory error " + std::to_string(number) + ", probably with server name " + kServer +
           "\n";
}

// The files in a folder, sorted.
std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Names, SuccessPrintsNothingAndMakesTheCallsInOrder)
{
    Scratch s;
    Outcome o = RunNames(s, R"(
note 5 flags=0x00 Form="Person" FirstName="Ann" LastName="Lee"
note 6 FirstName="Ann" LastName="Lee"
note 7 Form="Group" FirstName="Ann" LastName="Lee"
note 8 Form="Person" LastName="Lee"
note 9 Form="Person" FirstName="Ann" LastName="Lee"
)");
    EXPECT_EQ(o.run.exitCode, 0);
    EXPECT_EQ(o.run.err, "");
    EXPECT_EQ(o.run.out, "");
    EXPECT_EQ(o.cache, "           9 Ann Lee\r\n");
    // Each document is read only as far as it takes to skip it.
    EXPECT_EQ(o.log, Lines({Init(s.cache), kPath, kOpen, kSearch, // 5: match bit clear
                            kForm,                                // 6: no Form
                            kForm,                                // 7: not a person
                            kForm, kFirst,                        // 8: no FirstName
                            kForm, kFirst, kMiddle, kLast,        // 9: written
                            kCloseDb, kTerminate}));
}

struct FailureCase {
    const char *name;
    std::string script;
    std::string err;
    int exitCode;
    std::vector<std::string> log; // the calls after NotesInitExtended
    std::string cache;
};

// Every run that gets as far as the cache file leaves it behind, truncated
// first; the failure's own line, then the final line after the release.
TEST(Names, FailuresPrintTheirLinesReleaseAndExit)
{
    const std::string person = "note 10 Form=\"Person\" FirstName=\"Ann\" LastName=\"Lee\"\n";
    const std::vector<std::string> open = {kPath, kOpen};
    const std::vector<std::string> search = {kPath, kOpen, kSearch};
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const FailureCase cases[] = {
        {"init fails", "fail NotesInitExtended 0x0005\n", Final(2), 2, {}, ""},
        {"init fails, top bit only", "fail NotesInitExtended 0x8000\n", Final(2), 2, {}, ""},
        {"open fails", "fail NSFDbOpenExtended 21\n",
         "NSFDbOpenExtended rc 21: Scripted error 21\n" + Final(21), 21,
         join(open, {Text(21), kTerminate}), ""},
        {"open fails, server bit", "fail NSFDbOpenExtended 0x8016\n",
         "NSFDbOpenExtended rc 32790: Scripted error 22\n" + Final(22), 22,
         join(open, {Text(22), kTerminate}), ""},
        {"open fails, retry bit", "fail NSFDbOpenExtended 0x401B\n",
         "NSFDbOpenExtended rc 16411: Scripted error 27\n" + Final(27), 27,
         join(open, {Text(27), kTerminate}), ""},
        {"open fails, both bits, number above 255", "fail NSFDbOpenExtended 0xC103\n",
         "NSFDbOpenExtended rc 49411: Scripted error 259\n" + Final(259), ExitCodeOf(259),
         join(open, {Text(259), kTerminate}), ""},
        {"error number 255", "fail NSFDbOpenExtended 0x00FF\n",
         "NSFDbOpenExtended rc 255: Scripted error 255\n" + Final(255), 255,
         join(open, {Text(255), kTerminate}), ""},
        {"error number 256 does not exit 0", "fail NSFDbOpenExtended 0x0100\n",
         "NSFDbOpenExtended rc 256: Scripted error 256\n" + Final(256), ExitCodeOf(256),
         join(open, {Text(256), kTerminate}), ""},
        {"open fails with error number 0", "fail NSFDbOpenExtended 0xC000\n",
         "NSFDbOpenExtended rc 49152: Scripted error 0\n" + Final(49152), ExitCodeOf(49152),
         join(open, {Text(0), kTerminate}), ""},
        {"search fails at once", "fail NSFSearch 28\n" + person,
         "NSFSearch rc 28: Scripted error 28\n" + Final(28), 28,
         join(search, {Text(28), kCloseDb, kTerminate}), ""},
        {"search fails part way, lines so far kept",
         person + "note 11 Form=\"Person\" FirstName=\"Bo\" LastName=\"Ek\"\nstop 0x4103\n" +
             "note 12 Form=\"Person\" FirstName=\"Cy\" LastName=\"Ng\"\n",
         "NSFSearch rc 16643: Scripted error 259\n" + Final(259), ExitCodeOf(259),
         join(search, {kForm, kFirst, kMiddle, kLast, kForm, kFirst, kMiddle, kLast, Text(259),
                       kCloseDb, kTerminate}),
         "          10 Ann Lee\r\n          11 Bo Ek\r\n"},
        {"search fails with error number 0", person + "stop 0x4000\n",
         "NSFSearch rc 16384: Scripted error 0\n" + Final(16384), ExitCodeOf(16384),
         join(search, {kForm, kFirst, kMiddle, kLast, Text(0), kCloseDb, kTerminate}),
         "          10 Ann Lee\r\n"},
        {"release results are ignored", "fail CloseDatabase 3\nfail NotesTerminate 1\n" + person,
         "", 0, join(search, {kForm, kFirst, kMiddle, kLast, kCloseDb, kTerminate}),
         "          10 Ann Lee\r\n"},
        // The open reports a failed path construction; the open is handed a
        // terminated text either way.
        {"path construction status not tested",
         "fail BuildNetPath 6\n",
         "",
         0,
         {kPath,
          "NSFDbOpenExtended path=\"\" options=0x0200 namesList=0 since=null db=set "
          "dataModified=set nonDataModified=set",
          kSearch, kCloseDb, kTerminate},
         ""},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        WriteFile(s.cache, "          99 Old Entry\r\n");
        Outcome o = RunNames(s, c.script);
        EXPECT_EQ(o.run.err, c.err);
        EXPECT_EQ(o.run.exitCode, c.exitCode);
        EXPECT_EQ(o.run.out, "");
        EXPECT_EQ(o.log, Lines(join({Init(s.cache)}, c.log)));
        EXPECT_EQ(o.cache, c.cache);
    }
}

// With the wrong number of arguments nothing is done: no call, no file
// created, none truncated.
TEST(Names, WrongArgumentCountsPrintUsageAndTouchNothing)
{
    Scratch s;
    const std::string old = "           1 Old Entry\r\n";
    WriteFile(s.cache, old);
    const std::string fresh = s.dir + "/fresh.txt";
    const std::vector<std::vector<std::string>> cases = {
        {}, {kServer}, {s.cache}, {kServer, s.cache, "extra"}, {kServer, fresh, "extra"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args.size());
        Outcome o = RunWith(s, args, "", s.cache);
        EXPECT_EQ(o.run.err, kUsage);
        EXPECT_EQ(o.run.exitCode, 5);
        EXPECT_EQ(o.run.out, "");
        EXPECT_EQ(o.log, "");
        EXPECT_EQ(o.cache, old);
        EXPECT_EQ(Listing(s.dir), (std::vector<std::string>{"cache.txt", "script"}));
    }
}

// A cache file that cannot be opened ends the run before the library is
// touched; the path is printed as it was given.
TEST(Names, UnopenableCachePathEndsBeforeAnyCall)
{
    Scratch s;
    const std::vector<std::string> paths = {s.dir + "/missing/cache.txt",
                                            "no-such-folder-for-names/cache.txt", s.dir};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        Outcome o = RunWith(s, {kServer, path},
                            "note 1 Form=\"Person\" FirstName=\"A\" LastName=\"B\"\n", path);
        EXPECT_EQ(o.run.err, "Cannot open " + path + " for writing\n");
        EXPECT_EQ(o.run.exitCode, 5);
        EXPECT_EQ(o.log, "");
    }
    EXPECT_FALSE(FileExists(s.dir + "/missing"));
}

struct WriteFailureCase {
    const char *name;
    std::string script;
    std::string err;
    int exitCode;
    std::vector<std::string> logTail; // the last calls: the release runs as usual
};

// A cache that cannot be written is reported after the release, before the
// final line; a directory error's exit code stands.
TEST(Names, CacheWriteFailuresAreReported)
{
    const std::string person = "note 10 Form=\"Person\" FirstName=\"Ann\" LastName=\"Lee\"\n";
    std::string many; // more lines than the stream buffers, so a write fails
    for (int i = 1; i <= 400; i++)
        many +=
            "note " + std::to_string(i) + " Form=\"Person\" FirstName=\"Ann\" LastName=\"Lee\"\n";
    const std::string cannot = "Cannot write /dev/full\n";
    const WriteFailureCase cases[] = {
        {"close fails", person, cannot, 5, {kLast, kCloseDb, kTerminate}},
        {"a write fails part way", many, cannot, 5, {kLast, kCloseDb, kTerminate}},
        {"search fails too",
         person + "stop 28\n",
         "NSFSearch rc 28: Scripted error 28\n" + cannot + Final(28),
         28,
         {kLast, Text(28), kCloseDb, kTerminate}},
        {"error number 0 too",
         person + "stop 0x8000\n",
         "NSFSearch rc 32768: Scripted error 0\n" + cannot + Final(32768),
         ExitCodeOf(32768),
         {kLast, Text(0), kCloseDb, kTerminate}},
        {"nothing written",
         "fail NSFDbOpenExtended 22\n" + person,
         "NSFDbOpenExtended rc 22: Scripted error 22\n" + Final(22),
         22,
         {kOpen, Text(22), kTerminate}},
    };
    for (const WriteFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        Outcome o = RunWith(s, {kServer, "/dev/full"}, c.script, "/dev/null");
        EXPECT_EQ(o.run.err, c.err);
        EXPECT_EQ(o.run.exitCode, c.exitCode);
        EXPECT_EQ(o.run.out, "");
        const std::string tail = Lines(c.logTail);
        ASSERT_GE(o.log.size(), tail.size());
        EXPECT_EQ(o.log.substr(o.log.size() - tail.size()), tail);
    }
}

struct EntryCase {
    const char *name;
    std::string notes;
    std::string cache;
};

// Which documents give a line, and the bytes of that line.
TEST(Names, PersonEntries)
{
    const std::string a126(126, 'a');
    const std::string a127(127, 'a');
    const std::string z127(127, 'z');
    const EntryCase cases[] = {
        {"exact form", R"(note 1 Form="Person" FirstName="Ann" LastName="Lee")",
         "           1 Ann Lee\r\n"},
        {"form not exactly Person",
         R"(note 2 Form="person" FirstName="A" LastName="B"
note 3 Form="PERSON" FirstName="A" LastName="B"
note 4 Form=" Person" FirstName="A" LastName="B"
note 5 Form="Person " FirstName="A" LastName="B"
note 6 Form="Persons" FirstName="A" LastName="B"
note 7 Form="Group" FirstName="A" LastName="B")",
         ""},
        {"form absent or empty",
         R"(note 8 FirstName="A" LastName="B"
note 9 Form="" FirstName="A" LastName="B")",
         ""},
        {"first or last name absent",
         R"(note 10 Form="Person" MiddleInitial="B" LastName="Lee"
note 11 Form="Person" FirstName="Ann" MiddleInitial="B")",
         ""},
        {"parts trimmed, middle absent",
         R"(note 517 Form="Person" FirstName="  Ann  " LastName=" Lee")",
         "         517 Ann Lee\r\n"},
        {"runs of spaces inside a value",
         R"(note 12 Form="Person" FirstName="Mary  Ann" MiddleInitial="B" LastName="Lee"
note 13 Form="Person" FirstName="Jo       Ann" MiddleInitial="     " LastName="Van   der  Berg")",
         "          12 Mary Ann B Lee\r\n          13 Jo Ann Van der Berg\r\n"},
        {"all parts blank",
         R"(note 14 Form="Person" FirstName="  " MiddleInitial=" " LastName="\t")",
         "          14 \r\n"},
        {"blank first name",
         R"(note 15 Form="Person" FirstName="   " LastName="Lee"
note 16 Form="Person" FirstName="" MiddleInitial="  " LastName="Lee")",
         "          15 Lee\r\n          16 Lee\r\n"},
        {"tabs",
         R"(note 17 Form="Person" FirstName="\tAnn" LastName="Lee"
note 18 Form="Person" FirstName="Ann\t" MiddleInitial="B\t" LastName="Lee\t \t"
note 19 Form="Person" FirstName="Ann\tMarie" LastName="Lee")",
         "          17 \tAnn Lee\r\n          18 Ann B Lee\r\n          19 Ann\tMarie Lee\r\n"},
        {"line breaks inside a value",
         R"(note 20 Form="Person" FirstName="Ann\r\nMarie" LastName="Lee"
note 21 Form="Person" FirstName="Ann" MiddleInitial="\r" LastName="Lee\nSmith"
note 22 Form="Person" FirstName="\nAnn" LastName="Lee\r\n"
note 23 Form="Person" FirstName="" MiddleInitial="\rB" LastName="Lee")",
         "          20 Ann Marie Lee\r\n          21 Ann Lee Smith\r\n"
         "          22 Ann Lee\r\n          23 B Lee\r\n"},
        {"other bytes kept as they are",
         R"(note 24 Form="Person" FirstName="Ren\xC3\xA9e\x0B" LastName="O'Neil-Smith\x0C")",
         "          24 Ren\xC3\xA9"
         "e\x0B O'Neil-Smith\x0C\r\n"},
        {"match bit",
         R"(note 25 flags=0x00 Form="Person" FirstName="A" LastName="B"
note 26 flags=0x02 Form="Person" FirstName="A" LastName="B"
note 27 flags=0x03 Form="Person" FirstName="C" LastName="D"
note 28 flags=0xFF Form="Person" FirstName="E" LastName="F")",
         "          27 C D\r\n          28 E F\r\n"},
        {"duplicates kept, in delivery order",
         R"(note 30 Form="Person" FirstName="Ann" LastName="Lee"
note 4 Form="Person" FirstName="Ann" LastName="Lee")",
         "          30 Ann Lee\r\n           4 Ann Lee\r\n"},
        {"values cut at 127 bytes",
         "note 31 Form=\"Person\" FirstName=\"" + a127 + "bc\" MiddleInitial=\"" + a126 +
             "  x\" LastName=\"" + z127 + "\"",
         "          31 " + a127 + " " + a126 + " " + z127 + "\r\n"},
        {"note IDs as signed 32-bit numbers",
         R"(note 2147483647 Form="Person" FirstName="A" LastName="B"
note 2147483648 Form="Person" FirstName="A" LastName="B"
note 4294967295 Form="Person" FirstName="A" LastName="B"
note 0 Form="Person" FirstName="A" LastName="B")",
         "  2147483647 A B\r\n -2147483648 A B\r\n          -1 A B\r\n           0 A B\r\n"},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        Outcome o = RunNames(s, c.notes + "\n");
        EXPECT_EQ(o.run.exitCode, 0);
        EXPECT_EQ(o.run.err, "");
        EXPECT_EQ(o.cache, c.cache);
    }
}

#ifndef _WIN32
const std::string kOnePerson = "note 1 Form=\"Person\" FirstName=\"A\" LastName=\"B\"\n";
const std::string kOneLine = "           1 A B\r\n";
const uid_t kNobody = 65534;

struct LinkCase {
    const char *name;
    mode_t folderMode;  // of the folder that holds the links
    uid_t folderOwner;  // of that folder
    uid_t linkOwner;    // of the link the cache path names (or passes through)
    bool chain;         // the link leads to a second one, of kNobody, beside it
    bool throughFolder; // the link stands for a folder on the way to the cache file
    bool followed;
};

// A link in a world-writable sticky folder (/tmp) is followed only when it
// belongs to the running user or to the folder's owner, whatever
// fs.protected_symlinks says; elsewhere links are followed as usual.
TEST(Names, LinksPlantedInASharedFolderAreNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    const LinkCase cases[] = {
        {"another user's link in a sticky folder", 01777, 0, kNobody, false, false, false},
        {"one's own link there", 01777, 0, 0, false, false, true},
        {"the folder owner's link", 01777, kNobody, kNobody, false, false, true},
        {"another user's link without the sticky bit", 0777, 0, kNobody, false, false, true},
        {"one's own link leading to another user's", 01777, 0, 0, true, false, false},
        {"another user's link to a folder on the way", 01777, 0, kNobody, false, true, false},
        {"one's own link to a folder on the way", 01777, 0, 0, false, true, true},
    };
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const std::string shared = s.dir + "/shared";
        const std::string inner = s.dir + "/inner";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
        const std::string victim = inner + "/passwd-copy";
        WriteFile(victim, passwd);
        const std::string link = shared + "/cache-ñ日本";
        std::string target = c.throughFolder ? inner : victim;
        if (c.chain) {
            const std::string second = shared + "/second";
            ASSERT_EQ(symlink(target.c_str(), second.c_str()), 0);
            ASSERT_EQ(lchown(second.c_str(), kNobody, kNobody), 0);
            target = second;
        }
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        const std::string path = c.throughFolder ? link + "/passwd-copy" : link;

        Outcome o = RunWith(s, {kServer, path}, kOnePerson, victim);
        if (c.followed) {
            EXPECT_EQ(o.run.err, "");
            EXPECT_EQ(o.run.exitCode, 0);
            EXPECT_EQ(o.cache, kOneLine);
        } else {
            EXPECT_EQ(o.run.err, "Cannot open " + path + " for writing\n");
            EXPECT_EQ(o.run.exitCode, 5);
            EXPECT_EQ(o.log, "");
            EXPECT_EQ(o.cache, passwd);
        }
    }
}

struct PlantedFileCase {
    const char *name;
    mode_t folderMode; // of the folder that holds the cache file
    uid_t folderOwner;
    uid_t fileOwner; // of the mode-666 file already there
    bool written;
};

// A file that another user made, writable by all, in a world-writable
// sticky folder is left alone, as Linux's fs.protected_regular would have
// it, whatever that setting says; one's own file there, the folder owner's,
// or another user's in a folder without the sticky bit is written.
TEST(Names, AFilePlantedInASharedFolderIsNotWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    const PlantedFileCase cases[] = {
        {"another user's file in a sticky folder", 01777, 0, kNobody, false},
        {"one's own file there", 01777, 0, 0, true},
        {"the folder owner's file", 01777, kNobody, kNobody, true},
        {"another user's file without the sticky bit", 0777, 0, kNobody, true},
    };
    const std::string theirs = "their data, kept\n";
    for (const PlantedFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const std::string shared = s.dir + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folderOwner, 0), 0);
        const std::string path = shared + "/cache-Zoë.txt";
        WriteFile(path, theirs);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);

        Outcome o = RunWith(s, {kServer, path}, kOnePerson, path);
        if (c.written) {
            EXPECT_EQ(o.run.err, "");
            EXPECT_EQ(o.run.exitCode, 0);
            EXPECT_EQ(o.cache, kOneLine);
        } else {
            EXPECT_EQ(o.run.err, "Cannot open " + path + " for writing\n");
            EXPECT_EQ(o.run.exitCode, 5);
            EXPECT_EQ(o.log, "");
            EXPECT_EQ(o.cache, theirs);
        }
    }
}

// A FIFO as the cache path: with no reader the open fails at once rather
// than blocking before the server is contacted; with a reader it is written.
TEST(Names, AFifoWithoutAReaderIsRefusedAndOneWithAReaderIsWritten)
{
    Scratch s;
    const std::string fifo = s.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // Should names block, a reader turns up after a while and lets it go
        // on, so that the fault fails the test instead of hanging it.
        std::atomic<bool> done{false};
        std::thread rescue([&] {
            for (int i = 0; i < 100 && !done; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (done)
                return;
            int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            char buf[4096];
            while (!done)
                if (read(fd, buf, sizeof buf) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            close(fd);
        });
        Outcome o = RunWith(s, {kServer, fifo}, kOnePerson, "/dev/null");
        done = true;
        rescue.join();
        EXPECT_EQ(o.run.err, "Cannot open " + fifo + " for writing\n");
        EXPECT_EQ(o.run.exitCode, 5);
        EXPECT_EQ(o.log, "");
    }
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Outcome o = RunWith(s, {kServer, fifo}, kOnePerson, "/dev/null");
    char buf[4096];
    ssize_t got = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ(o.run.err, "");
    EXPECT_EQ(o.run.exitCode, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), kOneLine);
}
#endif

} // namespace
