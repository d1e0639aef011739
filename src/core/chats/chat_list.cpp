#include "core/chats/chat_list.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>

#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::chats {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListSummaryName = "chats-list-summary.json";
// Far above what the store's own bound lets a listing hold (a few hundred bytes per chat).
constexpr std::size_t kListSummaryByteBound = std::size_t{32} << 20;
// Records of files no longer seen are dropped at the next rewrite; they alone start one only
// when they are this share of the summary, so that a deleted or just-changed chat does not cost
// a rewrite of every other chat's record.
constexpr std::size_t kStaleShareForRewrite = 8;

struct KeptSummary {
  std::string stamp;
  std::uint64_t size = 0;
  std::string updatedAt;
  OrderedJson entry;
  bool seen = false;
};
using KeptSummaries = std::unordered_map<std::string, KeptSummary>;

// One record of the summary as the listing found or made it, in the gathering's order.
struct SummaryLine {
  std::string key;
  std::string stamp;
  std::uint64_t size = 0;
  bool keep = false;          // the stamp can stand for the content later
  bool from_summary = false;  // already recorded
};

std::string list_stamp_text(const platform::FileStamp& s) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", s.device, s.inode, s.size, s.modified.seconds,
                     s.modified.nanoseconds, s.changed.seconds, s.changed.nanoseconds);
}

// The key of a chat file: its folder's project (empty for the loose folder) and its name. A
// project folder's name never holds a '/'.
std::string summary_key(const std::optional<std::string>& project, const std::string& file_name) {
  return project.value_or("") + "/" + file_name;
}

// The summary: a first line naming the entries' shape, then one record per line, a later record of
// a key standing for an earlier one (records of files listed since are appended).
struct ReadSummary {
  bool usable = false;  // read whole and in form, for this shape: records may be appended
  KeptSummaries kept;
  std::size_t lines = 0;  // records, superseded ones included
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
  return std::pair{key->get<std::string>(), KeptSummary{stamp->get<std::string>(), size->get<std::uint64_t>(),
                                                        updated->get<std::string>(), std::move(*entry)}};
}

// The summary as written, or nothing usable: a file of another shape, or any line out of its
// form (a cut-off append among them), is not used in part.
ReadSummary read_list_summary(const fs::path& path, std::uint32_t format) {
  auto text = platform::read_private_file(path, kListSummaryByteBound);
  const std::string head = summary_head(format);
  if (!text || !text->starts_with(head) || !text->ends_with('\n')) return {};
  ReadSummary out;
  std::string_view rest = std::string_view(*text).substr(head.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    auto record = summary_record(rest.substr(0, end));
    if (!record) return {};
    out.kept.insert_or_assign(std::move(record->first), std::move(record->second));
    ++out.lines;
    rest.remove_prefix(end + 1);
  }
  out.usable = true;
  return out;
}

class ListWalk {
 public:
  ListWalk(const ChatSummarizer& summarizer, ReadSummary read)
      : summarizer_(summarizer), kept_(std::move(read.kept)), usable_(read.usable), lines_on_disk_(read.lines) {}

