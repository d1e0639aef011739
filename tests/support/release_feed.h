// The maker's release feed as the updater meets it: a key pair made by Debian's minisign at run
// time (the private half stays in a temporary folder and is never part of the program), manifests
// signed with it as the maker signs them, and a loopback HTTPS server "updates.test" answering the
// feed's path with {"manifest", "signature"} and each release file's path with its bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/updates/installation.h"
#include "core/web/host_lookup.h"
#include "platform/system.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::test {

// One minisign key pair in a folder of its own.
class MinisignKey {
 public:
  MinisignKey() {
    run_ok({"/usr/bin/minisign", "-G", "-W", "-p", (dir_.path() / "k.pub").string(), "-s",
            (dir_.path() / "k.sec").string()});
  }
  std::string public_key_text() const { return read_text_file(dir_.path() / "k.pub"); }
  // The form the program is built with: base64 of the two-line text.
  std::string built_in_form() const { return base64::encode(public_key_text(), base64::Form::standard); }
  // The detached signature of `text`: prehashed (the default) or the legacy form.
  std::string sign(const std::string& text, bool legacy = false, const std::string& trusted = "release") const {
    const auto file = dir_.path() / "m";
    write_file(file, text);
    std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s",   (dir_.path() / "k.sec").string(), "-m",
                                  file.string(),       "-t", trusted};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run_ok(argv);
    return read_text_file(dir_.path() / "m.minisig");
  }

 private:
  TempDir dir_;
};

struct FeedFile {
  std::string name;
  std::string bytes;
};

// A second build of the testing programs, as a release of `version` carries them: copies of
// their bytes with `version` written into the version slot the testing variant keeps, so that the
// copy runs as `version` (it differs from the build in those bytes alone). The desktop program
// holds the slot once; the entry holds it once or not at all.
inline std::vector<FeedFile> raised_testing_programs(const std::string& version) {
  namespace seams = updates::test_seams;
  if (seams::kVersionSlotMark.size() + version.size() >= seams::kVersionSlotBytes)
    throw std::runtime_error("version too long for the slot: " + version);
  const std::string empty_slot = std::string(seams::kVersionSlotMark) +
                                 std::string(seams::kVersionSlotBytes - seams::kVersionSlotMark.size(), '\0');
  std::vector<FeedFile> files;
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"zorvik-studio", ZORVIK_TESTING_BIN},
                                   {"zorvik-studio-desktop", ZORVIK_TESTING_DESKTOP_BIN}}) {
    std::string bytes = read_text_file(path);
    std::size_t slots = 0;
    for (auto at = bytes.find(empty_slot); at != std::string::npos; at = bytes.find(empty_slot, at + 1)) {
      bytes.replace(at + seams::kVersionSlotMark.size(), version.size(), version);
      ++slots;
    }
    if (slots > 1 || (slots == 0 && name == "zorvik-studio-desktop"))
      throw std::runtime_error(path + " holds " + std::to_string(slots) + " version slots");
    files.push_back({name, std::move(bytes)});
  }
  return files;
}

// The feed and the file host in one server; the test sets what it answers.
class ReleaseFeed {
 public:
  ReleaseFeed()
      : server_([this](ServerExchange& ex) { answer(ex); }, TlsServerPlace{0, {"updates.test"}}),
        trust_(server_.ca_pem()),
        web_api_("ZORVIK_WEB_API_URL", "https://updates.test:" + std::to_string(server_.port())) {
    web::set_test_resolve_entry("updates.test", {{"127.0.0.1"}, true});
  }
  ~ReleaseFeed() { web::clear_test_resolve_table(); }

  std::string origin() const { return "https://updates.test:" + std::to_string(server_.port()); }
  std::string file_url(const std::string& name) const { return origin() + "/files/" + name; }

  // A manifest naming `files` at this server, their sizes and digests as given.
  std::string manifest(const std::string& version, const std::vector<FeedFile>& files, std::string target = {}) const {
    if (target.empty()) target = "linux-" + platform::machine_architecture();
    OrderedJson m = OrderedJson::object();
    m["version"] = version;
    m["notes"] = "notes of " + version;
    m["pub_date"] = "2025-01-15T12:00:00Z";
    m["target"] = target;
    m["files"] = OrderedJson::array();
    for (const auto& f : files)
      m["files"].push_back({{"name", f.name},
                            {"url", file_url(f.name)},
                            {"size", f.bytes.size()},
                            {"sha256", hex_lower(sha256(f.bytes))}});
    return m.dump();
  }

  void offer(const std::string& manifest_text, const std::string& signature) {
    std::lock_guard lock(mutex_);
    status_ = 200;
    body_ = OrderedJson{{"manifest", manifest_text}, {"signature", signature}}.dump();
  }
  void answer_status(int status, std::string body = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // What the file's path serves (it may differ from what the manifest says).
  void serve(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // While held, a file's request gets no answer until the hold ends or the client goes away.
  void hold_files(bool hold) { holding_ = hold; }

 private:
  void answer(ServerExchange& ex) {
    if (ex.request().target.starts_with("/files/")) {
      while (holding_) {
        if (ex.wait_peer_closed(std::chrono::milliseconds(20))) return;
      }
    }
    std::lock_guard lock(mutex_);
    const std::string& target = ex.request().target;
    if (target.starts_with("/files/")) {
      const auto it = files_.find(target.substr(7));
      if (it == files_.end()) return void(ex.send_whole(404, "text/plain", "no such file"));
      return void(ex.send_whole(200, "application/octet-stream", it->second));
    }
    if (target.starts_with("/api/zorvik/updates/")) {
      if (status_ == 204) return void(ex.send_whole(204, "", ""));
      return void(ex.send_whole(status_, "application/json", body_));
    }
    ex.send_whole(404, "text/plain", "unknown path");
  }

  std::atomic<bool> holding_{false};
  mutable std::mutex mutex_;
  int status_ = 204;
  std::string body_;
  std::map<std::string, std::string> files_;
  LoopbackTlsServer server_;
  TrustedCa trust_;
  ScopedEnv web_api_;
};

}  // namespace zorvik::test
