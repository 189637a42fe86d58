/*
 * sqlite_schema.cpp - the layout of a directory database file, and the
 * checks that a file handed to us really is one before anything reads it.
 *
 * Each directory database is one SQLite file in WAL mode, written with
 * synchronous=FULL so that a stored note survives a crash:
 *
 *   meta(key, value)                      server, file, created,
 *                                         data_modified, nondata_modified,
 *                                         next_note_id
 *   notes(note_id, class, sequence, modified, deleted, summary)
 *   items(note_id, seq, summary, type, name, value)   WITHOUT ROWID,
 *                                         keyed (note_id, seq)
 *
 * A note's row holds its finished summary buffer, the very bytes a search
 * hands its callback, written with its items on every save: a search for
 * summaries reads the note rows alone.  Items lie in note order, so a scan of
 * every item walks the notes and the items as two ordered cursors side by
 * side.  The index notes_modified on the stamps lets an incremental search
 * read only the notes stored or deleted since its stamp.  Files of version
 * 1 have no summary column; they must be upgraded (UpgradeDirectory) before
 * use.  Files of version 2 have no stamp index: they are served as they
 * are, an incremental search of them reading every note row, until an
 * upgrade adds it.  A deleted note keeps its row (deleted = 1,
 * no items), so its ID is never handed out again and opening it says it was
 * deleted.
 *
 * In this file: the schema of a directory file and of version 1;
 * reading and matching it (ReadSchema, ExpectedSchema, MatchSchema,
 * CheckDirectorySchema); checks of the file before SQLite opens it
 * (CheckFile); note IDs; the upgrades from versions 1 and 2 (FillSummaries,
 * UpgradeDirectory); making a new file (InitialiseDirectory) and removing
 * one (RemoveStoreFiles).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/host.h"
#include "os/os.h"
#include "sqlite/sqlite_common.h"

namespace nn::sqlite
{

namespace
{

const char kDirectorySchema[] = R"(
CREATE TABLE meta(
  key TEXT PRIMARY KEY,
  value
) WITHOUT ROWID;
CREATE TABLE notes(
  note_id INTEGER PRIMARY KEY,
  class INTEGER NOT NULL,
  sequence INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  summary BLOB
);
CREATE TABLE items(
  note_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  summary INTEGER NOT NULL,
  type INTEGER NOT NULL,
  name TEXT NOT NULL,
  value NOT NULL,
  PRIMARY KEY(note_id, seq)
) WITHOUT ROWID;
)";

/* What version 3 adds to version 2, made by the upgrade just so. */
const char kStampIndex[] = "CREATE INDEX notes_modified ON notes(modified);";

/* The statements of a new file: version 2's tables and the stamp index. */
const char *CurrentSchema()
{
    static const std::string schema = std::string(kDirectorySchema) + kStampIndex;
    return schema.c_str();
}

/* One row of sqlite_master. */
struct SchemaRow {
    std::string type, name, table, sql;
    bool operator==(const SchemaRow &) const = default;
};

