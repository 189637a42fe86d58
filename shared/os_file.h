/*
 * os_file.h - opening the files the tools write, safely on a path that
 * another local user may have prepared.  One file per platform stands
 * behind it: os_file_posix.cpp, os_file_win.cpp.
 */
#ifndef SSODIR_OS_FILE_H
#define SSODIR_OS_FILE_H

#include <stdio.h>

/* Opens `path` for writing in binary mode as fopen(path, "wb") does: the
 * file is created, or truncated when it is there.  Null with errno set when
 * it cannot be opened; the caller closes what it gets.
 *
 * On POSIX systems two things that fopen would do are refused:
 *   - following a symbolic link that lies in a folder anyone may write to
 *     and whose sticky bit is set (/tmp), when the link belongs neither to
 *     this user nor to the folder's owner (EACCES): such a link is how
 *     another user makes a program of ours truncate a file of its owner's.
 *     This is the rule of Linux's fs.protected_symlinks, applied to every
 *     link of the path whatever that setting says;
 *   - writing a file or FIFO that another user made in such a folder, when
 *     it belongs neither to this user nor to the folder's owner (EACCES,
 *     and the file is left as it was): the rule of fs.protected_regular
 *     and fs.protected_fifos, whatever those settings say;
 *   - waiting for a reader: a FIFO that nobody reads fails at once (ENXIO)
 *     instead of blocking the open for ever.  A FIFO that has a reader, a
 *     terminal and /dev/stdout are written as before. */
FILE *OsOpenOutput(const char *path);

#endif
