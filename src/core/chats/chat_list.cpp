#include "core/chats/chat_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/foundation/state_file.h"
#include "platform/folder_read.h"
#include "platform/folder_watch.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::chats {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListSummaryName = "chats-list-summary.json";
constexpr std::string_view kChatSuffix = ".json";
// Far above what the store's own bound lets a listing hold (a few hundred bytes per chat).
constexpr std::size_t kListSummaryByteBound = std::size_t{32} << 20;
// Records of files no longer seen are dropped at the next rewrite; they alone start one only
// when they are this share of the summary, so that a deleted or just-changed chat does not cost
// a rewrite of every other chat's record.
constexpr std::size_t kStaleShareForRewrite = 8;
// A folder's files are described by up to this many threads, each taking at least this many.
constexpr std::size_t kDescribers = 4;
constexpr std::size_t kNamesPerDescriber = 1'000;

using platform::FileStamp;

struct KeptSummary {
  FileStamp stamp;
  std::uint64_t size = 0;
  std::string updatedAt;
  std::string entry;          // as compact JSON text, as the answer and the record write it
  std::uint64_t seen_in = 0;  // the listing that last took it
};
using KeptSummaries = std::unordered_map<std::string, KeptSummary>;

// One record of the summary as the listing found or made it, in the gathering's order.
struct SummaryLine {
  std::string key;
  FileStamp stamp;
  std::uint64_t size = 0;
  bool keep = false;          // the stamp can stand for the content later
  bool from_summary = false;  // already recorded
};

std::string list_stamp_text(const FileStamp& s) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", s.device, s.inode, s.size, s.modified.seconds,
                     s.modified.nanoseconds, s.changed.seconds, s.changed.nanoseconds);
}

// The stamp `list_stamp_text` wrote, or none for any other text.
std::optional<FileStamp> list_stamp_from_text(std::string_view text) {
  FileStamp out;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  auto number = [&](auto& into, char after) {
    const auto [next, ec] = std::from_chars(at, end, into);
    if (ec != std::errc() || next == end || *next != after) return false;
    at = next + 1;
    return true;
  };
  auto time = [&](platform::FileTime& into, char after) {
    if (!number(into.seconds, '.')) return false;
    const char* const fraction = at;
    const auto [next, ec] = std::from_chars(at, end, into.nanoseconds);
    if (ec != std::errc() || next - fraction != 9) return false;
    at = next;
    if (after == '\0') return at == end;
    if (at == end || *at != after) return false;
    ++at;
    return true;
  };
  if (!number(out.device, ':') || !number(out.inode, ':') || !number(out.size, ':') || !time(out.modified, ':') ||
      !time(out.changed, '\0'))
    return std::nullopt;
  return out;
}

// The key of a chat file: its folder's project (empty for the loose folder) and its name. A
// project folder's name never holds a '/'.
std::string summary_key(const std::optional<std::string>& project, const std::string& file_name) {
  return project.value_or("") + "/" + file_name;
}

// The summary: a first line naming the entries' shape, then one record per line, a later record of
// a key standing for an earlier one (records of files listed since are appended). The process
// keeps what it last read or wrote of it, with the file's stamp at that moment: while the file
// shows that stamp, it is not read and parsed again.
struct SummaryMemory {
  fs::path path;
  std::uint32_t format = 0;
  std::optional<FileStamp> file;  // the summary file's stamp when it held `kept`; none: read it again
  bool usable = false;            // read whole and in form, for this shape: records may be appended
  KeptSummaries kept;
  std::size_t lines = 0;  // records, superseded ones included
  std::uint64_t listings = 0;
};

std::string summary_head(std::uint32_t format) { return "{\"format\":" + std::to_string(format) + "}\n"; }

Result<std::pair<std::string, KeptSummary>> summary_record(std::string_view line) {
  auto record = ZORVIK_TRY(parse_ordered_json_strict(line));
  const Error malformed = tool_error_parse("malformed chat list summary record");
  if (!record.is_object() || record.size() != 5) return fail(malformed);
  const auto key = record.find("key");
  const auto stamp = record.find("stamp");
  const auto size = record.find("size");
  const auto updated = record.find("updatedAt");
  const auto entry = record.find("entry");
  if (key == record.end() || !key->is_string() || stamp == record.end() || !stamp->is_string() ||
      size == record.end() || !size->is_number_unsigned() || updated == record.end() || !updated->is_string() ||
      entry == record.end() || !entry->is_object())
    return fail(malformed);
  const auto file_stamp = list_stamp_from_text(stamp->get_ref<const std::string&>());
  if (!file_stamp) return fail(malformed);
  // Written again rather than cut out of the line, so that an entry written in another form
  // (other spacing or escapes) is given in the answer's own.
  auto entry_text = json_text_strict(*entry);
  if (!entry_text) return fail(malformed);
  return std::pair{key->get<std::string>(), KeptSummary{*file_stamp, size->get<std::uint64_t>(),
                                                        updated->get<std::string>(), std::move(*entry_text)}};
}

