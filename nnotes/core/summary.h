/*
 * summary.h - building and reading summary buffers (summary.cpp; the summary
 * buffer of a note's items, which backends build, is host.h's BuildSummary).
 */
#ifndef NNOTES_SUMMARY_H
#define NNOTES_SUMMARY_H

#include <stdint.h>

#include <string>
#include <vector>

#include "core/store.h"
#include "nnotes.h"

namespace nn
{

/* Builds a summary buffer in place, in memory its user owns that has room
 * for MAXSUMMARY bytes: Start, Add for each item in item order, Finish.
 *
 * A summary is whole or not at all: when an item does not fit, no item is
 * left out quietly.  Finish then gives null and leaves in the buffer a
 * header of 4 bytes (`length` 4, no items) whose length word is 0, which
 * no summary has: SummaryFailed tells the search to report the note. */
struct SummaryBuilder {
    unsigned char *out = nullptr;
    uint32_t length = 4;
    uint16_t items = 0;
    bool overflow = false;

    void Start(unsigned char *buffer)
    {
        out = buffer;
        length = 4;
        items = 0;
        overflow = false;
    }
    void Add(const char *name, uint32_t nameLength, uint16_t type, const unsigned char *value,
             uint32_t valueLength);
    /* Writes the header; the buffer is then complete.  Null when an item
     * did not fit. */
    const ITEM_TABLE *Finish();
};

/* True for the buffer SummaryBuilder leaves when the items did not fit. */
bool SummaryFailed(const ITEM_TABLE *summary);

/* True when the summary items of `items` fit in one summary buffer. */
bool SummaryFits(const std::vector<Item> &items);

/* `summary` as a caller that does not use UTF-8 reads it (os::ToCaller):
 * item names, text values and each entry of a text list in the process
 * code page.  False when the result does not fit in MAXSUMMARY bytes. */
bool SummaryForCaller(const ITEM_TABLE *summary, std::string *out);

} // namespace nn

#endif
