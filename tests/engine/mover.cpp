// A writer in a process of its own that keeps a total constant: over and over
// it takes two live documents picked at random from the whole note-ID range,
// moves one unit of their "Counter" item from one to the other and marks
// both with the number of the move in "Stamp", the two notes in one
// transaction.  Says "ready" on standard output after the first move; on
// SIGTERM it finishes the move under way and prints
// "moves N slowest SECONDS" (the longest transaction) before exiting 0.
//
//   engine_mover SERVER FILE HIGHEST_NOTE_ID     (NNOTES_DATA from the environment)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "nnotes.h"
#include "nnotes_admin.h"

namespace
{

volatile sig_atomic_t stopping = 0;

void OnTerm(int)
{
    stopping = 1;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The counter of an open note; false when it has none (not one of ours).
bool Counter(NoteHandle note, long *value)
{
    NnItemInfo item;
    for (uint32_t i = 0; NnItemGet(note, i, &item) == NOERROR; i++)
        if (std::string(item.name, item.nameLength) == "Counter") {
            *value =
                strtol(std::string(static_cast<const char *>(item.value), item.valueLength).c_str(),
                       nullptr, 10);
            return true;
        }
    return false;
}

Status SetText(NoteHandle note, const char *name, long value)
{
    std::string text = std::to_string(value);
    return NSFItemSetText(note, name, text.data(), static_cast<uint32_t>(text.size()));
}

// Opens a live document with a counter; 0 when that ID is not one.
NoteHandle OpenCounted(DbHandle db, NoteId id, long *value)
{
    NoteHandle note = 0;
    if (NSFNoteOpen(db, id, 0, &note) != NOERROR)
        return 0;
    NnNoteInfo info = {};
    if (NnNoteGetInfo(note, &info) != NOERROR || info.noteClass != NOTE_CLASS_DOCUMENT ||
        !Counter(note, value)) {
        CloseNote(note);
        return 0;
    }
    return note;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 1;
    char path[MAXPATH];
    DbHandle db = 0;
    if (NotesInitExtended(argc, argv) != NOERROR || BuildNetPath("", argv[1], argv[2], path) ||
        NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr) != NOERROR)
        return 2;
    unsigned long highest = strtoul(argv[3], nullptr, 10);
    if (highest < 2)
        return 1;
    signal(SIGTERM, OnTerm);
    unsigned long long seed = 88172645463325252ull;
    auto next = [&]() -> NoteId {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<NoteId>(1 + seed % highest);
    };
    double slowest = 0;
    long moves = 0;
    while (!stopping) {
        NoteId fromId = next(), toId = next();
        if (fromId == toId)
            continue;
        double start = Now();
        if (NnBatchBegin(db) != NOERROR)
            return 3;
        long from = 0, to = 0;
        NoteHandle a = OpenCounted(db, fromId, &from);
        NoteHandle b = a != 0 ? OpenCounted(db, toId, &to) : 0;
        if (b == 0) {
            CloseNote(a);
            NnBatchEnd(db, 0);
            continue;
        }
        long move = moves + 1;
        Status s = SetText(a, "Counter", from - 1);
        if (s == NOERROR)
            s = SetText(a, "Stamp", move);
        if (s == NOERROR)
            s = SetText(b, "Counter", to + 1);
        if (s == NOERROR)
            s = SetText(b, "Stamp", move);
        if (s == NOERROR)
            s = NSFNotesUpdate(a, 0);
        if (s == NOERROR)
            s = NSFNotesUpdate(b, 0);
        CloseNote(a);
        CloseNote(b);
        Status ended = NnBatchEnd(db, s == NOERROR);
        if (s != NOERROR || ended != NOERROR) {
            fprintf(stderr, "engine_mover: move %ld failed: %u %u\n", move, s, ended);
            return 4;
        }
        moves = move;
        double took = Now() - start;
        if (took > slowest)
            slowest = took;
        if (moves == 1) {
            fputs("ready\n", stdout);
            fflush(stdout);
        }
    }
    printf("moves %ld slowest %.3f\n", moves, slowest);
    CloseDatabase(db);
    NotesTerminate();
    return 0;
}