// The stamp of the summary file as it is now; none when it is not a regular file.
std::optional<FileStamp> summary_file_stamp(const fs::path& path) {
  const auto facts = platform::describe_path(path, false);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::regular) return std::nullopt;
  return platform::stamp_of(*facts);
}

// The summary as written, or nothing usable: a file of another shape, or any line out of its
// form (a cut-off append among them), is not used in part. What this process holds of it is used
// as long as the file is still the one it held.
void read_list_summary(SummaryMemory& memory, const fs::path& path, std::uint32_t format) {
  const auto now = summary_file_stamp(path);
  if (now && memory.file == now && memory.path == path && memory.format == format) return;
  memory = SummaryMemory{path, format, now, false, {}, 0, memory.listings};
  auto text = platform::read_private_file(path, kListSummaryByteBound);
  const std::string head = summary_head(format);
  if (!text || !text->starts_with(head) || !text->ends_with('\n')) return;
  std::string_view rest = std::string_view(*text).substr(head.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    auto record = summary_record(rest.substr(0, end));
    if (!record) {
      memory.kept.clear();
      memory.lines = 0;
      return;
    }
    memory.kept.insert_or_assign(std::move(record->first), std::move(record->second));
    ++memory.lines;
    rest.remove_prefix(end + 1);
  }
  memory.usable = true;
}

// What a chat file's entry was found to be before it was read.
struct Described {
  std::optional<FileStamp> stamp;  // a regular file's
  bool other_kind = false;         // a link, folder or device: refused whatever it leads to
};

// What each chat file of a folder was found to be by the last listing, kept while the watch armed
// before it reports which names were touched since: the others need no new description.
struct SeenFolder {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::unordered_map<std::string, Described> entries;
};
using SeenFolders = std::unordered_map<std::string, SeenFolder>;  // by the folder's path
// The names the watch reported touched in each chat folder since the last listing.
using TouchedNames = std::unordered_map<std::string, std::unordered_set<std::string>>;

// A folder the watch took, in the order it took them.
struct WatchedFolder {
  fs::path path;
  bool chats = false;  // a chat folder; else one whose entries decide which chat folders there are
};

class ListWalk {
 public:
  // Arming: `watch` (none when the kernel gave no queue) takes each folder before its names are
  // read, so that whatever changes after that raises an event. Otherwise the folders are the ones
  // the last listing armed the watch with, `touched` says which files need a new description and
  // `seen` is brought up to date with those.
  struct Since {
    SeenFolders* seen = nullptr;
    const TouchedNames* touched = nullptr;
  };
  ListWalk(const ChatSummarizer& summarizer, SummaryMemory& memory, platform::FolderSetWatch* watch)
      : summarizer_(summarizer), memory_(memory), listing_(++memory.listings), arming_(true), watch_(watch) {}
  ListWalk(const ChatSummarizer& summarizer, SummaryMemory& memory, Since since)
      : summarizer_(summarizer), memory_(memory), listing_(++memory.listings), arming_(false), since_(since) {}

