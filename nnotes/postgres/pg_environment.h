/*
 * pg_environment.h - the connection settings that libpq reads from the
 * process's environment and that it would read wrongly in a caller's code
 * page, taken from the system instead.  One file per platform stands behind
 * it: pg_environment_posix.cpp, pg_environment_win.cpp.
 */
#ifndef NNOTES_PG_ENVIRONMENT_H
#define NNOTES_PG_ENVIRONMENT_H

#include <string>
#include <vector>

namespace nn::pg
{

struct EnvironmentParameter {
    const char *key; /* libpq's keyword: "password", "passfile" */
    std::string value;
};

/* The parameters to hand libpq ahead of the location (whose own values win
 * over them) where libpq's own reading of the environment would go wrong:
 * none on Unix, nor on Windows in a process whose code page is UTF-8.  In
 * another code page (a caller without the UTF-8 manifest), libpq reads
 * PGPASSWORD and the path of the password file (PGPASSFILE, else
 * %APPDATA%\postgresql\pgpass.conf) in that code page: a password with a
 * letter outside ASCII reaches the server in the wrong bytes, and a profile
 * folder with a letter the code page lacks (Łukasz in 1252) names another
 * folder.  Then the password comes from the wide environment as UTF-8, and
 * the password file by a path the code page can carry (its short 8.3 form
 * where the long one has such a letter; nothing where the volume has no
 * short names). */
std::vector<EnvironmentParameter> ParametersFromEnvironment();

} // namespace nn::pg

#endif
