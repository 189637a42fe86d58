/*
 * notes.cpp - editing the items of an open note in memory.
 */
#include "core/notes.h"
#include "core/values.h"

namespace nn
{

void SetItem(Note *note, Item item)
{
    std::vector<Item> &items = note->items;
    size_t place = items.size();
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); i++) {
        if (SameName(items[i].name, item.name)) {
            if (place == items.size())
                place = kept;
            continue;
        }
        if (kept != i)
            items[kept] = std::move(items[i]);
        kept++;
    }
    if (place > kept)
        place = kept;
    items.resize(kept);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(place), std::move(item));
}

size_t RemoveItems(Note *note, std::string_view name)
{
    std::vector<Item> &items = note->items;
    size_t before = items.size();
    std::erase_if(items, [&](const Item &item) { return SameName(item.name, name); });
    return before - items.size();
}

} // namespace nn
