/*
 * pg_environment_win.cpp - ParametersFromEnvironment (pg_environment.h) on
 * Windows: the password and the password file from the wide environment
 * and the shell's own folder, for a process whose code page is not UTF-8.
 */
#include <windows.h>

#include <shlobj.h>
#include <stdlib.h>

#include "postgres/pg_environment.h"

namespace nn::pg
{

namespace
{

/* The variable `name` of the wide environment: false when it is not set or
 * is empty. */
bool WideSetting(const wchar_t *name, std::wstring *out)
{
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n <= 1)
        return false;
    out->assign(n, L'\0');
    DWORD got = GetEnvironmentVariableW(name, out->data(), n);
    if (got == 0 || got >= n)
        return false;
    out->resize(got);
    return true;
}

/* `wide` in code page `to`; false when a character does not convert (no
 * best-fit look-alike either). */
bool Narrowed(UINT to, const std::wstring &wide, std::string *out)
{
    BOOL lost = FALSE;
    BOOL *lostFlag = to == CP_UTF8 ? nullptr : &lost;
    DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(to, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, lostFlag);
    if (n <= 0 || lost)
        return false;
    out->assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(to, flags, wide.data(), static_cast<int>(wide.size()), out->data(), n,
                        nullptr, nullptr);
    return true;
}

} // namespace

std::vector<EnvironmentParameter> ParametersFromEnvironment()
{
    std::vector<EnvironmentParameter> out;
    if (GetACP() == CP_UTF8)
        return out;
    // The password as the server has it, in UTF-8, where the code page's
    // own text of it is other bytes (any letter outside ASCII).
    std::wstring password;
    std::string utf8;
    if (WideSetting(L"PGPASSWORD", &password) && Narrowed(CP_UTF8, password, &utf8)) {
        const char *seen = getenv("PGPASSWORD");
        if (seen == nullptr || utf8 != seen)
            out.push_back({"password", utf8});
    }
    // The password file where libpq looks for it, which libpq opens by a
    // path in the code page: when the path has a letter the code page
    // lacks, its short form, if the file and the volume have one.
    std::wstring file;
    if (!WideSetting(L"PGPASSFILE", &file)) {
        wchar_t appData[MAX_PATH];
        if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData) != S_OK)
            return out;
        file = std::wstring(appData) + L"\\postgresql\\pgpass.conf";
    }
    std::string narrow;
    if (Narrowed(CP_ACP, file, &narrow))
        return out; // libpq names it rightly itself
    DWORD n = GetShortPathNameW(file.c_str(), nullptr, 0);
    std::wstring shortName(n, L'\0');
    if (n == 0 || (n = GetShortPathNameW(file.c_str(), shortName.data(), n)) >= shortName.size())
        return out;
    shortName.resize(n);
    if (Narrowed(CP_ACP, shortName, &narrow))
        out.push_back({"passfile", narrow});
    return out;
}

} // namespace nn::pg
