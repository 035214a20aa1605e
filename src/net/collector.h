// One response message collected from the pieces that the socket gives,
// apart from any waiting: the pieces are appended, each cut at its first
// zero byte, the message is bounded to ZEB_MAX_MESSAGE characters, and the
// end tag "</Message>" completes it. Fed plain bytes, it needs no socket.
#pragma once

#include <cstddef>

#include "net/envelope.h"

enum class ZebCollected {
    Open,      // more is to come
    Complete,  // the end tag has arrived; the message ends right after it
    TooLong,   // as many bytes as a message may have arrived without its end tag
};

struct ZebCollector {
    char *text;       // ZEB_MAX_MESSAGE + 1 bytes, always terminated
    size_t length;    // characters kept in text
    size_t received;  // bytes of the message received, those not kept included
};

// Starts (or starts again) an empty message in text, a buffer of
// ZEB_MAX_MESSAGE + 1 bytes.
void zebCollectorStart(ZebCollector *collector, char *text);

// Feeds one piece of n bytes. The piece counts as text up to its first zero
// byte, and only what still fits the message is kept. On Complete, *used
// says how many bytes of the piece the message took: the rest belongs to
// the next message. Otherwise *used is n.
ZebCollected zebCollectorFeed(ZebCollector *collector, const char *piece, size_t n,
                              size_t *used);
