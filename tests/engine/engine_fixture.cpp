#include "engine_fixture.h"

#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void RemoveTree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Hex(Status status)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04X", status);
    return text;
}

void Engine::SetUp()
{
    data = MakeTempDir();
    ASSERT_FALSE(data.empty());
    setenv("NNOTES_DATA", data.c_str(), 1);
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
}

void Engine::TearDown()
{
    NotesTerminate();
    RemoveTree(data);
}

Status Engine::Open(const char *server, const char *file, DbHandle *db)
{
    char path[MAXPATH];
    Status status = BuildNetPath("", server, file, path);
    if (status != NOERROR)
        return status;
    return NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, db, nullptr, nullptr);
}

DbHandle Engine::Create(const char *server, const char *file)
{
    Status status = NnCreateDatabase(server, file);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    DbHandle db = 0;
    status = Open(server, file, &db);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    return db;
}

NoteId Engine::Add(DbHandle db, const Items &items, uint16_t noteClass)
{
    NoteHandle note = 0;
    EXPECT_EQ(NnNoteCreate(db, noteClass, &note), NOERROR);
    for (const auto &item : items)
        EXPECT_EQ(NSFItemSetText(note, item.first.c_str(), item.second.data(),
                                 static_cast<uint32_t>(item.second.size())),
                  NOERROR);
    Status status = NSFNotesUpdate(note, 0);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    NnNoteInfo info = {};
    NnNoteGetInfo(note, &info);
    CloseNote(note);
    return info.noteId;
}

std::string Engine::Value(DbHandle db, NoteId id, const char *item)
{
    NoteHandle note = 0;
    Status status = NSFNoteOpen(db, id, 0, &note);
    if (status != NOERROR)
        return "<status " + Hex(status) + ">";
    std::string value = "<absent>";
    NnItemInfo info;
    for (uint32_t i = 0; NnItemGet(note, i, &info) == NOERROR; i++)
        if (strncasecmp(info.name, item, info.nameLength) == 0 && strlen(item) == info.nameLength)
            value.assign(static_cast<const char *>(info.value), info.valueLength);
    CloseNote(note);
    return value;
}

std::string Engine::File(const char *server, const char *file)
{
    char path[4096];
    Status status = NnDatabaseFile(server, file, path, sizeof path);
    EXPECT_EQ(status, NOERROR) << Hex(status);
    return status == NOERROR ? path : "";
}
