/*
 * catalogue/catalogue.h - the commands of dirctl that work on the data
 * directory as a whole (catalogue/catalogue.cpp).
 */
#ifndef DIRCTL_CATALOGUE_H
#define DIRCTL_CATALOGUE_H

int CommandServers();
int CommandDatabases(const char *server);
int CommandDrop(const char *server, const char *file, bool yes);
int CommandWhere();

#endif
