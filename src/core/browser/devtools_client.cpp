/*
 * Sends DevTools commands over the session's pipe and waits for their replies, racing each send
 * and each reply against the global halt and a deadline. All commands go through one routine that
 * registers an id, writes the message, waits for the reply and drops the id again. Page commands
 * first need a target, found by listing the browser's targets, and then a session attached to it,
 * which the pipe remembers for later commands. Script evaluation is one such page command whose
 * result is reduced to text.
 */
#include "core/browser/devtools_client.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/foundation/outbound_lease.h"

namespace zorvik::browser {

namespace {

constexpr std::string_view kNoOpenPage = "the automation browser has no open page";
// How often a page whose navigation is being committed is looked at again.
constexpr std::chrono::milliseconds kTransitPoll{50};

Error cdp_error(std::string message) { return tool_error_with_message("cdp_error", std::move(message)); }

enum class WaitEnd { finished, deadline };

// One wait raced against the lease: the stop ends the whole session before the refusal.
Result<WaitEnd> raced_wait(foundation::OutboundLease& lease, platform::Deadline deadline,
                           const std::function<void(std::stop_token)>& work) {
  const auto end = foundation::run_lease_raced(lease, deadline, {}, work);
  if (end.unwatched) return fail(cdp_error("no thread is available to watch the global halt"));
  if (end.lease_ended) {
    end_browser_session();
    return fail(browser_halt_refusal(*end.lease_ended));
  }
  return end.deadline_passed ? WaitEnd::deadline : WaitEnd::finished;
}

// Worked out anew for each command: a page's first command may take up to 30 s to attach and then
// 30 s of its own.
platform::Deadline wait_from_now() { return platform::Clock::now() + devtools_wait(); }

// What a reply message says: its result, or the failure.
Result<Json> reply_result(const Json& reply, std::string_view method) {
  // A CDP reply carries either `error` or `result`; the error is looked for first, and one without
  // a readable message still fails the call under a general text.
  if (const auto error = reply.find("error"); error != reply.end()) {
    std::string text = "unknown CDP error";
    if (error->is_object()) {
      const auto message_text = error->find("message");
      if (message_text != error->end() && message_text->is_string()) text = message_text->get<std::string>();
    }
    return fail(cdp_error(std::string(method) + ": " + text));
  }
  const auto result = reply.find("result");
  // A reply with neither key succeeds with null, so callers must check the type before looking
  // inside.
  return result == reply.end() ? Json(nullptr) : *result;
}

// One command on the connection, in the page session `session` when given, its send and its
// reply each raced against the lease and `deadline`.
Result<Json> call(foundation::OutboundLease& lease, DevToolsPipe& devtools, std::string_view method, const Json& params,
                  const std::optional<std::string>& session, platform::Deadline deadline) {
  // The id is registered before anything is sent: a reply that came before its id was known would
  // be dropped by the reader.
  const std::uint64_t id = devtools.expect_reply();
  OrderedJson command;
  command["id"] = id;
  command["method"] = std::string(method);
  command["params"] = params;
  // Left out for commands to the browser itself; in a flattened session this top-level key is what
  // routes a command to the page.
  if (session) command["sessionId"] = *session;
  const std::string text = json_text(command);

  std::error_code send_error;
  auto sent = raced_wait(lease, deadline, [&](std::stop_token stop) { send_error = devtools.send(text, stop); });
  // A failed send returns before the reply wait that would clear the entry, so it goes here; after
  // a whole send it must stay until that wait is over.
  if (!sent || send_error) devtools.forget_reply(id);
  if (!sent) return fail(std::move(sent.error()));
  // A send error under a passed deadline is reported as a timeout. A message written whole just as
  // time ran out has no error and goes on to the reply wait.
  if (send_error && *sent == WaitEnd::deadline)
    return fail(tool_error_new("timeout", "sending " + std::string(method) + " timed out"));
  if (send_error) return fail(cdp_error("send " + std::string(method) + ": " + send_error.message()));

  std::optional<Result<Json>> reply;
  auto replied = raced_wait(lease, deadline, [&](std::stop_token stop) { reply = devtools.await_reply(id, stop); });
  // On every outcome, or the pipe would keep the entry for good; a reply arriving later finds no
  // entry and is dropped.
  devtools.forget_reply(id);
  if (!replied) return fail(std::move(replied.error()));
  if (!reply) return fail(tool_error_new("timeout", std::string(method) + " timed out"));
  if (const auto reason = foundation::outbound_lease_stop(lease.epoch())) return fail(browser_halt_refusal(*reason));
  if (!*reply) return fail(cdp_error(std::string(method) + ": " + reply->error().message));
  return reply_result(**reply, method);
}

// The session attached to the page, attached now when the connection has none for it yet.
Result<std::string> page_session(foundation::OutboundLease& lease, const PageTarget& page) {
  if (auto known = page.devtools->page_session(page.id)) return std::move(*known);
  auto attached = ZORVIK_TRY(call(lease, *page.devtools, "Target.attachToTarget",
                                  Json{{"targetId", page.id}, {"flatten", true}}, std::nullopt, wait_from_now()));
  const auto session = attached.is_object() ? attached.find("sessionId") : attached.end();
  if (session == attached.end() || !session->is_string() || session->get_ref<const std::string&>().empty())
    return fail(cdp_error("Target.attachToTarget: the browser gave no session"));
  // The pipe forgets this id when the browser reports the session detached, so the next command
  // attaches again.
  page.devtools->remember_page_session(page.id, session->get<std::string>());
  return session->get<std::string>();
}

// A page target listed with an empty address: one whose navigation is being committed.
bool lists_page_in_transit(const Json& result) {
  const auto targets = result.is_object() ? result.find("targetInfos") : result.end();
  if (targets == result.end() || !targets->is_array()) return false;
  return std::ranges::any_of(*targets, [](const Json& target) {
    // value() gives null for a missing key, which equals neither string, so a target without a url
    // doesn't count as in transit.
    return target.is_object() && target.value("type", Json()) == "page" && target.value("url", Json()) == "";
  });
}

}  // namespace

Result<std::string> choose_page_target(const Json& result) {
  const auto targets = result.is_object() ? result.find("targetInfos") : result.end();
  if (targets == result.end() || !targets->is_array()) return fail(tool_error_new("no_session", kNoOpenPage));
  for (const auto& target : *targets) {
    if (!target.is_object()) continue;
    const auto type = target.find("type");
    const auto url = target.find("url");
    if (type == target.end() || *type != "page" || url == target.end() || !url->is_string()) continue;
    const auto& text = url->get_ref<const std::string&>();
    if (!(text.starts_with("http://") || text.starts_with("https://") || text == "about:blank")) continue;
    const auto id = target.find("targetId");
    // The first fitting page settles it: without a usable id the search ends in "no_session" and
    // later pages are not tried.
    if (id == target.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) break;
    return id->get<std::string>();
  }
  return fail(tool_error_new("no_session", kNoOpenPage));
}

Result<PageTarget> discover_devtools_targets(const std::shared_ptr<DevToolsPipe>& devtools) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  if (!devtools) return fail(tool_error_new("no_session", kNoSessionMessage));
  // While a navigation commits, the browser lists its page with an empty address for a moment;
  // the page is read again until it shows one, within one discovery's time.
  const auto deadline = platform::Clock::now() + devtools_wait();
  for (;;) {
    // At least one listing is asked for whatever the deadline; after it, only a page in transit
    // earns another look 50 ms later.
    auto targets =
        ZORVIK_TRY(call(*lease, *devtools, "Target.getTargets", Json::object(), std::nullopt, wait_from_now()));
    auto chosen = choose_page_target(targets);
    if (chosen) return PageTarget{devtools, std::move(*chosen)};
    if (!lists_page_in_transit(targets) || platform::Clock::now() >= deadline) return fail(std::move(chosen.error()));
    if (const auto stop = foundation::poll_input_halt_watch(*lease, {}, platform::Clock::now() + kTransitPoll)) {
      // This poll is not a raced wait, so the session is ended here before the refusal.
      end_browser_session();
      return fail(browser_halt_refusal(*stop));
    }
  }
}

