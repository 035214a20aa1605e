// The working room of one session's calls: made once, when the session is
// opened, kept for its calls and freed (its secrets wiped) when it is
// closed, so that a call allocates no large buffer or list of its own.
#pragma once

#include "dwipapi32w.h"
#include "net/envelope.h"
#include "xml/reader.h"

// The envelope's element list; the operation's body list afterwards.
#define ZEB_ROOM_ELEMENTS 54

struct ZebSessionRoom {
    XmlElement elements[ZEB_ROOM_ELEMENTS];
    ZebXmlReader *reader;  // for the envelope and the body
};

// A new room in *room; ZEB_NO_MEMORY when it cannot be had.
ResultCode zebNewSessionRoom(ZebSessionRoom **room);
void zebFreeSessionRoom(ZebSessionRoom *room);

// The room's list (and reader) for parsing.
ZebParseRoom zebParseRoomOf(ZebSessionRoom *room);
