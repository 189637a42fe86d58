/*
 * settings.h - the settings of the library: the data directory, and names
 * as the caller hands them over and reads them (settings.cpp).  The busy
 * timeout, which the backends read, is in host.h.
 */
#ifndef NNOTES_SETTINGS_H
#define NNOTES_SETTINGS_H

#include <string>

namespace nn
{

/* The data directory as the settings give it (NNOTES_DATA, else
 * $XDG_DATA_HOME/nnotes, else ~/.local/share/nnotes), made absolute; empty
 * when none can be worked out, and when NNOTES_DATA is set but empty.  *source tells which setting
 * gave it (NN_DATA_FROM_... of nnotes_admin.h). */
std::string ResolveDataDirectory(int *source);

/* A name or path the caller handed the library, in UTF-8: the same pointer
 * when the caller uses UTF-8 (os::CallerUsesUtf8) or gave null, else the
 * text converted from the process code page into *hold, which keeps it for
 * as long as the result is used. */
const char *CallerName(const char *name, std::string *hold);

/* A name or path the library hands out, as the caller reads it
 * (os::ToCaller). */
std::string ToCallerName(const std::string &name);

} // namespace nn

#endif
