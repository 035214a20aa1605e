// Traced texts of the session handshake with its secrets left out. The
// client proof and the server's hash (Hash elements) and the server's salt
// (Salt2), with the user identifier and the client's salt that the same
// trace holds, would let a reader of the trace test password guesses
// offline, so their contents are traced as "(redacted)".
#pragma once

#include <cstddef>

extern const char kZebRedacted[];

// Copies length bytes of text into out with the content of every Hash and
// Salt2 element replaced by "(redacted)", and terminates it; only counts
// when out is null. Returns the length of the result.
size_t zebRedactSecrets(const char *text, size_t length, char *out);

// Traces prefix, text redacted, and suffix as one entry. Nothing is copied
// while tracing is off; an entry whose copy cannot be had is left out, like
// any other trace entry that cannot be written.
void zebTraceRedacted(const char *prefix, const char *text, const char *suffix);
