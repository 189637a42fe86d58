// The Windows tools and nnotes.dll with text outside ASCII, run in a
// process code page that is not UTF-8 (the tests run under LANG=de_DE.UTF-8,
// which gives Windows code page 1252): data folders, servers, cache paths
// and SSO names with Latin-1, Polish and CJK letters must reach the disk
// and the directory as the same UTF-8 bytes as on Linux, and no best-fit
// look-alike may stand in for a letter.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtool.h"

namespace
{

const std::string kNames = NAMES_PROGRAM;
const std::string kSetsso = SETSSO_PROGRAM;
const std::string kDirctl = DIRCTL_PROGRAM;

ToolRun Tool(const std::string &program, const std::vector<std::string> &args,
             const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, env);
}

// The first note ID that dirctl list shows.
long FirstNoteId(const std::vector<std::string> &env, const std::string &server)
{
    ToolRun list = Tool(kDirctl, {"list", server, "names.nsf"}, env);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    return strtol(list.out.c_str(), nullptr, 10);
}

// Makes `server` with one person in it, from a CSV file in `dir`.
void MakeServer(const std::vector<std::string> &env, const std::string &dir,
                const std::string &server, const std::string &first, const std::string &last)
{
    ToolRun create = Tool(kDirctl, {"create", server, "names.nsf"}, env);
    ASSERT_EQ(create.exitCode, 0) << create.err;
    WriteFile(dir + "/people.csv", "Form,FirstName,LastName\nPerson," + first + "," + last + "\n");
    ToolRun import = Tool(kDirctl, {"import", server, "names.nsf", dir + "/people.csv"}, env);
    ASSERT_EQ(import.exitCode, 0) << import.err;
}