int ReadSchema(sqlite3 *db, std::vector<SchemaRow> *rows)
{
    rows->clear();
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", -1, &s,
        nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(s);
        if (rc != SQLITE_ROW)
            break;
        SchemaRow row;
        for (int i = 0; i < 4; i++) {
            const unsigned char *text = sqlite3_column_text(s, i);
            std::string value = text != nullptr ? reinterpret_cast<const char *>(text) : "";
            (i == 0 ? row.type : i == 1 ? row.name : i == 2 ? row.table : row.sql) = value;
        }
        rows->push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* The tables of version 1, written as the library that made them wrote
 * them, so that SQLite renders them the same; and what they look like once
 * dirctl upgrade has added the summary column to them. */
const char kDirectorySchemaV1[] = R"(
CREATE TABLE meta(
  key TEXT PRIMARY KEY,
  value
) WITHOUT ROWID;
CREATE TABLE notes(
  note_id INTEGER PRIMARY KEY,
  class INTEGER NOT NULL,
  sequence INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE items(
  note_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  summary INTEGER NOT NULL,
  type INTEGER NOT NULL,
  name TEXT NOT NULL,
  value NOT NULL,
  PRIMARY KEY(note_id, seq)
) WITHOUT ROWID;
)";
const char kUpgradeFromV1[] = "ALTER TABLE notes ADD COLUMN summary BLOB;";

/* The statements that give a version 1 file with the summary column, as
 * the upgrade to version 2 left it, and as the upgrade to version 3 leaves
 * it (with the stamp index). */
const char *UpgradedSchema()
{
    static const std::string schema = std::string(kDirectorySchemaV1) + kUpgradeFromV1;
    return schema.c_str();
}
const char *UpgradedIndexedSchema()
{
    static const std::string schema = std::string(UpgradedSchema()) + kStampIndex;
    return schema.c_str();
}

/* What sqlite_master holds after `schema` ran on an empty database, worked
 * out once per schema on a database in memory, so that it is SQLite's own
 * rendering of our statements. */
const std::vector<SchemaRow> *ExpectedSchema(const char *schema)
{
    static std::mutex mutex;
    static std::map<const char *, std::vector<SchemaRow>> made;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made.find(schema);
    if (it != made.end())
        return &it->second;
    sqlite3 *db = nullptr;
    std::vector<SchemaRow> rows;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
        rc = Exec(db, schema);
    if (rc == SQLITE_OK)
        rc = ReadSchema(db, &rows);
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        return nullptr;
    return &made.emplace(schema, std::move(rows)).first->second;
}

/* What sqlite_master holds after `schema` ran, worked out from its text
 * alone, the way SQLite writes it: a table's row keeps its statement from
 * the table's name on, behind "CREATE TABLE " (so without IF NOT EXISTS or
 * the closing semicolon); each UNIQUE, and a key of a table with row IDs
 * that is not the row ID itself, gets an index of SQLite's own without a
 * statement (a table WITHOUT ROWID is its key's index); AUTOINCREMENT adds
 * sqlite_sequence.  "CREATE INDEX name ON table(...)" keeps its statement
 * whole.  Empty for a schema that does anything else (it is then worked out
 * by SQLite alone). */
std::vector<SchemaRow> RenderedSchema(std::string_view schema)
{
    std::vector<SchemaRow> rows;
    auto count = [](std::string_view text, std::string_view word) {
        int n = 0;
        for (size_t at = text.find(word); at != text.npos; at = text.find(word, at + 1))
            n++;
        return n;
    };
    bool sequence = false;
    while (!schema.empty()) {
        size_t end = schema.find(';');
        std::string_view statement = schema.substr(0, end);
        schema.remove_prefix(end == schema.npos ? schema.size() : end + 1);
        size_t first = statement.find_first_not_of(" \n");
        if (first == statement.npos)
            continue;
        statement = statement.substr(first, statement.find_last_not_of(" \n") + 1 - first);
        std::string_view create = "CREATE TABLE ", guard = "IF NOT EXISTS ";
        std::string_view createIndex = "CREATE INDEX ";
        if (statement.substr(0, createIndex.size()) == createIndex) {
            std::string_view rest = statement.substr(createIndex.size());
            size_t on = rest.find(" ON "), open = rest.find('(');
            if (on == rest.npos || open == rest.npos || open < on)
                return {};
            rows.push_back({"index", std::string(rest.substr(0, on)),
                            std::string(rest.substr(on + 4, open - on - 4)),
                            std::string(statement)});
            continue;
        }
        if (statement.substr(0, create.size()) != create)
            return {};
        statement.remove_prefix(create.size());
        if (statement.substr(0, guard.size()) == guard)
            statement.remove_prefix(guard.size());
        size_t open = statement.find('(');
        if (open == statement.npos)
            return {};
        std::string name(statement.substr(0, open));
        bool rowid = statement.find(") WITHOUT ROWID") == statement.npos;
        int indexes =
            count(statement, "UNIQUE") +
            (rowid ? count(statement, "PRIMARY KEY") - count(statement, "INTEGER PRIMARY KEY") : 0);
        sequence = sequence || count(statement, "AUTOINCREMENT") > 0;
        rows.push_back({"table", name, name, std::string(create) + std::string(statement)});
        for (int i = 1; i <= indexes; i++)
            rows.push_back(
                {"index", "sqlite_autoindex_" + name + "_" + std::to_string(i), name, ""});
    }
    if (sequence)
        rows.push_back({"table", "sqlite_sequence", "sqlite_sequence",
                        "CREATE TABLE sqlite_sequence(name,seq)"});
    std::sort(rows.begin(), rows.end(), [](const SchemaRow &a, const SchemaRow &b) {
        return a.type != b.type ? a.type < b.type : a.name < b.name;
    });
    return rows;
}

/* Opens without blocking (a FIFO would block a plain open for ever), tells
 * what is there (NOERROR for a regular file) and reads up to `size` bytes of
 * its start. */
Status ReadRegular(const std::string &path, void *start, size_t size, size_t *got)
{
    bool regular = false;
    int error = os::ReadStart(path, start, size, &regular, got);
    if (error != 0)
        return FromErrno(error);
    return regular ? NOERROR : Fail(ERR_NOT_DIRECTORY);
}

/* SQLite opens the log or journal beside a file on its own; one that is
 * not a plain file would block it as the file itself would. */
Status CheckCompanions(const std::string &path)
{
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        os::Kind kind;
        if (os::Inspect(path + suffix, &kind) == 0 && kind != os::Kind::Missing &&
            kind != os::Kind::File)
            return Fail(ERR_NOT_DIRECTORY);
    }
    return NOERROR;
}

} // namespace