  // Every chat file of the folder, as `load_chats_in_dir` takes them: names ending ".json" in
  // listing order, the folder followed as the gathering's listing follows it.
  void folder(const fs::path& folder, const std::optional<std::string>& project) {
    const auto open = platform::open_directory_following(folder);
    if (!open) {
      not_watched();
      return;
    }
    watch(*open, folder, true);
    const auto names = platform::names_in_folder(*open);
    const auto facts = platform::describe(*open);
    if (!names || !facts) {
      not_watched();
      return;
    }
    std::vector<const std::string*> chats;
    for (const std::string& name : *names)
      if (name.size() > kChatSuffix.size() && name.ends_with(kChatSuffix)) chats.push_back(&name);
    SeenFolder* before = nullptr;
    const std::unordered_set<std::string>* touched = nullptr;
    if (!arming_) {
      // Not the folder the watch took (replaced since the watch was read): described whole, and
      // the next listing arms a new watch.
      const auto seen = since_.seen->find(folder.string());
      if (seen != since_.seen->end() && seen->second.device == facts->device && seen->second.inode == facts->inode)
        before = &seen->second;
      else
        watched_ = false;
      if (const auto names_touched = since_.touched->find(folder.string()); names_touched != since_.touched->end())
        touched = &names_touched->second;
    }
    // A name the watch did not report touched keeps what was found of it before.
    std::vector<Described> described(chats.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < chats.size(); ++i) {
      if (before != nullptr && (touched == nullptr || !touched->contains(*chats[i]))) {
        if (const auto seen = before->entries.find(*chats[i]); seen != before->entries.end()) {
          described[i] = seen->second;
          continue;
        }
      }
      todo.push_back(i);
    }
    describe_each(*open, chats, todo, described);
    if (before != nullptr) {
      // Only the names described again change what is kept of the folder.
      std::unordered_set<std::string_view> described_again;
      for (const std::size_t i : todo) {
        before->entries.insert_or_assign(*chats[i], described[i]);
        described_again.insert(*chats[i]);
      }
      if (touched != nullptr)
        for (const std::string& name : *touched)
          if (!described_again.contains(name)) before->entries.erase(name);
      // Anything else gone unreported: the next listing arms a new watch.
      if (before->entries.size() != chats.size()) watched_ = false;
    } else if (arming_) {
      SeenFolder& now = seen_[folder.string()];
      now = SeenFolder{facts->device, facts->inode, {}};
      now.entries.reserve(chats.size());
      for (std::size_t i = 0; i < chats.size(); ++i) now.entries.emplace(*chats[i], described[i]);
    }
    for (std::size_t i = 0; i < chats.size(); ++i) file(folder, *chats[i], described[i], project);
  }

  // A folder the watch takes while arming: a chat folder, or one whose entries decide which chat
  // folders there are (the projects folder, a project's).
  void watch(const platform::FileHandle& open, const fs::path& folder, bool chats = false) {
    if (!arming_) return;
    if (watch_ == nullptr || !watch_->add(open, folder))
      watched_ = false;
    else
      watched_folders_.push_back(WatchedFolder{folder, chats});
  }
  // A folder that could not be read: the next listing reads everything again.
  void not_watched() {
    watched_ = false;
    lasting_ = false;
  }

  // Whether the watch covers what this listing read: every folder was taken before it was read
  // (or, when not arming, is still the one taken), so that the watch's names tell what to
  // describe again.
  bool watched() const { return watched_ && (!arming_ || watch_ != nullptr); }
  // Whether what this listing found stands until the watch reports a change: it is watched, every
  // chat read was settled when read, and no file was left out for a reason that may pass by
  // itself (a failed read).
  bool lasting() const { return watched() && lasting_; }
  SeenFolders take_seen() { return std::move(seen_); }
  std::vector<WatchedFolder> take_watched_folders() { return std::move(watched_folders_); }