// `path` with every '/' turned into '\\', as an administrator types it.
std::string Backslashed(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string CacheLine(long id, const std::string &name)
{
    char field[16];
    snprintf(field, sizeof field, "%12ld", id);
    return std::string(field) + " " + name + "\r\n";
}

TEST(Utf8, TheProgramsRunInTheUtf8CodePage)
{
    // The manifest sets it for every program of the build; this test
    // program is one of them.
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

struct Case {
    const char *name;
    std::string folder; // the data folder, under the test's own
    std::string server;
    std::string sso;
    std::string cache; // the cache file's name
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

class NonAscii : public ::testing::TestWithParam<Case>
{
};

// A data folder, a server, an SSO name and a cache path outside ASCII: the
// whole round of dirctl, names and setsso on one folder.
TEST_P(NonAscii, FolderServerCacheAndSsoName)
{
    const Case &c = GetParam();
    std::string base = MakeTempDir();
    std::string data = base + "/" + c.folder;
    std::vector<std::string> env = {"NNOTES_DATA=" + data};
    MakeServer(env, base, c.server, "Łukasz", "Müller 王");
    ASSERT_TRUE(FileExists(data + "/catalogue.sqlite"));

    long id = FirstNoteId(env, c.server);
    std::string cache = base + "/" + c.cache;
    ToolRun names = Tool(kNames, {c.server, cache}, env);
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(names.err, "");
    EXPECT_EQ(ReadFile(cache), CacheLine(id, "Łukasz Müller 王"));

    ToolRun setsso = Tool(kSetsso, {c.server, std::to_string(id), c.sso}, env);
    EXPECT_EQ(setsso.exitCode, 0) << setsso.err;
    ToolRun get = Tool(kDirctl, {"get", c.server, "names.nsf", std::to_string(id), "SSOName"}, env);
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, c.sso + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Letters, NonAscii,
    ::testing::Values(Case{"Latin1", "Zoë\\dir", "Zürich/Acme", "CN=Peter Müller/O=Acme",
                           "Café.txt"},
                      Case{"Polish", "Łódź", "Łódź/Acme", "CN=Łukasz Żółć/O=Acme", "Łódź.txt"},
                      Case{"Cjk", "東京", "東京/Acme", "CN=王小明/O=Acme", "日本.txt"}),
    [](const ::testing::TestParamInfo<Case> &param) { return param.param.name; });

// No best-fit: "Łódź/Acme" is not "Lodz/Acme" or "Lódz/Acme", though a
// program in code page 1252 would get those for it.
TEST(Utf8, ANameIsNeverALookAlike)
{
    std::string base = MakeTempDir();
    std::vector<std::string> env = {"NNOTES_DATA=" + base + "/data"};
    MakeServer(env, base, "Lódz/Acme", "Look", "Alike");
    MakeServer(env, base, "Łódź/Acme", "Ann", "Nowak");
    ToolRun names = Tool(kNames, {"Łódź/Acme", base + "/Łódź.txt"}, env);
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(ReadFile(base + "/Łódź.txt"), CacheLine(FirstNoteId(env, "Łódź/Acme"), "Ann Nowak"));
    EXPECT_FALSE(FileExists(base + "/Lódz.txt"));
}

// Full-width digits are not digits: the note ID is refused, as on Linux,
// and no note is written.
TEST(Utf8, FullWidthDigitsAreNoNoteId)
{
    std::string base = MakeTempDir();
    std::vector<std::string> env = {"NNOTES_DATA=" + base + "/data"};
    MakeServer(env, base, "Alpha/Acme", "Ann", "Lee");
    long id = FirstNoteId(env, "Alpha/Acme");
    std::string wide;
    for (char digit : std::to_string(id))
        wide += std::string("\xEF\xBC") + static_cast<char>(0x90 + (digit - '0')); // U+FF10 + d
    ToolRun setsso = Tool(kSetsso, {"Alpha/Acme", wide, "x"}, env);
    EXPECT_EQ(setsso.exitCode, 1);
    EXPECT_EQ(setsso.err.substr(0, 24), "Note ID must be numeric\n");
    ToolRun get =
        Tool(kDirctl, {"get", "Alpha/Acme", "names.nsf", std::to_string(id), "SSOName"}, env);
    EXPECT_NE(get.exitCode, 0) << "SSOName was written: " << get.out;
}

// The default data folder under a profile whose name is not ASCII.
TEST(Utf8, TheDefaultFolderOfAProfileOutsideAscii)
{
    std::string base = MakeTempDir();
    std::vector<std::string> env = {"NNOTES_DATA", "LOCALAPPDATA=" + base + "/Zoë/AppData/Local"};
    MakeServer(env, base, "Alpha/Acme", "Zoë", "Brontë");
    EXPECT_TRUE(FileExists(base + "/Zoë/AppData/Local/nnotes/catalogue.sqlite"));
    ToolRun names = Tool(kNames, {"Alpha/Acme", base + "/cache.txt"}, env);
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(ReadFile(base + "/cache.txt"),
              CacheLine(FirstNoteId(env, "Alpha/Acme"), "Zoë Brontë"));
    // NNOTES_DATA set but empty names no folder: not this default one.
    const std::vector<std::string> empty = {"NNOTES_DATA=",
                                            "LOCALAPPDATA=" + base + "/Zoë/AppData/Local"};
    ToolRun refused = Tool(kNames, {"Alpha/Acme", base + "/empty.txt"}, empty);
    EXPECT_EQ(refused.exitCode, 20) << refused.err;
    ToolRun where = Tool(kDirctl, {"where"}, empty);
    EXPECT_EQ(where.out, "no data folder: NNOTES_DATA is set but empty (unset it for the default "
                         "folder)\n");
}

// Where the PostgreSQL module is not (NNOTES_POSTGRES_MODULE names a file
// that is not there): a server location is refused with the status that
// says so, and never taken for a folder.
TEST(Windows, AServerLocationIsRefusedForWantOfThePostgresModule)
{
    std::string none = MakeTempDir() + "/Zoë/nnotes-postgres.dll";
    const std::vector<std::string> env = {"NNOTES_DATA=postgresql://zoë@127.0.0.1:1/directory",
                                          "NNOTES_POSTGRES_MODULE=" + none};
    ToolRun servers = Tool(kDirctl, {"servers"}, env);
    EXPECT_EQ(servers.exitCode, 2);
    EXPECT_EQ(servers.err.rfind("dirctl: cannot list the servers: status 60: PostgreSQL support "
                                "is not installed (nnotes-postgres.dll not found",
                                0),
              0u)
        << servers.err;
    std::string base = MakeTempDir();
    ToolRun names = Tool(kNames, {"Alpha/Acme", base + "/cache.txt"}, env);
    EXPECT_NE(names.err.find("rc 60: PostgreSQL support is not installed"), std::string::npos)
        << names.err;
}

// A data folder whose path is longer than MAX_PATH.
TEST(Utf8, ADataFolderLongerThanMaxPath)
{
    std::string base = MakeTempDir();
    std::string data = base;
    while (data.size() < 314)
        data += "/Verzeichnis-" + std::to_string(data.size());
    std::vector<std::string> env = {"NNOTES_DATA=" + data};
    MakeServer(env, base, "Alpha/Acme", "Ann", "Lee");
    ToolRun names = Tool(kNames, {"Alpha/Acme", base + "/cache.txt"}, env);
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(ReadFile(base + "/cache.txt"), CacheLine(FirstNoteId(env, "Alpha/Acme"), "Ann Lee"));
    // dirctl where looks at it as the engine does, at its whole length.
    ToolRun where = Tool(kDirctl, {"where"}, env);
    EXPECT_EQ(where.exitCode, 0) << where.err;
    EXPECT_EQ(where.out.find("does not exist"), std::string::npos) << where.out;
    EXPECT_EQ(where.out.find("not a folder"), std::string::npos) << where.out;
}

// A data folder named with a separator at its end, in the forms an
// administrator types it (a backslash, a slash, the \\?\ form, a folder on
// another drive, the root of a share): every tool takes it as the folder
// itself, and dirctl create makes it and then uses it.
TEST(Windows, ADataFolderWithASeparatorAtItsEnd)
{
    std::string base = Backslashed(MakeTempDir());
    struct Form {
        const char *what;
        std::string setting; // NNOTES_DATA
        std::string folder;  // the folder it names
    };
    std::vector<Form> forms = {
        {"a backslash", base + "\\Daten\\", base + "\\Daten"},
        {"a slash", base + "/Zoë/", base + "\\Zoë"},
        {"the long form", "\\\\?\\" + base + "\\lang\\", base + "\\lang"},
    };
    // Under Wine only, whose drive Z: is the Linux root: a folder of /tmp,
    // and a share \\HOST\SHARE\, which Wine serves from the prefix's
    // dosdevices\unc\HOST\SHARE (both removed at the end).  A real server's
    // share cannot be had here.
    std::string share, host;
    const char *prefix = getenv("WINEPREFIX");
    if (GetDriveTypeW(L"Z:\\") != DRIVE_NO_ROOT_DIR && prefix != nullptr && prefix[0] == '/') {
        std::string unique = std::to_string(GetTickCount());
        for (int n = 0; share.empty() && n < 1000; n++)
            if (std::string name = "Z:\\tmp\\ssodir-share-" + unique + "-" + std::to_string(n);
                CreateDirectoryA(name.c_str(), nullptr))
                share = name;
        ASSERT_FALSE(share.empty());
        forms.push_back({"drive Z:", share + "\\花子\\", share + "\\花子"});
        std::string unc = "Z:" + Backslashed(prefix) + "\\dosdevices\\unc";
        host = unc + "\\ssodir-" + unique;
        CreateDirectoryA(unc.c_str(), nullptr);
        ASSERT_TRUE(CreateDirectoryA(host.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA((host + "\\Zoë").c_str(), nullptr));
        std::string root = "\\\\ssodir-" + unique + "\\Zoë";
        forms.push_back({"the root of a share", root + "\\", root});
    }
    for (const Form &form : forms) {
        SCOPED_TRACE(std::string(form.what) + ": NNOTES_DATA=" + form.setting);
        std::vector<std::string> env = {"NNOTES_DATA=" + form.setting};
        ToolRun create = Tool(kDirctl, {"create", "Alpha/Acme", "names.nsf"}, env);
        EXPECT_EQ(create.exitCode, 0) << create.err;
        EXPECT_TRUE(FileExists(form.folder + "\\catalogue.sqlite"));
        ToolRun where = Tool(kDirctl, {"where"}, env);
        EXPECT_EQ(where.exitCode, 0) << where.err;
        EXPECT_EQ(where.out.find("does not exist"), std::string::npos) << where.out;
        ToolRun servers = Tool(kDirctl, {"servers"}, env);
        EXPECT_EQ(servers.exitCode, 0) << servers.err;
        EXPECT_EQ(servers.out, "Alpha/Acme\n");
        ToolRun names = Tool(kNames, {"Alpha/Acme", base + "\\cache.txt"}, env);
        EXPECT_EQ(names.exitCode, 0) << names.err;
    }
    std::error_code ignored;
    if (!share.empty())
        std::filesystem::remove_all(share, ignored);
    if (!host.empty())
        std::filesystem::remove_all(host, ignored);
}

// NNOTES_DATA=C: names the current folder of drive C:, here the test's own.
TEST(Windows, ADataFolderGivenAsADriveAlone)
{
    std::string base = Backslashed(MakeTempDir());
    ASSERT_EQ(base.compare(1, 2, ":\\"), 0) << base;
    std::string drive = base.substr(0, 2);
    wchar_t before[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, before), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(base.c_str()));
    std::vector<std::string> env = {"NNOTES_DATA=" + drive};
    ToolRun create = Tool(kDirctl, {"create", "Alpha/Acme", "names.nsf"}, env);
    ToolRun where = Tool(kDirctl, {"where"}, env);
    ToolRun names = Tool(kNames, {"Alpha/Acme", base + "\\cache.txt"}, env);
    SetCurrentDirectoryW(before);
    EXPECT_EQ(create.exitCode, 0) << create.err;
    EXPECT_TRUE(FileExists(base + "\\catalogue.sqlite"));
    EXPECT_EQ(where.out.find("does not exist"), std::string::npos) << where.out;
    EXPECT_EQ(names.exitCode, 0) << names.err;
}

// A database file that another program holds open without sharing it is
// busy, which passes: the status says so and carries the retry flag, as a
// lock does, not "permission denied".
TEST(Utf8, AFileHeldWithoutSharingIsBusy)
{
    std::string base = MakeTempDir();
    std::vector<std::string> env = {"NNOTES_DATA=" + base + "/data"};
    MakeServer(env, base, "Alpha/Acme", "Ann", "Lee");
    ToolRun where = Tool(kDirctl, {"databases", "Alpha/Acme"}, env);
    ASSERT_EQ(where.exitCode, 0) << where.err;
    std::string file;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((base + "/data/db-*.sqlite").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    file = base + "/data/" + found.cFileName;
    FindClose(search);
    HANDLE held = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolRun names = Tool(kNames, {"Alpha/Acme", base + "/cache.txt"}, env);
    CloseHandle(held);
    EXPECT_EQ(names.exitCode, 27) << names.err;
    EXPECT_NE(names.err.find("NSFDbOpenExtended rc " + std::to_string(27 | 0x4000 | 0x8000) +
                             ": The database is locked by another process; try again later\n"),
              std::string::npos)
        << names.err;
}

} // namespace
