/*
 * list-databases - prints the network path of every directory database of
 * the data directory in effect (NNOTES_DATA), one per line, as names and
 * setsso take it ("Alpha/Acme!!names.nsf"; a database of the local server
 * is its file name alone).  A small program built on the installed
 * libnnotes, in C:
 *
 *   cc list-databases.c $(pkg-config --cflags --libs nnotes) -o list-databases
 *
 * or with CMake, from the CMakeLists.txt beside it (find_package(nnotes)).
 * Exit status 0, or 1 with the library's message on standard error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nnotes.h"
#include "nnotes_admin.h"

/* The names one listing gave, each allocated; the caller frees them with
 * FreeNames. */
typedef struct Names {
    char **names;
    size_t count;
} Names;

/* NnNameProc that appends a copy of `name` to the Names at `param`:
 * the servers are collected first and their databases listed after, so that
 * no listing runs inside another's callback. */
static Status NNOTES_CALL AddName(void *param, const char *name)
{
    Names *list = (Names *)param;
    char **grown = (char **)realloc(list->names, (list->count + 1) * sizeof *grown);
    if (grown == NULL)
        return ERR_NO_MEMORY;
    list->names = grown;
    list->names[list->count] = (char *)malloc(strlen(name) + 1);
    if (list->names[list->count] == NULL)
        return ERR_NO_MEMORY;
    strcpy(list->names[list->count], name);
    list->count++;
    return NOERROR;
}

/* Frees every name of `list` and the list's array. */
static void FreeNames(Names *list)
{
    size_t i;
    for (i = 0; i < list->count; i++)
        free(list->names[i]);
    free(list->names);
    list->names = NULL;
    list->count = 0;
}

/* Prints "list-databases: WHAT: the library's text of status" on standard
 * error and returns 1, the exit status of a failure. */
static int Fail(const char *what, Status status)
{
    char text[MAXSTATUSTEXT];
    LoadStatusText(0, (Status)(status & ERR_MASK), text, sizeof text);
    fprintf(stderr, "list-databases: %s: %s\n", what, text);
    return 1;
}

/* Prints the network path of each database of each server, servers and
 * files in the library's order. */
static int ListAll(void)
{
    Names servers = {NULL, 0};
    Status status = NnListServers(AddName, &servers);
    int result = 0;
    size_t s, f;
    if (status != NOERROR) {
        FreeNames(&servers);
        return Fail("listing the servers", status);
    }
    for (s = 0; s < servers.count && result == 0; s++) {
        Names files = {NULL, 0};
        status = NnListDatabases(servers.names[s], AddName, &files);
        if (status != NOERROR)
            result = Fail(servers.names[s], status);
        for (f = 0; f < files.count && result == 0; f++) {
            char path[MAXPATH];
            status = BuildNetPath("", servers.names[s], files.names[f], path);
            if (status != NOERROR)
                result = Fail(files.names[f], status);
            else
                printf("%s\n", path);
        }
        FreeNames(&files);
    }
    FreeNames(&servers);
    return result;
}

/* Initialises the library (which reads NNOTES_DATA), lists, terminates. */
int main(int argc, char **argv)
{
    int result;
    Status status = NotesInitExtended(argc, argv);
    if (status != NOERROR)
        return Fail("initialising the library", status);
    result = ListAll();
    NotesTerminate();
    return result;
}
