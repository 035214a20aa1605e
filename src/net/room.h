// The working room of one session's calls: made once, when the session is
// opened, kept for its calls and freed (its secrets wiped) when it is
// closed, so that a call allocates no large buffer or list of its own.
#pragma once

#include "dwipapi32w.h"
#include "net/envelope.h"
#include "protect/cipher.h"
#include "xml/reader.h"

// The envelope's element list; the operation's body list afterwards.
#define ZEB_ROOM_ELEMENTS 54
// A buffer that holds a whole message and its terminator.
#define ZEB_ROOM_TEXT (ZEB_MAX_MESSAGE + 1)
// The base64 text of a whole message and its terminator.
#define ZEB_ROOM_ENCODED ((ZEB_MAX_MESSAGE + 2) / 3 * 4 + 1)

// Nothing in it is zeroed: each buffer is written (or terminated) before it
// is read.
struct ZebSessionRoom {
    ExchangeContext context;         // the call's; filled afresh by every call
    char request[ZEB_ROOM_TEXT];     // the operation's request body
    char message[ZEB_ROOM_TEXT];     // the request message sent
    char chunk[ZEB_ROOM_TEXT];       // a piece received
    char response[ZEB_ROOM_TEXT];    // the answer collected
    char forming[ZEB_ROOM_TEXT];     // the envelope's message being formed
    char text[ZEB_ROOM_TEXT];        // the envelope's Text element, enciphered in place
    char encoded[ZEB_ROOM_ENCODED];  // its base64 text
    unsigned char opened[ZEB_ROOM_TEXT];  // an answer's body decoded, deciphered in place
    char data[ZEB_ROOM_TEXT];        // the answer's Data element
    XmlElement elements[ZEB_ROOM_ELEMENTS];
    // The body's elements in the list as the envelope's check read them,
    // for the body text it stored.
    ZebParsedBody body;
    ZebXmlReader *reader;  // for the envelope and the body
    ZebSessionCiphers ciphers;  // keyed with the session key
};

// A new room in *room for the session of key; ZEB_NO_MEMORY when it (its
// reader, its cipher contexts) cannot be had.
ResultCode zebNewSessionRoom(ZebSessionRoom **room, const unsigned char *key);
void zebFreeSessionRoom(ZebSessionRoom *room);

// The room's list (and reader) for parsing, with the body's elements when
// the last check left them ready.
ZebParseRoom zebParseRoomOf(ZebSessionRoom *room);
