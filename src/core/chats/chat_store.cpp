/*
 * Reads, checks, writes and finds chat files under the studio root, where a chat lies in the loose
 * `chats` folder or in a project's own `chats` folder. Reading goes from bounded bytes through
 * UTF-8, nesting and JSON checks to a `Chat`; writing masks noted secrets, encodes, backs up the
 * old file and replaces it through a temporary one. Appending runs the whole find, read, change
 * and write under one mutex per chat id. The process-wide state held here is that table of
 * mutexes; `write_chat_file` takes no lock itself, so its callers must.
 */
#include "core/chats/chat_store.h"

#include <memory>
#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/keyed_registry.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/foundation/owner_secrets.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::chats {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, which equals characters here because `validate_chat_id` accepts ASCII only.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxNesting = 128;
constexpr std::string_view kBackupFolder = "chats-backup";

// The prefix names the step that failed, and the code is the same for each of them, so callers
// tell steps apart by the message alone.
Error io_failed(std::string_view prefix, std::string_view text) {
  return tool_error_io_failed(std::string(prefix) + std::string(text));
}

// Anything at the path, a dangling link included.
bool something_at(const fs::path& path) {
  // `symlink_status` looks at the link itself and not at its target. A status that fails for
  // another reason, such as a denied folder, also answers false.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Creates the folder when it is missing, so even a lookup in an empty store leaves the root and
// this folder behind.
Result<fs::path> store_folder(std::string_view name, std::string_view failure_prefix) {
  auto root = ZORVIK_TRY(studio_root_for_chats());
  fs::path folder = root / name;
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(io_failed(failure_prefix, made.error().message()));
  return folder;
}

// Refuses a text whose arrays and objects nest deeper than the store reads, naming where the
// level too many opens. Strings are skipped so that their brackets do not count.
Result<void> check_nesting(std::string_view text) {
  // The count is by bytes, with no JSON checking. Lines and columns start at 1: a newline sets the
  // column to 0 and the next byte raises it to 1.
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      // An escape covers exactly one following byte, so in `"a\\"` the second backslash is
      // consumed and the quote after it closes the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Raised before the comparison: 128 open levels pass, and the bracket that would open level
      // 129 is refused.
      if (++depth > kMaxNesting)
        return fail(tool_error_parse("nesting deeper than " + std::to_string(kMaxNesting) + " levels at line " +
                                     std::to_string(line) + " column " + std::to_string(column)));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only with something open, since the unsigned depth would wrap at zero. A stray or
      // mismatched closer is left for the parser to refuse.
      --depth;
    }
  }
  return {};
}

// The chat id a file's name gives: its name without ".json".
std::string id_of_file(const fs::path& target) {
  // `abc.json` gives `abc`; a name without that ending is returned whole.
  std::string name = target.filename().string();
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return name;
}

// The strings of a chat record's value masked, at any depth; member names are the writer's own.
void mask_strings(Json& value) {
  // Changes the value in place. Iterating an object visits its values only, which is why member
  // names stay as they are, and numbers, booleans and null fall through.
  if (value.is_string())
    value = foundation::mask_owner_secrets(value.get_ref<const std::string&>());
  else if (value.is_array() || value.is_object())
    for (Json& item : value) mask_strings(item);
}

// The bytes of a file about to be replaced as its backup keeps them: a chat written before a
// secret was noted is masked now, and a file that does not parse has the secret's bytes masked.
std::string masked_backup_text(std::string text) {
  if (!foundation::owner_secrets_noted()) return text;
  auto chat = parse_chat_file(text);
  if (!chat) return foundation::mask_owner_secrets(text);
  const Chat masked = with_owner_secrets_masked(*chat);
  // A chat that masking does not change keeps its original bytes, so its backup is an exact copy
  // and not a re-encoded one.
  if (masked == *chat) return text;
  auto bytes = json_text_strict(chat_to_json(masked), JsonStyle::pretty);
  return bytes ? std::move(*bytes) : foundation::mask_owner_secrets(text);
}

