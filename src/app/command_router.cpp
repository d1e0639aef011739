#include "app/command_router.h"

#include <fmt/format.h>

#include "app/setup.h"
#include "platform/runtime.h"

namespace zorvik::app {

namespace {

// A value that cannot be written as JSON rejects the call with the writer's error.
void answer(CommandReply& reply, const foundation::CommandOutcome& outcome) {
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
  const auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name.size() == name.size() && table[i].name == name) return i;
  }
  return std::nullopt;
}

void run_command(CommandCall call, std::size_t index) {
  const auto table = command_table();
  const foundation::TextBody text_body = index < table.size() ? table[index].text_body : nullptr;
  foundation::CommandOutcome outcome;
  // A body that answers text is written as it stands; its rejections go the common way.
  foundation::AnswerText text;
  if (const foundation::CommandBody body = command_body(index)) {
    try {
      if (text_body != nullptr) {
        auto written = text_body(command_request(call));
        if (written && *written)
          text = std::move(*written);
        else
          outcome = foundation::outcome_of_text(std::move(written));
      } else {
        outcome = body(command_request(call));
      }
    } catch (const std::exception& e) {
      outcome = std::unexpected(OrderedJson(fmt::format("command {} failed: {}", call.name, e.what())));
    }
  } else {
    outcome = std::unexpected(foundation::command_error_rejection(
        {"unavailable", fmt::format("{} is not available in this build", call.name)}));
  }
  if (!call.reply) return;
  if (text)
    call.reply->resolve_text(std::move(text));
  else
    answer(*call.reply, outcome);
}

foundation::EventSink window_event_sink(const foundation::AppHandle& app) {
  return [app](std::string_view event, const Json& payload) -> Result<void> {
    if (!app) return fail(tool_error_new("event_failed", "no application handle"));
    return app->emit(event, json_text(payload));
  };
}

foundation::CommandRequest command_request(const CommandCall& call) {
  return foundation::CommandRequest{call.name, call.args,    call.window_label, window_event_sink(call.app),
                                    call.app,  call.services};
}

bool route_app_command(CommandCall call) {
  const auto index = match_command_name(call.name);
  if (!index) return false;
  std::string task_name = "command:" + call.name;
  auto handle = platform::spawn(std::move(task_name), [call = std::move(call), i = *index](std::stop_token) mutable {
    run_command(std::move(call), i);
  });
  // No one joins or cancels a command: it runs to its end by itself.
  handle.detach();
  return handle.valid();
}

OrderedJson command_not_found(std::string_view name) { return OrderedJson(fmt::format("Command {} not found", name)); }

}  // namespace zorvik::app
