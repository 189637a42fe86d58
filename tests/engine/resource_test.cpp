// What the engine says when the system refuses it something: a full disk, no
// file descriptor left, a folder the reader may not write to.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "engine_fixture.h"
#include "in_child.h"

namespace
{

constexpr Status kNoMount = 0xffff; // the child could not mount a file system of its own

class Resources : public Engine
{
  protected:
    static Status Search(DbHandle db)
    {
        return NSFSearch(
            db, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALL, nullptr,
            [](void *, const SEARCH_MATCH *, const ITEM_TABLE *) -> Status { return NOERROR; },
            nullptr, nullptr);
    }

    Status OpenAndSearch()
    {
        DbHandle db = 0;
        Status status = Open("Alpha/Acme", "names.nsf", &db);
        if (status == NOERROR)
            status = Search(db);
        CloseDatabase(db);
        return status;
    }

    void Persons(DbHandle db)
    {
        for (const char *first : {"Ann", "Bob", "Cy"})
            Add(db, {{"Form", "Person"}, {"FirstName", first}, {"LastName", "Lee"}});
    }
};

// Writes to `path` until the file system has no byte left.
void Fill(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    static const char zeros[65536] = {};
    while (write(fd, zeros, sizeof zeros) > 0) {
    }
    while (write(fd, zeros, 1) > 0) {
    }
    close(fd);
}

enum class Limit { FullFileSystem, FileSizeLimit };
enum class Call { Open, Create, Save, OpenAfterFailedSave };

TEST_F(Resources, AFullDiskGivesTheDiskFullStatus)
{
    // Opening and searching on a full file system needs no room: the log
    // and its index stay beside the database from its last writer, also
    // when that writer's commit failed for want of room.
    const struct {
        Limit limit;
        Call call;
        const char *what;
        Status expected;
    } cases[] = {
        {Limit::FullFileSystem, Call::Open, "opening, on a full file system", NOERROR},
        {Limit::FullFileSystem, Call::Create, "creating, on a full file system",
         ERR_DISK_FULL | STS_SERVER},
        {Limit::FullFileSystem, Call::Save, "saving, on a full file system",
         ERR_DISK_FULL | STS_SERVER},
        {Limit::FullFileSystem, Call::OpenAfterFailedSave,
         "opening, after a save failed on a full file system", NOERROR},
        {Limit::FileSizeLimit, Call::Open, "opening, with files at the size limit",
         ERR_DISK_FULL | STS_SERVER},
        {Limit::FileSizeLimit, Call::Create, "creating, with files at the size limit",
         ERR_DISK_FULL | STS_SERVER},
    };
    for (const auto &c : cases) {
        std::string folder = data + "/small";
        mkdir(folder.c_str(), 0700);
        std::string result = InChild([&]() -> Status {
            // A file system of 2 MiB, in a mount namespace of the child's own
            // so that it goes when the child does.
            if (c.limit == Limit::FullFileSystem &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") != 0))
                return kNoMount;
            NotesTerminate();
            setenv("NNOTES_DATA", (folder + "/data").c_str(), 1);
            DbHandle db = 0;
            if (NotesInitExtended(0, nullptr) != NOERROR ||
                NnCreateDatabase("Alpha/Acme", "names.nsf") != NOERROR ||
                Open("Alpha/Acme", "names.nsf", &db) != NOERROR)
                return 1;
            Persons(db);
            if (c.call != Call::Save)
                CloseDatabase(db);
            if (c.call == Call::OpenAfterFailedSave) {
                // A log folded and emptied (by the sqlite3 shell, say), so
                // that the save must grow it.
                FoldLog(File());
                if (Open("Alpha/Acme", "names.nsf", &db) != NOERROR)
                    return 1;
            }
            if (c.limit == Limit::FullFileSystem) {
                Fill(folder + "/filler");
            } else {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit small;
                getrlimit(RLIMIT_FSIZE, &small);
                small.rlim_cur = 8192;
                if (setrlimit(RLIMIT_FSIZE, &small) != 0)
                    return 1;
            }
            switch (c.call) {
            case Call::Open:
                return OpenAndSearch();
            case Call::Create:
                return NnCreateDatabase("Beta/Acme", "names.nsf");
            case Call::Save:
            case Call::OpenAfterFailedSave: {
                NoteHandle note = 0;
                NnNoteCreate(db, NOTE_CLASS_DOCUMENT, &note);
                std::string big(50000, 'x');
                NSFItemSetText(note, "Comment", big.data(), static_cast<uint32_t>(big.size()));
                Status saved = NSFNotesUpdate(note, 0);
                CloseNote(note);
                CloseDatabase(db);
                if (c.call == Call::Save || saved != (ERR_DISK_FULL | STS_SERVER))
                    return saved;
                // The disk stays full: what the failed save gave back is
                // taken again, as by whatever filled it.
                Fill(folder + "/refill");
                return OpenAndSearch();
            }
            }
            return 1;
        });
        RemoveTree(folder);
        if (result == Hex(kNoMount)) {
            printf("not tried (no tmpfs can be mounted here): %s\n", c.what);
            continue;
        }
        EXPECT_EQ(result, Hex(c.expected)) << c.what;
    }
}

TEST_F(Resources, RunningOutOfDescriptorsIsNotPermissionDenied)
{
    DbHandle db = Create();
    Persons(db);
    CloseDatabase(db);
    // One search here first: UBSan, when the tests run under it, checks a
    // virtual call once per type and needs a descriptor to do it, which
    // the children below would not have.
    ASSERT_EQ(OpenAndSearch(), NOERROR);
    // From no descriptor to spare to plenty: each call that fails on the way
    // must say why.
    bool ranOut = false, enough = false;
    for (int spare = 0; spare <= 16; spare++) {
        std::string result = InChild([&] {
            // The limit below which exactly `spare` numbers are free.
            std::set<int> open;
            if (DIR *d = opendir("/proc/self/fd")) {
                while (struct dirent *e = readdir(d))
                    if (e->d_name[0] != '.')
                        open.insert(atoi(e->d_name));
                closedir(d);
            }
            int limit = 0;
            for (int free = 0; open.count(limit) != 0 || free < spare; limit++)
                free += open.count(limit) == 0 ? 1 : 0;
            struct rlimit few;
            getrlimit(RLIMIT_NOFILE, &few);
            few.rlim_cur = static_cast<rlim_t>(limit);
            if (setrlimit(RLIMIT_NOFILE, &few) != 0)
                return Status(1);
            return OpenAndSearch();
        });
        ranOut |= result == Hex(ERR_TOO_MANY_HANDLES | STS_SERVER);
        enough |= result == Hex(NOERROR);
        EXPECT_TRUE(result == Hex(NOERROR) || result == Hex(ERR_TOO_MANY_HANDLES | STS_SERVER))
            << spare << " descriptors to spare: " << result;
    }
    EXPECT_TRUE(ranOut);
    EXPECT_TRUE(enough);
}

TEST_F(Resources, AReaderWhoMayNotWriteTheFolderIsToldSo)
{
    DbHandle db = Create();
    Persons(db);
    NoteId id = Add(db, {{"Form", "Person"}});
    CloseDatabase(db);
    // The folder and files readable by all, writable by their owner only; the
    // reader is "nobody" (or, when the tests do not run as root, the folder
    // is made read-only for its owner too).
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(data.c_str(), root ? 0755 : 0555), 0);
    ASSERT_EQ(chmod((data + "/catalogue.sqlite").c_str(), 0644), 0);
    ASSERT_EQ(chmod(File().c_str(), 0644), 0);
    auto reader = [&]() -> Status {
        const uid_t nobody = 65534;
        if (root && (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody)))
            return 1;
        return OpenAndSearch();
    };
    // The log and its index stay beside the database between runs: readable
    // by the reader too, they are all it needs.
    for (const char *suffix : {"-wal", "-shm"})
        ASSERT_EQ(chmod((File() + suffix).c_str(), 0644), 0) << suffix;
    EXPECT_EQ(InChild(reader), Hex(NOERROR));
    // Without them (folded in and removed, as the sqlite3 shell does when it
    // closes the file) the reader would have to make the index beside the
    // database, and cannot.
    chmod(data.c_str(), 0700);
    FoldLog(File());
    remove((File() + "-wal").c_str());
    remove((File() + "-shm").c_str());
    ASSERT_EQ(chmod(data.c_str(), root ? 0755 : 0555), 0);
    EXPECT_EQ(InChild(reader), Hex(ERR_FOLDER_READ_ONLY | STS_SERVER));
    // A writer has it open, so the index is there to share: the reader reads.
    if (root) {
        pid_t writer =
            StartReadyChild(ENGINE_CHILD, data, {"Alpha/Acme", "names.nsf", std::to_string(id)});
        ASSERT_GT(writer, 0);
        EXPECT_EQ(InChild(reader), Hex(NOERROR));
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    chmod(data.c_str(), 0700);
}

} // namespace
