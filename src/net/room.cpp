#include "net/room.h"

#include <memory>

#include "platform/alloc.h"

namespace {
struct RoomFree {
    void operator()(ZebSessionRoom *room) const { zebFreeSessionRoom(room); }
};
}  // namespace

ResultCode zebNewSessionRoom(ZebSessionRoom **room, const unsigned char *key) {
    if (room == nullptr || key == nullptr) return ZEB_INVALID_PARAMETER;
    *room = nullptr;
    // Not zeroed: every buffer and list is written before it is read.
    ZebSessionRoom *block = static_cast<ZebSessionRoom *>(zebMalloc(sizeof(ZebSessionRoom)));
    if (block == nullptr) return ZEB_NO_MEMORY;
    block->reader = nullptr;
    block->body.ready = false;
    block->ciphers = ZebSessionCiphers{nullptr, nullptr};
    std::unique_ptr<ZebSessionRoom, RoomFree> made(block);
    ResultCode rc = zebNewXmlReader(&made->reader);
    if (rc != ZEB_SUCCESS) return rc;
    rc = zebKeySessionCiphers(&made->ciphers, key);
    if (rc != ZEB_SUCCESS) return rc;
    *room = made.release();
    return ZEB_SUCCESS;
}

void zebFreeSessionRoom(ZebSessionRoom *room) {
    if (room == nullptr) return;
    zebFreeXmlReader(room->reader);
    zebFreeSessionCiphers(&room->ciphers);  // cleanses the key schedules
    // Wiped whole: the context holds a copy of the session key, and the
    // buffers the last requests and answers (Secret texts among them).
    zebFreeSecret(room, sizeof *room);
}

ZebParseRoom zebParseRoomOf(ZebSessionRoom *room) {
    ZebParseRoom parse{room->reader, room->elements, ZEB_ROOM_ELEMENTS};
    parse.parsed = &room->body;
    return parse;
}
