// RunTool and the file helpers on Windows: CreateProcessW with pipes for the
// child's output streams and NUL for its input.  The arguments and the
// environment are UTF-8 and reach the child as the Unicode text they are,
// as a user's typing does, whatever the code page of the test or the child.
#include "runtool.h"

#include <direct.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

// One argument as the C runtime's command-line parser reads it back:
// quoted, with the backslashes before a quote doubled.
void AppendQuoted(std::string &line, const std::string &argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += argument;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        if (c == '"')
            line.append(backslashes * 2 + 1, '\\');
        else
            line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

std::wstring Wide(const std::string &utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string Utf8(const wchar_t *wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n > 0 ? n : 1), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), n, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

std::string NameOf(const std::string &entry)
{
    std::string name = entry.substr(0, entry.find('=', 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return name;
}

// The test's environment with `env` added or put in place, as a block of
// NUL-terminated entries sorted by name, as Windows keeps it.
std::wstring EnvironmentBlock(const std::vector<std::string> &env)
{
    std::vector<std::string> entries;
    wchar_t *strings = GetEnvironmentStringsW();
    for (const wchar_t *p = strings; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::string entry = Utf8(p);
        bool replaced = false;
        for (const std::string &add : env)
            if (NameOf(add) == NameOf(entry))
                replaced = true;
        if (!replaced)
            entries.push_back(entry);
    }
    if (strings != nullptr)
        FreeEnvironmentStringsW(strings);
    for (const std::string &add : env)
        if (add.find('=', 1) != std::string::npos)
            entries.push_back(add);
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const std::string &a, const std::string &b) { return NameOf(a) < NameOf(b); });
    std::wstring block;
    for (const std::string &entry : entries)
        block += Wide(entry) + L'\0';
    block += L'\0';
    return block;
}

// Reads the pipe to its end.  The child's standard streams are text
// streams, which on Windows end each line in CR LF: that is turned back into
// LF, so that a test holds the same expectations on every platform.
void Drain(HANDLE pipe, std::string *into)
{
    char buf[4096];
    DWORD n = 0;
    std::string raw;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
        raw.append(buf, n);
    CloseHandle(pipe);
    for (size_t i = 0; i < raw.size(); i++)
        if (raw[i] != '\r' || i + 1 >= raw.size() || raw[i + 1] != '\n')
            *into += raw[i];
}

} // namespace

ToolRun RunTool(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    ToolRun run;
    std::string commandLine;
    for (const std::string &a : argv) {
        if (!commandLine.empty())
            commandLine += ' ';
        AppendQuoted(commandLine, a);
    }
    std::wstring wideLine = Wide(commandLine);
    std::wstring block = EnvironmentBlock(env);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0))
        return run;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return run;
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process = {};
    BOOL started =
        CreateProcessW(Wide(argv[0]).c_str(), wideLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process);
    DWORD startError = GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        run.err = "spawn failed: error " + std::to_string(startError);
        return run;
    }
    CloseHandle(process.hThread);
    std::thread errReader(Drain, errRead, &run.err);
    Drain(outRead, &run.out);
    errReader.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code))
        run.exitCode = static_cast<int>(code);
    CloseHandle(process.hProcess);
    return run;
}

std::string MakeTempDir()
{
    char base[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof base, base);
    if (length == 0 || length > MAX_PATH)
        return "";
    std::string dir(base, length);
    std::replace(dir.begin(), dir.end(), '\\', '/');
    if (dir.back() != '/')
        dir += '/';
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; attempt++) {
        char name[64];
        snprintf(name, sizeof name, "ssodir-test-%lu-%u", GetCurrentProcessId(), ++counter);
        if (_mkdir((dir + name).c_str()) == 0)
            return dir + name;
    }
    return "";
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string &path)
{
    struct _stat st;
    return _stat(path.c_str(), &st) == 0;
}
