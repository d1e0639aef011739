// The Chats list (`chats_list` through the command table, to the JSON text the page's reply is
// given, through the list's summary) at 10, 1,000 and 10,000 chats of 10 messages against reading
// and parsing every chat for the same entries, as the list did before it
// kept a summary (`collect_all_chats`, each chat's header and message count, newest first). The
// two take turns. Then one chat is rewritten by the store, listed at once (that file read
// again) and listed once more after its change has settled (its new record kept). Beside them, what
// checking every chat file costs on one thread: naming the files of each folder and describing
// each one (`readdir` and `fstatat`), nothing read. The store's files are left to settle
// (2 s) before the timing, so that the summary can record them. The report gives medians per size, their ratio, the
// growth from the middle size to the largest, and the load average. Stores are made under /tmp and removed. Usage:
// chats_list_bench [--runs N]      (default 15)
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_router.h"
#include "base/json.h"
#include "core/chats/chat_store.h"
#include "core/chats/history.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvik::chats;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Chat listed_sample(int n, const std::optional<std::string>& project) {
  Chat chat{"chat" + std::to_string(n),
            "Chat number " + std::to_string(n),
            project,
            "2026-01-02T03:04:05Z",
            "2026-01-" + std::string(n % 2 ? "03" : "04") + "T03:04:05Z",
            {}};
  for (int m = 0; m < 10; ++m)
    chat.messages.push_back(ChatMessage{m % 2 ? "assistant" : "user",
                                        std::string(200, 'w') + " " + std::to_string(m),
                                        "2026-01-02T03:04:05.678Z",
                                        {},
                                        {},
                                        {},
                                        {}});
  return chat;
}

// The files as the store writes them, without a sync for each (the bench times reading them).
bool put_plain(const fs::path& file, const Chat& chat) {
  fs::create_directories(file.parent_path());
  const std::string text = zorvik::json_text(chat_to_json(chat), zorvik::JsonStyle::pretty);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  return fs::file_size(file) == text.size();
}

// What the list answered before it kept a summary: every chat read and parsed.
std::size_t list_by_reading_every_chat() {
  auto gathered = collect_all_chats(UnlistableProjects::fail);
  if (!gathered) return 0;
  std::ranges::stable_sort(gathered->chats, [](const Chat& a, const Chat& b) { return a.updatedAt > b.updatedAt; });
  zorvik::OrderedJson out = zorvik::OrderedJson::array();
  for (const Chat& chat : gathered->chats) {
    zorvik::OrderedJson entry = chat_header_to_json(chat);
    entry["messageCount"] = chat.messages.size();
    out.push_back(std::move(entry));
  }
  return out.size();
}

// Every chat file of the folder named and described, relative to the open folder.
std::size_t describe_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(::dup(fd));
  std::size_t described = 0;
  while (dir != nullptr) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    struct stat st {};
    if (name.size() > 5 && name.ends_with(".json") && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      ++described;
  }
  if (dir != nullptr) ::closedir(dir);
  ::close(fd);
  return described;
}

std::size_t describe_every_chat(const fs::path& loose, const fs::path& projects) {
  std::size_t described = describe_folder(loose);
  for (const auto& project : fs::directory_iterator(projects)) described += describe_folder(project.path() / "chats");
  return described;
}

// The reply of one call as the page's channel gets it: the answer's JSON text, held as given (what
// the channel then does with it, wrapping it for the page, is not timed).
class KeptReply final : public zorvik::app::CommandReply {
 public:
  void resolve(std::string value_json) override { text = std::make_shared<const std::string>(std::move(value_json)); }
  void reject(std::string) override { text.reset(); }
  void resolve_text(zorvik::foundation::AnswerText value_json) override { text = std::move(value_json); }
  std::shared_ptr<const std::string> text;
};

