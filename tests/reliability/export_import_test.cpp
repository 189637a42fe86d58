// dirctl export then import, found by the CSV fuzz target: what export
// writes must import back as the same notes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtool.h"

namespace
{

// An item name that begins with the bytes of a UTF-8 byte order mark, as
// the first column of an export, comes back whole: the writer quotes it, so
// the reader does not take the bytes for the mark and drop them.
TEST(ExportImport, AFirstItemNameThatBeginsWithTheByteOrderMarkComesBack)
{
    std::string data = MakeTempDir();
    std::vector<std::string> env = {"NNOTES_DATA=" + data};
    WriteFile(data + "/in.csv", "\"\xEF\xBB\xBFTag\",Form\r\nx,Person\r\n");
    ASSERT_EQ(RunTool({DIRCTL, "create", "A", "names.nsf"}, env).exitCode, 0);
    ASSERT_EQ(RunTool({DIRCTL, "import", "A", "names.nsf", data + "/in.csv"}, env).exitCode, 0);
    ASSERT_EQ(RunTool({DIRCTL, "export", "A", "names.nsf", data + "/out.csv"}, env).exitCode, 0);
    ASSERT_EQ(RunTool({DIRCTL, "create", "B", "names.nsf"}, env).exitCode, 0);
    ASSERT_EQ(RunTool({DIRCTL, "import", "B", "names.nsf", data + "/out.csv"}, env).exitCode, 0);
    ToolRun a = RunTool({DIRCTL, "get", "A", "names.nsf", "1", "\xEF\xBB\xBFTag"}, env);
    ToolRun b = RunTool({DIRCTL, "get", "B", "names.nsf", "1", "\xEF\xBB\xBFTag"}, env);
    EXPECT_EQ(a.exitCode, 0);
    EXPECT_EQ(b.exitCode, 0) << "the item lost the bytes it began with";
    EXPECT_EQ(a.out, b.out);
    RunTool({"/bin/rm", "-rf", data});
}

} // namespace
