// The man pages say what the README says: every message of the message and
// exit-code tables of names and setsso with its exit status, dirctl's exit
// codes, the library's settings, and every status with its name, flags and
// text; and the README's troubleshooting table names each status as its
// status table does.  A change to one table without the other fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

struct MessageCase {
    const char *page;
    const char *readmeSection;
    size_t messageCell, exitCell;
};

TEST(ManPages, MessagesAndExitCodesAreTheReadmes)
{
    const MessageCase cases[] = {{"man/names.1", "### Messages and exit codes", 2, 0},
                                 {"man/setsso.1", "## setsso", 0, 2}};
    const std::string readme = Source("README.md");
    for (const MessageCase &c : cases) {
        const std::string page = Source(c.page);
        std::string section = Section(readme, c.readmeSection);
        auto rows = TableRows(section);
        ASSERT_GE(rows.size(), 5u) << c.page;
        for (const auto &row : rows) {
            ASSERT_GT(row.size(), std::max(c.messageCell, c.exitCell)) << c.page;
            std::string message = FirstCode(row[c.messageCell]);
            if (message.empty() && row[c.exitCell] == "0")
                continue; // success prints nothing
            ASSERT_NE(message, "") << c.page << ": " << row[c.messageCell];
            std::string body = Item(page, ".It Ql \"" + message + "\"");
            EXPECT_NE(body.find("Exit status: " + row[c.exitCell] + ".\n"), std::string::npos)
                << c.page << ": " << message << ": " << body;
        }
    }
}

TEST(ManPages, DirctlExitCodesAreTheReadmes)
{
    const std::string page = Source("man/dirctl.1");
    std::string exitStatus = Section(page, ".Sh EXIT STATUS");
    auto rows = TableRows(Section(Source("README.md"), "## dirctl"));
    ASSERT_GE(rows.size(), 4u);
    size_t items = 0;
    for (size_t at = 0; (at = exitStatus.find("\n.It ", at)) != std::string::npos; at++)
        items++;
    EXPECT_EQ(items, rows.size());
    for (const auto &row : rows)
        EXPECT_NE(exitStatus.find("\n.It " + row[0] + "\n"), std::string::npos) << row[0];
}

TEST(ManPages, SettingsAndStatusesAreTheReadmes)
{
    const std::string page = Source("man/nnotes.7");
    const std::string readme = Source("README.md");
    auto settings = TableRows(Section(readme, "### Settings"));
    ASSERT_GE(settings.size(), 2u);
    for (const auto &row : settings)
        EXPECT_NE(page.find("\n.It Ev " + FirstCode(row[0]) + "\n"), std::string::npos) << row[0];

    auto statuses = TableRows(Section(readme, "### Statuses"));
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

TEST(ManPages, TroubleshootingNamesEachStatusAsTheStatusTableDoes)
{
    const std::string readme = Source("README.md");
    auto statuses = TableRows(Section(readme, "### Statuses"));
    auto problems = TableRows(Section(readme, "## Troubleshooting"));
    ASSERT_GE(problems.size(), 10u);
    for (const auto &problem : problems) {
        size_t space = problem[0].find(' ');
        ASSERT_NE(space, std::string::npos) << problem[0];
        std::string number = problem[0].substr(0, space);
        bool found = false;
        for (const auto &status : statuses)
            if (status[0] == number) {
                found = true;
                EXPECT_EQ(problem[0].substr(space + 1), status[3]) << number;
            }
        EXPECT_TRUE(found) << number;
    }
}

} // namespace
