/*
 * number.h - numbers as text (number.cpp).
 */
#ifndef NNOTES_NUMBER_H
#define NNOTES_NUMBER_H

#include <stddef.h>

namespace nn
{

/* The decimal text of a number as ReadSummaryText gives it: 42 -> "42". */
int FormatNumber(double value, char *buffer, size_t size);

} // namespace nn

#endif
