// What a flood of strangers may cost a channel: its row's gate reports each stranger's message it
// drops (channel_spec.h), and the channel runtime writes or holds it back through the row's one
// limiter here. A stranger can send without limit, and each drop would write a log line and an
// audit event (which may start an upload): per sender and drop kind at most one of each is written
// a minute, the next carrying how many were held back. Strangers can also come from any number of
// senders: across them at most kChannelDropEventsPerWindow drops a minute are written one by one,
// and the rest are counted into one summary a minute, written after a batch.
// The same per-sender windows bound what a row answers a sender that is not (yet) the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace zorvik::channels {

inline constexpr std::uint64_t kChannelDropWindowMs = 60'000;
inline constexpr std::size_t kChannelDropWindowsKept = 4096;
inline constexpr std::uint64_t kChannelDropEventsPerWindow = 10;

// A stranger's message a gate dropped, as its log line and audit event would tell it.
struct ChannelDrop {
  std::string sender;  // whose window it counts in: a chat, an account
  std::string kind;    // the audit kind, "<channel>.dropped_..."
  std::string line;    // the diagnostic line
  std::string summary;
  Json details;
};

// Which drops of which sender are written now. Thread-safe; its memory is bounded: past
// kChannelDropWindowsKept senders and kinds, windows that have passed go first, then the oldest.
class ChannelDropLimiter {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds, never going back
  explicit ChannelDropLimiter(Clock now_ms = {});

  struct Admission {
    bool write = false;
    std::uint64_t suppressed = 0;  // held back since the last written one
  };
  // The sender's own window alone: for the replies to senders that are not the owner.
  Admission admit(std::string_view sender, std::string_view kind);
  // A drop: the sender's window, then the window across senders. A drop that either holds back
  // is counted once: in the sender's next written drop, or in the summary.
  Admission admit_drop(std::string_view sender, std::string_view kind);

  struct Summary {
    std::uint64_t dropped = 0;
    std::map<std::string, std::uint64_t, std::less<>> by_kind;
  };
  // The drops held back across senders, when there are some and no summary was taken in the last
  // kChannelDropWindowMs; they are then forgotten here.
  std::optional<Summary> take_summary();

 private:
  struct Window {
    std::uint64_t written_at_ms = 0;
    std::uint64_t suppressed = 0;
  };
  void make_room(std::uint64_t now);
  Admission admit_locked(std::string_view sender, std::string_view kind, std::uint64_t now);

  std::mutex mutex_;
  Clock now_ms_;
  std::map<std::pair<std::string, std::string>, Window, std::less<>> windows_;
  // Across senders: the drops written in the window that began at `across_from_ms`.
  std::uint64_t across_from_ms_ = 0;
  std::uint64_t across_written_ = 0;
  Summary held_;
  std::optional<std::uint64_t> summarised_at_ms_;
};

// The drop's log line (tagged `channel`) and audit event (its surface `channel`), when the
// limiter lets this one through.
void record_channel_drop(std::string_view channel, ChannelDropLimiter& limiter, ChannelDrop drop);

// The summary of the drops held back across senders, as its log line and its audit event of
// `kind` ("Dropped <n> more <service> messages from strangers"), when the limiter has one due.
void record_channel_drop_summary(std::string_view channel, std::string_view kind, std::string_view service,
                                 ChannelDropLimiter& limiter);

}  // namespace zorvik::channels
