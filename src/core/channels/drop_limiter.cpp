/*
 * Decides which drops and replies are written now and which are only counted, and writes the log
 * line and audit event of those let through. A drop passes its sender's window for that kind
 * first, then a budget shared by all senders; what the budget refuses gathers in held_ until
 * take_summary hands it out. One mutex guards the windows, the budget and held_, and admit_locked
 * and make_room rely on their caller holding it.
 */
#include "core/channels/drop_limiter.h"

#include <algorithm>
#include <chrono>

#include "base/diagnostic.h"
#include "core/channels/channel_spec.h"

namespace zorvik::channels {

namespace {

// Ages are differences of unsigned times, so a clock set back would make a window look hugely old.
// The steady clock is not moved by changes to the system time.
std::uint64_t drop_limiter_steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

ChannelDropLimiter::ChannelDropLimiter(Clock now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : Clock(drop_limiter_steady_ms)) {}

void ChannelDropLimiter::make_room(std::uint64_t now) {
  if (windows_.size() < kChannelDropWindowsKept) return;
  // A passed window that still has a held-back count is spared at first, because that count is
  // owed to the sender's next written drop.
  std::erase_if(windows_, [now](const auto& entry) {
    return now - entry.second.written_at_ms >= kChannelDropWindowMs && entry.second.suppressed == 0;
  });
  // When too few windows could go, the oldest is evicted even with a count, so the bound on memory
  // wins. The loop leaves at most 4095 entries, room for the one admit_locked is about to add.
  while (windows_.size() >= kChannelDropWindowsKept) {
    auto oldest = std::ranges::min_element(
        windows_, [](const auto& a, const auto& b) { return a.second.written_at_ms < b.second.written_at_ms; });
    windows_.erase(oldest);
  }
}

ChannelDropLimiter::Admission ChannelDropLimiter::admit(std::string_view sender, std::string_view kind) {
  const std::uint64_t now = now_ms_();
  std::lock_guard lock(mutex_);
  return admit_locked(sender, kind, now);
}

ChannelDropLimiter::Admission ChannelDropLimiter::admit_drop(std::string_view sender, std::string_view kind) {
  const std::uint64_t now = now_ms_();
  std::lock_guard lock(mutex_);
  const Admission own = admit_locked(sender, kind, now);
  // Already counted in the sender's window, so it must not reach held_ as well.
  if (!own.write) return own;
  // The window is fixed, not sliding: it restarts at the first drop to get this far after 60
  // seconds have passed. Ten drops are written in it and the eleventh goes to held_.
  if (now - across_from_ms_ >= kChannelDropWindowMs) {
    across_from_ms_ = now;
    across_written_ = 0;
  }
  if (across_written_ < kChannelDropEventsPerWindow) {
    ++across_written_;
    return own;
  }
  // This drop and those its sender held back since its last written one go to the summary.
  const std::uint64_t count = 1 + own.suppressed;
  // admit_locked has already reset the sender's count, so it would be lost if it were not added
  // here. With 4 held back earlier, this drop adds 5 both to the total and to its kind, which
  // keeps the total equal to the sum over kinds.
  held_.dropped += count;
  if (auto same = held_.by_kind.find(kind); same != held_.by_kind.end())
    same->second += count;
  else
    held_.by_kind.emplace(std::string(kind), count);
  return {false, 0};
}

std::optional<ChannelDropLimiter::Summary> ChannelDropLimiter::take_summary() {
  const std::uint64_t now = now_ms_();
  std::lock_guard lock(mutex_);
  if (held_.dropped == 0) return std::nullopt;
  // The first summary is due as soon as something is held. After one taken at 100000 ms, a call at
  // 159999 gets none and held_ keeps growing; a call at 160000 gets it.
  if (summarised_at_ms_ && now - *summarised_at_ms_ < kChannelDropWindowMs) return std::nullopt;
  summarised_at_ms_ = now;
  return std::exchange(held_, Summary{});
}

ChannelDropLimiter::Admission ChannelDropLimiter::admit_locked(std::string_view sender, std::string_view kind,
                                                               std::uint64_t now) {
  std::pair<std::string, std::string> key{std::string(sender), std::string(kind)};
  auto found = windows_.find(key);
  if (found == windows_.end()) {
    make_room(now);
    windows_.emplace(std::move(key), Window{now, 0});
    return {true, 0};
  }
  Window& window = found->second;
  // Held-back messages do not extend the window. After a write at 0 ms, messages at 10000 and
  // 50000 are counted, and one at 60000 is written with suppressed = 2 and opens a new window.
  if (now - window.written_at_ms < kChannelDropWindowMs) {
    ++window.suppressed;
    return {false, 0};
  }
  const Admission admitted{true, window.suppressed};
  window = Window{now, 0};
  return admitted;
}

void record_channel_drop(std::string_view channel, ChannelDropLimiter& limiter, ChannelDrop drop) {
  const auto admitted = limiter.admit_drop(drop.sender, drop.kind);
  if (!admitted.write) return;
  diagnostic_line(channel, drop.line);
  // The held-back count is added as a member, which needs an object; details of any other type are
  // replaced by an empty one.
  if (!drop.details.is_object()) drop.details = Json::object();
  if (admitted.suppressed > 0) drop.details["suppressed"] = admitted.suppressed;
  record_channel_audit(channel, std::move(drop.kind), std::move(drop.summary), std::move(drop.details));
}

void record_channel_drop_summary(std::string_view channel, std::string_view kind, std::string_view service,
                                 ChannelDropLimiter& limiter) {
  auto summary = limiter.take_summary();
  if (!summary) return;
  Json by_kind = Json::object();
  for (const auto& [each, held] : summary->by_kind) by_kind[each] = held;
  const std::string count = std::to_string(summary->dropped);
  diagnostic_line(channel, "dropped " + count + " more messages from strangers, beyond the " +
                               std::to_string(kChannelDropEventsPerWindow) + " recorded one by one a minute");
  // With 37 dropped and no service name, the audit summary reads "Dropped 37 more messages from
  // strangers".
  const std::string messages = service.empty() ? " more messages" : " more " + std::string(service) + " messages";
  record_channel_audit(channel, std::string(kind), "Dropped " + count + messages + " from strangers",
                       Json{{"dropped", summary->dropped}, {"by_kind", by_kind}});
}

}  // namespace zorvik::channels
