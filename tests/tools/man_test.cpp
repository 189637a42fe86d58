// The man page of the library says what the engine's page (docs/engine.md)
// says: the library's settings, and every status with its name, flags and
// text, which is the library's own; and the tables of what to check name
// each status as that status table does, each status in one of them only.
// A change to one table without the other fails here.
// The tools' messages and exit codes have one home, their man pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nnotes.h"
#include "runtool.h"

namespace
{

std::string Source(const std::string &name)
{
    return ReadFile(std::string(SOURCE_DIR) + "/" + name);
}

// The text from the line `heading` to the next heading of the same or a
// higher level.
std::string Section(const std::string &text, const std::string &heading)
{
    size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    size_t level = heading.find(' ');
    size_t end = start + heading.size() + 2;
    for (;;) {
        end = text.find("\n#", end);
        if (end == std::string::npos)
            return text.substr(start);
        size_t hashes = text.find_first_not_of('#', end + 1) - end - 1;
        if (hashes <= level && text[end + 1 + hashes] == ' ')
            return text.substr(start, end - start);
        end++;
    }
}

std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(' ');
    size_t b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The cells of every row of the first table in `text`, header row left out.
std::vector<std::vector<std::string>> TableRows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    bool inTable = false, header = true;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("|", 0) != 0) {
            if (inTable)
                break;
            continue;
        }
        inTable = true;
        if (header || line.rfind("|---", 0) == 0) {
            header = line.rfind("|---", 0) != 0 && header;
            continue;
        }
        std::vector<std::string> cells; // no cell of these tables holds a '|'
        size_t from = 1;
        for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
            cells.push_back(Trim(line.substr(from, bar - from)));
        rows.push_back(cells);
    }
    return rows;
}

// The first `code` span of a cell.
std::string FirstCode(const std::string &cell)
{
    size_t a = cell.find('`');
    size_t b = a == std::string::npos ? a : cell.find('`', a + 1);
    return b == std::string::npos ? "" : cell.substr(a + 1, b - a - 1);
}

// The body of the list item that starts with the line `item`: the lines up
// to the next item or the end of the list.  "<missing>" when there is none.
std::string Item(const std::string &page, const std::string &item)
{
    size_t at = page.find("\n" + item + "\n");
    if (at == std::string::npos)
        return "<missing>";
    at += item.size() + 2;
    size_t next = page.find("\n.It ", at - 1);
    size_t list = page.find("\n.El", at - 1);
    size_t end = std::min(next, list);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

TEST(ManPages, SettingsAndStatusesAreTheEnginePages)
{
    const std::string page = Source("man/nnotes.7");
    const std::string engine = Source("docs/engine.md");
    auto settings = TableRows(Section(engine, "## Settings"));
    ASSERT_GE(settings.size(), 2u);
    for (const auto &row : settings)
        EXPECT_NE(page.find("\n.It Ev " + FirstCode(row[0]) + "\n"), std::string::npos) << row[0];

    auto statuses = TableRows(Section(engine, "## Statuses"));
    ASSERT_GE(statuses.size(), 20u);
    size_t items = 0;
    std::string list = Section(page, ".Sh STATUSES");
    for (size_t at = 0; (at = list.find("\n.It Sy ", at)) != std::string::npos; at++)
        items++;
    EXPECT_EQ(items, statuses.size());
    for (const auto &row : statuses) {
        ASSERT_EQ(row.size(), 5u);
        std::string body = Item(page, ".It Sy " + row[0] + " Dv " + FirstCode(row[1]));
        EXPECT_EQ(body.rfind(".Dq \"" + row[3] + "\" .\n", 0), 0u) << row[0] << ": " << body;
        if (!row[2].empty())
            EXPECT_NE(body.find("\nFlags: " + row[2] + ".\n"), std::string::npos) << row[0];
        else
            EXPECT_EQ(body.find("Flags:"), std::string::npos) << row[0];
    }
}

// The status table of docs/engine.md against the library itself: each
// status that shared/nnotes.h defines has a row of its number and name,
// whose text is the library's own (LoadStatusText), and no row is of a
// status the header does not define.
TEST(ManPages, TheStatusTableHoldsTheLibrarysTexts)
{
    std::vector<std::pair<std::string, std::string>> defined; // name, number
    const std::string header = Source("shared/nnotes.h");
    for (size_t at = 0; (at = header.find("\n#define ", at)) != std::string::npos;) {
        at += 9;
        size_t space = header.find(' ', at);
        size_t end = header.find_first_of(" \n", space + 1);
        std::string name = header.substr(at, space - at);
        std::string value = header.substr(space + 1, end - space - 1);
        if ((name == "NOERROR" || name.rfind("ERR_", 0) == 0) && name != "ERR_MASK" &&
            value.find_first_not_of("0123456789") == std::string::npos)
            defined.push_back({name, value});
    }
    ASSERT_GE(defined.size(), 30u);
    auto statuses = TableRows(Section(Source("docs/engine.md"), "## Statuses"));
    EXPECT_EQ(statuses.size(), defined.size());
    for (const auto &[name, number] : defined) {
        SCOPED_TRACE(name);
        char text[MAXSTATUSTEXT];
        LoadStatusText(0, static_cast<Status>(std::stoi(number)), text, sizeof text);
        bool found = false;
        for (const auto &row : statuses)
            if (row.size() == 5 && row[0] == number) {
                found = true;
                EXPECT_EQ(FirstCode(row[1]), name);
                EXPECT_EQ(row[3], text);
            }
        EXPECT_TRUE(found) << "no row for status " << number;
    }
}

// The tables that say what to check for a status: the README's (the
// statuses a first directory meets), docs/postgresql.md's (a server's) and
// docs/engine.md's (the rest).  A row that shows the text shows it as the
// status table does; each status has its advice in one table only.
TEST(ManPages, EachStatusHasItsAdviceOnceWithTheStatusTablesText)
{
    auto statuses = TableRows(Section(Source("docs/engine.md"), "## Statuses"));
    const struct {
        std::string page, section;
        bool withText; // the first cell is "NUMBER TEXT", else "NUMBER"
    } tables[] = {
        {"README.md", "## Troubleshooting", true},
        {"docs/postgresql.md", "## When it does not work", true},
        {"docs/engine.md", "### What to check", false},
    };
    std::vector<std::string> advised;
    for (const auto &table : tables) {
        SCOPED_TRACE(table.page);
        auto rows = TableRows(Section(Source(table.page), table.section));
        ASSERT_GE(rows.size(), 5u);
        for (const auto &row : rows) {
            size_t space = row[0].find(' ');
            ASSERT_EQ(space != std::string::npos, table.withText) << row[0];
            std::string number = row[0].substr(0, space);
            bool found = false;
            for (const auto &status : statuses)
                if (status[0] == number) {
                    found = true;
                    if (table.withText) {
                        EXPECT_EQ(row[0].substr(space + 1), status[3]) << number;
                    }
                }
            EXPECT_TRUE(found) << number;
            EXPECT_EQ(std::count(advised.begin(), advised.end(), number), 0)
                << "status " << number << " has advice in two tables";
            advised.push_back(number);
        }
    }
}

} // namespace

