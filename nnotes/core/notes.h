/*
 * notes.h - editing the items of a note in memory (notes.cpp).
 */
#ifndef NNOTES_NOTES_H
#define NNOTES_NOTES_H

#include <stddef.h>

#include <string_view>

#include "core/store.h"

namespace nn
{

/* Replaces every item of the note with the item's name (matched without
 * regard to case) by the item, at the place of the first one it replaces, or
 * at the end. */
void SetItem(Note *note, Item item);

/* Removes every item of that name; returns how many there were. */
size_t RemoveItems(Note *note, std::string_view name);

} // namespace nn

#endif