Status CheckPlainFile(const std::string &path)
{
    size_t got = 0;
    Status status = ReadRegular(path, nullptr, 0, &got);
    if (status != NOERROR)
        return status;
    return CheckCompanions(path);
}

/* Looks at the file before SQLite does, to tell a missing, unreadable or
 * foreign file apart from a damaged database, and never blocks on one that
 * is not a plain file. */
Status CheckFile(const std::string &path)
{
    unsigned char header[16];
    size_t got = 0;
    Status status = ReadRegular(path, header, sizeof header, &got);
    if (status != NOERROR)
        return status;
    if (got != sizeof header || memcmp(header, "SQLite format 3", 16) != 0)
        return Fail(ERR_NOT_DIRECTORY);
    return CheckCompanions(path);
}

int MatchSchema(sqlite3 *db, const char *schema, bool *same)
{
    *same = false;
    std::vector<SchemaRow> rows;
    int rc = ReadSchema(db, &rows);
    if (rc != SQLITE_OK)
        return rc;
    // Our statements as SQLite writes them, worked out from their text: the
    // file's schema is nearly always that, and then no database in memory
    // has to be made to tell.  Anything else is held against SQLite's own
    // rendering of the statements.
    if (!rows.empty() && rows == RenderedSchema(schema)) {
        *same = true;
        return SQLITE_OK;
    }
    const std::vector<SchemaRow> *expected = ExpectedSchema(schema);
    if (expected == nullptr)
        return SQLITE_NOMEM;
    *same = rows == *expected;
    return rc;
}

Status CheckDirectorySchema(sqlite3 *db, bool *stampIndex)
{
    if (stampIndex != nullptr)
        *stampIndex = false;
    int64_t appId = 0, version = 0;
    int rc = QueryInt(db, "PRAGMA application_id", &appId);
    if (rc != SQLITE_ROW)
        return FromSqlite(db, rc);
    if (appId != kDirectoryAppId)
        return Fail(ERR_NOT_DIRECTORY);
    rc = QueryInt(db, "PRAGMA user_version", &version);
    if (rc != SQLITE_ROW)
        return FromSqlite(db, rc);
    if (version == 1) {
        // An earlier layout of ours, and only that, can be upgraded.
        bool same = false;
        if ((rc = MatchSchema(db, kDirectorySchemaV1, &same)) != SQLITE_OK)
            return FromSqlite(db, rc);
        return same ? Fail(ERR_DB_NEEDS_UPGRADE) : Fail(ERR_DB_DAMAGED);
    }
    if (version != kDirectoryVersion && version != kDirectoryVersionNoIndex)
        return Fail(ERR_NOT_DIRECTORY);
    // Exactly our tables, made by our statements, and nothing else: a view
    // in place of a table, a trigger or an index of someone else's could
    // make any statement of ours do other work than it should, or never end.
    // A file made by this version or the one before, or one upgraded from
    // version 1, with the stamp index from version 3 on.
    bool indexed = version == kDirectoryVersion;
    bool same = false;
    if ((rc = MatchSchema(db, indexed ? CurrentSchema() : kDirectorySchema, &same)) == SQLITE_OK &&
        !same)
        rc = MatchSchema(db, indexed ? UpgradedIndexedSchema() : UpgradedSchema(), &same);
    if (rc != SQLITE_OK)
        return FromSqlite(db, rc);
    if (!same)
        return Fail(ERR_DB_DAMAGED);
    if (stampIndex != nullptr)
        *stampIndex = indexed;
    return NOERROR;
}

