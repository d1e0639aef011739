/*
 * Holds the table of channel tools and the functions behind it. For a tool with arguments, a read
 * function turns the JSON into a typed struct held in std::any, and the run function takes the
 * same struct back with arguments_of. Runs check the host pin before anything else, then either
 * answer on the calling thread or pass a body to run_channel_operation and wait for it. Results
 * are built as JSON and go through checked_value. Enabling Teams has an extra step, a preflight
 * whose captured facts the later run can work from.
 */
#include "core/channels/tools.h"

#include <any>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "core/authority/call_grants.h"
#include "core/channels/channel_spec.h"
#include "core/channels/operations.h"
#include "core/channels/status.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/channels/telegram_connect.h"
#include "core/foundation/tool_thread.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::channels {

namespace {

using toolkit::ToolCall;

struct ChannelIdArgs {
  std::string channel_id;
};
struct ConnectArgs {
  std::string channel_id;
  // Absent when the caller gave no secret; connect_channel then receives an empty optional.
  std::optional<std::string> secret;
};
struct SendArgs {
  std::string channel_id;
  std::string text;
};
struct SaveArgs {
  // The declared channel as it came, not checked here.
  Json spec;
};
struct NotifyArgs {
  std::string text;
};

Result<std::any> read_channel_id(const Json& args) {
  return std::any(ChannelIdArgs{ZORVIK_TRY(toolkit::read_text_argument(args, "channelId"))});
}

Result<std::any> read_connect(const Json& args) {
  ConnectArgs out;
  out.channel_id = ZORVIK_TRY(toolkit::read_text_argument(args, "channelId"));
  // Unlike the channel id, a missing secret does not fail the reading.
  out.secret = toolkit::read_optional_text_argument(args, "secret");
  return std::any(std::move(out));
}

Result<std::any> read_send_args(const Json& args) {
  SendArgs out;
  out.channel_id = ZORVIK_TRY(toolkit::read_text_argument(args, "channelId"));
  out.text = ZORVIK_TRY(toolkit::read_text_argument(args, "text"));
  return std::any(std::move(out));
}

Result<std::any> read_save(const Json& args) {
  const Json* spec = toolkit::argument_member(args, "spec");
  // A missing spec becomes JSON null, the same as one given as null, so judging it is left to
  // channels_adapter_save.
  return std::any(SaveArgs{spec ? *spec : Json(nullptr)});
}

// The result as JSON, or "serialization_failed" when it cannot be written.
Result<Json> checked_value(const OrderedJson& value) {
  // Written and parsed again, so a text that cannot be written as JSON fails here with a message
  // and the ordered object becomes the result type.
  auto text = json_text_strict(value);
  if (!text) return fail(tool_error_with_message("serialization_failed", text.error().message));
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail(tool_error_with_message("serialization_failed", parsed.error().message));
  return std::move(*parsed);
}

Result<Json> run_catalog(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  return checked_value(channel_catalog_json());
}

Result<Json> run_list(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  return run_channel_operation("list", [] { return checked_value(channel_list_json()); });
}

Result<Json> run_connect(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const ConnectArgs* args = ZORVIK_TRY(toolkit::arguments_of<ConnectArgs>(call));
  // A copy that can be changed, since the call's own arguments are const and the secret has to be
  // overwritten after use.
  ConnectArgs copied = *args;
  ChannelControl* control = channel_control(call.services);
  // The body runs to completion before this returns: it reads the one copy, which is wiped after.
  auto result = run_channel_operation("connect", [&copied, control]() -> Result<Json> {
    auto outcome = ZORVIK_TRY(connect_channel(copied.channel_id, copied.secret, control));
    return checked_value(connect_outcome_json(outcome));
  });
  // The result is held in a variable first so that the wipe happens on success and on failure
  // alike. It may not move before the operation returns, because the body reads this copy by
  // reference.
  if (copied.secret) secure_wipe(*copied.secret);
  return result;
}

// Gives the preflight in two forms: the JSON shows the facts, and the typed value beside it is
// what run_enable_teams looks for through facts_as.
Result<toolkit::CapturedFacts> capture_teams_enabling(const toolkit::PreflightCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  std::optional<TeamsEnablePreflight> captured;
  auto json = ZORVIK_TRY(run_channel_operation("enable_teams_preflight", [&captured]() -> Result<Json> {
    // Stored through the reference before the JSON is made. If writing the JSON fails, the error
    // returns above the use of the typed value and no facts are captured.
    captured = ZORVIK_TRY(teams_enable_preflight());
    return checked_value(teams_preflight_json(*captured));
  }));
  // Guards the dereference below: an operation that reported success without filling the value
  // becomes an error.
  if (!captured) return fail(toolkit::missing_before_run(call.tool_name, "its Teams preflight"));
  return toolkit::CapturedFacts{std::move(json), std::any(std::move(*captured))};
}

Result<Json> run_enable_teams(const ToolCall& call) {
  ZORVIK_TRY(toolkit::before_anything_started(toolkit::verify_read_only_host_pin(*call.pin)));
  ChannelControl* control = channel_control(call.services);
  // With captured facts, the enablement works from those and takes no second preflight here, so
  // what runs is what was captured. Without them it falls to enable_teams_channel.
  if (const auto* approved = call.facts_as<TeamsEnablePreflight>()) {
    // Copied so that the body holds its own facts rather than a pointer into the call.
    TeamsEnablePreflight copied = *approved;
    return run_channel_operation("enable_teams_from_preflight", [copied, control]() -> Result<Json> {
      auto outcome = ZORVIK_TRY(enable_teams_from_preflight(copied, control));
      return checked_value(connect_outcome_json(outcome));
    });
  }
  return run_channel_operation("enable_teams", [control]() -> Result<Json> {
    auto outcome = ZORVIK_TRY(enable_teams_channel(control));
    return checked_value(connect_outcome_json(outcome));
  });
}

Result<Json> run_pair(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const ChannelIdArgs* args = ZORVIK_TRY(toolkit::arguments_of<ChannelIdArgs>(call));
  // Only the id is needed, so it alone is copied into the body.
  return run_channel_operation("pair", [id = args->channel_id]() -> Result<Json> {
    auto reply = ZORVIK_TRY(pair_channel(id));
    return checked_value(pairing_reply_json(reply));
  });
}

Result<Json> run_send(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const SendArgs* args = ZORVIK_TRY(toolkit::arguments_of<SendArgs>(call));
  return run_channel_operation("send", [copied = *args]() -> Result<Json> {
    auto reply = ZORVIK_TRY(send_to_channel(copied.channel_id, copied.text));
    OrderedJson out = OrderedJson::object();
    out["channelId"] = reply.channelId;
    // Reached only when send_to_channel succeeded; a failure has already returned its error on the
    // line that calls it.
    out["delivered"] = true;
    out["chars"] = reply.chars;
    return checked_value(out);
  });
}

Result<Json> run_adapter_save(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const SaveArgs* args = ZORVIK_TRY(toolkit::arguments_of<SaveArgs>(call));
  // The pointer form of any_cast gives null for grants of another type instead of throwing, so a
  // call without authority and one with other grants are treated alike: the save gets a null owner
  // text.
  const auto* grants = call.authority ? std::any_cast<authority::CallGrants>(&call.authority->grants) : nullptr;
  auto reply = ZORVIK_TRY(channels_adapter_save(args->spec, grants ? grants->owner_source_text : nullptr));
  return checked_value(reply);
}

// `telegram.status` reads the channel's state: no network, no change; an unreadable file reads as
// the empty configuration.
Result<Json> run_telegram_status(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  // A failed load is not passed on as an error; the status is then made from a default
  // configuration.
  auto loaded = load_telegram_config();
  return checked_value(telegram_status_json(telegram_status_from_config(loaded ? *loaded : TelegramConfig{})));
}

Result<std::any> read_telegram_notify(const Json& args) {
  return std::any(NotifyArgs{ZORVIK_TRY(toolkit::read_text_argument(args, "text"))});
}

// {chars, chatId, delivered} of one text sent to the paired owner; a Telegram error becomes
// {code = kind, message}.
Result<Json> run_telegram_notify(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const NotifyArgs* args = ZORVIK_TRY(toolkit::arguments_of<NotifyArgs>(call));
  return run_channel_operation("telegram-notify", [text = args->text]() -> Result<Json> {
    auto delivered = telegram_send_to_owner(text);
    // Rebuilt as a tool error with the same code and message, so a caller can still tell the kinds
    // of Telegram failure apart.
    if (!delivered) return fail(tool_error_with_message(delivered.error().code, delivered.error().message));
    OrderedJson out = OrderedJson::object();
    out["chars"] = delivered->chars;
    out["chatId"] = delivered->chat_id;
    out["delivered"] = true;
    return checked_value(out);
  });
}

Result<Json> run_adapter_remove(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const ChannelIdArgs* args = ZORVIK_TRY(toolkit::arguments_of<ChannelIdArgs>(call));
  // Like the save, this runs on the calling thread and not through run_channel_operation.
  auto reply = ZORVIK_TRY(channels_adapter_remove(args->channel_id));
  return checked_value(reply);
}

// The read and run functions of a row must agree on the struct: read_channel_id serves both
// pairing and removal because both ask for ChannelIdArgs. Rows without a read function have runs
// that never ask for typed arguments. The designated fields must stay in the order ToolSpec
// declares them.
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "channels.catalog", .run = run_catalog},
    {.name = "channels.list", .run = run_list},
    {.name = "channels.connect", .read = read_connect, .run = run_connect},
    {.name = "channels.enableTeams", .run = run_enable_teams, .capture_material = capture_teams_enabling},
    {.name = "channels.pair", .read = read_channel_id, .run = run_pair},
    {.name = "channels.send", .read = read_send_args, .run = run_send},
    {.name = "channels.adapter.save", .read = read_save, .run = run_adapter_save},
    {.name = "channels.adapter.remove", .read = read_channel_id, .run = run_adapter_remove},
    {.name = "telegram.status", .run = run_telegram_status},
    {.name = "telegram.notify", .read = read_telegram_notify, .run = run_telegram_notify},
});

}  // namespace

// The span points into a constant with static lifetime, so callers may keep it.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

Result<Json> run_channel_operation(std::string_view op, std::function<Result<Json>()> body) {
  // For example, "connect" gives "channels-connect". The name is a local that lives until the
  // operation has returned, so it stays valid for as long as the family is in use.
  const std::string thread_name = "channels-" + std::string(op);
  const foundation::ToolThreadFamily family{.thread_name = thread_name,
                                            .code = "runtime_failed",
                                            .spawn_failed = "spawn runtime: ",
                                            .died = "join runtime: "};
  return foundation::run_tool_operation<Json>(family, std::move(body));
}

}  // namespace zorvik::channels
