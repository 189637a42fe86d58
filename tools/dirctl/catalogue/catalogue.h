/*
 * catalogue/catalogue.h - the commands of dirctl that work on the data
 * directory as a whole and on its databases as such
 * (catalogue/catalogue.cpp).  The library is started by the caller; each
 * returns dirctl's exit code, after its message.
 */
#ifndef DIRCTL_CATALOGUE_H
#define DIRCTL_CATALOGUE_H

/* create: the database `file` of `server`, and the server when it is new. */
int CommandCreate(const char *server, const char *file);
/* upgrade: a database of an earlier version brought up to date. */
int CommandUpgrade(const char *server, const char *file);
int CommandServers();
int CommandDatabases(const char *server);
/* drop: asks first on a terminal, unless `yes`. */
int CommandDrop(const char *server, const char *file, bool yes);
int CommandWhere();

#endif
