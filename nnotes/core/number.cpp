/*
 * number.cpp - numbers as text (number.h).
 */
#include <stdio.h>
#include <stdlib.h>

#include "core/number.h"

namespace nn
{

int FormatNumber(double value, char *buffer, size_t size)
{
    // The shortest of the usual precisions that reads back as the same number.
    int n = snprintf(buffer, size, "%.15g", value);
    if (n > 0 && static_cast<size_t>(n) < size && strtod(buffer, nullptr) != value)
        n = snprintf(buffer, size, "%.17g", value);
    return n;
}

} // namespace nn
