/*
 * os_file_win.cpp - os_file.h on Windows, where a file is opened as the C
 * library opens it: the links and FIFOs of a POSIX folder do not arise.
 */
#include "os_file.h"

FILE *OsOpenOutput(const char *path)
{
    return fopen(path, "wb");
}
