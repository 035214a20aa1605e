// One request and its response over the session's socket.
#pragma once

#include "net/envelope.h"

ResultCode TKW_xchange_text(ExchangeContext *context);
// The same with the session's room for its working buffers and lists.
struct ZebSessionRoom;
ResultCode zebExchangeIn(ExchangeContext *context, ZebSessionRoom *room);

// The first wait of an exchange, in seconds: timeoutMinutes x 60, computed
// without overflow, 0 for a negative value and at most
// ZEB_MAX_WAIT_SECONDS (24 days, which a millisecond wait still holds).
#define ZEB_MAX_WAIT_SECONDS (24 * 24 * 3600)
int zebInitialWaitSeconds(int timeoutMinutes);