  // Every chat file of the folder, as `load_chats_in_dir` takes them.
  void folder(const fs::path& folder, const std::optional<std::string>& project) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    // Each entry is described relative to the open folder: no path lookup per chat.
    const auto open = platform::open_directory(folder);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (path.extension() != ".json") continue;
      file(path, open ? &*open : nullptr, project);
    }
  }

  // The summary brought up to date: records of chats read again appended, or the whole file
  // written again when it is unusable or mostly records no listing uses any more. The summary
  // only spares reading: a listing whose summary cannot be written still answers.
  void update_summary(const fs::path& path) const {
    std::size_t unused = lines_on_disk_;
    for (const auto& [key, kept] : kept_) unused -= kept.seen ? 1 : 0;
    const bool rewrite = !usable_ || (unused > 0 && unused * kStaleShareForRewrite >= lines_on_disk_);
    if (!rewrite && !added_) return;
    std::string text = rewrite ? summary_head(summarizer_.format) : std::string();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].keep || (!rewrite && lines_[i].from_summary)) continue;
      OrderedJson record = OrderedJson::object();
      record["key"] = lines_[i].key;
      record["stamp"] = lines_[i].stamp;
      record["size"] = lines_[i].size;
      record["updatedAt"] = listed_.chats[i].updatedAt;
      record["entry"] = listed_.chats[i].entry;
      auto line = json_text_strict(record);
      if (!line) return;
      text += *line;
      text += '\n';
    }
    if (text.size() > kListSummaryByteBound) return;
    if (rewrite) {
      (void)foundation::replace(path, text);
      return;
    }
    // Appended in one write: a listing that ends midway leaves a cut line, and the whole file is
    // then written again by the next.
    if (auto file = platform::open_private_for_append(path)) (void)platform::write_all(*file, text);
  }

  ListedChats take() { return std::move(listed_); }

 private:
  void file(const fs::path& path, const platform::FileHandle* folder, const std::optional<std::string>& project) {
    const std::string name = path.filename().string();
    auto left_out = [&](std::string reason) { into_unreadable(name, project, std::move(reason)); };
    // The stamp is read before the content: content read after a change is then recorded under
    // the older stamp, which the next listing no longer finds, never the other way round.
    std::string key = summary_key(project, name);
    std::optional<platform::FileStamp> stamp;
    const auto facts = folder ? platform::describe_entry(*folder, name) : platform::describe_path(path, false);
    if (facts && facts->kind == platform::DescriptorFacts::Kind::regular) stamp = platform::stamp_of(*facts);
    const std::string stamp_text = stamp ? list_stamp_text(*stamp) : std::string();
    if (stamp) {
      if (auto kept = kept_.find(key); kept != kept_.end() && kept->second.stamp == stamp_text && !kept->second.seen) {
        kept->second.seen = true;
        if (kept->second.size > kChatStoreByteBound - bytes_) {
          left_out("left out: the chats together are larger than " + std::to_string(kChatStoreByteBound) + " bytes");
          return;
        }
        bytes_ += kept->second.size;
        lines_.push_back(SummaryLine{std::move(key), stamp_text, kept->second.size, true, true});
        listed_.chats.push_back(ListedChat{std::move(kept->second.updatedAt), std::move(kept->second.entry)});
        return;
      }
    }
    auto text = read_chat_text(path);
    if (!text) {
      left_out(text.error().message);
      return;
    }
    // Memory holds at most one file past the bound: the one read last, dropped here.
    if (text->size() > kChatStoreByteBound - bytes_) {
      left_out("left out: the chats together are larger than " + std::to_string(kChatStoreByteBound) + " bytes");
      return;
    }
    auto chat = parse_chat_file(*text);
    if (!chat) {
      left_out("parse chat: " + chat.error().message);
      return;
    }
    bytes_ += text->size();
    // Kept only when the stamp was taken of what was read and has settled (a change within its
    // clock tick could otherwise leave the same stamp on other content).
    const bool keep = stamp && stamp->size == text->size() && platform::stamp_is_settled(*stamp);
    added_ = added_ || keep;
    lines_.push_back(SummaryLine{std::move(key), stamp_text, text->size(), keep, false});
    listed_.chats.push_back(ListedChat{chat->updatedAt, summarizer_.summarize(*chat)});
  }

  void into_unreadable(const std::string& name, const std::optional<std::string>& project, std::string reason) {
    std::string id = name;
    if (id.ends_with(".json")) id.resize(id.size() - 5);
    listed_.unreadable.push_back(UnreadableChat{std::move(id), project, std::move(reason)});
  }

  const ChatSummarizer& summarizer_;
  KeptSummaries kept_;
  bool usable_ = false;
  std::size_t lines_on_disk_ = 0;
  ListedChats listed_;
  std::vector<SummaryLine> lines_;  // one per entry of `listed_.chats`
  std::size_t bytes_ = 0;
  bool added_ = false;
};

}  // namespace

Result<ListedChats> list_chat_entries(const ChatSummarizer& summarizer) {
  auto loose = ZORVIK_TRY(chats_dir());
  auto projects = ZORVIK_TRY(projects_dir());
  const fs::path summary = loose.parent_path() / kListSummaryName;
  ListWalk walk(summarizer, read_list_summary(summary, summarizer.format));
  walk.folder(loose, std::nullopt);
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return fail(tool_error_io_failed("read_dir projects: " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path() / "chats";
    if (fs::is_directory(folder, ec)) walk.folder(folder, it->path().filename().string());
  }
  walk.update_summary(summary);
  return walk.take();
}

}  // namespace zorvik::chats
