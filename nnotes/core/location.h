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

} // namespace nn

#endif
