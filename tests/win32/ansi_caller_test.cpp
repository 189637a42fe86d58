// A program without the UTF-8 manifest calls nnotes.dll in code page 1252,
// as an older program or a Windows before 10 version 1903 does: the library
// must take its names and values in that code page and store them as UTF-8,
// and hand the summary back in that code page.  The directory is made and
// read back with dirctl.exe, which runs in UTF-8.  (The source is UTF-8:
// the 1252 bytes are written as escapes.)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "nnotes.h"
#include "runtool.h"

namespace
{

const std::string kDirctl = DIRCTL_PROGRAM;

// "Zürich/Acme", "Müller", "CN=Peter Müller/O=Acme", in 1252 and in UTF-8.
const char kServer1252[] = "Z\xFCrich/Acme";
const char kServerUtf8[] = "Z\xC3\xBCrich/Acme";
const char kSso1252[] = "CN=Peter M\xFCller/O=Acme";
const char kSsoUtf8[] = "CN=Peter M\xC3\xBCller/O=Acme";

struct Seen {
    NoteId id = 0;
    std::string last, first;
};

Status NNOTES_CALL OnNote(void *param, const SEARCH_MATCH *match, const ITEM_TABLE *summary)
{
    auto *seen = static_cast<Seen *>(param);
    char text[128];
    seen->id = match->noteId;
    ReadSummaryText(summary, "LastName", text, sizeof text);
    seen->last = text;
    ReadSummaryText(summary, "FirstName", text, sizeof text);
    seen->first = text;
    return NOERROR;
}

class AnsiCaller : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(GetACP(), 1252u) << "this program must run in code page 1252 "
                                      "(no manifest, LANG=de_DE.UTF-8)";
        // "Café" in the data folder's name: the library reads the setting
        // from the wide environment, whatever the code page.
        std::string base = MakeTempDir();
        std::wstring wideBase(base.begin(), base.end());
        std::wstring data = wideBase + L"\\Caf\u00e9";
        ASSERT_TRUE(SetEnvironmentVariableW(L"NNOTES_DATA", data.c_str()));
        env = {"NNOTES_DATA=" + base + "\\Caf\xC3\xA9"}; // RunTool takes UTF-8
        ToolRun create = RunTool({kDirctl, "create", kServerUtf8, "names.nsf"}, env);
        ASSERT_EQ(create.exitCode, 0) << create.err;
        WriteFile(base + "\\people.csv", "Form,FirstName,LastName\n"
                                         "Person,\xE7\x8E\x8B,M\xC3\xBCller\n"); // 王, Müller
        ToolRun import =
            RunTool({kDirctl, "import", kServerUtf8, "names.nsf", base + "\\people.csv"}, env);
        ASSERT_EQ(import.exitCode, 0) << import.err;
        ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    }
    void TearDown() override
    {
        NotesTerminate();
    }
    std::vector<std::string> env;
};

// Names and values in 1252 go in as UTF-8; the summary comes back in 1252,
// with '?' for a letter 1252 has not (never a look-alike).
TEST_F(AnsiCaller, TextIsConvertedAtTheBoundary)
{
    char path[MAXPATH];
    ASSERT_EQ(BuildNetPath("", kServer1252, "names.nsf", path), NOERROR);
    DbHandle db = 0;
    ASSERT_EQ(NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr), NOERROR);
    Seen seen;
    EXPECT_EQ(NSFSearch(db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr, OnNote, &seen,
                        nullptr),
              NOERROR);
    EXPECT_EQ(seen.last, "M\xFC"
                         "ller");
    EXPECT_EQ(seen.first, "?");

    NoteHandle note = 0;
    ASSERT_EQ(NSFNoteOpen(db, seen.id, 0, &note), NOERROR);
    EXPECT_EQ(NSFItemSetText(note, "SSOName", kSso1252, sizeof kSso1252 - 1), NOERROR);
    EXPECT_EQ(NSFNotesUpdate(note, 0), NOERROR);
    CloseNote(note);
    CloseDatabase(db);

    ToolRun get = RunTool(
        {kDirctl, "get", kServerUtf8, "names.nsf", std::to_string(seen.id), "SSOName"}, env);
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, std::string(kSsoUtf8) + "\n");
    ToolRun servers = RunTool({kDirctl, "servers"}, env);
    EXPECT_EQ(servers.out, std::string(kServerUtf8) + "\n");
}

// The status texts reach the caller whole.
TEST_F(AnsiCaller, StatusTexts)
{
    char path[MAXPATH];
    ASSERT_EQ(BuildNetPath("", "Nowhere/Acme", "names.nsf", path), NOERROR);
    DbHandle db = 0;
    Status status = NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr);
    EXPECT_EQ(status & ERR_MASK, ERR_UNKNOWN_SERVER);
    char text[256];
    LoadStatusText(0, status, text, sizeof text);
    EXPECT_STREQ(text, "Unknown server: no directory server of that name");
}

} // namespace
