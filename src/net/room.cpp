#include "net/room.h"

#include "platform/alloc.h"

ResultCode zebNewSessionRoom(ZebSessionRoom **room) {
    if (room == nullptr) return ZEB_INVALID_PARAMETER;
    // Not zeroed: every part is written before it is read.
    *room = static_cast<ZebSessionRoom *>(zebMalloc(sizeof(ZebSessionRoom)));
    return *room != nullptr ? ZEB_SUCCESS : ZEB_NO_MEMORY;
}

void zebFreeSessionRoom(ZebSessionRoom *room) {
    if (room == nullptr) return;
    zebFree(room);
}

ZebParseRoom zebParseRoomOf(ZebSessionRoom *room) {
    return ZebParseRoom{nullptr, room->elements, ZEB_ROOM_ELEMENTS};
}
