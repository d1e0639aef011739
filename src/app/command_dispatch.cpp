#include "app/command_dispatch.h"

#include <fmt/format.h>

#include "platform/runtime.h"

namespace zorvik::app {

namespace {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a number";
  }
}

OrderedJson missing_key(const CommandCall& call, std::string_view key) {
  return OrderedJson(fmt::format("command {} missing required key {}", call.name, key));
}

OrderedJson invalid_arg(const CommandCall& call, std::string_view key, std::string_view reason) {
  return OrderedJson(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason));
}

OrderedJson wrong_type(const CommandCall& call, std::string_view key, const Json& got, std::string_view expected) {
  return invalid_arg(call, key, fmt::format("invalid type: {}, expected {}", type_name(got), expected));
}

const Json* find_arg(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// A value that cannot be written as JSON rejects the call with the writer's error.
void answer(CommandReply& reply, const CommandOutcome& outcome) {
  auto text = json_text_strict(outcome ? *outcome : outcome.error());
  if (!text) {
    reply.reject(json_quote(text.error().message));
  } else if (outcome) {
    reply.resolve(std::move(*text));
  } else {
    reply.reject(std::move(*text));
  }
}

}  // namespace

std::optional<std::size_t> match_command_name(std::string_view name) {
  if (name.size() < 8 || name.size() > 40) return std::nullopt;
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i].size() == name.size() && kCommandNames[i] == name) return i;
  }
  return std::nullopt;
}

void run_command(CommandCall call, std::size_t index) {
  CommandOutcome outcome;
  if (const CommandBody* body = command_body(index)) {
    try {
      outcome = (*body)(call);
    } catch (const std::exception& e) {
      outcome = std::unexpected(OrderedJson(fmt::format("command {} failed: {}", call.name, e.what())));
    }
  } else {
    outcome = std::unexpected(command_error_rejection(
        {"unavailable", fmt::format("{} is not available in this build", call.name)}));
  }
  if (call.reply) answer(*call.reply, outcome);
}

input_halt::EventSink window_event_sink(const AppHandle& app) {
  return [app](std::string_view event, const Json& payload) -> Result<void> {
    if (!app) return fail(tool_error_new("event_failed", "no application handle"));
    return app->emit(event, json_text(payload));
  };
}

bool dispatch_app_command(CommandCall call) {
  const auto index = match_command_name(call.name);
  if (!index) return false;
  std::string task_name = "command:" + call.name;
  auto handle = runtime::spawn(std::move(task_name), [call = std::move(call), i = *index](std::stop_token) mutable {
    run_command(std::move(call), i);
  });
  // No one joins or cancels a command: it runs to its end by itself.
  handle.detach();
  return handle.valid();
}

OrderedJson command_not_found(std::string_view name) {
  return OrderedJson(fmt::format("Command {} not found", name));
}

OrderedJson command_error_rejection(const Error& error) {
  auto value = command_error_to_value(error);
  if (!value) return OrderedJson(value.error().message);
  return std::move(*value);
}

std::expected<bool, OrderedJson> command_reply_to_json(Result<bool> outcome) {
  if (outcome) return *outcome;
  return std::unexpected(command_error_rejection(outcome.error()));
}

std::expected<void, OrderedJson> command_status_to_json(Result<void> outcome) {
  if (outcome) return {};
  return std::unexpected(command_error_rejection(outcome.error()));
}

std::expected<std::string, OrderedJson> arg_string(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return std::unexpected(missing_key(call, key));
  if (!v->is_string()) return std::unexpected(wrong_type(call, key, *v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, OrderedJson> arg_optional_string(const CommandCall& call,
                                                                           std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(call, key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, OrderedJson> arg_bool(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return std::unexpected(missing_key(call, key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(call, key, *v, "a boolean"));
  return v->get<bool>();
}

std::expected<Json, OrderedJson> arg_value(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return std::unexpected(missing_key(call, key));
  return *v;
}

}  // namespace zorvik::app