// Copies the file about to be replaced to chats-backup/<id>.bak.json. Only a chat file the store
// itself would read is copied: what a link or a device leads to never lands in the backup.
Result<void> back_up(const fs::path& target, const std::string& chat_id) {
  // The name depends on the id alone, so there is one backup per id and each later write replaces
  // it.
  auto folder = ZORVIK_TRY(store_folder(kBackupFolder, "mkdir backup: "));
  auto old = platform::read_private_file(target, kChatFileByteBound);
  if (!old) return fail(io_failed("copy backup: ", old.error().message));
  if (auto copied = foundation::replace(folder / (chat_id + ".bak.json"), masked_backup_text(std::move(*old))); !copied)
    return fail(io_failed("copy backup: ", copied.error().message));
  return {};
}

// One mutex per chat id, added on first use by `run_chat_locked`; nothing here removes an entry.
KeyedRegistry<std::shared_ptr<std::mutex>>& chat_locks() {
  static auto* locks = new KeyedRegistry<std::shared_ptr<std::mutex>>;  // outlives every thread that may still hold one
  return *locks;
}

}  // namespace

// Copies the message so that the moving overload can take it apart without touching the caller's.
OrderedJson chat_message_to_json(const ChatMessage& message) { return chat_message_to_json(ChatMessage(message)); }

// Members are added in the order the file shows them. An absent optional is left out entirely,
// unlike a chat's `projectId`, which is written as null.
OrderedJson chat_message_to_json(ChatMessage&& message) {
  OrderedJson out = OrderedJson::object();
  out["role"] = std::move(message.role);
  out["text"] = std::move(message.text);
  out["ts"] = std::move(message.ts);
  if (message.terminalState) out["terminalState"] = std::move(*message.terminalState);
  // Converted member by member from the byte-ordered form, so that their objects keep that order.
  if (message.receipts) out["receipts"] = OrderedJson(*message.receipts);
  if (message.steps) out["steps"] = OrderedJson(*message.steps);
  if (message.notes) out["notes"] = OrderedJson(*message.notes);
  if (message.source) out["source"] = std::move(*message.source);
  return out;
}

OrderedJson chat_header_to_json(const Chat& chat) {
  OrderedJson out = OrderedJson::object();
  out["id"] = chat.id;
  out["title"] = chat.title;
  out["projectId"] = json_or_null(chat.projectId);
  out["createdAt"] = chat.createdAt;
  out["updatedAt"] = chat.updatedAt;
  return out;
}

OrderedJson chat_to_json(const Chat& chat) { return chat_to_json(Chat(chat)); }

// The header copies its fields, so the chat is still whole when its messages are then moved out
// one at a time.
OrderedJson chat_to_json(Chat&& chat) {
  OrderedJson out = chat_header_to_json(chat);
  OrderedJson messages = OrderedJson::array();
  for (ChatMessage& message : chat.messages) messages.push_back(chat_message_to_json(std::move(message)));
  out["messages"] = std::move(messages);
  return out;
}

// Takes over only the members named here: any other member in a file is dropped, and is gone from
// the file after the next read and write. The first missing or mistyped field ends the parse with
// its error.
Result<ChatMessage> chat_message_from_json(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "ChatMessage"));
  ChatMessage message;
  for (auto [key, into] :
       {std::pair{"role", &message.role}, std::pair{"text", &message.text}, std::pair{"ts", &message.ts}}) {
    auto text = ZORVIK_TRY(json_field::string(value, key));
    *into = std::move(text);
  }
  message.terminalState = ZORVIK_TRY(json_field::optional_string(value, "terminalState"));
  message.source = ZORVIK_TRY(json_field::optional_string(value, "source"));
  for (auto [key, into] : {std::pair{"receipts", &message.receipts}, std::pair{"steps", &message.steps},
                           std::pair{"notes", &message.notes}}) {
    // Kept as they came: missing or null is none, anything but an array a type error.
    auto list = ZORVIK_TRY(json_field::optional_array(value, key, json_field::kWithoutFound));
    *into = list ? std::optional<Json>(*list) : std::nullopt;
  }
  return message;
}

