/*
 * copy.cpp - NnCopyDatabase: one directory database copied into another
 * data location, of the same backend or another, note IDs and times kept.
 *
 * The source is read in one snapshot (a scan with every item) and each note
 * goes straight into one batch of the target, so memory stays flat and the
 * target gets all of it or nothing.
 */
#include <string.h>

#include "engine.h"
#include "handles.h"
#include "nnotes_admin.h"
#include "os.h"

using namespace nn;

namespace
{

// Receives the notes of the source scan and puts each one into the target's open batch. The target
// is borrowed: Copy declares the store before the sink, so it outlives it.
class CopySink final : public ScanSink
{
  public:
    explicit CopySink(Store *target) : target_(target) {}

    Status OnNote(const NoteView &note) override
    {
        // A failure goes back to the scan as this note's status, and the note is not counted.
        Status status = target_->Restore(note);
        if (status == NOERROR)
            copied++;
        return status;
    }

    uint32_t copied = 0;

  private:
    Store *target_;
};

// Makes a folder absolute so that NnCopyDatabase can compare it with the source location; a server
// location is no path and stays as given.
std::string TargetLocation(const char *target)
{
    std::string location(target);
    if (IsServerLocation(location))
        return location;
    return os::Absolute(location);
}

Status Copy(const std::string &source, const std::string &target, std::string_view server,
            std::string_view file, uint32_t *copied)
{
    std::unique_ptr<Store> from, to;
    // Opened before the target is created, so a missing source leaves no new database behind.
    Status status = OpenStore(source, server, file, &from);
    if (status != NOERROR)
        return status;
    status = CreateStore(target, server, file);
    // An existing target is no failure yet; the note ID check below decides whether it may be
    // filled. The mask compares the error number without the status's top bits.
    if (status != NOERROR && (status & ERR_MASK) != ERR_DB_EXISTS)
        return status;
    if ((status = OpenStore(target, server, file, &to)) != NOERROR)
        return status;
    int64_t used = 0;
    if ((status = to->NextFreeNoteId(&used)) != NOERROR)
        return status;
    // A next free ID above 1 shows that IDs have been used in the target, so it is refused rather
    // than merged into.
    if (used > 1)
        return static_cast<Status>(ERR_DB_EXISTS | STS_SERVER);
    int64_t next = 0, dataModified = 0, nonDataModified = 0;
    // Read before the batch begins, so these early returns leave no batch open.
    if ((status = from->NextFreeNoteId(&next)) != NOERROR ||
        (status = from->Times(&dataModified, &nonDataModified)) != NOERROR)
        return status;
    if ((status = to->BeginBatch()) != NOERROR)
        return status;
    CopySink sink(to.get());
    ScanRequest request;
    request.classMask = NOTE_CLASS_ALL;
    request.items = ScanItems::All;
    int64_t snapshot = 0;
    status = from->Scan(request, sink, &snapshot);
    // Set inside the same batch as the notes, and only after a complete scan, so counters and
    // notes take effect together.
    if (status == NOERROR)
        status = to->RestoreCounters(next, dataModified, nonDataModified);
    // Reached on success and failure alike once the batch has begun; the argument tells whether to
    // keep it. The first error wins, and the result of ending counts only if nothing failed
    // earlier.
    Status ended = to->EndBatch(status == NOERROR);
    if (status == NOERROR)
        status = ended;
    // Filled in only after the batch has ended well; otherwise the caller keeps the 0 set at the
    // start.
    if (status == NOERROR && copied != nullptr)
        *copied = sink.copied;
    return status;
}

} // namespace

extern "C" Status NNOTES_CALL NnCopyDatabase(const char *server, const char *file,
                                             const char *target, uint32_t *copied)
{
    return Guarded([&]() -> Status {
        if (copied != nullptr)
            *copied = 0;
        std::string serverHold, fileHold, targetHold;
        server = CallerName(server, &serverHold);
        file = CallerName(file, &fileHold);
        target = CallerName(target, &targetHold);
        std::string source;
        Status status = DataDirectory(&source);
        if (status != NOERROR)
            return status;
        if (server == nullptr || file == nullptr || target == nullptr)
            return ERR_BAD_ARGUMENT;
        // strnlen stops at MAXPATH, so an overlong name fails the test below without being read
        // further. The 2 is the "!!" of a network path: "Alpha/Acme" and "names.nsf" make 10 + 2 +
        // 9 = 21. A total equal to MAXPATH is refused, as the terminator needs a byte.
        size_t serverLength = strnlen(server, MAXPATH), fileLength = strnlen(file, MAXPATH);
        if ((serverLength == 0 ? fileLength : serverLength + 2 + fileLength) >= MAXPATH)
            return ERR_PATH_TOO_LONG;
        std::string_view s(server, serverLength), f(file, fileLength);
        if (!ValidServerName(s) || !ValidFileName(f))
            return ERR_BAD_ARGUMENT;
        std::string to = TargetLocation(target);
        if (to.empty())
            return static_cast<Status>(ERR_DATA_DIRECTORY | STS_SERVER);
        if (to == source)
            return ERR_BAD_ARGUMENT; // a database cannot be copied onto itself
        return Copy(source, to, s, f, copied);
    });
}