namespace
{

// The synopsis lines of man/dirctl.1 in the help text's words: ".Cm create"
// and ".Ar server file" read "create SERVER FILE", ".Op Fl -key Ar item"
// reads "[--key ITEM]".  One line per command; the line without a command
// (--help, --version) is left out.
std::vector<std::string> ManSynopsis(const std::string &page)
{
    size_t start = page.find("\n.Sh SYNOPSIS\n");
    size_t end = page.find("\n.Sh ", start + 1);
    std::vector<std::string> lines;
    std::string line;
    bool command = false;
    auto finish = [&] {
        if (command)
            lines.push_back(line);
        line.clear();
        command = false;
    };
    // From the line after ".Sh SYNOPSIS" to the newline before the next.
    std::string text = page.substr(start + 1, end - start);
    for (size_t at = text.find('\n') + 1; at < text.size();) {
        size_t stop = text.find('\n', at);
        std::vector<std::string> words;
        for (size_t w = at; w < stop;) {
            size_t space = std::min(text.find(' ', w), stop);
            words.push_back(text.substr(w, space - w));
            w = space + 1;
        }
        at = stop + 1;
        if (words[0] == ".Nm") {
            finish();
            continue;
        }
        // Each macro word (.Cm, Op, Fl, Ar) says how the words after it read.
        std::string macro, piece;
        bool bracket = words[0] == ".Op";
        for (const std::string &word : words) {
            if (word == ".Cm" || word == ".Ar" || word == ".Fl" || word == ".Op" || word == "Fl" ||
                word == "Ar") {
                macro = word;
                command = command || word == ".Cm";
                continue;
            }
            std::string shown = word;
            if (macro == ".Ar" || macro == "Ar")
                for (char &c : shown)
                    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            if (macro == ".Fl" || macro == "Fl")
                shown = "-" + shown;
            piece += (piece.empty() ? "" : " ") + shown;
        }
        line += (line.empty() ? "" : " ") + (bracket ? "[" + piece + "]" : piece);
    }
    finish();
    return lines;
}

// The synopsis lines of dirctl --help, without the leading blanks and
// with a folded synopsis joined: "sync --ldap URI ... SERVER FILE".
std::vector<std::string> HelpSynopsis(const std::string &help)
{
    std::vector<std::string> lines;
    size_t at = help.find('\n') + 1;
    while (at < help.size()) {
        size_t stop = help.find('\n', at);
        std::string line = help.substr(at, stop - at);
        at = stop + 1;
        if (line.rfind("  --", 0) == 0 || line.size() < 3 || line[0] != ' ' || line[1] != ' ')
            break;
        size_t first = line.find_first_not_of(' ');
        if (first >= 37)
            continue; // a description's further line
        if (first == 2) {
            lines.push_back(line.substr(2, line.find("  ", 2) - 2));
        } else {
            std::string more = line.substr(first);
            lines.back() += " " + more.substr(0, more.find("  "));
        }
    }
    return lines;
}

TEST(ManPages, DirctlsSynopsisListsTheCommandsOfItsHelpText)
{
    ToolRun help = RunTool({DIRCTL, "--help"});
    ASSERT_EQ(help.exitCode, 0);
    std::vector<std::string> commands = HelpSynopsis(help.out);
    ASSERT_GE(commands.size(), 18u);
    EXPECT_EQ(commands[0], "create SERVER FILE");
    EXPECT_EQ(ManSynopsis(Source("man/dirctl.1")), commands);
}

} // namespace