  // The summary brought up to date: records of chats read again appended, or the whole file
  // written again when it is unusable or mostly records no listing uses any more. The summary
  // only spares reading: a listing whose summary cannot be written still answers.
  void update_summary(const fs::path& path) {
    std::size_t unused = memory_.lines;
    for (const auto& [key, kept] : memory_.kept) unused -= kept.seen_in == listing_ ? 1 : 0;
    const bool rewrite = !memory_.usable || (unused > 0 && unused * kStaleShareForRewrite >= memory_.lines);
    if (!rewrite && !added_) return;
    std::string text = rewrite ? summary_head(summarizer_.format) : std::string();
    std::size_t written_lines = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].keep || (!rewrite && lines_[i].from_summary)) continue;
      OrderedJson record = OrderedJson::object();
      record["key"] = lines_[i].key;
      record["stamp"] = list_stamp_text(lines_[i].stamp);
      record["size"] = lines_[i].size;
      record["updatedAt"] = listed_.chats[i].updatedAt;
      auto line = json_text_strict(record);
      if (!line) return;
      // The entry is already written: it goes in as the record's last member.
      line->pop_back();
      text += *line;
      text += ",\"entry\":";
      text += listed_.chats[i].entry;
      text += "}\n";
      ++written_lines;
    }
    if (text.size() > kListSummaryByteBound) return;
    // What is held of the file is given up before it is written: a write that fails or is cut
    // short is read again by the next listing.
    memory_.file.reset();
    if (rewrite) {
      if (!foundation::replace(path, text)) return;
      memory_.kept.clear();
      memory_.lines = 0;
      memory_.usable = true;
    } else {
      // Appended in one write: a listing that ends midway leaves a cut line, and the whole file
      // is then written again by the next.
      auto file = platform::open_private_for_append(path);
      if (!file || !platform::write_all(*file, text)) return;
    }
    memory_.lines += written_lines;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].keep || (!rewrite && lines_[i].from_summary)) continue;
      memory_.kept.insert_or_assign(
          lines_[i].key,
          KeptSummary{lines_[i].stamp, lines_[i].size, listed_.chats[i].updatedAt, listed_.chats[i].entry, listing_});
    }
    memory_.file = summary_file_stamp(path);
  }

  // The summary's record of each chat listed, in the listing's order, once `update_summary` holds
  // one for every chat; none when a chat has none (its record could not be written).
  std::optional<std::vector<const KeptSummary*>> records_in_order() const {
    std::vector<const KeptSummary*> records;
    records.reserve(lines_.size());
    for (const SummaryLine& line : lines_) {
      const auto kept = memory_.kept.find(line.key);
      if (kept == memory_.kept.end() || kept->second.stamp != line.stamp) return std::nullopt;
      records.push_back(&kept->second);
    }
    return records;
  }

  ListedChats take() { return std::move(listed_); }

 private:
  // The stamp of each regular file among `names` at `todo`, described relative to the open folder
  // (no path lookup per chat). Describing is most of a full listing's own work and each
  // description waits on the kernel alone, so many names are shared out among a few blocking
  // workers.
  static void describe_each(const platform::FileHandle& folder, const std::vector<const std::string*>& names,
                            const std::vector<std::size_t>& todo, std::vector<Described>& stamps) {
    const auto describe = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t i = todo[k];
        const auto facts = platform::describe_entry(folder, *names[i]);
        if (!facts) continue;
        if (facts->kind == platform::DescriptorFacts::Kind::regular)
          stamps[i].stamp = platform::stamp_of(*facts);
        else
          stamps[i].other_kind = true;
      }
    };
    const std::size_t parts = std::clamp<std::size_t>(todo.size() / kNamesPerDescriber, 1, kDescribers);
    std::vector<platform::TaskHandle> helpers;
    const std::size_t share = todo.size() / parts;
    for (std::size_t part = 1; part < parts; ++part) {
      const std::size_t from = part * share;
      const std::size_t to = part + 1 == parts ? todo.size() : from + share;
      platform::TaskHandle helper =
          platform::spawn_blocking("chats-describe", [&describe, from, to](std::stop_token) { describe(from, to); });
      if (helper.valid())
        helpers.push_back(std::move(helper));
      else
        describe(from, to);
    }
    describe(0, share);
    for (platform::TaskHandle& helper : helpers) helper.join();
  }

  void file(const fs::path& folder_path, const std::string& name, const Described& described,
            const std::optional<std::string>& project) {
    const std::optional<FileStamp>& stamp = described.stamp;
    auto left_out = [&](std::string reason) { into_unreadable(name, project, std::move(reason)); };
    // The stamp is read before the content: content read after a change is then recorded under
    // the older stamp, which the next listing no longer finds, never the other way round.
    std::string key = summary_key(project, name);
    if (stamp) {
      if (auto kept = memory_.kept.find(key);
          kept != memory_.kept.end() && kept->second.stamp == *stamp && kept->second.seen_in != listing_) {
        kept->second.seen_in = listing_;
        if (kept->second.size > kChatStoreByteBound - bytes_) {
          left_out("left out: the chats together are larger than " + std::to_string(kChatStoreByteBound) + " bytes");
          return;
        }
        bytes_ += kept->second.size;
        lines_.push_back(SummaryLine{std::move(key), *stamp, kept->second.size, true, true});
        listed_.chats.push_back(ListedChat{kept->second.updatedAt, kept->second.entry});
        return;
      }
    }
    const fs::path path = folder_path / name;
    auto text = read_chat_text(path);
    if (!text) {
      // A link or a device is refused for what it is; a regular file's failed read may pass.
      lasting_ = lasting_ && described.other_kind;
      left_out(text.error().message);
      return;
    }
    // Memory holds at most one file past the bound: the one read last, dropped here.
    if (text->size() > kChatStoreByteBound - bytes_) {
      left_out("left out: the chats together are larger than " + std::to_string(kChatStoreByteBound) + " bytes");
      return;
    }
    // Kept only when the stamp was taken of what was read and has settled (a change within its
    // clock tick could otherwise leave the same stamp on other content).
    const bool keep = stamp && stamp->size == text->size() && platform::stamp_is_settled(*stamp);
    lasting_ = lasting_ && keep;
    auto chat = parse_chat_file(*text);
    if (!chat) {
      left_out("parse chat: " + chat.error().message);
      return;
    }
    auto entry = json_text_strict(summarizer_.summarize(*chat));
    if (!entry) {
      left_out("summarize chat: " + entry.error().message);
      return;
    }
    bytes_ += text->size();
    added_ = added_ || keep;
    lines_.push_back(SummaryLine{std::move(key), stamp.value_or(FileStamp{}), text->size(), keep, false});
    listed_.chats.push_back(ListedChat{chat->updatedAt, std::move(*entry)});
  }

  void into_unreadable(const std::string& name, const std::optional<std::string>& project, std::string reason) {
    std::string id = name;
    if (id.ends_with(kChatSuffix)) id.resize(id.size() - kChatSuffix.size());
    listed_.unreadable.push_back(UnreadableChat{std::move(id), project, std::move(reason)});
  }

  const ChatSummarizer& summarizer_;
  SummaryMemory& memory_;
  const std::uint64_t listing_;
  const bool arming_;
  platform::FolderSetWatch* const watch_ = nullptr;
  const Since since_;
  bool watched_ = true;
  bool lasting_ = true;
  SeenFolders seen_;
  std::vector<WatchedFolder> watched_folders_;
  ListedChats listed_;
  std::vector<SummaryLine> lines_;  // one per entry of `listed_.chats`
  std::size_t bytes_ = 0;
  bool added_ = false;
};

