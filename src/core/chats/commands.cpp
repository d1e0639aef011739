#include "core/chats/commands.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/unicode.h"
#include "core/chats/chat_list.h"
#include "core/chats/history.h"
#include "core/chats/projects.h"
#include "platform/owner_only_files.h"

namespace zorvik::chats {

namespace fs = std::filesystem;

namespace {

using foundation::CommandOutcome;
using foundation::CommandRequest;

// `chats/` inside a project's folder, created when missing.
Result<fs::path> project_chats_dir(std::string_view project_id) {
  auto project = ZORVIK_TRY(find_project_dir(project_id));
  fs::path folder = project / "chats";
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_io_failed("create proj chats: " + made.error().message()));
  return folder;
}

OrderedJson chat_summary(const Chat& chat) {
  OrderedJson out = chat_header_to_json(chat);
  out["messageCount"] = chat.messages.size();
  return out;
}
// The list's summary keeps these entries: a change to what they hold takes a new number, so
// that entries of the old shape are made again rather than shown.
constexpr ChatSummarizer kChatSummaries{1, chat_summary};

// A file the list could not take, so that the owner sees it is there and can delete it. Its name
// and its project's folder name come from the disk and need not be UTF-8 (a file copied in from
// another system): their odd bytes are replaced, since one name the answer cannot hold would
// otherwise leave the owner no list at all.
OrderedJson unreadable_summary(const UnreadableChat& file) {
  OrderedJson out = OrderedJson::object();
  out["id"] = unicode::to_valid_utf8(file.id);
  out["projectId"] =
      json_or_null(file.projectId.transform([](const std::string& name) { return unicode::to_valid_utf8(name); }));
  out["unreadable"] = file.reason;
  return out;
}

// The list as the page gets it: newest first, ties in the gathering's order, the files that could
// not be read last, as the compact JSON array of those entries. The entries come written, so the
// array is their texts joined. A value the writer still refuses rejects the call with the writer's
// error, as any answer that cannot be written does.
foundation::TextOutcome list_answer_text(ListedChats listed) {
  std::vector<ListedChat>& chats = listed.chats;
  std::ranges::stable_sort(chats, [](const ListedChat& a, const ListedChat& b) { return a.updatedAt > b.updatedAt; });
  std::vector<std::string> unreadable;
  unreadable.reserve(listed.unreadable.size());
  std::size_t size = 2;
  for (const UnreadableChat& file : listed.unreadable) {
    auto entry = json_text_strict(unreadable_summary(file));
    if (!entry) return std::unexpected(OrderedJson(entry.error().message));
    size += entry->size() + 1;
    unreadable.push_back(std::move(*entry));
  }
  for (const ListedChat& chat : chats) size += chat.entry.size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  const auto put = [&text](const std::string& entry) {
    if (text.size() > 1) text += ',';
    text += entry;
  };
  for (const ListedChat& chat : chats) put(chat.entry);
  for (const std::string& entry : unreadable) put(entry);
  text += ']';
  return std::make_shared<const std::string>(std::move(text));
}

Result<OrderedJson> create_chat(const CreateChatArgs& args) {
  Chat chat;
  chat.id = new_random_id();
  chat.createdAt = now_iso8601();
  chat.updatedAt = chat.createdAt;
  chat.title = args.title.value_or(std::string(kUntitledChat));
  auto folder = ZORVIK_TRY(args.projectId ? project_chats_dir(*args.projectId) : chats_dir());
  chat.projectId = args.projectId;
  ZORVIK_TRY(write_chat_file(folder / (chat.id + ".json"), chat));
  return chat_to_json(chat);
}

// The chat of that id, from the file it is found in; its id is that file's name.
struct LocatedChat {
  fs::path path;
  Chat chat;
};
Result<LocatedChat> locate_chat(std::string_view chat_id) {
  auto path = ZORVIK_TRY(scan_chat_files(chat_id));
  auto chat = ZORVIK_TRY(read_chat_file(path));
  chat.id = std::string(chat_id);
  return LocatedChat{std::move(path), std::move(chat)};
}

Result<OrderedJson> update_chat(const UpdateChatArgs& args) {
  auto located = ZORVIK_TRY(locate_chat(args.chatId));
  Chat& chat = located.chat;
  if (args.title) chat.title = *args.title;
  if (args.messages) chat.messages = *args.messages;
  if (!args.title) title_untitled_chat(chat);
  chat.updatedAt = now_iso8601();
  fs::path target = located.path;
  if (args.projectId && *args.projectId != chat.projectId) {
    auto folder = ZORVIK_TRY(*args.projectId ? project_chats_dir(**args.projectId) : chats_dir());
    target = folder / (chat.id + ".json");
    chat.projectId = *args.projectId;
  }
  ZORVIK_TRY(write_chat_file(target, chat));
  if (target != located.path) {
    // The chat is whole in its new place; an old copy that stays is found only by a lookup
    // that prefers the loose folder, as it does any loose chat.
    std::error_code ignored;
    fs::remove(located.path, ignored);
  }
  return chat_to_json(chat);
}

Result<bool> delete_chat(std::string_view chat_id) {
  auto path = scan_chat_files(chat_id);
  if (!path) {
    if (path.error().code == error_code::not_found) return false;
    return fail(path.error());
  }
  if (auto removed = platform::remove_file(*path); !removed)
    return fail(tool_error_io_failed("remove chat: " + removed.error().message()));
  return true;
}

}  // namespace

