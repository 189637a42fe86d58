// The version and help options of dirctl and quorix-monitor, and what the
// Windows build of dirctl says for LDIF, which it has not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtool.h"

namespace
{

TEST(Options, VersionPrintsTheProjectVersion)
{
    const struct {
        const char *program;
        const char *name;
    } cases[] = {{DIRCTL, "dirctl"}, {QUORIX_MONITOR, "quorix-monitor"}};
    for (const auto &c : cases) {
        ToolRun run = RunTool({c.program, "--version"});
        EXPECT_EQ(run.exitCode, 0) << c.name;
        EXPECT_EQ(run.out, std::string(c.name) + " (ssodir) " SSODIR_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(Options, ShortHelpIsLongHelp)
{
    for (const char *program : {DIRCTL, QUORIX_MONITOR}) {
        ToolRun longHelp = RunTool({program, "--help"});
        ToolRun shortHelp = RunTool({program, "-h"});
        EXPECT_EQ(longHelp.exitCode, 0) << program;
        EXPECT_EQ(shortHelp.exitCode, 0) << program;
        EXPECT_NE(longHelp.out.find("--version"), std::string::npos) << program;
        EXPECT_EQ(shortHelp.out, longHelp.out) << program;
        EXPECT_EQ(shortHelp.err, "") << program;
    }
}

#ifdef _WIN32
// The help lists what the Windows build does: the LDIF forms and sync,
// which need libldap, are not in it, and the rest is.
TEST(Options, TheWindowsHelpListsOnlyWhatTheBuildDoes)
{
    ToolRun help = RunTool({DIRCTL, "--help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const char *left : {"--ldif", "LDIF", "LDAP", "sync"})
        EXPECT_EQ(help.out.find(left), std::string::npos) << left << " in:\n" << help.out;
    for (const char *kept :
         {"\n  import [--check] [--key ITEM] SERVER FILE CSV\n",
          "\n  export SERVER FILE [CSV]           every note to CSV",
          "\n  where                              the data folder",
          "Exit codes: 0 done, 1 usage or no such item, 2 directory error, 3 bad or\nunusable "
          "file.\n"})
        EXPECT_NE(help.out.find(kept), std::string::npos) << kept << " not in:\n" << help.out;
}

// sync says it is not there whatever follows it, a command line it would
// refuse included, rather than show a usage that the help leaves out.
TEST(Options, TheWindowsBuildSaysSyncIsNotThere)
{
    const std::vector<std::vector<std::string>> commands = {
        {"sync"},
        {"sync", "Alpha/Acme", "names.nsf"},
        {"sync", "-w", "secret", "--ldap", "ldap://127.0.0.1", "--base", "o=Acme", "Alpha/Acme",
         "names.nsf"},
    };
    for (const auto &args : commands) {
        std::vector<std::string> argv = {DIRCTL};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun run = RunTool(argv);
        EXPECT_EQ(run.exitCode, 1) << args.size();
        EXPECT_EQ(run.err, "dirctl: sync is not available in the Windows build: OpenLDAP's "
                           "libldap is not built for it; run it on Linux\n")
            << args.size();
    }
}

// Both LDIF commands stop with the one message, whatever the rest of the
// command line, before the library touches the data folder.
TEST(Options, TheWindowsBuildSaysLdifIsNotThere)
{
    const std::string data = MakeTempDir() + "/data";
    const std::vector<std::vector<std::string>> commands = {
        {"import", "--ldif", "Alpha/Acme", "names.nsf", "people.ldif"},
        {"import", "--ldif", "--check", "Alpha/Acme", "names.nsf", "-"},
        {"export", "--ldif", "Alpha/Acme", "names.nsf"},
        {"export", "--ldif", "--base", "o=Acme", "Alpha/Acme", "names.nsf", "people.ldif"},
    };
    for (const auto &args : commands) {
        std::vector<std::string> argv = {DIRCTL};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun run = RunTool(argv, {"NNOTES_DATA=" + data});
        EXPECT_EQ(run.exitCode, 1) << args[0];
        EXPECT_EQ(run.err, "dirctl: LDIF import and export are not available in the Windows "
                           "build: OpenLDAP's libldap is not built for it\n")
            << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_FALSE(FileExists(data)) << args[0];
        EXPECT_FALSE(FileExists("people.ldif")) << args[0];
    }
}
#endif

} // namespace
