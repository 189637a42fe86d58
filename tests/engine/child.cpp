// A writer in a process of its own, for the tests that need one to die in
// the middle of its work: it stores one note over and over, every item of
// each version carrying the version's number, and says "ready" on standard
// output once the first version is stored.
//
//   engine_child SERVER FILE NOTEID     (NNOTES_DATA from the environment)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "nnotes.h"

int main(int argc, char **argv)
{
    if (argc != 4)
        return 1;
    char path[MAXPATH];
    DbHandle db = 0;
    if (NotesInitExtended(argc, argv) != NOERROR || BuildNetPath("", argv[1], argv[2], path) ||
        NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &db, nullptr, nullptr) != NOERROR)
        return 2;
    NoteId id = static_cast<NoteId>(strtoul(argv[3], nullptr, 10));
    for (long version = 1;; version++) {
        NoteHandle note = 0;
        if (NSFNoteOpen(db, id, 0, &note) != NOERROR)
            return 3;
        for (int i = 0; i < 100; i++) {
            std::string name = "Item" + std::to_string(i);
            std::string value = "v" + std::to_string(version) + std::string(300, '.');
            if (NSFItemSetText(note, name.c_str(), value.data(),
                               static_cast<uint32_t>(value.size())) != NOERROR)
                return 4;
        }
        if (NSFNotesUpdate(note, 0) != NOERROR)
            return 5;
        CloseNote(note);
        if (version == 1) {
            fputs("ready\n", stdout);
            fflush(stdout);
        }
    }
}
