/*
 * Carries out the Telegram status and notify tools. Status is answered on the calling thread from
 * the stored configuration, while notify hands its text to run_channel_operation and waits for the
 * send. Both build an ordered object and pass it through sorted_value to get the result type.
 */
#include "core/channels/telegram_tools.h"

#include <string>
#include <utility>

#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/channels/telegram_connect.h"
#include "core/channels/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::channels {

namespace {

struct NotifyArgs {
  std::string text;
};

// The value as a sorted object, or "serialization_failed" when a text cannot be written.
Result<Json> sorted_value(const OrderedJson& value) {
  // Going through text and back changes the ordered type into the sorted one, and the strict
  // writer refuses text that is not valid before it reaches the result.
  auto text = json_text_strict(value);
  if (!text) return fail(tool_error_with_message("serialization_failed", text.error().message));
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail(tool_error_with_message("serialization_failed", parsed.error().message));
  return std::move(*parsed);
}

}  // namespace

Result<Json> execute_telegram_status(const toolkit::ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto loaded = load_telegram_config();
  return sorted_value(telegram_status_json(telegram_status_from_config(loaded ? *loaded : TelegramConfig{})));
}

Result<std::any> read_telegram_notify(const Json& args) {
  // execute_telegram_notify must ask for this same NotifyArgs type to get the text back out.
  return std::any(NotifyArgs{ZORVIK_TRY(toolkit::read_text_argument(args, "text"))});
}

Result<Json> execute_telegram_notify(const toolkit::ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const NotifyArgs* args = ZORVIK_TRY(toolkit::arguments_of<NotifyArgs>(call));
  // The body owns its copy of the text, so it does not depend on the call's arguments while it
  // runs.
  return run_channel_operation("telegram-notify", [text = args->text]() -> Result<Json> {
    auto delivered = telegram_send_to_owner(text);
    if (!delivered) return fail(tool_error_with_message(delivered.error().code, delivered.error().message));
    OrderedJson out = OrderedJson::object();
    out["chars"] = delivered->chars;
    out["chatId"] = delivered->chat_id;
    out["delivered"] = true;
    return sorted_value(out);
  });
}

}  // namespace zorvik::channels
