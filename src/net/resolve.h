// Host addressing: a host name or dotted IPv4 address to a dotted address.
#pragma once

// 0 when out (outSize bytes) holds a dotted IPv4 address; non-zero on
// failure. index 0: the first address that converts; k > 0: the k-th.
// Retries once with the first label of a name that contains ".".
int wZEBResolveHost(const char *host, char *out, int outSize, int index);
// One attempt of the same; 0 or 1.
int wZEBResolveHostName(const char *host, char *out, int outSize, int index);
// 0 when text is a dotted-decimal IPv4 address, non-zero otherwise.
int wZEBIsDottedAddress(const char *text);
