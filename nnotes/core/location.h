/*
 * location.h - what kind of place a data location names, and how it may be shown
 * (location.cpp).
 */
#ifndef NNOTES_LOCATION_H
#define NNOTES_LOCATION_H

#include <string>
#include <string_view>

namespace nn
{

/* True when the data location names a database server (a postgresql:// or
 * postgres:// URI) rather than a folder. */
bool IsServerLocation(std::string_view location);

/* The location as it may be shown: a password inside a URI is left out. */
std::string RedactLocation(const std::string &location);

/* What libpq would refuse in a server location before it connects: the
 * first of its options whose value, in the URI (percent-decoded) or, where
 * the URI gives none and names no service, in the option's environment
 * variable, is not one libpq 15 takes, named with the values it takes; ""
 * when there is none (or for a folder).  A range of TLS versions whose
 * lowest is above its highest is refused the same way.  For example "sslmode \"bogus\" is
 * not one of the values libpq takes: disable, allow, ...".  A service's
 * values are left to libpq. */
std::string RefusedOption(const std::string &location);

} // namespace nn

#endif
