// The Telegram tools' bodies: `telegram.status` reads the channel's state (no network, no
// change; an unreadable file reads as the empty configuration) and `telegram.notify` sends one
// text to the paired owner. Both check the host pin first; the send runs to completion on a
// thread of its own, stopped only through its outbound lease. Joined into the channels area's
// specs in tools.cpp.
#pragma once

#include <any>

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::channels {

// The status's ten keys, sorted, absent values null.
Result<Json> execute_telegram_status(const toolkit::ToolCall& call);
Result<std::any> read_telegram_notify(const Json& args);
// {chars, chatId, delivered}; a Telegram error becomes {code = kind, message}.
Result<Json> execute_telegram_notify(const toolkit::ToolCall& call);

}  // namespace zorvik::channels
