/*
 * names_floor - a yardstick for names, not a tool: writes the same cache as
 * `names SERVER FILE` straight from a SQLite directory file, with as little
 * work as that takes, so that the benchmarks can say how far names is from
 * the floor of its job.
 *
 *   names_floor DATABASE_FILE CACHE_FILE
 *
 * One statement (the live documents, note ID and summary), one pass over
 * each summary buffer for the four items names reads, the full name put
 * together in place, and the cache written 1 MiB at a time.  It knows only
 * what the generated directories hold: text items, names as they are
 * stored; names itself handles every case (text lists, numbers, item names
 * in another case, a cut on a whole character).  Its cache is compared with
 * names' by bench/names_bench.sh.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr size_t kOutSize = 1 << 20;
constexpr size_t kValueMax = 127; // names reads each item into 128 bytes
char out[kOutSize + 4096];
size_t used;

struct Text {
    const char *at = nullptr;
    size_t length = 0;
    bool present = false;
};

bool Flush(int fd)
{
    for (size_t done = 0; done < used;) {
        ssize_t n = write(fd, out + done, used - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    used = 0;
    return true;
}

/* The value cut as names cuts it: to 127 bytes, on a whole UTF-8
 * character, then without leading spaces and trailing blanks. */
Text Trimmed(Text t)
{
    if (t.length > kValueMax) {
        t.length = kValueMax;
        while (t.length > 0 && (static_cast<unsigned char>(t.at[t.length]) & 0xc0) == 0x80)
            t.length--;
    }
    while (t.length > 0 && t.at[0] == ' ') {
        t.at++;
        t.length--;
    }
    while (t.length > 0 && (t.at[t.length - 1] == ' ' || t.at[t.length - 1] == '\t' ||
                            t.at[t.length - 1] == '\r' || t.at[t.length - 1] == '\n'))
        t.length--;
    return t;
}

/* Appends `t` to the line at `p`, line breaks as spaces and no two spaces
 * in a row (`*lastSpace`: the byte before was one). */
char *Put(char *p, Text t, bool *lastSpace)
{
    for (size_t i = 0; i < t.length; i++) {
        char c = t.at[i] == '\r' || t.at[i] == '\n' ? ' ' : t.at[i];
        if (c == ' ' && *lastSpace)
            continue;
        *lastSpace = c == ' ';
        *p++ = c;
    }
    return p;
}

/* One cache line for the summary `b` of `length` bytes, if it is a
 * person's. */
void Line(int64_t id, const unsigned char *b, size_t length)
{
    if (length < 4)
        return;
    Text form, first, middle, last;
    size_t count = b[2] | b[3] << 8, at = 4;
    for (size_t i = 0; i < count && length - at >= 6; i++) {
        size_t nameLength = b[at] | b[at + 1] << 8, valueLength = b[at + 2] | b[at + 3] << 8;
        if (nameLength + valueLength > length - at - 6)
            break;
        const char *name = reinterpret_cast<const char *>(b + at + 6);
        Text value = {name + nameLength, valueLength, true};
        Text *slot = nameLength == 4 && memcmp(name, "Form", 4) == 0              ? &form
                     : nameLength == 9 && memcmp(name, "FirstName", 9) == 0       ? &first
                     : nameLength == 13 && memcmp(name, "MiddleInitial", 13) == 0 ? &middle
                     : nameLength == 8 && memcmp(name, "LastName", 8) == 0        ? &last
                                                                                  : nullptr;
        if (slot != nullptr && !slot->present)
            *slot = value;
        at += 6 + nameLength + valueLength;
    }
    if (!form.present || form.length != 6 || memcmp(form.at, "Person", 6) != 0 || !first.present ||
        !last.present)
        return;
    char *line = out + used;
    // "%12d ", by hand: the IDs are positive.
    memset(line, ' ', 13);
    for (int64_t v = id, i = 11; i >= 0 && (v != 0 || i == 11); v /= 10, i--)
        line[i] = static_cast<char>('0' + v % 10);
    char *p = line + 13;
    char *name = p;
    bool lastSpace = true; // no leading space
    p = Put(p, Trimmed(first), &lastSpace);
    p = Put(p, Text{" ", 1, true}, &lastSpace);
    p = Put(p, Trimmed(middle), &lastSpace);
    p = Put(p, Text{" ", 1, true}, &lastSpace);
    p = Put(p, Trimmed(last), &lastSpace);
    while (p > name && p[-1] == ' ')
        p--;
    *p++ = '\r';
    *p++ = '\n';
    used += static_cast<size_t>(p - line);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: names_floor DATABASE_FILE CACHE_FILE\n");
        return 2;
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *s = nullptr;
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int status = 1;
    if (fd < 0)
        perror(argv[2]);
    else if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
                 SQLITE_OK ||
             sqlite3_prepare_v2(db,
                                "SELECT note_id, summary FROM notes "
                                "WHERE deleted = 0 AND (class & 1) != 0 ORDER BY note_id",
                                -1, &s, nullptr) != SQLITE_OK)
        fprintf(stderr, "names_floor: %s\n", sqlite3_errmsg(db));
    else {
        int rc;
        bool written = true;
        while (written && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            Line(sqlite3_column_int64(s, 0),
                 static_cast<const unsigned char *>(sqlite3_column_blob(s, 1)),
                 static_cast<size_t>(sqlite3_column_bytes(s, 1)));
            if (used >= kOutSize)
                written = Flush(fd);
        }
        if (written && rc == SQLITE_DONE && Flush(fd))
            status = 0;
        else
            fprintf(stderr, "names_floor: %s\n", written ? sqlite3_errmsg(db) : "write failed");
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    if (fd >= 0 && close(fd) != 0)
        status = 1;
    return status;
}