// What the last listing found, while the watch armed for it reports no change: its chats as the
// summary records held in memory (a listing changes or drops those only after it has let go of
// this), so that keeping it costs no copy of the entries.
struct ReadyListing {
  std::uint32_t format = 0;
  std::vector<const KeptSummary*> chats;
  std::vector<UnreadableChat> unreadable;
  // The answer written of it and the writer that wrote it; none until one was written.
  ChatListAnswer made_by = nullptr;
  foundation::AnswerText answer;
};

// One memory for the process; one listing at a time uses it.
struct SharedSummary {
  std::mutex mutex;
  SummaryMemory memory;
  // Armed by the last listing that read every folder, with the folders it took and what the
  // listings since found in them; none: the next listing reads everything again.
  std::optional<platform::FolderSetWatch> watch;
  std::vector<WatchedFolder> watched;
  SeenFolders seen;
  std::optional<ReadyListing> ready;
};
SharedSummary& shared_summary() {
  static auto* shared = new SharedSummary;  // outlives every thread that may still list
  return *shared;
}

void drop_watch(SharedSummary& shared) {
  shared.watch.reset();
  shared.watched.clear();
  shared.seen.clear();
  shared.ready.reset();
}

// The names touched in each chat folder since the last listing, or none when every folder must
// be read again: no watch, events lost, a folder replaced or moved, or a change to which chat
// folders there are.
std::optional<TouchedNames> touched_since_last_listing(SharedSummary& shared, const fs::path& summary) {
  if (!shared.watch || shared.memory.path != summary) return std::nullopt;
  const platform::FolderSetChanges changes = shared.watch->read_changes();
  if (changes.rescan || changes.names.size() != shared.watched.size()) return std::nullopt;
  TouchedNames touched;
  for (std::size_t i = 0; i < changes.names.size(); ++i) {
    if (changes.names[i].empty()) continue;
    if (!shared.watched[i].chats) return std::nullopt;
    touched[shared.watched[i].path.string()].insert(changes.names[i].begin(), changes.names[i].end());
  }
  return touched;
}

// Whether the last listing still stands once the watch reported nothing touched: made for the same
// shape, and the summary file still the one it left (another program's edit of the summary is
// taken in, and a damaged one put aside, by a listing).
bool ready_listing_stands(const SharedSummary& shared, const fs::path& summary, const ChatSummarizer& summarizer) {
  return shared.ready && shared.ready->format == summarizer.format && shared.memory.format == summarizer.format &&
         shared.memory.file && summary_file_stamp(summary) == shared.memory.file;
}

