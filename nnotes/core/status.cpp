/*
 * status.cpp - LoadStatusText: the English text of each status number.  Only
 * the low 14 bits choose the text; the two flag bits never change it.
 */
#include <stdio.h>
#include <string.h>

#include <string>

#include "nnotes.h"
#include "os/os.h"

namespace
{

// Turns a status number into English text in the caller's buffer. A table pairs numbers with fixed
// strings, and one entry holds null because its text names a module file and has to be built at
// run time. LoadStatusText masks the number, looks it up, falls back to a numbered "Unknown
// status" text, converts the result for the caller and cuts it to the buffer.
struct StatusText {
    // Compared with a number already masked by ERR_MASK, so an entry that carried a flag bit would
    // never match.
    uint16_t number;
    // Null means the lookup supplies no text and LoadStatusText has to build it.
    const char *text;
};

const StatusText statusTexts[] = {
    {NOERROR, "No error"},
    {ERR_NOT_INITIALISED, "The directory library has not been initialised"},
    {ERR_BAD_HANDLE, "The handle is not valid: closed, stale or never issued"},
    {ERR_NO_MEMORY, "Not enough memory"},
    {ERR_PATH_TOO_LONG, "The network path is longer than 255 bytes"},
    {ERR_UNSUPPORTED, "The formula, view or option is not supported"},
    {ERR_BAD_ARGUMENT, "An argument is missing or not valid"},
    {ERR_TOO_MANY_HANDLES, "Too many handles are open"},
    {ERR_DATA_DIRECTORY,
     "The directory data folder is missing or cannot be used (see NNOTES_DATA)"},
    {ERR_UNKNOWN_SERVER, "Unknown server: no directory server of that name"},
    {ERR_NO_SUCH_DATABASE, "The database does not exist on that server"},
    {ERR_DB_UNREADABLE, "The database file cannot be read: permission denied"},
    {ERR_NOT_DIRECTORY, "The file is not a directory database"},
    {ERR_DB_DAMAGED, "The directory database is damaged"},
    {ERR_DB_EXISTS, "The database already exists"},
    {ERR_DB_BUSY, "The database is locked by another process; try again later"},
    {ERR_IO, "A read or write of the database failed"},
    {ERR_DISK_FULL, "The disk is full, or the database has no room for more notes"},
    {ERR_DB_READ_ONLY, "The database can only be read, not written"},
    {ERR_DB_NEEDS_UPGRADE, "The database was made by an earlier version; run dirctl upgrade"},
    {ERR_FOLDER_READ_ONLY,
     "The database's folder is read-only: even reading needs a file made beside the database"},
    {ERR_NOTE_MISSING, "No note with that note ID"},
    {ERR_NOTE_DELETED, "The note has been deleted"},
    {ERR_NOTE_CONFLICT, "The note was changed by someone else since it was opened"},
    {ERR_VALUE_TOO_LONG, "The value is longer than 60000 bytes"},
    {ERR_ITEM_MISSING, "The note has no item of that name"},
    {ERR_BAD_ITEM_NAME, "The item name is not valid: it must have 1 to 255 bytes"},
    {ERR_SUMMARY_TOO_LARGE, "The note's summary items do not fit in 65535 bytes"},
    {ERR_SERVER_UNREACHABLE,
     "The database server cannot be reached (see NNOTES_DATA and connect_timeout)"},
    {ERR_SERVER_LOGIN, "The database server refused the login: authentication failed"},
    {ERR_CONNECTION_LOST,
     "The connection to the database server was lost; the call did not complete"},
    {ERR_SERVER_READ_ONLY, "The database server is read-only (a standby): nothing was written"},
    {ERR_SERVER_CANCELLED, "The database server cancelled the statement (a statement_timeout, or "
                           "an administrator); nothing was written"},
    {ERR_BAD_LOCATION, "The data location is not a database URI that can be read (see "
                       "NNOTES_DATA)"},
    {ERR_NO_SERVER_DATABASE, "The database server has no database of that name (see NNOTES_DATA)"},
    {ERR_NO_DIRECTORY, "There is no directory in this database yet; dirctl create makes one"},
    {ERR_SERVER_NO_TLS, "The location asks for TLS (sslmode), which this build's database client "
                        "does not have: nothing was sent to the server"},
    {ERR_POSTGRES_MISSING, nullptr}, /* ModuleMissingText */
};

/* The text of ERR_POSTGRES_MISSING, with the module's file name as this
 * platform has it: "PostgreSQL support is not installed
 * (libnnotes-postgres.so not found, ...)". */
std::string ModuleMissingText()
{
    // Building this string can throw, so the caller runs it inside its try block.
    return "PostgreSQL support is not installed (" + nn::os::ModuleFileName("nnotes-postgres") +
           " not found, or not a module of this build; see NNOTES_POSTGRES_MODULE)";
}

} // namespace

// The first parameter is unnamed and has no effect on the result. The return value is the number
// of bytes written before the terminator.
extern "C" uint16_t NNOTES_CALL LoadStatusText(uint16_t, Status errorNumber, char *buffer,
                                               uint16_t size)
{
    // Nothing is written here, not even a terminator. Past this point size is at least 1, which
    // keeps size - 1 below from going negative.
    if (buffer == nullptr || size == 0)
        return 0;
    uint16_t number = static_cast<uint16_t>(errorNumber & ERR_MASK);
    // Declared at function level because text may point into it until the end. The longest result,
    // 15 characters plus five digits and the terminator, takes 21 bytes.
    char unknown[32];
    const char *text = nullptr;
    for (const StatusText &s : statusTexts)
        if (s.number == number)
            text = s.text;
    // ERR_POSTGRES_MISSING is excluded so that a null text afterwards means just that status.
    if (text == nullptr && number != ERR_POSTGRES_MISSING) {
        snprintf(unknown, sizeof unknown, "Unknown status %u", number);
        text = unknown;
    }
    // The texts are ASCII, which every code page has; they reach the caller
    // in its own all the same.
    std::string shown;
    // An exception must not leave this extern "C" function, so a failure to build or convert the
    // text ends in the plain fallback.
    try {
        std::string built = text != nullptr ? std::string(text) : ModuleMissingText();
        shown = nn::os::ToCaller(built.data(), built.size());
    } catch (...) {
        // Unconverted text, and for the missing module a shorter one without the file name.
        shown = text != nullptr ? text : "PostgreSQL support is not installed";
    }
    size_t n = shown.size();
    // Leaves room for the terminator: with size 5, "No error" becomes "No e" and 4 is returned;
    // with size 1 the result is empty.
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    memcpy(buffer, shown.data(), n);
    buffer[n] = '\0';
    // The cast loses nothing, since n is at most 65534.
    return static_cast<uint16_t>(n);
}
