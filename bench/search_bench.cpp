/*
 * search_bench - times NSFSearch over a directory with a callback that does
 * nothing, the floor under any tool that reads the directory.
 *
 *   NNOTES_DATA=DIR search_bench SERVER [FILE [RUNS]]
 *
 * Prints the notes seen and the fastest of RUNS (default 3) wall times for a
 * search without summaries, one with summaries and an empty callback, and
 * one whose callback reads four items with ReadSummaryText as names does.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "nnotes.h"

namespace
{

long notesSeen;

Status Empty(void *, const SEARCH_MATCH *, const ITEM_TABLE *)
{
    notesSeen++;
    return NOERROR;
}

Status ReadNames(void *, const SEARCH_MATCH *, const ITEM_TABLE *summary)
{
    char value[128];
    ReadSummaryText(summary, "Form", value, sizeof value);
    ReadSummaryText(summary, "FirstName", value, sizeof value);
    ReadSummaryText(summary, "MiddleInitial", value, sizeof value);
    ReadSummaryText(summary, "LastName", value, sizeof value);
    notesSeen++;
    return NOERROR;
}

double Seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: search_bench SERVER [FILE [RUNS]]\n");
        return 1;
    }
    const char *file = argc > 2 ? argv[2] : "names.nsf";
    int runs = argc > 3 ? atoi(argv[3]) : 3;
    char path[MAXPATH];
    DbHandle db = 0;
    Status status = NotesInitExtended(argc, argv);
    if (status == NOERROR)
        status = BuildNetPath("", argv[1], file, path);
    if (status == NOERROR)
        status = NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr);
    const struct {
        const char *name;
        uint16_t flags;
        SearchProc callback;
    } kinds[] = {{"no summary", 0, Empty},
                 {"empty callback", SEARCH_SUMMARY, Empty},
                 {"ReadSummaryText x4", SEARCH_SUMMARY, ReadNames}};
    for (const auto &kind : kinds) {
        double best = 0;
        for (int run = 0; run < runs && status == NOERROR; run++) {
            notesSeen = 0;
            double start = Seconds();
            status = NSFSearch(db, 0, nullptr, kind.flags, NOTE_CLASS_DOCUMENT, nullptr,
                               kind.callback, nullptr, nullptr);
            double took = Seconds() - start;
            if (run == 0 || took < best)
                best = took;
        }
        if (status == NOERROR)
            printf("%-20s %ld notes  %.3f s\n", kind.name, notesSeen, best);
    }
    if (status != NOERROR) {
        char text[MAXSTATUSTEXT];
        LoadStatusText(0, status, text, sizeof text);
        fprintf(stderr, "search_bench: status %u: %s\n", status, text);
    }
    if (db != 0)
        CloseDatabase(db);
    NotesTerminate();
    return status == NOERROR ? 0 : 2;
}
