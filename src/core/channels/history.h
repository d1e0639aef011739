// A remote conversation's short memory: the last sixteen turns exchanged in one Telegram chat,
// Slack direct-message channel, Teams self-chat or e-mail thread, kept as one owner-only JSON
// file per conversation under `<data>/channel-history/`, and its rendering into an agent prompt.
// Every stored turn is sanitised so that nothing the owner or the assistant wrote can pose as a
// role line of the prompt the history is rendered into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::channels {

inline constexpr std::size_t kHistoryMaxTurns = 16;
inline constexpr std::size_t kHistoryTurnMaxChars = 3000;
inline constexpr std::size_t kHistoryRenderMaxBytes = 61440;

struct ChannelHistoryTurn {
  std::string role;  // "USER" or "ASSISTANT"
  std::string text;  // sanitised, never empty, at most 3000 characters
  std::uint64_t atSecs = 0;
  bool operator==(const ChannelHistoryTurn&) const = default;
};

// `<data>/channel-history`; none without a data folder.
std::optional<std::filesystem::path> channel_history_dir();
// The folder and the lowercase SHA-256 of the key followed by ".json".
std::optional<std::filesystem::path> channel_history_path(std::string_view key);

// What an append stores of one text: CRLF made LF, blank lines dropped, a "===" line defused,
// role markers at a line's start escaped by a leading space, cut to 3000 characters with "…".
// Empty when nothing is left.
std::string sanitize_history_text(std::string_view text);

// The key's turns, oldest first. Empty for no data folder, no file, a file that is not UTF-8,
// does not parse (a key given twice among them), has another version or belongs to another key.
// Never fails, never logs, takes no lock: every write ends in a rename.
std::vector<ChannelHistoryTurn> channel_history_load(std::string_view key);

// Adds a "USER" turn for `user` and an "ASSISTANT" turn for `assistant` (each when given and not
// empty after sanitising), keeps the newest sixteen and rewrites the file under the history lock.
// Failures are written as one "[channel-history] ..." line to standard error and swallowed.
void channel_history_append(std::string_view key, std::optional<std::string_view> user,
                            std::optional<std::string_view> assistant);

// Deletes the key's file under the history lock. A missing file or a failure is ignored.
void channel_history_clear(std::string_view key);

// Deletes, under the history lock, every history file whose sessionId begins with the prefix
// ("email:" for the e-mail conversations). Files that cannot be read, parsed or deleted are
// passed over; a folder that cannot be listed is skipped whole.
void channel_history_clear_sessions(std::string_view session_prefix);

// The prompt of a quick reply: the body alone without turns (or when even the newest turn alone
// renders past 61,440 bytes); else the newest turns that fit, framed, then the body.
std::string render_channel_history(const std::vector<ChannelHistoryTurn>& turns, std::string_view body);

}  // namespace zorvik::channels
