// The process-wide table of open sessions.
#pragma once

#include <cstdint>

#include "dwipapi32w.h"

// The user identifier U in UTF-8: 64 narrow characters take three bytes
// each at most, so that no identifier is cut into another one.
#define ZEB_USER_ID_UTF8_SIZE (64 * 3 + 1)

struct SessionRecord {
    int32_t size;
    int32_t handle;
    char serverHost[129];
    int32_t protocol;
    int32_t port;
    int32_t timeoutMinutes;
    uint32_t seqNum;  // a count that wraps
    int32_t socketHandle;
    char sessionId[33];
    char serverVersion[20];
    char userId[ZEB_USER_ID_UTF8_SIZE];
    char authnType[64];
    char passwordHash[30];
    unsigned char sessionKey[16];
    char lastErrorText[513];
    char lang[16];
    // The working room of the session's calls (net/room.h): made at open,
    // freed with the record; a record listed without one gets it at its
    // first call.
    struct ZebSessionRoom *room;
};

ResultCode wZEBInitSessionTable();
void wZEBFreeSessionTable();
// The table owns record from a successful add (free it with
// wZEBFreeSessionRecord otherwise).
ResultCode wZEBAddSessionToTable(SessionRecord *record, SessionHandle *handle);
ResultCode wZEBRemoveSessionFromTable(SessionHandle handle);
ResultCode wZEBGetSessionInfoFromTable(SessionHandle handle, SessionRecord **record);
ResultCode wZEBIsSessionTableEmpty(int *empty);
ResultCode wZEBLockSessionTable();
ResultCode wZEBUnlockSessionTable();
// Test seam: how long the table lock is waited for (10 s; 0 restores it).
void zebSetSessionTableWait(uint32_t milliseconds);
// Wipes the key and the password digest and frees the record and its room.
void wZEBFreeSessionRecord(SessionRecord *record);
