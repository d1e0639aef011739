// What the chat list shows of each chat, without reading every chat file on each listing: a
// summary kept beside the chats (`chats-list-summary.json` in the store root) holds each chat
// file's entry with the file's stamp (device, inode, size, modification and change times). A
// file whose stamp is the one recorded is listed from the summary; any other is read and parsed
// as the gathering does, so a chat changed by another program lists as it now is. The summary is
// derived: a missing, damaged or foreign one is ignored and rebuilt. The process keeps the summary
// it last read or wrote in memory, tied to the summary file's own stamp, so that a listing reads
// and parses the file again only when something else changed it. While the process runs, a kernel
// watch on the chat folders (armed before each folder is read) tells which files changed since the
// last listing: only those are described again, and while none did and the summary file is the
// one that listing left, its answer is given again as it was written, without a look at any chat
// file. Lost events, a folder replaced or its path moved, a chat folder come or gone, or
// a watch that could not be made (the user's limits, a network file system) make the next listing
// describe every file again; a chat read before its change had settled, or a file whose read
// failed, keeps the listings after it from standing on the last one. The chat commands use this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/chats/chat_store.h"
#include "core/foundation/command_call.h"

namespace zorvik::chats {

// What a listing shows of a readable chat. `format` names its shape: a summary written for
// another shape is not used.
struct ChatSummarizer {
  std::uint32_t format = 0;
  OrderedJson (*summarize)(const Chat& chat) = nullptr;
};

struct ListedChat {
  std::string updatedAt;  // the chat's own, which the list is ordered by
  std::string entry;      // the summarizer's value, as its compact JSON text
};

// The chats of one listing, in the gathering's order (the loose folder, then each project
// folder's, each in listing order), within `kChatStoreByteBound` together, and the files left
// out with the same reasons `collect_all_chats` gives.
struct ListedChats {
  std::vector<ListedChat> chats;
  std::vector<UnreadableChat> unreadable;
};

// Writes the list's answer of one listing's chats and left-out files.
using ChatListAnswer = foundation::TextOutcome (*)(ListedChats listed);

// The list's answer, as `make` writes it of the chats and left-out files that gathering the store
// would give; the summary is rewritten when it no longer matches the files. While the watch
// reports nothing changed, the answer `make` last wrote is given again as it stands: one answer
// is kept, and dropped by any listing that walks the folders. Fails as `collect_all_chats` with
// `UnlistableProjects::fail` does.
Result<foundation::TextOutcome> list_chats_answer(const ChatSummarizer& summarizer, ChatListAnswer make);

}  // namespace zorvik::chats
