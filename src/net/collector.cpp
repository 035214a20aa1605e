/*
 * Assembles a message in a buffer the caller supplies, looking for the end tag after each piece is
 * appended. Both counts carry over between feeds, so zebCollectorStart must run before the first
 * feed and again for each further message.
 */
#include "net/collector.h"

#include <cstring>

#include "platform/strings.h"

namespace {
const char kEndTag[] = "</Message>";
constexpr size_t kEndTagLength = sizeof kEndTag - 1;
}  // namespace

void zebCollectorStart(ZebCollector *collector, char *text) {
    collector->text = text;
    collector->length = 0;
    collector->received = 0;
    text[0] = '\0';
}

ZebCollected zebCollectorFeed(ZebCollector *collector, const char *piece, size_t n,
                              size_t *used) {
    char *text = collector->text;
    const size_t before = collector->length;
    size_t take = zebStrnlen(piece, n);
    const size_t room = ZEB_MAX_MESSAGE - before;
    if (take > room) take = room;
    std::memcpy(text + before, piece, take);
    collector->length = before + take;
    text[collector->length] = '\0';

    // The text before held no end tag, so one found ends in the new part.
    const size_t searchFrom = before >= kEndTagLength ? before - (kEndTagLength - 1) : 0;
    // The tag has 10 characters, so the search backs up 9: with 100 characters held it starts at
    // 91 and finds a tag split between two pieces.
    const void *end =
        memmem(text + searchFrom, collector->length - searchFrom, kEndTag, kEndTagLength);
    if (end != nullptr) {
        const size_t stop =
            static_cast<size_t>(static_cast<const char *>(end) - text) + kEndTagLength;
        *used = stop - before;
        collector->length = stop;
        collector->received += *used;
        text[stop] = '\0';
        return ZebCollected::Complete;
    }
    *used = n;
    // Counts dropped bytes too, so a stream of zero bytes still reaches the limit.
    collector->received += n;
    if (collector->length >= ZEB_MAX_MESSAGE || collector->received >= ZEB_MAX_MESSAGE)
        return ZebCollected::TooLong;
    return ZebCollected::Open;
}