// A failure to open a folder that may not happen again with nothing changed; any other (no
// folder, a dangling link, no permission) lasts until its entry changes, which its parent's
// watch reports.
bool passing_failure(std::error_code error) {
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
         error == std::errc::not_enough_memory || error == std::errc::io_error || error == std::errc::interrupted;
}

// Every chat folder walked, each file listed from the summary or read, and the summary brought
// up to date. With `touched`, the folders are the ones the watch took, and only the files it
// names are described again; without, a new watch takes the folders as they are read.
Result<ListedChats> walk_store(SharedSummary& shared, const fs::path& loose, const fs::path& projects,
                               const fs::path& summary, const ChatSummarizer& summarizer,
                               const std::optional<TouchedNames>& touched) {
  shared.ready.reset();
  if (!touched) {
    drop_watch(shared);
    // Without a watch (the user's limit of queues reached) every listing reads every folder.
    if (auto watch = platform::FolderSetWatch::open()) shared.watch.emplace(std::move(*watch));
  }
  read_list_summary(shared.memory, summary, summarizer.format);
  ListWalk walk = touched ? ListWalk(summarizer, shared.memory, ListWalk::Since{&shared.seen, &*touched})
                          : ListWalk(summarizer, shared.memory, shared.watch ? &*shared.watch : nullptr);
  walk.folder(loose, std::nullopt);
  if (auto open = platform::open_directory_following(projects))
    walk.watch(*open, projects);
  else
    walk.not_watched();
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) {
    drop_watch(shared);
    return fail(tool_error_io_failed("read_dir projects: " + ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A project's folder is watched for its chats folder coming or going; an entry that is no
    // folder has none, and its turning into one is an event of the projects folder.
    if (auto project = platform::open_directory_following(it->path()))
      walk.watch(*project, it->path());
    else if (passing_failure(project.error()))
      walk.not_watched();
    const fs::path folder = it->path() / "chats";
    if (fs::is_directory(folder, ec)) walk.folder(folder, it->path().filename().string());
  }
  if (ec) walk.not_watched();
  walk.update_summary(summary);
  if (!walk.watched()) {
    drop_watch(shared);
    return walk.take();
  }
  if (!touched) {
    shared.seen = walk.take_seen();
    shared.watched = walk.take_watched_folders();
  }
  ListedChats listed = walk.take();
  if (walk.lasting()) {
    if (auto records = walk.records_in_order())
      shared.ready.emplace(ReadyListing{summarizer.format, std::move(*records), listed.unreadable});
  }
  return listed;
}

// The answer of a listing that still stands, kept in place of any earlier one for the listings
// after it; a refusal is not kept.
foundation::TextOutcome keep_answer(SharedSummary& shared, ChatListAnswer make, foundation::TextOutcome answer) {
  if (shared.ready && answer && *answer) {
    shared.ready->made_by = make;
    shared.ready->answer = *answer;
  }
  return answer;
}

}  // namespace

Result<foundation::TextOutcome> list_chats_answer(const ChatSummarizer& summarizer, ChatListAnswer make) {
  auto loose = ZORVIK_TRY(chats_dir());
  auto projects = ZORVIK_TRY(projects_dir());
  const fs::path summary = loose.parent_path() / kListSummaryName;
  using Answer = Result<foundation::TextOutcome>;
  auto answer = platform::run_blocking_section<Answer>("chats-list", [&]() -> Answer {
    SharedSummary& shared = shared_summary();
    std::lock_guard guard(shared.mutex);
    const std::optional<TouchedNames> touched = touched_since_last_listing(shared, summary);
    if (touched && touched->empty() && ready_listing_stands(shared, summary, summarizer)) {
      if (shared.ready->answer && shared.ready->made_by == make) return foundation::TextOutcome(shared.ready->answer);
      ListedChats listed;
      listed.chats.reserve(shared.ready->chats.size());
      for (const KeptSummary* chat : shared.ready->chats)
        listed.chats.push_back(ListedChat{chat->updatedAt, chat->entry});
      listed.unreadable = shared.ready->unreadable;
      return keep_answer(shared, make, make(std::move(listed)));
    }
    auto listed = ZORVIK_TRY(walk_store(shared, loose, projects, summary, summarizer, touched));
    return keep_answer(shared, make, make(std::move(listed)));
  });
  if (!answer) return fail(tool_error_io_failed("the chat list ended without an answer"));
  return std::move(*answer);
}

}  // namespace zorvik::chats
