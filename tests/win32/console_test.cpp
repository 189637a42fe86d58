// What the programs show on a console: a console shows text in its own code
// page (850 and 932 here, or 65001 after chcp 65001), so the UTF-8 of a
// message would show as "Gen├¿ve" there, while a file or a pipe must get the
// UTF-8 bytes themselves.  Each case runs a program twice: on the console
// this test runs in, whose screen is read back (ReadConsoleOutputCharacterW),
// and with its output in pipes.  The test needs a console of its own:
// console_test.sh runs it under a pseudo-terminal, which Wine makes the
// console of the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtool.h"

namespace
{

std::wstring Wide(const std::string &utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string Utf8(const wchar_t *wide, int length)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// The console's screen buffer or its input, as a handle a child inherits.
HANDLE OpenConsole(const wchar_t *name)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, OPEN_EXISTING, 0, nullptr);
}

// Runs `argv` with the console as its standard input, output and error, in
// the console code page `codePage` and with `env` ("NAME=value") set, on a
// cleared screen; what the screen then shows, each row without its trailing
// blanks and with a '\n' after it.  *exitCode is the program's.
std::string OnConsole(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      UINT codePage, int *exitCode, int *width)
{
    HANDLE screen = OpenConsole(L"CONOUT$");
    HANDLE input = OpenConsole(L"CONIN$");
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info)) {
        ADD_FAILURE() << "no console (error " << GetLastError() << "): run console_test.sh";
        return "";
    }
    UINT before = GetConsoleOutputCP();
    EXPECT_TRUE(SetConsoleOutputCP(codePage));
    COORD origin = {0, 0};
    DWORD cells = 0;
    FillConsoleOutputCharacterW(screen, L' ', static_cast<DWORD>(info.dwSize.X * info.dwSize.Y),
                                origin, &cells);
    SetConsoleCursorPosition(screen, origin);
    *width = info.dwSize.X;

    std::wstring line;
    for (const std::string &a : argv)
        line += (line.empty() ? L"\"" : L" \"") + Wide(a) + L"\"";
    for (const std::string &e : env)
        SetEnvironmentVariableW(Wide(e.substr(0, e.find('='))).c_str(),
                                Wide(e.substr(e.find('=') + 1)).c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    EXPECT_TRUE(started) << "error " << GetLastError();
    for (const std::string &e : env)
        SetEnvironmentVariableW(Wide(e.substr(0, e.find('='))).c_str(), nullptr);
    DWORD code = 0;
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    *exitCode = static_cast<int>(code);

    GetConsoleScreenBufferInfo(screen, &info);
    std::string shown;
    SHORT rows = static_cast<SHORT>(info.dwCursorPosition.Y + (info.dwCursorPosition.X > 0));
    std::vector<wchar_t> row(static_cast<size_t>(info.dwSize.X));
    for (SHORT y = 0; y < rows; y++) {
        DWORD n = 0;
        ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), {0, y}, &n);
        while (n > 0 && row[n - 1] == L' ')
            n--;
        shown += Utf8(row.data(), static_cast<int>(n)) + "\n";
    }
    SetConsoleOutputCP(before);
    CloseHandle(screen);
    CloseHandle(input);
    return shown;
}

// `text` as a console of `width` columns lays it out: a tab goes on to the
// next column of 8, and a line longer than the row goes on in the next one.
std::string Rows(const std::string &text, int width)
{
    std::string rows;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::wstring line;
        for (wchar_t c : Wide(text.substr(at, end - at)))
            if (c == L'\t')
                line.append(8 - line.size() % 8, L' ');
            else
                line += c;
        at = end + 1;
        for (size_t from = 0; from == 0 || from < line.size(); from += static_cast<size_t>(width))
            rows +=
                Utf8(line.data() + from,
                     static_cast<int>(std::min(line.size() - from, static_cast<size_t>(width)))) +
                "\n";
    }
    return rows;
}

struct Case {
    const char *name;
    std::vector<std::string> args; // after the program
    int exitCode;
    std::string out; // what a pipe gets on standard output
    std::string err; // on standard error (its lines end in CR LF there)
};

