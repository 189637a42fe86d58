// A program without the UTF-8 manifest, for the Windows tests' scripts
// (tests/win32/postgres.sh): it calls nnotes.dll in the process code page
// (1252 under LANG=de_DE.UTF-8), as an older program does.
//   ansi_tool appdata        the folder libpq takes for %APPDATA%, in UTF-8
//   ansi_tool open SERVER    opens names.nsf on SERVER: the status text, and
//                            the error number as the exit code
//   ansi_tool say TEXT       TEXT, as the command line gives it in the
//                            process code page, and a new line, through
//                            console.h (for console_test)
#include <windows.h>

#include <shlobj.h>
#include <stdio.h>
#include <string.h>

#include "console.h"
#include "nnotes.h"

// The shell's folder for the user's roaming data, which libpq reads for
// its password file, through the wide call, so that no letter of the
// profile's name is lost (a console's `echo %APPDATA%` gives Lukasz for
// Łukasz).
static int PrintAppData()
{
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder) != S_OK)
        return 1;
    char utf8[4 * MAX_PATH];
    int n = WideCharToMultiByte(CP_UTF8, 0, folder, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n <= 0)
        return 1;
    fwrite(utf8, 1, static_cast<size_t>(n - 1), stdout);
    return 0;
}

static int Open(const char *server)
{
    Status status = NotesInitExtended(0, nullptr);
    char path[MAXPATH];
    DbHandle db = 0;
    if (status == NOERROR && (status = BuildNetPath("", server, "names.nsf", path)) == NOERROR &&
        (status = NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr)) ==
            NOERROR)
        CloseDatabase(db);
    char text[256];
    LoadStatusText(0, status, text, sizeof text);
    printf("%s\n", status == NOERROR ? "opened" : text);
    NotesTerminate();
    return status & ERR_MASK;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "appdata") == 0)
        return PrintAppData();
    if (argc == 3 && strcmp(argv[1], "open") == 0)
        return Open(argv[2]);
    if (argc == 3 && strcmp(argv[1], "say") == 0)
        return ConsolePrint(stdout, "%s\n", argv[2]) < 0;
    fprintf(stderr, "usage: ansi_tool appdata | ansi_tool open SERVER | ansi_tool say TEXT\n");
    return 1;
}