Result<Chat> chat_from_json(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "Chat"));
  Chat chat;
  for (auto [key, into] : {std::pair{"id", &chat.id}, std::pair{"title", &chat.title},
                           std::pair{"createdAt", &chat.createdAt}, std::pair{"updatedAt", &chat.updatedAt}}) {
    auto text = ZORVIK_TRY(json_field::string(value, key));
    *into = std::move(text);
  }
  chat.projectId = ZORVIK_TRY(json_field::optional_string(value, "projectId"));
  auto messages = ZORVIK_TRY(json_field::require(value, "messages"));
  // One bad message fails the whole chat, so a chat is never returned with part of its messages.
  if (!messages->is_array()) return fail(tool_error_parse("invalid type for field `messages`: expected an array"));
  for (const Json& item : *messages) {
    auto message = ZORVIK_TRY(chat_message_from_json(item));
    chat.messages.push_back(std::move(message));
  }
  return chat;
}

// The chats, projects and backup folders all resolve through here, so without a home directory
// each of them fails with `no_home`.
Result<fs::path> studio_root_for_chats() {
  auto home = foundation::home_dir();
  if (!home)
    return fail(tool_error_new("no_home", "no $HOME / %USERPROFILE% in env; cannot resolve ~/.zorvik-studio/"));
  fs::path root = *home / foundation::kDataFolderName;
  if (auto made = platform::create_private_directories(root); !made)
    return fail(io_failed("create studio root: ", made.error().message()));
  return root;
}

Result<fs::path> chats_dir() { return store_folder("chats", "create chats dir: "); }

Result<fs::path> projects_dir() { return store_folder("projects", "create projects dir: "); }

std::string quoted_id(std::string_view id) {
  // NUL is its own short escape here; the rest is the shared quoted form. A NUL byte is never
  // part of a longer UTF-8 sequence, so the pieces between them quote alike.
  std::string out = "\"";
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = id.find('\0', start);
    // With no NUL left, `nul - start` exceeds what remains and `substr` stops at the end. For an
    // id of `a`, NUL, `b` the pieces are `a` and `b`, joined by the escape.
    const std::string piece = unicode::debug_quoted(id.substr(start, nul - start));
    // Drops the quotes around the piece; an empty piece is just the two quotes and adds nothing.
    out.append(piece, 1, piece.size() - 2);
    if (nul == std::string_view::npos) break;
    out += "\\0";
    start = nul + 1;
  }
  return out + "\"";
}

Result<void> validate_chat_id(std::string_view id) {
  // The id becomes a single path component, so the two dot names are refused here and separators
  // by the character set below. `a.b-1` passes; an empty id, `..` and `a/b` do not.
  bool valid = !id.empty() && id.size() <= kMaxIdBytes && id != "." && id != "..";
  for (char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    valid = valid && allowed;
  }
  if (valid) return {};
  return fail(tool_error_with_message("invalid_id",
                                      "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got " + quoted_id(id)));
}

Error not_found_error(std::string_view kind, std::string_view id) {
  return tool_error_with_message("not_found", std::string(kind) + " " + quoted_id(id) + " does not exist");
}

std::string new_random_id() { return uuid_simple_text(random_uuid_v4()); }

std::string now_iso8601() { return now_rfc3339_seconds(); }

std::string iso8601_from_reading(std::int64_t reading) {
  return rfc3339_seconds_from_unix(unix_secs_from_reading(reading));
}

