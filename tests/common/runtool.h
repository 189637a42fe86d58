// Runs a program as a child process and collects what it printed and its
// exit status; used by the tests that drive the real tools.
#ifndef SSODIR_TESTS_RUNTOOL_H
#define SSODIR_TESTS_RUNTOOL_H

#include <string>
#include <vector>

struct ToolRun {
    int exitCode = -1; // -1 when the child did not exit normally
    int signal = 0;    // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments; `env` entries ("NAME=value") are
// added to (or replace in) the test's own environment, and an entry "NAME"
// without '=' takes NAME out of it.  No standard input.
ToolRun RunTool(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// A fresh empty directory under the system's temporary folder.
std::string MakeTempDir();

// The whole file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string &path);

void WriteFile(const std::string &path, const std::string &content);

bool FileExists(const std::string &path);

#endif
