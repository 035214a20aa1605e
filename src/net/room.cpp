#include "net/room.h"

#include "platform/alloc.h"

ResultCode zebNewSessionRoom(ZebSessionRoom **room) {
    if (room == nullptr) return ZEB_INVALID_PARAMETER;
    *room = nullptr;
    // Not zeroed: every buffer and list is written before it is read.
    ZebPtr<ZebSessionRoom> made(static_cast<ZebSessionRoom *>(zebMalloc(sizeof(ZebSessionRoom))));
    if (!made) return ZEB_NO_MEMORY;
    ResultCode rc = zebNewXmlReader(&made->reader);
    if (rc != ZEB_SUCCESS) return rc;
    *room = made.release();
    return ZEB_SUCCESS;
}

void zebFreeSessionRoom(ZebSessionRoom *room) {
    if (room == nullptr) return;
    zebFreeXmlReader(room->reader);
    // The context holds a copy of the session key.
    zebWipe(&room->context, sizeof room->context);
    zebFree(room);
}

ZebParseRoom zebParseRoomOf(ZebSessionRoom *room) {
    return ZebParseRoom{room->reader, room->elements, ZEB_ROOM_ELEMENTS};
}