// The loose folder is tried first and wins over a project's chat of the same id. Among projects
// the first match in directory order is taken, and that order is unspecified.
Result<fs::path> scan_chat_files(std::string_view chat_id) {
  ZORVIK_TRY(validate_chat_id(chat_id));
  const std::string file_name = std::string(chat_id) + ".json";
  auto loose = ZORVIK_TRY(chats_dir());
  if (fs::path path = loose / file_name; something_at(path)) return path;
  auto projects = ZORVIK_TRY(projects_dir());
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return fail(io_failed("read_dir projects: ", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (fs::path path = it->path() / "chats" / file_name; something_at(path)) return path;
  }
  return fail(not_found_error("chat", chat_id));
}

Result<fs::path> find_project_dir(std::string_view project_id) {
  ZORVIK_TRY(validate_chat_id(project_id));
  auto projects = ZORVIK_TRY(projects_dir());
  fs::path path = projects / std::string(project_id);
  if (!something_at(path)) return fail(not_found_error("project", project_id));
  return path;
}

Result<std::string> read_chat_text(const fs::path& path) {
  auto text = platform::read_private_file(path, kChatFileByteBound);
  if (!text) return fail(io_failed("read chat: ", text.error().message));
  // Checked here so that the JSON parser and the text functions after it receive valid UTF-8 only.
  if (!unicode::is_valid_utf8(*text)) return fail(io_failed("read chat: ", "the file is not UTF-8 text"));
  return text;
}

Result<Chat> parse_chat_file(std::string_view text) {
  // Must come before the parse, so that text nested too deeply is refused before a tree is built
  // from it.
  ZORVIK_TRY(check_nesting(text));
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  return chat_from_json(parsed);
}

Result<Chat> read_chat_file(const fs::path& path) {
  auto text = ZORVIK_TRY(read_chat_text(path));
  auto chat = parse_chat_file(text);
  if (!chat) return fail(io_failed("parse chat: ", chat.error().message));
  return chat;
}

// Masks the title, the message texts and the strings within the three record lists; role, times,
// `terminalState` and `source` pass unchanged.
Chat with_owner_secrets_masked(Chat chat) {
  if (!foundation::owner_secrets_noted()) return chat;
  chat.title = foundation::mask_owner_secrets(chat.title);
  for (ChatMessage& message : chat.messages) {
    message.text = foundation::mask_owner_secrets(message.text);
    for (std::optional<Json>* records : {&message.receipts, &message.steps, &message.notes})
      if (*records) mask_strings(**records);
  }
  return chat;
}

Result<void> write_chat_file(const fs::path& target, const Chat& chat) {
  const std::string chat_id = id_of_file(target);
  OrderedJson record = chat_to_json(with_owner_secrets_masked(chat));
  // The file name decides the id: whatever `chat.id` holds, the file written to `abc.json` says
  // `abc`.
  record["id"] = chat_id;
  auto bytes = json_text_strict(record, JsonStyle::pretty);
  if (!bytes) return fail(io_failed("encode chat: ", bytes.error().message));
  // A file the store would not read again is not written: the chat keeps its last readable form.
  if (bytes->size() > kChatFileByteBound)
    return fail(io_failed("encode chat: ", "larger than " + std::to_string(kChatFileByteBound) + " bytes"));
  if (target.has_parent_path()) {
    if (auto made = platform::create_private_directories(target.parent_path()); !made)
      return fail(io_failed("mkdir: ", made.error().message()));
  }
  // Must run before the replacement, while the old content is still at the target. A failed backup
  // is only reported, and the write goes on.
  if (something_at(target)) {
    if (auto backed_up = back_up(target, chat_id); !backed_up)
      diagnostic_line("chats", "backup before write failed (non-fatal): " + backed_up.error().message + " (" +
                                   backed_up.error().code + ")");
  }
  // Beside the target, so that the rename stays within one folder. Its extension is `.tmp`, so
  // `load_chats_in_dir` passes over one left behind. The name is fixed per chat, so two writers of
  // one chat must not run at once.
  const fs::path temporary = target.parent_path() / (chat_id + ".json.tmp");
  auto written = foundation::replace_through(target, temporary, *bytes);
  if (written) return {};
  const std::string& step = written.error().code;
  if (step == foundation::kCreateFailed || step == foundation::kWriteFailed)
    return fail(io_failed("write tmp: ", written.error().message));
  return fail(io_failed("rename: ", written.error().message));
}

void load_chats_in_dir(const fs::path& folder, const std::optional<std::string>& project, GatheredChats& into) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be listed adds nothing and reports nothing.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto left_out = [&](std::string reason) {
      into.unreadable.push_back(UnreadableChat{id_of_file(path), project, std::move(reason)});
    };
    auto text = read_chat_text(path);
    if (!text) {
      left_out(text.error().message);
      continue;
    }
    // Memory holds at most one file past the bound: the one read last, dropped here.
    if (text->size() > kChatStoreByteBound - into.bytes) {
      // The loop goes on, so a smaller file later in the folder may still fit. With 10 bytes left,
      // a file of 11 is left out and a following one of 10 is kept.
      left_out("left out: the chats together are larger than " + std::to_string(kChatStoreByteBound) + " bytes");
      continue;
    }
    auto chat = parse_chat_file(*text);
    if (!chat) {
      left_out("parse chat: " + chat.error().message);
      continue;
    }
    // Only chats that are kept count, and the check above holds the sum at or below the bound, so
    // the subtraction there does not wrap as long as `into` starts within it.
    into.bytes += text->size();
    into.chats.push_back(std::move(*chat));
  }
}

