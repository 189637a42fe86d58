/*
 * commands.cpp - dirctl's command table: a row per command (and per form
 * of import and export), with its arguments, its options, what it needs
 * started, its handlers and its lines of the usage text, which is made
 * from the table here.  man/dirctl.1's synopsis lists the same commands in
 * the same order, which a test holds.  A build without libldap (Windows)
 * leaves the rows that need it out of the help.
 */
#include "commands.h"

#include <string.h>

#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/copy.h"
#include "console.h"
#include "csv/export.h"
#include "csv/import.h"
#include "ldif/commands.h"
#include "notes/notes.h"
#include "status.h"
#include "sync/sync.h"
#include "system/system.h"
#include "values.h"

namespace
{

/* ---- the handlers that take their arguments from the call ------------- */

int RunCreate(Call &c)
{
    return CommandCreate(c.server, c.file);
}

int RunUpgrade(Call &c)
{
    return CommandUpgrade(c.server, c.file);
}

int RunCopy(Call &c)
{
    return CommandCopy(c.server, c.file, c.args[2]);
}

int RunServers(Call &)
{
    return CommandServers();
}

int RunDatabases(Call &c)
{
    return CommandDatabases(c.server);
}

int RunDrop(Call &c)
{
    return CommandDrop(c.server, c.file, OptionGiven(c, "yes"));
}

int RunWhere(Call &)
{
    return CommandWhere();
}

int RunList(Call &c)
{
    return CommandList(c.db);
}

int RunShow(Call &c)
{
    return CommandShow(c.db, c.id);
}

int RunGet(Call &c)
{
    return CommandGet(c.db, c.id, c.args[3]);
}

/* set: "$Class" is the note class in a CSV file, never an item. */
int CheckSet(Call &c)
{
    if (SameName(c.args[3], strlen(c.args[3]), "$Class", 6)) {
        ConsolePrint(stderr, "dirctl: \"$Class\" names the note class in a CSV; it cannot be set "
                             "as an item\n");
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int RunSet(Call &c)
{
    return EditNote(c.db, c.id, c.args[3], c.args[4]);
}

int RunUnset(Call &c)
{
    return EditNote(c.db, c.id, c.args[3], nullptr);
}

int RunDelete(Call &c)
{
    return CommandDelete(c.db, c.id);
}

int RunExport(Call &c)
{
    return CommandExport(c.db, c.args.size() == 3 ? c.args[2] : nullptr);
}

/* ---- the options ------------------------------------------------------- */

const OptionRule importOptions[] = {
    {"check", 0, nullptr, false, 0, 0, nullptr},
    {"key", 0, "ITEM", false, 0, 0, nullptr},
    {},
};
const OptionRule importLdifOptions[] = {
    {"ldif", 0, nullptr, false, 0, 0, nullptr},
    {"check", 0, nullptr, false, 0, 0, nullptr},
    {},
};
const OptionRule exportLdifOptions[] = {
    {"ldif", 0, nullptr, false, 0, 0, nullptr},
    {"base", 0, "DN", false, 0, 0, nullptr},
    {"map", 0, "MAPFILE", false, 0, 0, nullptr},
    {"no-sso-schema", 0, nullptr, false, 0, 0, nullptr},
    {"verbose", 0, nullptr, false, 0, 0, nullptr},
    {},
};
/* sync takes the short options of OpenLDAP's tools (ldapsearch -H -b -D -y
 * -Z), and refuses their -w: a password on the command line. */
const OptionRule syncOptions[] = {
    {"ldap", 'H', "URI", true, 0, 0, nullptr},
    {"base", 'b', "DN", true, 0, 0, nullptr},
    {"bind", 'D', "DN", false, 0, 0, nullptr},
    {"password-file", 'y', "FILE", false, 0, 0, nullptr},
    {"starttls", 'Z', nullptr, false, 0, 0, nullptr},
    {"full", 0, nullptr, false, 0, 0, nullptr},
    {"watch", 0, "SECONDS", false, 1, 86400, nullptr},
    {"map", 0, "MAPFILE", false, 0, 0, nullptr},
    {"verbose", 0, nullptr, false, 0, 0, nullptr},
    {"timeout", 0, "SECONDS", false, 1, 3600, nullptr},
    {"insecure-tls", 0, nullptr, false, 0, 0, nullptr},
    {"dry-run", 0, nullptr, false, 0, 0, nullptr},
    {"quiet", 0, nullptr, false, 0, 0, nullptr},
    {"password", 'w', nullptr, false, 0, 0,
     "a password on the command line is seen by every user: give --password-file FILE or set "
     "LDAPBINDPW"},
    {},
};
const OptionRule dropOptions[] = {
    {"yes", 0, nullptr, false, 0, 0, nullptr},
    {},
};

} // namespace

/* ---- the table ---------------------------------------------------------- */

const Command commands[] = {
    {"create", nullptr, nullptr, nullptr, "SERVER FILE", 2, 2, false, NEEDS_LIBRARY, nullptr,
     RunCreate, nullptr, "create a directory database (and the server)", false, false},
    {"import", nullptr, "CSV files", importOptions, "SERVER FILE CSV", 3, 3, false, NEEDS_BATCH,
     CsvImportCheck, CsvImportRun, CsvImportReport,
     "import documents from a CSV file, - for stdin;\n"
     "--check: a dry run that stores nothing;\n"
     "--key: update the document with the row's ITEM",
     false, false},
    {"list", nullptr, nullptr, nullptr, "SERVER FILE", 2, 2, false, NEEDS_DATABASE, nullptr,
     RunList, nullptr, "one line per document: NOTEID, FORM, FULL NAME", false, false},
    {"show", nullptr, nullptr, nullptr, "SERVER FILE NOTEID", 3, 3, true, NEEDS_DATABASE, nullptr,
     RunShow, nullptr, "every item of one note", false, false},
    {"get", nullptr, nullptr, nullptr, "SERVER FILE NOTEID ITEM", 4, 4, true, NEEDS_DATABASE,
     nullptr, RunGet, nullptr, "print one item's value", false, false},
    {"set", nullptr, nullptr, nullptr, "SERVER FILE NOTEID ITEM VALUE", 5, 5, true, NEEDS_DATABASE,
     CheckSet, RunSet, nullptr, "set a text item", false, false},
    {"unset", nullptr, nullptr, nullptr, "SERVER FILE NOTEID ITEM", 4, 4, true, NEEDS_DATABASE,
     nullptr, RunUnset, nullptr, "delete an item", false, false},
    {"delete", nullptr, nullptr, nullptr, "SERVER FILE NOTEID", 3, 3, true, NEEDS_DATABASE, nullptr,
     RunDelete, nullptr, "delete a note", false, false},
    {"import", "ldif", "--ldif", importLdifOptions, "SERVER FILE LDIF", 3, 3, false, NEEDS_BATCH,
     LdifImportCheck, LdifImportRun, LdifImportReport, "import the entries of an LDIF file", false,
     true},
    {"export", nullptr, "CSV files", nullptr, "SERVER FILE [CSV]", 2, 3, false, NEEDS_DATABASE,
     nullptr, RunExport, nullptr, "every note to CSV (standard output without CSV)", false, false},
    {"export", "ldif", "--ldif", exportLdifOptions, "SERVER FILE [LDIF]", 2, 3, false,
     NEEDS_DATABASE, LdifExportCheck, LdifExportRun, LdifExportReport,
     "the documents as LDIF entries", false, true},
    {"sync", nullptr, nullptr, syncOptions, "SERVER FILE", 2, 2, false, NEEDS_LIBRARY, SyncCheck,
     SyncRun, SyncReport, "keep an LDAP server's entries equal to the documents", true, true},
    {"upgrade", nullptr, nullptr, nullptr, "SERVER FILE", 2, 2, false, NEEDS_LIBRARY, nullptr,
     RunUpgrade, nullptr, "bring a database of an earlier version up to date", false, false},
    {"copy", nullptr, nullptr, nullptr, "SERVER FILE TARGET", 3, 3, false, NEEDS_LIBRARY, nullptr,
     RunCopy, nullptr, "copy the database into another data location", false, false},
    {"servers", nullptr, nullptr, nullptr, "", 0, 0, false, NEEDS_LIBRARY, nullptr, RunServers,
     nullptr, "the servers, one per line", false, false},
    {"databases", nullptr, nullptr, nullptr, "SERVER", 1, 1, false, NEEDS_LIBRARY, nullptr,
     RunDatabases, nullptr, "the databases of a server, one per line", false, false},
    {"drop", nullptr, nullptr, dropOptions, "SERVER FILE", 2, 2, false, NEEDS_LIBRARY, nullptr,
     RunDrop, nullptr, "remove a database (asks first on a terminal)", false, false},
    {"where", nullptr, nullptr, nullptr, "", 0, 0, false, NEEDS_LIBRARY, nullptr, RunWhere, nullptr,
     "the data folder in effect and where it came from", false, false},
};
const size_t commandCount = sizeof commands / sizeof commands[0];

/* ---- the usage text ------------------------------------------------------ */

namespace
{

/* Where a command's description starts in the help text, and how wide a
 * line of it is at most. */
enum { HELP_COLUMN = 37, LINE_WIDTH = 79 };

/* An option as the synopsis shows it: "--key ITEM". */
std::string OptionText(const OptionRule &option)
{
    std::string text = std::string("--") + option.name;
    if (option.value != nullptr)
        text += std::string(" ") + option.value;
    return text;
}

/* The words of a row's synopsis after its name: the form's option, the
 * others (in brackets unless required; refused ones are not shown), then
 * the arguments. */
std::vector<std::string> SynopsisWords(const Command &command)
{
    std::vector<std::string> words;
    if (command.form != nullptr)
        words.push_back(std::string("--") + command.form);
    for (const OptionRule *o = command.options; o != nullptr && o->name != nullptr; o++) {
        if (o->refusal != nullptr ||
            (command.form != nullptr && strcmp(o->name, command.form) == 0))
            continue;
        words.push_back(o->required ? OptionText(*o) : "[" + OptionText(*o) + "]");
    }
    const char *at = command.arguments;
    while (*at != '\0') {
        size_t length = strcspn(at, " ");
        words.push_back(std::string(at, length));
        at += length + (at[length] == ' ' ? 1 : 0);
    }
    return words;
}

/* `lead` and the row's name, then the synopsis, folded before LINE_WIDTH;
 * a folded line is indented under the first word after the name. */
std::vector<std::string> SynopsisLines(const Command &command, const std::string &lead)
{
    std::vector<std::string> lines{lead + command.name};
    std::string indent(lines[0].size() + 1, ' ');
    for (const std::string &word : SynopsisWords(command)) {
        if (lines.back().size() + 1 + word.size() > LINE_WIDTH &&
            lines.back().size() > indent.size())
            lines.push_back(indent.substr(0, indent.size() - 1));
        lines.back() += " " + word;
    }
    return lines;
}

} // namespace

void PrintUsage(FILE *out)
{
    ConsolePuts("usage: dirctl COMMAND ARGUMENTS\n", out);
    for (const Command &command : commands) {
        if (command.needsLdap && !LdapBuilt())
            continue;
        std::vector<std::string> lines = SynopsisLines(command, "  ");
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        // The description on the synopsis's line when it has room, under it
        // otherwise, its further lines under its first.
        if (lines.size() == 1 && lines[0].size() + 2 <= HELP_COLUMN)
            text.replace(text.size() - 1, 1, std::string(HELP_COLUMN - lines[0].size(), ' '));
        else
            text += std::string(HELP_COLUMN, ' ');
        for (const char *h = command.help; *h != '\0'; h++) {
            text += *h;
            if (*h == '\n')
                text += std::string(HELP_COLUMN, ' ');
        }
        ConsolePuts((text + "\n").c_str(), out);
    }
    ConsolePuts("  --help, --version\n", out);
    ConsolePuts(dataFolderTexts.help, out);
    ConsolePuts("The local server is the empty name \"\".\n"
                "Exit codes: 0 done, 1 usage or no such item, 2 directory error, 3 bad or\n",
                out);
    ConsolePuts(LdapBuilt() ? "unusable file; sync: 4 entries refused by the LDAP server, 5 LDAP "
                              "server\nunreachable, lost or login refused.\n"
                            : "unusable file.\n",
                out);
}

void PrintCommandUsage(FILE *out, const Command &command)
{
    for (const std::string &line : SynopsisLines(command, "usage: dirctl "))
        ConsolePrint(out, "%s\n", line.c_str());
}