Result<PageTarget> session_page_target() {
  auto devtools = ZORVIK_TRY(require_browser_session());
  return discover_devtools_targets(devtools);
}

Result<Json> cdp_browser_call(DevToolsPipe& devtools, std::string_view method, const Json& params,
                              std::chrono::milliseconds wait) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  return call(*lease, devtools, method, params, std::nullopt, platform::Clock::now() + wait);
}

Result<Json> cdp_session_call(const PageTarget& page, std::string_view method, const Json& params) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  if (!page.devtools) return fail(tool_error_new("no_session", kNoSessionMessage));
  auto session = ZORVIK_TRY(page_session(*lease, page));
  return call(*lease, *page.devtools, method, params, session, wait_from_now());
}

Result<std::string> cdp_runtime_evaluate(const PageTarget& page, std::string_view expression) {
  // `returnByValue` brings the value itself and not a handle to a remote object; `awaitPromise`
  // waits for a promise to settle, within the same deadline.
  const Json params = {
      {"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}};
  auto result = ZORVIK_TRY(cdp_session_call(page, "Runtime.evaluate", params));
  if (result.is_object()) {
    // An exception arrives in a successful reply, so it is looked for before the value. The
    // exception's own description is preferred, then the details' `text`, then the fixed wording.
    if (const auto details = result.find("exceptionDetails"); details != result.end()) {
      std::string text = "script raised an exception";
      if (details->is_object()) {
        const auto exception = details->find("exception");
        const auto own_text = details->find("text");
        if (exception != details->end() && exception->is_object() && exception->contains("description") &&
            (*exception)["description"].is_string())
          text = (*exception)["description"].get<std::string>();
        else if (own_text != details->end() && own_text->is_string())
          text = own_text->get<std::string>();
      }
      return fail(tool_error_with_message("page_error", std::move(text)));
    }
    if (const auto value = result.find("result"); value != result.end() && value->is_object()) {
      if (const auto inner = value->find("value"); inner != value->end()) {
        if (inner->is_string()) return inner->get<std::string>();
        // A number 3 comes back as "3" and null as "null"; a script that yields undefined has no
        // `value` key and ends in the error below.
        return json_text(*inner);
      }
    }
  }
  return fail(tool_error_new("page_error", "script returned no value"));
}

}  // namespace zorvik::browser