/* Note IDs outside 1..2^31-1, in either table, can only come from a damaged
 * or hand-edited file: IDs are 32 bits in the API, and a search's work is
 * laid out over the span of IDs. */
Status CheckNoteIdsReadTimes(sqlite3 *db, int64_t *dataModified, int64_t *nonDataModified)
{
    *dataModified = *nonDataModified = 0;
    sqlite3_stmt *s = nullptr;
    // Each subquery is one step to an end of its table, or one row of meta;
    // one statement costs one compilation where two cost two.
    int rc = sqlite3_prepare_v2(db,
                                "SELECT (SELECT min(note_id) FROM notes), "
                                "(SELECT max(note_id) FROM notes), "
                                "(SELECT min(note_id) FROM items), "
                                "(SELECT max(note_id) FROM items), "
                                "(SELECT value FROM meta WHERE key = 'data_modified'), "
                                "(SELECT value FROM meta WHERE key = 'nondata_modified')",
                                -1, &s, nullptr);
    Status status = NOERROR;
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        *dataModified = sqlite3_column_int64(s, 4);
        *nonDataModified = sqlite3_column_int64(s, 5);
        for (int i = 0; i < 4 && status == NOERROR; i++) {
            int type = sqlite3_column_type(s, i);
            if (type == SQLITE_NULL)
                continue;
            int64_t id = sqlite3_column_int64(s, i);
            if (type != SQLITE_INTEGER || id < 1 || id >= kNoteIdLimit)
                status = Fail(ERR_DB_DAMAGED);
        }
    } else {
        status = FromSqlite(db, rc);
    }
    sqlite3_finalize(s);
    return status;
}

namespace
{

/* Fills the summary column of every live note of a version 1 file from its
 * summary items, in one pass over the items in note order. */
int FillSummaries(sqlite3 *db)
{
    sqlite3_stmt *items = nullptr, *update = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT i.note_id, i.type, i.name, i.value FROM items AS i "
                                "JOIN notes AS n ON n.note_id = i.note_id "
                                "WHERE n.deleted = 0 AND i.summary <> 0 ORDER BY i.note_id, i.seq",
                                -1, &items, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "UPDATE notes SET summary = ?2 WHERE note_id = ?1", -1, &update,
                                nullptr);
    std::vector<Item> note;
    std::string summary;
    int64_t current = 0;
    auto flush = [&]() -> int {
        if (current == 0)
            return SQLITE_OK;
        // A note whose summary items never fitted (an earlier version
        // trimmed them) keeps no summary; a search reports it until it is
        // saved again with fewer or smaller summary items.
        if (!BuildSummary(note, &summary))
            return SQLITE_OK;
        sqlite3_bind_int64(update, 1, current);
        sqlite3_bind_blob(update, 2, summary.data(), static_cast<int>(summary.size()),
                          SQLITE_STATIC);
        int done = sqlite3_step(update);
        sqlite3_reset(update);
        return done == SQLITE_DONE ? SQLITE_OK : done;
    };
    while (rc == SQLITE_OK && (rc = sqlite3_step(items)) == SQLITE_ROW) {
        int64_t id = sqlite3_column_int64(items, 0);
        if (id != current) {
            if ((rc = flush()) != SQLITE_OK)
                break;
            current = id;
            note.clear();
        }
        Item item;
        item.type = static_cast<uint16_t>(sqlite3_column_int(items, 1));
        const unsigned char *name = sqlite3_column_text(items, 2);
        int nameBytes = sqlite3_column_bytes(items, 2);
        if (name != nullptr && nameBytes > 0)
            item.name.assign(reinterpret_cast<const char *>(name), static_cast<size_t>(nameBytes));
        unsigned char scratch[8];
        const unsigned char *value;
        uint32_t valueLength;
        ColumnValue(items, 3, item.type, scratch, &value, &valueLength);
        if (valueLength > 0)
            item.value.assign(reinterpret_cast<const char *>(value), valueLength);
        note.push_back(std::move(item));
        rc = SQLITE_OK;
    }
    if (rc == SQLITE_DONE)
        rc = flush();
    sqlite3_finalize(items);
    sqlite3_finalize(update);
    return rc;
}

} // namespace

