/*
 * Carries NUL-terminated JSON messages between this process and the browser. A sender registers an
 * id, writes its message and waits; one reader thread reassembles the incoming bytes, parses each
 * message and fills the slot of the id it answers, waking the waiters. `mutex_` guards the open
 * flag, the reply slots and the page sessions, while a separate lock keeps writes whole, so
 * replies can be handed over during a long write. When the connection closes, every slot still
 * empty gets a failure, so its command need not wait for its deadline.
 */
#include "core/browser/devtools_pipe.h"

#include <array>
#include <utility>

#include "platform/runtime.h"

namespace zorvik::browser {

namespace {

constexpr std::size_t kReadSize = 65536;

Error pipe_error(std::string message) { return tool_error_with_message("cdp_error", std::move(message)); }

}  // namespace

Result<Json> parse_json_within_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  // Counts brackets outside strings alone: with a bound of 1, `[[1]]` fails at its second bracket,
  // while `["[["]` reaches depth 1 and goes on to the parser.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote or a backslash among them, is string content
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return fail(tool_error_parse("nesting deeper than " + std::to_string(max_depth)));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return parse_json_strict(text);
}

Result<std::shared_ptr<DevToolsPipe>> DevToolsPipe::open(platform::ChildChannel channel) {
  std::shared_ptr<DevToolsPipe> pipe(new DevToolsPipe(std::move(channel)));
  // The thread gets a raw pointer: a shared one would keep the pipe from being destroyed while it
  // reads. The destructor joins the thread, so the pipe outlives the pointer's use.
  auto reader = platform::start_named_thread("browser-devtools",
                                             [raw = pipe.get()](std::stop_token stop) { raw->read_messages(stop); });
  if (!reader) return fail(pipe_error("no thread is available to read the browser's DevTools messages"));
  pipe->reader_ = std::move(*reader);
  return pipe;
}

DevToolsPipe::~DevToolsPipe() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

std::uint64_t DevToolsPipe::expect_reply() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  auto& reply = replies_[id];
  // On a closed connection the slot is filled at once, so awaiting this id returns instead of
  // hanging.
  if (!open_) reply.emplace(fail(pipe_error("the browser's DevTools connection was closed")));
  return id;
}

void DevToolsPipe::forget_reply(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  replies_.erase(id);
}

std::error_code DevToolsPipe::send(std::string_view text, std::stop_token stop) {
  std::string message(text);
  message.push_back('\0');
  // Taken before `mutex_`, which is_open() and close() lock for themselves; neither may be called
  // with `mutex_` held.
  std::lock_guard sending(send_mutex_);
  if (!is_open()) return std::make_error_code(std::errc::broken_pipe);
  const auto error = channel_.write_all(message, stop);
  // A message cut short leaves the browser reading the next one as its rest.
  if (error) close();
  return error;
}

std::optional<Result<Json>> DevToolsPipe::await_reply(std::uint64_t id, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] {
    const auto it = replies_.find(id);
    return it == replies_.end() || it->second.has_value();
  };
  // The wait answers whether the slot is ready, so a reply already there is still returned when a
  // stop comes with it.
  if (!changed_.wait(lock, stop, ready)) return std::nullopt;
  const auto it = replies_.find(id);
  if (it == replies_.end()) return Result<Json>(fail(pipe_error("the reply was no longer awaited")));
  return std::move(it->second);
}

std::optional<std::string> DevToolsPipe::page_session(std::string_view target) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(target);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void DevToolsPipe::remember_page_session(std::string target, std::string session) {
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(std::move(target), std::move(session));
}

bool DevToolsPipe::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

void DevToolsPipe::close() {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    fail_waiting(pipe_error("the browser's DevTools connection was closed"));
  }
  // After the lock is released, since request_stop() runs any registered stop callback on this
  // thread.
  reader_.request_stop();
}

void DevToolsPipe::fail_waiting(const Error& failure) {
  for (auto& [id, reply] : replies_) {
    if (!reply) reply.emplace(fail(failure));
  }
  changed_.notify_all();
}

void DevToolsPipe::read_messages(std::stop_token stop) {
  std::array<char, kReadSize> buffer;
  std::string message;
  bool skipping = false;  // the rest of a message too long to keep
  for (;;) {
    auto n = channel_.read_some(buffer, stop);
    // A stop comes from close(), which has failed the waiting commands already, or from the
    // destructor, so nothing is left to report.
    if (stop.stop_requested()) return;
    if (!n || *n == 0) {
      std::lock_guard lock(mutex_);
      open_ = false;
      fail_waiting(pipe_error("the browser closed its DevTools connection"));
      return;
    }
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\0');
      const std::string_view part = chunk.substr(0, end);
      // 4,190,000 bytes kept and 5,000 more make 4,195,000, past the 4,194,304 allowed: the
      // message is dropped and its bytes are skipped up to the next NUL, where reading goes on as
      // usual.
      if (!skipping && message.size() + part.size() > kDevToolsMessageLimit) {
        // Its id is in the part not kept: whichever command waits now may be the one it answers.
        std::lock_guard lock(mutex_);
        fail_waiting(pipe_error("a DevTools message exceeds its bound"));
        message.clear();
        message.shrink_to_fit();
        skipping = true;
      }
      if (!skipping) message.append(part);
      if (end == std::string_view::npos) break;
      if (!skipping) take_message(message);
      message.clear();
      skipping = false;
      chunk.remove_prefix(end + 1);
    }
  }
}

void DevToolsPipe::take_message(std::string_view text) {
  auto parsed = parse_json_within_depth(text, kDevToolsJsonDepth);
  if (!parsed || !parsed->is_object()) return;
  std::lock_guard lock(mutex_);
  const auto id = parsed->find("id");
  if (id != parsed->end()) {
    if (!id->is_number_unsigned()) return;
    const auto waiting = replies_.find(id->get<std::uint64_t>());
    // A reply to a forgotten id, or to one already failed, has nobody to take it.
    if (waiting == replies_.end() || waiting->second) return;
    waiting->second.emplace(std::move(*parsed));
    changed_.notify_all();
    return;
  }
  // A page closed, crashed or was detached: its session's commands would go nowhere.
  if (parsed->value("method", Json()) != "Target.detachedFromTarget") return;
  const auto params = parsed->find("params");
  if (params == parsed->end() || !params->is_object()) return;
  const Json session = params->value("sessionId", Json());
  // Sessions are kept by target but the event names the session, so values are compared; a missing
  // id is null and matches none.
  std::erase_if(sessions_, [&session](const auto& entry) { return session == entry.second; });
}

}  // namespace zorvik::browser
