/*
 * call.cpp - the options of a call by their names.
 */
#include "call.h"

#include <string.h>

/* The place of `name` in the options of the call's command; -1 when it has
 * no such option. */
static int OptionPlace(const Call &call, const char *name)
{
    const OptionRule *options = call.command->options;
    for (int i = 0; options != nullptr && options[i].name != nullptr; i++)
        if (strcmp(options[i].name, name) == 0)
            return i;
    return -1;
}

const char *OptionValue(const Call &call, const char *name)
{
    int place = OptionPlace(call, name);
    return place < 0 || static_cast<size_t>(place) >= call.options.size() ? nullptr
                                                                          : call.options[place];
}

bool OptionGiven(const Call &call, const char *name)
{
    return OptionValue(call, name) != nullptr;
}
