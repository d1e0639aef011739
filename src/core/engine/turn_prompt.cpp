/*
 * Turns the one text the desktop sends into a `TurnPrompt` and renders that prompt as tagged
 * blocks. `assemble_turn_prompt` checks the size and the refused markers, lifts the attachments
 * block out of the current message, then reads what remains as a history wrapper, a preference
 * with a message, or plain text. The order matters, because the block sits inside the wrapper's
 * message and has to be gone before the wrapper is parsed. A text that carries a wrapper's marker
 * but not its exact shape is refused with a `TurnFailure`, not read as plain text.
 */
#include "core/engine/turn_prompt.h"

#include <array>
#include <filesystem>

#include "base/unicode.h"
#include "core/foundation/paths.h"

namespace zorvik::engine {

namespace {

constexpr std::string_view kOpenAttachments = "[Quillmere attachments]";
constexpr std::string_view kCloseAttachments = "[/Quillmere attachments]";
constexpr std::string_view kHistoryHeader = "Recent conversation context (most recent last):";
constexpr std::string_view kNewMessage = "USER's new message:";
constexpr std::string_view kPreferenceTag = "[personalization]";
constexpr std::string_view kAttachmentFolder = "attachments";
// Looked for anywhere in the text, history included. They are openings without their closing
// bracket, so they match whatever follows.
constexpr std::array<std::string_view, 4> kRefusedBlocks = {
    "[Attached files", "Context (live data from the user's machine", "[calendar:", "[mail:"};
// A label counts only at the start of a line and followed by ": ". None is a prefix of another, so
// the order does not affect the match.
constexpr std::array<std::string_view, 3> kRoles = {"USER", "ASSISTANT", "PRIOR_ERROR"};

std::unexpected<TurnFailure> refuse(std::string_view code, std::string_view message) {
  return std::unexpected(turn_failure_new(code, message));
}
std::unexpected<TurnFailure> prompt_invalid() {
  return refuse("prompt_invalid", "Desktop text must be non-empty and within the bounded input limit.");
}
std::unexpected<TurnFailure> attachments_malformed() {
  return refuse("host_context_invalid", "The Quillmere attachments block was malformed or unbounded.");
}
std::unexpected<TurnFailure> wrapper_malformed() {
  return refuse("host_context_invalid", "The desktop conversation-history wrapper was malformed or unbounded.");
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// The bound is in bytes and inclusive; an empty text fails it.
bool within(std::string_view text, std::size_t max_bytes) { return !text.empty() && text.size() <= max_bytes; }

// Whether the path names something inside the data folder's attachments folder: absolute, and,
// once "." and ".." are taken out by components, strictly below that folder. Text that merely
// contains the folder's name somewhere ("/etc/x/.zorvik-studio/attachments/../../passwd",
// "/tmp/.zorvik-studio/attachments/a") is not inside it.
bool inside_attachments_folder(std::string_view text) {
  namespace fs = std::filesystem;
  const auto data = foundation::data_dir();
  // Without a data folder no path is accepted. A NUL is refused because C-string file calls would
  // end the path there and see a different path from the one checked here.
  if (!data || text.find('\0') != std::string_view::npos) return false;
  // Normalizing works on the text alone, so the file need not exist.
  const fs::path path = fs::path(text).lexically_normal();
  const fs::path folder = (*data / kAttachmentFolder).lexically_normal();
  if (!path.is_absolute() || !folder.is_absolute()) return false;
  auto at = path.begin();
  // Comparing whole components keeps a sibling such as "attachments-old" from passing as
  // "attachments", which a plain text prefix test would allow.
  for (auto part = folder.begin(); part != folder.end(); ++part, ++at) {
    // A trailing separator of the folder's own text leaves an empty last component.
    if (part->empty() && std::next(part) == folder.end()) break;
    if (at == path.end() || *at != *part) return false;
  }
  // At least one non-empty component must remain, so the folder itself is refused, with or without
  // a trailing separator.
  for (; at != path.end(); ++at) {
    if (!at->empty()) return true;
  }
  return false;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `next` runs ahead over one character, and `pos` follows only once that character proved to
    // be white space.
    std::size_t next = pos;
    if (!unicode::is_white_space(unicode::next_scalar(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// The pieces between line feeds; a CR before the LF goes with it; no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", "" and "b"; "a\n" gives only "a", because the loop ends when `start`
  // reaches the size.
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Where the current message of a desktop text begins.
std::size_t current_message_start(std::string_view text) {
  std::size_t from = 0;
  // The 6 is the length of the separator. Looking for the label only after it skips a label quoted
  // in the history above. A text with neither separator nor label starts at 0.
  if (const auto sep = text.find("\n===\n\n"); sep != std::string_view::npos) from = sep + 6;
  for (const std::string_view label : {"USER's new message:\n", "USER's message:\n"}) {
    if (const auto at = text.find(label, from); at != std::string_view::npos) return at + label.size();
  }
  return from;
}

// Blocks of earlier turns are reduced to a note; their ids and paths are not kept.
std::string reduce_earlier_blocks(std::string text) {
  constexpr std::string_view kNote = "(files attached earlier)";
  // Each pass removes one opening marker and the note contains none, so the loop ends. With no
  // closing marker only the opening marker is replaced and the text after it stays.
  for (auto open = text.find(kOpenAttachments); open != std::string::npos; open = text.find(kOpenAttachments)) {
    const auto close = text.find(kCloseAttachments, open + kOpenAttachments.size());
    const std::size_t end =
        close == std::string::npos ? open + kOpenAttachments.size() : close + kCloseAttachments.size();
    text.replace(open, end - open, kNote);
  }
  return text;
}

// The text with the current block taken out, and the files that block named; the list is empty
// when the current message has no block.
struct AttachmentStep {
  std::string working;
  std::vector<AttachmentRef> attachments;
};

std::expected<AttachmentStep, TurnFailure> take_attachments(std::string_view text) {
  if (!contains(text, kOpenAttachments)) return AttachmentStep{std::string(text), {}};
  const std::size_t start = current_message_start(text);
  const std::string_view current = text.substr(start);
  // Only a block at the very start of the current message attaches files. One found anywhere else
  // is treated as earlier and becomes a note.
  if (!current.starts_with(kOpenAttachments)) return AttachmentStep{reduce_earlier_blocks(std::string(text)), {}};

  std::string_view body = current.substr(kOpenAttachments.size());
  if (body.starts_with('\n')) body.remove_prefix(1);
  const auto close = body.find(kCloseAttachments);
  if (close == std::string_view::npos) return attachments_malformed();
  std::string_view rest = body.substr(close + kCloseAttachments.size());
  body = body.substr(0, close);
  if (rest.starts_with("\n\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('\n')) {
    rest.remove_prefix(1);
  }
  std::string message(unicode::trim_white_space(rest));
  // Files sent without words still need a message, since an empty one is refused later.
  if (message.empty()) message = "Describe these files.";

  std::vector<AttachmentRef> refs;
  // Holds an id until its path arrives. "- id: a1" followed by a "path:" line makes one
  // attachment; two ids in a row, a path without an id, or any other non-blank line refuses the
  // block.
  std::optional<std::string> waiting_id;
  for (const std::string_view raw : lines_of(body)) {
    const std::string_view line = unicode::trim_white_space(raw);
    if (line.empty()) continue;
    const bool id_line = line.starts_with("- id:");
    // Both prefixes are five bytes long, so the size check and the `substr(5)` below serve either
    // kind of line.
    if (line.size() < 5 || (!id_line && !line.starts_with("path:"))) return attachments_malformed();
    const std::string_view value = unicode::trim_white_space(line.substr(5));
    if (id_line) {
      if (waiting_id || !within(value, kMaxAttachmentIdBytes)) return attachments_malformed();
      waiting_id = std::string(value);
    } else {
      if (!waiting_id || !within(value, kMaxAttachmentPathBytes) || !inside_attachments_folder(value))
        return attachments_malformed();
      refs.push_back(AttachmentRef{std::move(*waiting_id), std::string(value)});
      // A moved-from optional still holds a value; without the reset the next id line would be
      // refused.
      waiting_id.reset();
    }
  }
  // An id still waiting here never got its path.
  if (waiting_id || refs.empty() || refs.size() > kMaxAttachments) return attachments_malformed();
  std::string working(text.substr(0, start));
  working += message;
  // The text before the current message is kept as it was, so the wrapper can still be parsed;
  // blocks of earlier turns in it are reduced now.
  return AttachmentStep{reduce_earlier_blocks(std::move(working)), std::move(refs)};
}

std::expected<std::vector<HistoryEntry>, TurnFailure> read_history(std::string_view body) {
  std::vector<HistoryEntry> entries;
  // An empty body is a valid history without entries.
  if (body.empty()) return entries;
  // The entry being gathered. "USER: hi", "there", "ASSISTANT: ok" on three lines give a USER
  // entry "hi\nthere" and an ASSISTANT entry "ok".
  std::optional<HistoryEntry> open;
  // Finishes the gathered entry and reports whether it was acceptable; blank or overlong text is
  // not. With nothing open it succeeds, so the first label passes.
  auto close_open = [&]() -> bool {
    if (!open) return true;
    std::string text(unicode::trim_white_space(open->text));
    if (text.empty() || unicode::count_scalars(text) > kMaxHistoryEntryChars) return false;
    entries.push_back(HistoryEntry{std::move(open->role), std::move(text)});
    open.reset();
    return true;
  };
  for (const std::string_view line : lines_of(body)) {
    std::optional<std::string_view> role;
    for (const auto candidate : kRoles) {
      if (line.starts_with(candidate) && line.substr(candidate.size()).starts_with(": ")) {
        role = candidate;
        break;
      }
    }
    if (role) {
      if (!close_open()) return wrapper_malformed();
      open = HistoryEntry{std::string(*role), std::string(trim_start(line.substr(role->size() + 2)))};
    } else {
      // A line without a label continues the entry above it; before the first label there is none,
      // and the wrapper is refused.
      if (!open) return wrapper_malformed();
      // No line feed is added while the text is empty, so an entry whose label line is bare does
      // not begin with one.
      if (!open->text.empty()) open->text.push_back('\n');
      open->text += line;
    }
  }
  // No label follows the last entry, so it is closed here, before the count is checked.
  if (!close_open()) return wrapper_malformed();
  if (entries.empty() || entries.size() > kMaxHistoryEntries) return wrapper_malformed();
  return entries;
}

}  // namespace

// Reads an optional preference, the history header, "===", the body, the separator, the
// new-message label and the message, each right after the other. Attachments stay empty;
// `assemble_turn_prompt` sets them.
std::expected<TurnPrompt, TurnFailure> parse_desktop_history_wrapper(std::string_view text) {
  TurnPrompt prompt;
  std::string_view rest;
  const std::string header = std::string(kHistoryHeader) + "\n";
  if (text.starts_with(kPreferenceTag)) {
    const auto at = text.find("\n\n" + header);
    // `at` is also the preference's length in bytes, its tag included.
    if (at == std::string_view::npos || at > kMaxPreferenceBytes) return wrapper_malformed();
    prompt.preference = std::string(text.substr(0, at));
    rest = text.substr(at + 2 + header.size());
  } else if (text.starts_with(header)) {
    rest = text.substr(header.size());
  } else {
    return wrapper_malformed();
  }
  if (!rest.starts_with("===\n")) return wrapper_malformed();
  rest.remove_prefix(4);
  // The separator's leading LF belongs to it, so an empty body is "===\n" then "\n===\n\n".
  const auto sep = rest.find("\n===\n\n");
  if (sep == std::string_view::npos) return wrapper_malformed();
  const std::string_view body = rest.substr(0, sep);
  rest = rest.substr(sep + 6);
  const std::string label = std::string(kNewMessage) + "\n";
  // The label must follow the first separator directly, so a history body that itself contains the
  // separator is refused, not cut short.
  if (!rest.starts_with(label)) return wrapper_malformed();
  rest.remove_prefix(label.size());
  if (!within(rest, kMaxDesktopTextBytes) || body.size() > kMaxHistoryBodyBytes) return wrapper_malformed();
  prompt.history = ZORVIK_TRY(read_history(body));
  prompt.message = std::string(rest);
  return prompt;
}

std::expected<TurnPrompt, TurnFailure> assemble_turn_prompt(std::string_view desktop_text) {
  if (!within(desktop_text, kMaxDesktopTextBytes)) return prompt_invalid();
  for (const auto marker : kRefusedBlocks) {
    if (contains(desktop_text, marker)) {
      return refuse("attachments_or_artifacts_rejected",
                    "Attachments, artifacts, and live machine context are outside this executor.");
    }
  }
  auto step = ZORVIK_TRY(take_attachments(desktop_text));
  const std::string_view working = step.working;
  // Checked again because the text can grow: the note is one byte longer than a lone opening
  // marker.
  if (!within(working, kMaxDesktopTextBytes)) return prompt_invalid();

  TurnPrompt prompt;
  // Either marker anywhere sends the text to the strict parser, so half a wrapper or a misplaced
  // one is refused.
  if (contains(working, kHistoryHeader) || contains(working, kNewMessage)) {
    prompt = ZORVIK_TRY(parse_desktop_history_wrapper(working));
  } else if (working.starts_with(kPreferenceTag)) {
    constexpr std::string_view kSeparator = "\n\nUSER's message:\n";
    const auto at = working.find(kSeparator);
    if (at == std::string_view::npos)
      return refuse("host_context_invalid", "The desktop host context wrapper was malformed.");
    const std::string_view message = working.substr(at + kSeparator.size());
    if (at > kMaxPreferenceBytes || !within(message, kMaxDesktopTextBytes)) {
      return refuse("host_context_invalid", "The desktop personalization or message exceeded its bound.");
    }
    prompt.preference = std::string(working.substr(0, at));
    prompt.message = std::string(message);
  } else {
    prompt.message = std::string(working);
  }
  // Only the attachments are moved out; `working` is a view into the step's own text.
  prompt.attachments = std::move(step.attachments);
  return prompt;
}

// Blocks come in a fixed order and absent parts are left out, but the user message is always
// written, last.
std::string render_turn_prompt(const TurnPrompt& prompt) {
  std::vector<std::string> blocks;
  // Adds the tags without escaping, so callers must escape what goes inside; otherwise the text
  // could close its own block.
  auto fenced = [](std::string_view tag, const std::string& inside) {
    return "<" + std::string(tag) + ">\n" + inside + "\n</" + std::string(tag) + ">";
  };
  if (prompt.preference)
    blocks.push_back(fenced("untrusted_user_preference", unicode::escape_html(*prompt.preference)));
  if (!prompt.history.empty()) {
    std::string joined;
    for (const auto& e : prompt.history) {
      if (!joined.empty()) joined += "\n\n";
      joined += unicode::escape_html(e.role) + ": " + unicode::escape_html(e.text);
    }
    blocks.push_back(fenced("untrusted_conversation_history", joined));
  }
  if (!prompt.attachments.empty()) {
    std::string joined;
    for (const auto& a : prompt.attachments) {
      if (!joined.empty()) joined += "\n";
      joined += "- id: " + unicode::escape_html(a.id) + "\n  path: " + unicode::escape_html(a.path);
    }
    blocks.push_back(fenced("untrusted_attachment_metadata", joined));
  }
  blocks.push_back(fenced("user_message", unicode::escape_html(prompt.message)));
  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out;
}

}  // namespace zorvik::engine