bool run_chat_locked(std::string_view chat_id, const std::function<void()>& work) {
  const std::string key(chat_id);
  chat_locks().insert(key, std::make_shared<std::mutex>());
  // Taken from the registry and not from the mutex just made, so that callers of one id share the
  // one it holds. The copied pointer keeps the mutex alive through the section.
  const std::shared_ptr<std::mutex> lock = *chat_locks().get(key);
  auto ran = platform::run_blocking_section<bool>("chats-lock", [&] {
    // This mutex is not recursive: `work` must not lock the same id again, for instance by calling
    // `append_chat_messages` on it.
    std::lock_guard guard(*lock);
    work();
    return true;
  });
  // False means the section gave no result.
  return ran.value_or(false);
}

// Runs of white space become single spaces, so a blank request gives an empty title.
std::string chat_title_from_request(std::string_view request) {
  std::string words;
  for (std::string_view word : unicode::split_white_space(request)) {
    if (!words.empty()) words += ' ';
    words.append(word);
  }
  if (unicode::count_scalars(words) <= kChatTitleScalars) return words;
  // One scalar is held back for the ellipsis. Were the limit 10, `please rename files` would keep
  // `please re`, find the space at 6, past half of 9, and give `please…`; `a verylongword` has its
  // space at 1 and would give `a verylon…`.
  std::string_view kept = unicode::take_scalars(words, kChatTitleScalars - 1);
  // Cut at the last space when one is in the second half, so that no word is left in pieces.
  if (const auto space = kept.rfind(' '); space != std::string_view::npos && space >= kept.size() / 2)
    kept = kept.substr(0, space);
  return std::string(kept) + "\u2026";
}

// Only the first user message counts: when it is blank the chat stays untitled, even if later ones
// have words. A title other than the placeholder is never changed.
void title_untitled_chat(Chat& chat) {
  if (chat.title != kUntitledChat) return;
  for (const ChatMessage& message : chat.messages) {
    if (message.role != "user") continue;
    if (std::string title = chat_title_from_request(message.text); !title.empty()) chat.title = std::move(title);
    return;
  }
}

Result<void> append_chat_messages(std::string_view chat_id, std::vector<ChatMessage> messages) {
  // Before the lock, so that an invalid id does not get an entry in the table of mutexes.
  ZORVIK_TRY(validate_chat_id(chat_id));
  return with_chat_locked<void>(chat_id, [&]() -> Result<void> {
    // Found and read inside the lock, so that an append that ran just before is part of what is
    // written back and not overwritten.
    auto path = ZORVIK_TRY(scan_chat_files(chat_id));
    auto chat = ZORVIK_TRY(read_chat_file(path));
    chat.id = std::string(chat_id);
    for (ChatMessage& message : messages) chat.messages.push_back(std::move(message));
    title_untitled_chat(chat);
    chat.updatedAt = now_iso8601();
    return write_chat_file(path, chat);
  });
}

// The time is taken before the lock is waited for, so it can be earlier than the chat's
// `updatedAt`. With the role `assistant`, the notice itself never becomes the title.
Result<void> append_assistant_notice(std::string_view chat_id, std::string_view text) {
  return append_chat_messages(chat_id,
                              {ChatMessage{"assistant", std::string(text), now_iso8601(), {}, {}, {}, {}, {}}});
}

}  // namespace zorvik::chats
