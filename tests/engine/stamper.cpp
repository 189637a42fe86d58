// A writer in a process of its own that keeps changing notes: over and over
// it picks a live note at random from 1..HIGHEST_NOTE_ID and stores a new
// "Version" in it ("wWRITER.N", N counting this writer's updates), BATCH
// notes per transaction (1: each update on its own; an update another
// writer got in first is skipped).  Says "ready" on standard output after
// its first commit; on SIGTERM it finishes the transaction under way and
// exits 0.
//
//   engine_stamper SERVER FILE HIGHEST_NOTE_ID WRITER BATCH  (NNOTES_DATA from the environment)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6)
        return 1;
    char path[MAXPATH];
    DbHandle db = 0;
    if (NotesInitExtended(argc, argv) != NOERROR || BuildNetPath("", argv[1], argv[2], path) ||
        NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr) != NOERROR)
        return 2;
    unsigned long highest = strtoul(argv[3], nullptr, 10);
    std::string writer = argv[4];
    long batch = strtol(argv[5], nullptr, 10);
    if (highest < 1 || batch < 1)
        return 1;
    signal(SIGTERM, OnTerm);
    unsigned long long seed = 88172645463325252ull ^ std::hash<std::string>()(writer);
    auto next = [&]() -> NoteId {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<NoteId>(1 + seed % highest);
    };
    long updates = 0;
    bool ready = false;
    while (!stopping) {
        if (batch > 1 && NnBatchBegin(db) != NOERROR)
            return 3;
        Status s = NOERROR;
        for (long i = 0; i < batch && s == NOERROR; i++) {
            NoteHandle note = 0;
            if (NSFNoteOpen(db, next(), 0, &note) != NOERROR)
                continue; // deleted, or not there
            std::string value = "w" + writer + "." + std::to_string(updates + 1);
            s = NSFItemSetText(note, "Version", value.data(), static_cast<uint32_t>(value.size()));
            if (s == NOERROR)
                s = NSFNotesUpdate(note, 0);
            CloseNote(note);
            if (batch == 1 && (s & ERR_MASK) == ERR_NOTE_CONFLICT)
                s = NOERROR;
            else if (s == NOERROR)
                updates++;
        }
        if (batch > 1 && s == NOERROR)
            s = NnBatchEnd(db, 1);
        if (s != NOERROR) {
            fprintf(stderr, "engine_stamper: update %ld failed: %u\n", updates + 1, s);
            return 4;
        }
        if (!ready) {
            ready = true;
            fputs("ready\n", stdout);
            fflush(stdout);
        }
    }
    CloseDatabase(db);
    NotesTerminate();
    return 0;
}
