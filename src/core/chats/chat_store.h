// The chat store: the overlay's conversations as one JSON file per chat under the data folder,
// loose in `chats/` or in a project's `projects/<projectId>/chats/`, each rewrite copied aside to
// `chats-backup/` first and published through a temporary sibling and a rename. The chat commands
// and the orchestrator's job hand-off read and write chats only through this header.
//
// A chat's paths are formed from the id it was located by (its file name), never from the `id`
// written inside a file: a file can say anything, and an id taken from it could name another
// chat's backup or a place outside the store. Writes set the inner `id` back to the file's name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::chats {

// One message of a chat. The optional members are the agent turn's own, stored and given back
// unchanged; an absent one is left out when written.
struct ChatMessage {
  std::string role;  // "user", "assistant" or "external" as the turns and the hand-off write it; not checked
  std::string text;
  std::string ts;  // the time as its writer gave it; never read as a time
  std::optional<std::string> terminalState;
  std::optional<Json> receipts;  // arrays of any JSON; their objects are written in byte order
  std::optional<Json> steps;
  std::optional<Json> notes;
  std::optional<std::string> source;  // where an outside request came from: "deep_link" or "local_ipc"
  bool operator==(const ChatMessage&) const = default;
};

// One conversation: the content of a chat file.
struct Chat {
  std::string id;
  std::string title;
  std::optional<std::string> projectId;  // none: a loose chat (written as null)
  std::string createdAt;
  std::string updatedAt;
  std::vector<ChatMessage> messages;
  bool operator==(const Chat&) const = default;
};

// The records in their written key order. Fails when a text is not UTF-8 only once written.
OrderedJson chat_message_to_json(const ChatMessage& message);
OrderedJson chat_message_to_json(ChatMessage&& message);
// The chat's own fields without its messages, in the file's order: the head of the file and of a
// listing's entry.
OrderedJson chat_header_to_json(const Chat& chat);
OrderedJson chat_to_json(const Chat& chat);
// The same, the chat's texts moved into the value: for a chat that is written and let go.
OrderedJson chat_to_json(Chat&& chat);
// The records from a parsed value: keys matched exactly, other keys skipped, required ones
// present, every value of its type ("parse" errors naming the field).
Result<ChatMessage> chat_message_from_json(const Json& value);
Result<Chat> chat_from_json(const Json& value);

// The store root `~/.zorvik-studio` (home from `HOME`, else `USERPROFILE`), created 0700 with its
// missing parents. "no_home" without a home folder, "io_failed" when it cannot be created.
Result<std::filesystem::path> studio_root_for_chats();
// `chats/` and `projects/` under the root, each created when missing.
Result<std::filesystem::path> chats_dir();
Result<std::filesystem::path> projects_dir();

// Ids of chats and projects: 1 to 64 of ASCII letters, digits, ".", "_" and "-", and neither
// "." nor "..", which would name the folder itself or its parent. "invalid_id" otherwise.
Result<void> validate_chat_id(std::string_view id);
// An id as messages show it: between double quotes, with the quote, the reverse solidus, NUL,
// tab, CR and LF escaped and any other control character as \u{hex}.
std::string quoted_id(std::string_view id);
// "not_found": `kind` ("chat" or "project"), the quoted id and " does not exist".
Error not_found_error(std::string_view kind, std::string_view id);

// A fresh id: a random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_random_id();
// The current UTC second as "YYYY-MM-DDTHH:MM:SSZ"; equal widths, so byte order is time order.
std::string now_iso8601();
// The same text for a clock reading in 100-nanosecond units since 1601.
std::string iso8601_from_reading(std::int64_t reading);

// The file of the chat: `chats/<id>.json` when anything is there, else the first project's
// `chats/<id>.json` in listing order. "invalid_id", "not_found" or the folders' errors.
Result<std::filesystem::path> scan_chat_files(std::string_view chat_id);
// The folder `projects/<projectId>` when anything is there; "invalid_id", "not_found" (kind
// "project") or the folders' errors.
Result<std::filesystem::path> find_project_dir(std::string_view project_id);

// What the store reads of its own files. Every chat file, backup and snapshot was written by
// this store as a private file, so anything else at such a name (a link, a FIFO, a device, a file
// another user may read) is not read at all; and the bounds keep one huge file, or very many,
// from filling the memory of every start that lists or snapshots the chats.
inline constexpr std::size_t kChatFileByteBound = std::size_t{16} << 20;
// All the chats one gathering (the list, the daily snapshot, the check) holds together.
inline constexpr std::size_t kChatStoreByteBound = std::size_t{64} << 20;