Status UpgradeDirectory(const std::string &path, bool *upgraded)
{
    *upgraded = false;
    Status status = CheckFile(path);
    if (status != NOERROR)
        return status;
    sqlite3 *db = nullptr;
    int rc = OpenConnection(path, SQLITE_OPEN_READWRITE, &db);
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    AtExit close{[&] { sqlite3_close_v2(db); }};
    if ((rc = Exec(db, "BEGIN IMMEDIATE")) != SQLITE_OK)
        return FromSqlite(rc);
    // Version 1 gets its summaries, then, as version 2, the stamp index.
    bool fromV1 = false, indexed = false;
    status = CheckDirectorySchema(db, &indexed);
    if (status == Fail(ERR_DB_NEEDS_UPGRADE)) {
        fromV1 = true;
        status = NOERROR;
        rc = Exec(db, kUpgradeFromV1);
        if (rc == SQLITE_OK)
            rc = FillSummaries(db);
        if (rc != SQLITE_OK)
            status = FromSqlite(rc);
    }
    if (status == NOERROR && (fromV1 || !indexed)) {
        char pragma[64];
        snprintf(pragma, sizeof pragma, "PRAGMA user_version=%d", kDirectoryVersion);
        rc = Exec(db, kStampIndex);
        if (rc == SQLITE_OK)
            rc = Exec(db, pragma);
        if (rc == SQLITE_OK)
            rc = Exec(db, "COMMIT");
        if (rc != SQLITE_OK)
            status = FromSqlite(rc);
        *upgraded = status == NOERROR;
    }
    if (sqlite3_get_autocommit(db) == 0)
        Exec(db, "ROLLBACK");
    return status;
}

Status InitialiseDirectory(const std::string &path, std::string_view server, std::string_view file)
{
    sqlite3 *db = nullptr;
    int systemErrno = 0;
    int rc = OpenConnection(path, SQLITE_OPEN_READWRITE, &db, &systemErrno);
    if (rc != SQLITE_OK)
        return FromSqlite(rc, systemErrno);
    int64_t now = NowMicros();
    char pragmas[128];
    snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%d; PRAGMA user_version=%d;",
             kDirectoryAppId, kDirectoryVersion);
    // 16 KiB pages: fewer, fuller pages make the long sequential reads of a
    // search cheaper.
    rc = Exec(db, "PRAGMA page_size=16384; PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK)
        rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
        rc = Exec(db, CurrentSchema());
    if (rc == SQLITE_OK)
        rc = Exec(db, pragmas);
    sqlite3_stmt *s = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
                                "INSERT INTO meta(key, value) VALUES ('server', ?1), ('file', ?2), "
                                "('created', ?3), ('data_modified', ?3), "
                                "('nondata_modified', ?3), ('next_note_id', 1)",
                                -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        BindName(s, 1, server);
        BindName(s, 2, file);
        sqlite3_bind_int64(s, 3, now);
        rc = sqlite3_step(s);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc == SQLITE_OK)
        rc = Exec(db, "COMMIT");
    Status status = rc == SQLITE_OK ? NOERROR : FromSqlite(rc, sqlite3_system_errno(db));
    if (rc != SQLITE_OK)
        Exec(db, "ROLLBACK");
    sqlite3_close_v2(db);
    return status;
}

void RemoveStoreFiles(const std::string &path)
{
    os::RemoveFile(path);
    os::RemoveFile(path + "-wal");
    os::RemoveFile(path + "-shm");
}

} // namespace nn::sqlite