Result<CreateChatArgs> read_create_chat_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "CreateChatArgs"));
  CreateChatArgs args;
  for (auto [key, into] : {std::pair{"projectId", &args.projectId}, std::pair{"title", &args.title}}) {
    auto text = ZORVIK_TRY(json_field::optional_string(value, key));
    *into = std::move(text);
  }
  return args;
}

Result<UpdateChatArgs> read_update_chat_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "UpdateChatArgs"));
  UpdateChatArgs args;
  args.chatId = ZORVIK_TRY(json_field::string(value, "chatId"));
  args.title = ZORVIK_TRY(json_field::optional_string(value, "title"));
  if (const auto messages = value.find("messages"); messages != value.end() && !messages->is_null()) {
    if (!messages->is_array()) return fail(tool_error_parse("invalid type for field `messages`: expected an array"));
    std::vector<ChatMessage> list;
    for (const Json& item : *messages) {
      auto message = ZORVIK_TRY(chat_message_from_json(item));
      list.push_back(std::move(message));
    }
    args.messages = std::move(list);
  }
  if (const auto project = value.find("projectId"); project != value.end()) {
    if (project->is_null())
      args.projectId.emplace(std::nullopt);
    else if (project->is_string())
      args.projectId.emplace(project->get<std::string>());
    else
      return fail(tool_error_parse("invalid type for field `projectId`: expected a string or null"));
  }
  return args;
}

foundation::TextOutcome chats_list_text_body(const CommandRequest&) {
  auto answer = list_chats_answer(kChatSummaries, list_answer_text);
  if (!answer) return std::unexpected(foundation::command_error_rejection(answer.error()));
  return std::move(*answer);
}

CommandOutcome chats_list_body(const CommandRequest& call) {
  return foundation::outcome_of_text(chats_list_text_body(call));
}

CommandOutcome chats_create_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_create_chat_args));
  return foundation::command_answer_to_json(create_chat(args));
}

CommandOutcome chats_load_body(const CommandRequest& call) {
  auto chat_id = ZORVIK_TRY(foundation::arg_string(call, "chatId"));
  auto located = locate_chat(chat_id);
  if (!located) return foundation::command_answer_to_json(fail(located.error()));
  return chat_to_json(located->chat);
}

CommandOutcome chats_update_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_update_chat_args));
  return foundation::command_answer_to_json(
      with_chat_locked<OrderedJson>(args.chatId, [&] { return update_chat(args); }));
}

CommandOutcome chats_delete_body(const CommandRequest& call) {
  auto chat_id = ZORVIK_TRY(foundation::arg_string(call, "chatId"));
  auto answer = ZORVIK_TRY(
      foundation::command_reply_to_json(with_chat_locked<bool>(chat_id, [&] { return delete_chat(chat_id); })));
  return OrderedJson(answer);
}

CommandOutcome projects_list_body(const CommandRequest&) {
  auto projects = projects_list();
  if (!projects) return foundation::command_answer_to_json(fail(projects.error()));
  OrderedJson out = OrderedJson::array();
  for (const Project& project : *projects) out.push_back(project_to_json(project));
  return out;
}

CommandOutcome projects_create_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_create_project_args));
  auto project = projects_create(args);
  if (!project) return foundation::command_answer_to_json(fail(project.error()));
  return project_to_json(*project);
}

CommandOutcome projects_delete_body(const CommandRequest& call) {
  auto project_id = ZORVIK_TRY(foundation::arg_string(call, "projectId"));
  auto answer = ZORVIK_TRY(foundation::command_reply_to_json(projects_delete(project_id)));
  return OrderedJson(answer);
}

CommandOutcome chats_history_snapshots_body(const CommandRequest&) {
  auto snapshots = list_history_snapshots();
  if (!snapshots) return foundation::command_answer_to_json(fail(snapshots.error()));
  OrderedJson out = OrderedJson::array();
  for (const HistorySnapshotSummary& summary : *snapshots) out.push_back(history_summary_to_json(summary));
  return out;
}

CommandOutcome chats_history_restore_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_history_restore_args));
  auto restored = chats_history_restore(args);
  if (!restored) return foundation::command_answer_to_json(fail(restored.error()));
  return history_restore_result_to_json(*restored);
}

CommandOutcome chats_integrity_check_body(const CommandRequest&) {
  auto report = chats_integrity_check();
  if (!report) return foundation::command_answer_to_json(fail(report.error()));
  return integrity_report_to_json(*report);
}

}  // namespace zorvik::chats
