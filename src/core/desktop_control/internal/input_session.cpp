#include "core/desktop_control/internal/input_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "core/desktop_control/cursor_tools.h"
#include "core/foundation/input_halt.h"
#include "platform/runtime.h"

namespace zorvik::desktop_control::internal {

namespace {

// How long a client that does not answer pings gets, after the server has processed the events
// typed with a lent keycode, to read them under that mapping before the keycode is lent to
// another keysym. A client reads the changed map when it takes the mapping notice that came
// before those events; one that takes longer may read a key under a later mapping.
constexpr auto kSpareSettle = std::chrono::milliseconds(100);
constexpr auto kSettleSlice = std::chrono::milliseconds(5);

// The stamps of this process's pings: distinct, and unlike the small counters window managers
// use for theirs.
std::uint32_t next_ping_stamp() {
  static std::atomic<std::uint32_t> counter{0};
  return 0x5a000000u | (counter.fetch_add(1) & 0x00ffffffu);
}

}  // namespace

Result<InputSession> InputSession::open(std::string_view what) {
  auto x11 = platform::X11Connection::open();
  if (!x11) return fail(windows_api_failed_error(std::string(what) + ": " + x11.error().text));
  if (auto xtest = x11->require_synthetic_input(); !xtest)
    return fail(windows_api_failed_error(std::string(what) + ": " + xtest.error().text));
  auto map = x11->keyboard_map();
  if (!map) return fail(windows_api_failed_error(std::string(what) + ": " + map.error().text));
  return InputSession(std::move(*x11), std::move(*map));
}

InputSession::InputSession(platform::X11Connection x11, platform::X11KeyboardMap map)
    : x11_(std::move(x11)), map_(std::move(map)) {
  // First levels first, lower keycodes first.
  for (int level = 0; level < std::min(map_.per_keycode, 2); ++level) {
    for (int keycode = map_.min_keycode; keycode <= map_.max_keycode; ++keycode) {
      const auto row = map_.row(keycode);
      const std::uint32_t keysym = row[static_cast<std::size_t>(level)];
      if (keysym != 0) keys_.try_emplace(keysym, KeyStroke{static_cast<unsigned>(keycode), level == 1});
    }
  }
  for (int keycode = map_.min_keycode; keycode <= map_.max_keycode; ++keycode) {
    const auto row = map_.row(keycode);
    if (!row.empty() && std::ranges::all_of(row, [](std::uint32_t keysym) { return keysym == 0; }))
      spares_.push_back({keycode, 0, true, false});
  }
}

InputSession::InputSession(InputSession&& other) noexcept
    : x11_(std::exchange(other.x11_, std::nullopt)),
      map_(std::move(other.map_)),
      keys_(std::move(other.keys_)),
      spares_(std::move(other.spares_)),
      held_(std::move(other.held_)) {}

InputSession::~InputSession() {
  if (!x11_) return;
  release_held();
  restore();
}

void InputSession::restore() {
  if (std::ranges::none_of(spares_, [](const Lent& spare) { return spare.changed; })) return;
  // Giving a keycode back is mapping it again: the events typed with it are read first.
  x11_->sync_input();
  // A client that never answers keeps its keys under the mapping it may not have read: the map
  // is given back all the same.
  if (std::ranges::any_of(spares_, [](const Lent& spare) { return !spare.settled; })) (void)settle_spares(false);
  std::vector<std::pair<int, std::uint32_t>> changes;
  for (Lent& spare : spares_) {
    if (!spare.changed) continue;
    changes.emplace_back(spare.keycode, 0);
    spare = {spare.keycode, 0, true, false};
  }
  queue_mappings(changes);
  x11_->sync_input();
}

std::optional<KeyStroke> InputSession::find(std::uint32_t keysym) const {
  if (const auto it = keys_.find(keysym); it != keys_.end()) return it->second;
  for (const Lent& spare : spares_)
    if (spare.keysym == keysym && keysym != 0) return KeyStroke{static_cast<unsigned>(spare.keycode), false};
  return std::nullopt;
}

void InputSession::lend_spares(std::span<const std::uint32_t> upcoming) {
  // The keysyms wanted next, at most one for each spare.
  std::vector<std::uint32_t> wanted;
  for (const std::uint32_t keysym : upcoming) {
    if (wanted.size() == spares_.size()) break;
    if (keysym == 0 || keys_.contains(keysym) || std::ranges::find(wanted, keysym) != wanted.end()) continue;
    wanted.push_back(keysym);
  }
  const auto is_wanted = [&wanted](std::uint32_t keysym) { return std::ranges::find(wanted, keysym) != wanted.end(); };
  std::vector<std::uint32_t> to_map;
  for (const std::uint32_t keysym : wanted)
    if (std::ranges::none_of(spares_, [keysym](const Lent& spare) { return spare.keysym == keysym; }))
      to_map.push_back(keysym);
  auto next = to_map.begin();
  std::vector<std::pair<int, std::uint32_t>> changes;
  for (Lent& spare : spares_) {
    if (next == to_map.end()) break;
    // A spare keeps a keysym wanted again, and one typed with since the last settling.
    if (is_wanted(spare.keysym) || !spare.settled) continue;
    changes.emplace_back(spare.keycode, *next);
    spare.keysym = *next++;
    spare.changed = true;
  }
  queue_mappings(changes);
}

void InputSession::queue_mappings(std::span<const std::pair<int, std::uint32_t>> changes) {
  // One request for all of a lending, however scattered the spares: every client reads its
  // keyboard map again at each notice (the window manager and the shortcut's owner take up their
  // key grabs again too), and a toolkit's reading is not cheap.
  x11_->queue_keycode_mapping(changes, map_.per_keycode);
}

InputSession::Settling InputSession::settle_spares(bool until_stopped) {
  const auto settled = [this] {
    for (Lent& spare : spares_) spare.settled = true;
    return Settling::done;
  };
  // The client takes its events in order: once it answers a ping sent after the typed ones, it
  // has turned each of them into its character under the mapping of the moment. In slices, so
  // that the emergency stop does not wait for the whole answer.
  const auto target = x11_->focus_ping_window();
  const std::uint32_t stamp = next_ping_stamp();
  if (target && *target && x11_->send_ping(**target, stamp)) {
    const auto until = platform::Clock::now() + kClientRoundTripLimit;
    for (;;) {
      if (until_stopped && foundation::is_input_halted()) return Settling::stopped;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::Clock::now());
      if (left.count() <= 0) return Settling::unanswered;
      const auto answered = x11_->wait_for_pong(stamp, std::min<std::chrono::milliseconds>(kSettleSlice, left));
      if (!answered) break;  // the connection failed: the fixed time below, then the next sync reports it
      if (*answered) return settled();
    }
  }
  const auto until = platform::Clock::now() + kSpareSettle;
  while (platform::Clock::now() < until) {
    if (until_stopped && foundation::is_input_halted()) return Settling::stopped;
    platform::sleep_for(std::min<platform::Clock::duration>(kSettleSlice, until - platform::Clock::now()), {});
  }
  return settled();
}

void InputSession::queue(std::span<const platform::X11InputEvent> events) {
  for (const auto& event : events) {
    if (event.kind == platform::X11InputEvent::Kind::motion) continue;
    if (event.kind == platform::X11InputEvent::Kind::key) {
      for (Lent& spare : spares_)
        if (static_cast<unsigned>(spare.keycode) == event.code) spare.settled = false;
    }
    const std::pair<bool, unsigned> id{event.kind == platform::X11InputEvent::Kind::button, event.code};
    if (event.press) {
      held_.push_back(id);
    } else if (const auto it = std::ranges::find(held_, id); it != held_.end()) {
      held_.erase(it);
    }
  }
  x11_->queue_input(events);
}

platform::X11InputReport InputSession::sync() { return x11_->sync_input(); }

platform::X11InputReport InputSession::release_held() {
  std::vector<platform::X11InputEvent> releases;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    releases.push_back({.kind = it->first ? platform::X11InputEvent::Kind::button : platform::X11InputEvent::Kind::key,
                        .code = it->second,
                        .press = false,
                        .to = {}});
  }
  held_.clear();
  if (!releases.empty()) x11_->queue_input(releases);
  return x11_->sync_input();
}

}  // namespace zorvik::desktop_control::internal