// The whole text of a chat file: a private file within `kChatFileByteBound`, in UTF-8;
// "io_failed" with "read chat: " otherwise.
Result<std::string> read_chat_text(const std::filesystem::path& path);
// A chat from the whole text of its file: exactly one JSON value nested at most 128 levels, keys
// never repeated. The error is the reader's (code "parse").
Result<Chat> parse_chat_file(std::string_view text);
// The chat at `path`, read as a private file of at most `kChatFileByteBound` bytes and parsed:
// "io_failed" with "read chat: " or "parse chat: ".
Result<Chat> read_chat_file(const std::filesystem::path& path);

// The chat with every secret a tool took from the owner's words in this run masked in each of
// its texts (title, messages and their records' strings): the form every write of the store
// keeps. The chat itself when no secret was noted.
Chat with_owner_secrets_masked(Chat chat);

// Writes the chat to `target` (`<id>.json`) with its `id` set to that name and the owner's
// secrets masked (`with_owner_secrets_masked`), both in it and in the backup: the previous file,
// if any, is copied to `chats-backup/<id>.bak.json` (a failed copy is reported on standard error
// and does not stop the write), then the new bytes replace the file through `<id>.json.tmp`, so
// that a crash leaves the old chat or the new one. "io_failed" naming the step that failed; a
// chat whose file would pass `kChatFileByteBound` is not written ("encode chat: ").
Result<void> write_chat_file(const std::filesystem::path& target, const Chat& chat);

// A chat file a gathering did not take: the id its name gives, the project folder it lies in
// (none: the loose folder) and why, in the reader's words.
struct UnreadableChat {
  std::string id;
  std::optional<std::string> projectId;
  std::string reason;
  bool operator==(const UnreadableChat&) const = default;
};
// The chats of one gathering and the files it left out; `bytes` counts the files taken, which
// stay within `kChatStoreByteBound` together.
struct GatheredChats {
  std::vector<Chat> chats;
  std::vector<UnreadableChat> unreadable;
  std::size_t bytes = 0;
};
// Adds every chat file of the folder (names ending exactly ".json"), in listing order: a chat
// that reads and parses and still fits the gathering's bound to `chats`, any other to
// `unreadable`. `project` is the project whose folder it is. Other names are not looked at.
void load_chats_in_dir(const std::filesystem::path& folder, const std::optional<std::string>& project,
                       GatheredChats& into);

// Runs a read-change-write of one chat while no other such sequence of the same chat id runs in
// this process, off the shared workers: the page's changes and a job's notice then both survive.
// False when the work could not run to its end (it threw).
bool run_chat_locked(std::string_view chat_id, const std::function<void()>& work);
template <typename T>
Result<T> with_chat_locked(std::string_view chat_id, const std::function<Result<T>()>& change) {
  std::optional<Result<T>> out;
  if (!run_chat_locked(chat_id, [&] { out.emplace(change()); }) || !out)
    return fail(tool_error_new("io_failed", "chat change ended without an answer"));
  return std::move(*out);
}

// The title of a chat nobody has named yet. Writing messages into it without a title
// gives such a chat the title `chat_title_from_request` makes of its first user message.
inline constexpr std::string_view kUntitledChat = "New chat";
inline constexpr std::size_t kChatTitleScalars = 60;

// The request's words on one line (every run of white space one space), cut to at most
// `kChatTitleScalars` characters with an ellipsis, at a space when one is near the end.
std::string chat_title_from_request(std::string_view request);

// Gives a chat still called `kUntitledChat` the title of its first user message, so that chats
// can be told apart in the list; a name the owner gave is never replaced.
void title_untitled_chat(Chat& chat);

// Appends the messages to the chat and sets its `updatedAt`, under the chat's lock: a turn's
// request and its ending, written by the back end so that they survive the page that asked.
// "invalid_id", or "not_found" when the chat is gone (nothing is written).
Result<void> append_chat_messages(std::string_view chat_id, std::vector<ChatMessage> messages);
// The job hand-off: appends {"assistant", text, now} to the chat.
Result<void> append_assistant_notice(std::string_view chat_id, std::string_view text);

}  // namespace zorvik::chats
