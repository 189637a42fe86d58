// A program without the UTF-8 manifest calls nnotes.dll in code page 932,
// as on a Japanese Windows (the test runs under LANG=ja_JP.UTF-8): a
// character there takes one or two bytes, and the second byte of two can be
// an ASCII '@' or '\'.  What the library hands back must be whole
// characters of that code page.  The directory is made with dirctl.exe,
// which runs in UTF-8.  (The source is UTF-8: the 932 bytes are escapes.)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "nnotes.h"
#include "nnotes_admin.h"
#include "runtool.h"

namespace
{

const std::string kDirctl = DIRCTL_PROGRAM;

// 表示 (the second byte of 表 is '\'), 花子, ァ (its second byte is '@'),
// 東京 in code page 932.
const char kHyouji932[] = "\x95\x5C\x8E\xA6";
const char kHanako932[] = "\x89\xD4\x8E\x71";
const char kSmallA932[] = "\x83\x40";
const char kTokyo932[] = "\x93\x8C\x8B\x9E";

bool InCodePage932()
{
    return GetACP() == 932;
}

const char kNo932[] = "this program runs in code page 932 only under LANG=ja_JP.UTF-8 "
                      "with that locale generated (localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8, "
                      "as scripts/test-win32.sh does as root)";

struct Cut {
    uint16_t size;
    std::string text; // what ReadSummaryText gives in a buffer of `size`
};

struct Read {
    std::vector<Cut> cuts;
    std::vector<std::string> got;
};

Status NNOTES_CALL OnNote(void *param, const SEARCH_MATCH *, const ITEM_TABLE *summary)
{
    auto *read = static_cast<Read *>(param);
    for (const Cut &cut : read->cuts) {
        char text[128];
        ReadSummaryText(summary, "FirstName", text, cut.size);
        read->got.push_back(text);
    }
    return NOERROR;
}

// A value cut to the buffer keeps whole characters of the caller's code
// page: 表示 in 4 bytes is 表, never 表 and the first byte of 示.
TEST(Cp932Caller, ACutSummaryTextEndsOnAWholeCharacter)
{
    if (!InCodePage932())
        GTEST_SKIP() << kNo932;
    std::string base = MakeTempDir();
    std::vector<std::string> env = {"NNOTES_DATA=" + base + "\\data"};
    ASSERT_TRUE(SetEnvironmentVariableA("NNOTES_DATA", (base + "\\data").c_str()));
    ToolRun create = RunTool({kDirctl, "create", "Alpha/Acme", "names.nsf"}, env);
    ASSERT_EQ(create.exitCode, 0) << create.err;
    WriteFile(base + "\\people.csv", "Form,FirstName,LastName\nPerson,表示,花子\n");
    ToolRun import =
        RunTool({kDirctl, "import", "Alpha/Acme", "names.nsf", base + "\\people.csv"}, env);
    ASSERT_EQ(import.exitCode, 0) << import.err;

    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    char path[MAXPATH];
    ASSERT_EQ(BuildNetPath("", "Alpha/Acme", "names.nsf", path), NOERROR);
    DbHandle db = 0;
    ASSERT_EQ(NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr), NOERROR);
    Read read;
    read.cuts = {{128, kHyouji932},
                 {5, kHyouji932},
                 {4, std::string(kHyouji932, 2)},
                 {3, std::string(kHyouji932, 2)},
                 {2, ""},
                 {1, ""}};
    EXPECT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, OnNote, &read,
                        nullptr),
              NOERROR);
    CloseDatabase(db);
    NotesTerminate();
    ASSERT_EQ(read.got.size(), read.cuts.size());
    for (size_t i = 0; i < read.cuts.size(); i++)
        EXPECT_EQ(read.got[i], read.cuts[i].text) << "in a buffer of " << read.cuts[i].size;
}

// A location is shown in the caller's code page, its password left out,
// and a second byte that is an '@' is no '@' of the URI.
TEST(Cp932Caller, AShownLocationIsInTheCallersCodePage)
{
    if (!InCodePage932())
        GTEST_SKIP() << kNo932;
    struct Case {
        std::string location, shown;
    };
    const std::string host = "postgresql://";
    for (const Case &c : std::vector<Case>{
             {host + kHanako932 + ":" + kTokyo932 + "@db.example.com/" + kSmallA932,
              host + kHanako932 + "@db.example.com/" + kSmallA932},
             {host + "db.example.com/" + kSmallA932, host + "db.example.com/" + kSmallA932},
             {host + "db.example.com/d?password=" + kHyouji932 + "&user=" + kSmallA932,
              host + "db.example.com/d?user=" + kSmallA932},
         }) {
        char shown[256];
        EXPECT_EQ(NnShownLocation(c.location.c_str(), shown, sizeof shown), NOERROR);
        EXPECT_EQ(std::string(shown), c.shown) << c.location;
    }
}

} // namespace
