/*
 * csv/export.cpp - dirctl export: every note of the open database to CSV,
 * with the columns in the order an import of the file had them.
 */
#include "csv/export.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "console.h"
#include "csv/csv.h"
#include "nnotes_admin.h"
#include "os_file.h"
#include "status.h"
#include "system/system.h"
#include "values.h"

/*
 * One pass over the directory in one snapshot.  Each note's fields go to a
 * scratch file as (column, CSV text) pairs while the columns are collected;
 * the header and the rows are written at the end, each row laid out in the
 * final column order.  A column new to the header goes right before the
 * column of the note's next item that already has one, so a file that was
 * imported comes out with its columns in the order they had.
 */
struct ExportColumn {
    std::string name;
    size_t position;
};

struct Export {
    FILE *scratch;
    std::vector<ExportColumn> columns;
    std::vector<size_t> order; /* column numbers in output order */
    bool anyNonDocument;
    bool writeFailed;
    NoteId classItemNote; /* a note with an item named "$Class", which stops the export */
    std::string row;
    std::string text;
    std::string field;
};

static void Put32(std::string *out, uint32_t v)
{
    char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                 static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    out->append(b, 4);
}

static bool Read32(FILE *f, uint32_t *v)
{
    unsigned char b[4];
    if (fread(b, 1, 4, f) != 4)
        return false;
    *v = b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
    return true;
}

/* The column of a name; -1 when it has none yet. */
static long FindColumn(const Export *e, const char *name, size_t length)
{
    for (size_t c = 0; c < e->columns.size(); c++)
        if (SameName(e->columns[c].name.data(), e->columns[c].name.size(), name, length))
            return static_cast<long>(c);
    return -1;
}

/* The column of item `i` of a note, made when new: placed right before the
 * column of the first later item of the note that has one, else last. */
static size_t ColumnOf(Export *e, const NnItemInfo *items, uint32_t count, uint32_t i)
{
    long found = FindColumn(e, items[i].name, items[i].nameLength);
    if (found >= 0)
        return static_cast<size_t>(found);
    size_t at = e->order.size();
    for (uint32_t k = i + 1; k < count; k++) {
        long later = FindColumn(e, items[k].name, items[k].nameLength);
        if (later >= 0) {
            at = e->columns[static_cast<size_t>(later)].position;
            break;
        }
    }
    size_t column = e->columns.size();
    e->columns.push_back({std::string(items[i].name, items[i].nameLength), at});
    e->order.insert(e->order.begin() + static_cast<std::ptrdiff_t>(at), column);
    for (size_t k = at; k < e->order.size(); k++)
        e->columns[e->order[k]].position = k;
    return column;
}

static Status NNOTES_CALL ExportNote(void *param, const NnNoteInfo *note, const NnItemInfo *items,
                                     uint32_t count)
{
    Export *e = static_cast<Export *>(param);
    if (note->noteClass != NOTE_CLASS_DOCUMENT)
        e->anyNonDocument = true;
    // Such an item could not be told from the class column in the CSV: the
    // header would name "$Class" twice, or import would read the item's
    // value as the note class.
    for (uint32_t i = 0; i < count; i++)
        if (SameName(items[i].name, items[i].nameLength, "$Class", 6)) {
            e->classItemNote = note->noteId;
            return 1;
        }
    e->row.clear();
    Put32(&e->row, note->noteClass);
    Put32(&e->row, count);
    for (uint32_t i = 0; i < count; i++) {
        size_t column = ColumnOf(e, items, count, i);
        ValueText(items[i].type, items[i].value, items[i].valueLength, &e->text);
        e->field.clear();
        CsvAppendField(&e->field, e->text.data(), e->text.size());
        Put32(&e->row, static_cast<uint32_t>(column));
        Put32(&e->row, static_cast<uint32_t>(e->field.size()));
        e->row += e->field;
    }
    if (fwrite(e->row.data(), 1, e->row.size(), e->scratch) != e->row.size())
        e->writeFailed = true;
    return NOERROR;
}

/* Writes the header and the rows from the scratch file. */
static bool WriteExport(Export *e, FILE *out)
{
    std::string line;
    bool first = true;
    if (e->anyNonDocument) {
        line = "$Class";
        first = false;
    }
    for (size_t c : e->order) {
        if (!first)
            line.push_back(',');
        CsvAppendField(&line, e->columns[c].name.data(), e->columns[c].name.size());
        first = false;
    }
    line += "\r\n";
    if (ConsoleWrite(line.data(), 1, line.size(), out) != line.size())
        return false;
    rewind(e->scratch);
    std::vector<std::string> cells(e->columns.size());
    uint32_t noteClass, count;
    while (Read32(e->scratch, &noteClass) && Read32(e->scratch, &count)) {
        for (std::string &cell : cells)
            cell.clear();
        for (uint32_t i = 0; i < count; i++) {
            uint32_t column, length;
            if (!Read32(e->scratch, &column) || !Read32(e->scratch, &length) ||
                column >= cells.size())
                return false;
            cells[column].resize(length);
            if (length > 0 && fread(cells[column].data(), 1, length, e->scratch) != length)
                return false;
        }
        line.clear();
        first = true;
        if (e->anyNonDocument) {
            line += std::to_string(noteClass);
            first = false;
        }
        for (size_t c : e->order) {
            if (!first)
                line.push_back(',');
            line += cells[c];
            first = false;
        }
        line += "\r\n";
        if (ConsoleWrite(line.data(), 1, line.size(), out) != line.size())
            return false;
    }
    return true;
}

int CommandExport(DbHandle db, const char *csvPath)
{
    Export e;
    e.scratch = ScratchFile();
    e.anyNonDocument = false;
    e.writeFailed = false;
    e.classItemNote = 0;
    if (e.scratch == nullptr) {
        ConsolePrint(stderr, "dirctl: cannot make a scratch file for the export\n");
        return EXIT_FILE;
    }
    Status status = NnScanNotes(db, NOTE_CLASS_ALL, ExportNote, &e);
    if (e.classItemNote != 0) {
        fclose(e.scratch);
        ConsolePrint(stderr,
                     "dirctl: cannot export: note %u has an item named \"$Class\", which a CSV "
                     "cannot tell from the note class; remove it with dirctl unset\n",
                     static_cast<unsigned>(e.classItemNote));
        return EXIT_FILE;
    }
    if (status != NOERROR) {
        fclose(e.scratch);
        return DirectoryError("cannot read the notes", status);
    }
    FILE *out = csvPath != nullptr ? OsOpenOutput(csvPath) : stdout;
    if (out == nullptr) {
        fclose(e.scratch);
        ConsolePrint(stderr, "dirctl: cannot write %s: %s\n", csvPath, strerror(errno));
        return EXIT_FILE;
    }
    bool ok = !e.writeFailed && fflush(e.scratch) == 0 && WriteExport(&e, out);
    fclose(e.scratch);
    if (fflush(out) != 0)
        ok = false;
    if (csvPath != nullptr && fclose(out) != 0)
        ok = false;
    if (!ok) {
        ConsolePrint(stderr, "dirctl: cannot write %s\n",
                     csvPath != nullptr ? csvPath : "the output");
        return EXIT_FILE;
    }
    return EXIT_OK;
}
