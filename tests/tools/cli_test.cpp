// The version and help options of dirctl and quorix-monitor.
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

} // namespace
