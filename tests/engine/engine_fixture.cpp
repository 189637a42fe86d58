/*
 * Ties each engine test to a data folder of its own: SetUp makes it, names it in NNOTES_DATA and
 * starts the library on it, and TearDown stops the library before deleting it. In between, Create
 * makes a database and goes through Open for the handle, with which Add stores notes and Value
 * reads them back by ID. Create and Add report failures to GoogleTest themselves, while Open
 * returns its status, so that a test can expect an error. StartReadyChild needs no fixture: it
 * runs a program on a given folder and waits for it over a pipe.
 */
#include "engine_fixture.h"

#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    // The result is ignored and 0 returned, so that the walk goes on past an entry that cannot be
    // removed.
    remove(path);
    return 0;
}

void RemoveTree(const std::string &path)
{
    // FTW_DEPTH hands over the contents before their folder, as remove takes only an empty one.
    // FTW_PHYS does not follow symbolic links, so what they point to stays.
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
    // EXPECT and not ASSERT, which works only in functions returning void.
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
    // The name is compared by its length: item "FormX" agrees with "Form" in four characters, but
    // 5 is not 4. The loop does not stop at a match, so the last of several wins.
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

pid_t StartReadyChild(const char *program, const std::string &data,
                      const std::vector<std::string> &args, int *out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::string env = "NNOTES_DATA=" + data;
    std::vector<char *> envp;
    // The inherited NNOTES_DATA is left out, so that the child finds just the one added below.
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "NNOTES_DATA=", 12) != 0)
            envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    std::vector<char *> argv = {const_cast<char *>(program)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Must come before the read: with this write end open, a child that ends without a word would
    // leave the read waiting for ever.
    close(fds[1]);
    char ready[6] = {};
    // Six bytes are "ready" and one more. End of file or a short read counts as failure, and
    // waitpid keeps the killed child from staying a zombie.
    if (pid > 0 && read(fds[0], ready, sizeof ready) != 6) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // The caller now owns the descriptor and must close it; on failure *out is left untouched.
    if (pid > 0 && out != nullptr)
        *out = fds[0];
    else
        close(fds[0]);
    return pid;
}
