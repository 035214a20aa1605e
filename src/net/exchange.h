// One request and its response over the session's socket.
#pragma once

#include "net/envelope.h"

ResultCode TKW_xchange_text(ExchangeContext *context);
