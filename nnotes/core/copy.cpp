/*
 * copy.cpp - NnCopyDatabase: one directory database copied into another
 * data location, of the same backend or another, note IDs and times kept.
 *
 * The source is read in one snapshot (a scan with every item) and each note
 * goes straight into one batch of the target, so memory stays flat and the
 * target gets all of it or nothing.  A database the copy creates is created
 * in that same go (CreateStore with a fill): until the batch commits, no one
 * finds it there, and a copy that fails or is killed leaves none.
 */
#include <string.h>

#include "core/handles.h"
#include "core/location.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/stores.h"
#include "nnotes_admin.h"
#include "os/os.h"

using namespace nn;

namespace
{

class CopySink final : public ScanSink
{
  public:
    explicit CopySink(Store *target) : target_(target) {}

    Status OnNote(const NoteView &note) override
    {
        Status status = target_->Restore(note);
        if (status == NOERROR)
            copied++;
        return status;
    }

    uint32_t copied = 0;

  private:
    Store *target_;
};

std::string TargetLocation(const char *target)
{
    std::string location(target);
    if (IsServerLocation(location))
        return location;
    return os::Absolute(location);
}

/* What a copy stores into the target's batch: every live note of the
 * source, from one snapshot, then the source's counters. */
struct Fill {
    Store *from;
    int64_t next = 0, dataModified = 0, nonDataModified = 0;
    uint32_t copied = 0;

    Status operator()(Store &to)
    {
        CopySink sink(&to);
        ScanRequest request;
        request.classMask = NOTE_CLASS_ALL;
        request.items = ScanItems::All;
        int64_t snapshot = 0;
        Status status = from->Scan(request, sink, &snapshot);
        if (status == NOERROR)
            status = to.RestoreCounters(next, dataModified, nonDataModified);
        copied = status == NOERROR ? sink.copied : 0;
        return status;
    }
};

/* Fills a database of the target that exists already, when it has never
 * held a note, in one batch. */
Status FillExisting(const std::string &target, std::string_view server, std::string_view file,
                    Fill *fill)
{
    std::unique_ptr<Store> to;
    Status status = OpenStore(target, server, file, &to);
    if (status != NOERROR)
        return status;
    int64_t used = 0;
    if ((status = to->NextFreeNoteId(&used)) != NOERROR)
        return status;
    if (used > 1)
        return static_cast<Status>(ERR_DB_EXISTS | STS_SERVER);
    if ((status = to->BeginBatch()) != NOERROR)
        return status;
    status = (*fill)(*to);
    Status ended = to->EndBatch(status == NOERROR);
    return status != NOERROR ? status : ended;
}

Status Copy(const std::string &source, const std::string &target, std::string_view server,
            std::string_view file, uint32_t *copied)
{
    std::unique_ptr<Store> from;
    Status status = OpenStore(source, server, file, &from);
    if (status != NOERROR)
        return status;
    Fill fill{from.get()};
    if ((status = from->NextFreeNoteId(&fill.next)) != NOERROR ||
        (status = from->Times(&fill.dataModified, &fill.nonDataModified)) != NOERROR)
        return status;
    // A new database is created and filled as one, so that a copy that
    // fails, or is cut short, leaves none behind.
    FillStore fillNew = [&fill](Store &to) { return fill(to); };
    status = CreateStore(target, server, file, &fillNew);
    if ((status & ERR_MASK) == ERR_DB_EXISTS)
        status = FillExisting(target, server, file, &fill);
    if (status == NOERROR && copied != nullptr)
        *copied = fill.copied;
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
