// The pages' chat commands: list, create, load, update and delete the overlay's saved chats; list,
// create and delete projects; list the daily snapshots, restore from one and check the store
// against the newest; with their rows for the command table. Records travel under "args" with camelCase keys, single
// ids as "chatId"; chats are answered as their compact JSON, failures as {"kind", "message"}. The
// list answers each readable chat's summary, newest first, then each chat file it could not
// read as {"id", "projectId", "unreadable": why}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/chats/chat_store.h"
#include "core/foundation/command_call.h"

namespace zorvik::chats {

struct CreateChatArgs {
  std::optional<std::string> projectId;  // none: a loose chat
  std::optional<std::string> title;      // none: `kUntitledChat`
};

struct UpdateChatArgs {
  std::string chatId;
  std::optional<std::string> title;                  // none: unchanged
  std::optional<std::vector<ChatMessage>> messages;  // none: unchanged; else the whole new list
  // Missing: the chat stays where it is; null: it becomes loose; a text: it moves to that project.
  std::optional<std::optional<std::string>> projectId;
};

// The records from a call's value: other keys skipped, a null optional key absent (but for
// `projectId` of an update, where null means "loose"); a wrong type fails with the reader's text.
Result<CreateChatArgs> read_create_chat_args(const Json& value);
Result<UpdateChatArgs> read_update_chat_args(const Json& value);

// The list as the page gets it, written once and given again while no chat changed; the body
// reads it back.
foundation::TextOutcome chats_list_text_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_create_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_load_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_update_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_delete_body(const foundation::CommandRequest& call);
foundation::CommandOutcome projects_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome projects_create_body(const foundation::CommandRequest& call);
foundation::CommandOutcome projects_delete_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_history_snapshots_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_history_restore_body(const foundation::CommandRequest& call);
foundation::CommandOutcome chats_integrity_check_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"chats_create", chats_create_body},
    {"chats_delete", chats_delete_body},
    {"chats_history_restore", chats_history_restore_body},
    {"chats_history_snapshots", chats_history_snapshots_body},
    {"chats_integrity_check", chats_integrity_check_body},
    {"chats_list", chats_list_body, chats_list_text_body},
    {"chats_load", chats_load_body},
    {"chats_update", chats_update_body},
    {"projects_create", projects_create_body},
    {"projects_delete", projects_delete_body},
    {"projects_list", projects_list_body},
};

}  // namespace zorvik::chats