class Console : public ::testing::TestWithParam<UINT>
{
  protected:
    static void SetUpTestSuite()
    {
        base = MakeTempDir();
        data = base + "/Daten Zoë";
        for (const char *server : {"Genève/Acme", "東京/Acme"}) {
            ToolRun create =
                RunTool({DIRCTL_PROGRAM, "create", server, "names.nsf"}, {"NNOTES_DATA=" + data});
            ASSERT_EQ(create.exitCode, 0) << create.err;
        }
        WriteFile(base + "/people.csv", "FirstName,LastName\nŁukasz,Müller 王\n");
        ToolRun import =
            RunTool({DIRCTL_PROGRAM, "import", "Genève/Acme", "names.nsf", base + "/people.csv"},
                    {"NNOTES_DATA=" + data});
        ASSERT_EQ(import.exitCode, 0) << import.err;
        // A program in a folder outside ASCII: setsso names itself in its
        // usage line.
        CreateDirectoryW(Wide(base + "/Zoë").c_str(), nullptr);
        ASSERT_TRUE(
            CopyFileW(Wide(SETSSO_PROGRAM).c_str(), Wide(base + "/Zoë/setsso.exe").c_str(), FALSE));
    }

    // Runs the case on the console and redirected: the console shows the
    // text the pipes get.
    void Check(const std::string &program, const Case &c)
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = {"NNOTES_DATA=" + data};
        int exitCode = -1;
        int width = 0;
        std::string shown = OnConsole(argv, env, GetParam(), &exitCode, &width);
        EXPECT_EQ(exitCode, c.exitCode) << c.name;
        EXPECT_EQ(shown, Rows(c.out + c.err, width)) << c.name;

        ToolRun piped = RunTool(argv, env);
        EXPECT_EQ(piped.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(piped.out, c.out) << c.name;
        EXPECT_EQ(piped.err, c.err) << c.name;
    }

    static std::string base;
    static std::string data;
};

std::string Console::base;
std::string Console::data;

// `path` with its '/' turned into '\\', as the engine names a folder.
std::string Backslashed(std::string path)
{
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

TEST_P(Console, Dirctl)
{
    const Case cases[] = {
        {"servers, standard output", {"servers"}, 0, "Genève/Acme\n東京/Acme\n", ""},
        // A byte at a time: each field of the list goes out so.
        {"list", {"list", "Genève/Acme", "names.nsf"}, 0, "1\tPerson\tŁukasz Müller 王\n", ""},
        {"get", {"get", "Genève/Acme", "names.nsf", "1", "LastName"}, 0, "Müller 王\n", ""},
        {"a failure, standard error",
         {"databases", "Zürich/Acme"},
         2,
         "",
         "dirctl: cannot list the databases of server \"Zürich/Acme\": status 32789: Unknown "
         "server: no directory server of that name\n"
         "dirctl: the servers in " +
             Backslashed(data) + ": \"Genève/Acme\", \"東京/Acme\"\n"},
    };
    for (const Case &c : cases)
        Check(DIRCTL_PROGRAM, c);
}

TEST_P(Console, NamesSetssoAndMonitor)
{
    const std::string cache = base + "/Zoë/names.txt";
    const std::string nowhere = base + "/Zoë/nowhere/names.txt";
    const std::string setsso = base + "/Zoë/setsso.exe";
    const std::string unknown = "NSFDbOpenExtended rc 32789: Unknown server: no directory server "
                                "of that name\n";
    const struct {
        std::string program;
        Case c;
    } cases[] = {
        {NAMES_PROGRAM,
         {"names, unknown server",
          {"Zürich/Acme", cache},
          21,
          "",
          unknown + "Directory error 21, probably with server name Zürich/Acme\n"}},
        {NAMES_PROGRAM,
         {"names, no cache file",
          {"東京/Acme", nowhere},
          5,
          "",
          "Cannot open " + nowhere + " for writing\n"}},
        {setsso,
         {"setsso, usage",
          {"Genève/Acme", "１２", "CN=x"},
          1,
          "",
          "Note ID must be numeric\nUsage:  " + setsso + " servername noteid ssoname\n"}},
        {MONITOR_PROGRAM,
         {"quorix-monitor, no reply file",
          {"--replies", nowhere},
          1,
          "",
          "quorix-monitor: cannot read " + nowhere + ": No such file or directory\n"}},
    };
    for (const auto &run : cases)
        Check(run.program, run.c);
}

// A program without the manifest holds its text in the process code page
// (1252 here): a console shows it as the letters it is, a pipe gets its
// bytes.
TEST_P(Console, TextInTheProcessCodePage)
{
    int exitCode = -1;
    int width = 0;
    EXPECT_EQ(OnConsole({ANSI_TOOL, "say", "Genève"}, {}, GetParam(), &exitCode, &width),
              "Genève\n");
    EXPECT_EQ(exitCode, 0);
    ToolRun piped = RunTool({ANSI_TOOL, "say", "Genève"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.out, "Gen\xE8ve\n");
}

INSTANTIATE_TEST_SUITE_P(CodePages, Console, ::testing::Values(850u, 932u, 65001u),
                         [](const ::testing::TestParamInfo<UINT> &p) {
                             return "cp" + std::to_string(p.param);
                         });

} // namespace
