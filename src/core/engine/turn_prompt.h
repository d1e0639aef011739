// The owner's turn as the desktop text carries it (message, earlier conversation, attachment
// references, personalisation note), its assembly with the bounds of each part, and its
// model-facing rendering with every untrusted block fenced and escaped. Used by admission and
// the turn loop.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr std::size_t kMaxDesktopTextBytes = 131072;
inline constexpr std::size_t kMaxPreferenceBytes = 2048;
inline constexpr std::size_t kMaxHistoryEntries = 16;
inline constexpr std::size_t kMaxHistoryEntryChars = 3000;
inline constexpr std::size_t kMaxHistoryBodyBytes = 65536;
inline constexpr std::size_t kMaxAttachments = 8;
inline constexpr std::size_t kMaxAttachmentIdBytes = 256;
inline constexpr std::size_t kMaxAttachmentPathBytes = 1024;

struct HistoryEntry {
  std::string role;  // "USER", "ASSISTANT" or "PRIOR_ERROR"
  std::string text;
  bool operator==(const HistoryEntry&) const = default;
};

struct AttachmentRef {
  std::string id;
  std::string path;
  bool operator==(const AttachmentRef&) const = default;
};

struct TurnPrompt {
  std::string message;
  std::vector<HistoryEntry> history;
  std::vector<AttachmentRef> attachments;
  // Begins with "[personalization]" when present.
  std::optional<std::string> preference;
  bool operator==(const TurnPrompt&) const = default;
};

// The whole assembly of a desktop text; a pure function, so every caller sees the same result.
std::expected<TurnPrompt, TurnFailure> assemble_turn_prompt(std::string_view desktop_text);
// The conversation wrapper alone; its attachments list is always empty.
std::expected<TurnPrompt, TurnFailure> parse_desktop_history_wrapper(std::string_view text);
// The owner's part of what the model is shown.
std::string render_turn_prompt(const TurnPrompt& prompt);

}  // namespace zorvik::engine
