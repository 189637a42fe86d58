/*
 * catalogue/copy.h - dirctl copy: one directory database into another data
 * location (a folder or a PostgreSQL URI), note IDs and times kept.
 */
#ifndef DIRCTL_COPY_H
#define DIRCTL_COPY_H

/* Runs "dirctl copy SERVER FILE TARGET"; returns dirctl's exit code.  The
 * library is initialised by the caller.  `target` is the command-line
 * argument itself: a password in it is overwritten there. */
int CommandCopy(const char *server, const char *file, char *target);

#endif
