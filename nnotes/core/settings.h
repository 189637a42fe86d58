/*
 * settings.h - the settings of the library: the data directory, the busy timeout, and
 * names as the caller hands them over and reads them (settings.cpp).
 */
#ifndef NNOTES_SETTINGS_H
#define NNOTES_SETTINGS_H

#include <string>

namespace nn
{

/* The data directory as the settings give it (NNOTES_DATA, else
 * $XDG_DATA_HOME/nnotes, else ~/.local/share/nnotes), made absolute; empty
 * when none can be worked out.  *source tells which setting gave it
 * (NN_DATA_FROM_... of nnotes_admin.h). */
std::string ResolveDataDirectory(int *source);

/* A name or path the caller handed the library, in UTF-8: the same pointer
 * when the caller uses UTF-8 (os::CallerUsesUtf8) or gave null, else the
 * text converted from the process code page into *hold, which keeps it for
 * as long as the result is used. */
const char *CallerName(const char *name, std::string *hold);

/* A name or path the library hands out, as the caller reads it
 * (os::ToCaller). */
std::string ToCallerName(const std::string &name);

/* How long a call waits for a lock held by another connection, in
 * milliseconds (NNOTES_BUSY_TIMEOUT, default 5000). */
int BusyTimeoutMillis();

/* How long a call waits for a database server that has stopped answering
 * in the middle of a statement, in milliseconds (NNOTES_SERVER_TIMEOUT, in
 * seconds, default 30), never less than the busy timeout and a second, so
 * that a wait for a lock is never cut short. */
int ServerTimeoutMillis();

/* How long connecting goes on trying while no server of the location
 * accepts the session (a failover that has not found its new leader yet),
 * in milliseconds (NNOTES_SERVER_WAIT, in seconds, default 0: one try). */
int ServerWaitMillis();

} // namespace nn

#endif