// `chats_list` as the page calls it, through the command table, to the text its reply is given;
// the entries are counted after the clock is read.
std::size_t list_now(double* elapsed_ms = nullptr) {
  static const std::optional<std::size_t> index = zorvik::app::match_command_name("chats_list");
  if (!index) return 0;
  auto reply = std::make_shared<KeptReply>();
  const auto start = std::chrono::steady_clock::now();
  zorvik::app::run_command(zorvik::app::CommandCall{"chats_list", zorvik::Json::object(), "overlay", nullptr, reply},
                           *index);
  if (elapsed_ms != nullptr) *elapsed_ms = since(start);
  if (!reply->text) return 0;
  auto answer = zorvik::parse_ordered_json_strict(*reply->text);
  return answer && answer->is_array() ? answer->size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(3, std::atoi(argv[i + 1]));
  const double load_before = [] {
    double load[1] = {-1};
    ::getloadavg(load, 1);
    return load[0];
  }();
  std::printf("chats list, %d runs per size, taking turns; medians\n", runs);
  std::printf("  %8s %16s %16s %8s %16s %18s %18s\n", "chats", "list (summary)", "reading all", "ratio",
              "describing all", "after a rewrite", "once it settled");
  std::vector<double> summary_medians;
  for (const int chats : {10, 1'000, 10'000}) {
    char pattern[] = "/tmp/chats-list-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    auto loose = chats_dir();
    auto projects = projects_dir();
    if (!loose || !projects) return 1;
    for (int n = 0; n < chats; ++n) {
      // A quarter of the chats in four projects.
      const bool in_project = n % 4 == 0;
      const std::string project = "project" + std::to_string(n % 16 / 4);
      const fs::path target = in_project ? *projects / project / "chats" / ("chat" + std::to_string(n) + ".json")
                                         : *loose / ("chat" + std::to_string(n) + ".json");
      if (!put_plain(target, listed_sample(n, in_project ? std::optional(project) : std::nullopt))) return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The first listing reads every chat and records the summary.
    if (list_now() != static_cast<std::size_t>(chats)) return 1;
    std::vector<double> summary_ms;
    std::vector<double> reading_ms;
    std::vector<double> describing_ms;
    for (int i = 0; i < runs; ++i) {
      double listing_ms = 0;
      const std::size_t listed = list_now(&listing_ms);
      summary_ms.push_back(listing_ms);
      auto start = std::chrono::steady_clock::now();
      const std::size_t read = list_by_reading_every_chat();
      reading_ms.push_back(since(start));
      start = std::chrono::steady_clock::now();
      const std::size_t described = describe_every_chat(*loose, *projects);
      describing_ms.push_back(since(start));
      if (listed != static_cast<std::size_t>(chats) || read != listed || described != listed) {
        std::fprintf(stderr, "chats_list_bench: %zu listed, %zu read, of %d\n", listed, read, chats);
        return 1;
      }
    }
    // A chat rewritten by the store, then listed at once (read again, not yet recorded), and
    // listed again once its change has settled (recorded: the summary grows by its record).
    std::vector<double> after_rewrite_ms;
    std::vector<double> recording_ms;
    for (int i = 0; i < std::max(3, runs / 3); ++i) {
      Chat changed = listed_sample(1, std::nullopt);
      changed.title = "Renamed " + std::to_string(i);
      if (!write_chat_file(*loose / "chat1.json", changed)) return 1;
      double listing_ms = 0;
      if (list_now(&listing_ms) != static_cast<std::size_t>(chats)) return 1;
      after_rewrite_ms.push_back(listing_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
      if (list_now(&listing_ms) != static_cast<std::size_t>(chats)) return 1;
      recording_ms.push_back(listing_ms);
    }
    const double s = median_of(summary_ms);
    const double r = median_of(reading_ms);
    summary_medians.push_back(s);
    std::printf("  %8d %13.2f ms %13.2f ms %7.3fx %13.2f ms %15.2f ms %15.2f ms\n", chats, s, r, s / r,
                median_of(describing_ms), median_of(after_rewrite_ms), median_of(recording_ms));
    fs::remove_all(home);
  }
  double load[1] = {-1};
  ::getloadavg(load, 1);
  std::printf(
      "  growth of the list from 1,000 to 10,000 chats: %.2fx (target <= 3); 10,000 chats %.2f ms (target <= "
      "30)\n",
      summary_medians[2] / summary_medians[1], summary_medians[2]);
  std::printf("  load average (1 min) %.2f at the start, %.2f at the end\n", load_before, load[0]);
  return 0;
}
