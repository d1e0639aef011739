// Files attached in the overlay's composer, in the running application: a file chosen or dropped
// is stored under the attachments folder in the folder of the turn that carries it, shows as a
// chip, the turn's request names it to the model, and the model reads it back with
// attachments.read; a file the store cannot take is refused beside the composer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ledger/ledger_fixture.h"
#include "support/overlay_turn_test.h"
#include "support/scripted_model_proxy.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ComposerAttachments = OverlayTurnTest;

// A script that builds a DataTransfer `dt` holding the files made by `files_js` (an array
// expression of File objects).
std::string transfer_of(const std::string& files_js) {
  return "const dt = new DataTransfer(); for (const f of " + files_js + ") dt.items.add(f);";
}

// Puts files into the composer as the file picker does.
std::string pick(const std::string& files_js) {
  return transfer_of(files_js) +
         "const input = document.getElementById('composer-file'); input.files = dt.files;"
         "input.dispatchEvent(new Event('change')); return true;";
}

// Drops files on the conversation.
std::string drop(const std::string& files_js) {
  return transfer_of(files_js) +
         "document.getElementById('conversation').dispatchEvent("
         "new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true})); return true;";
}

std::string text_file(const std::string& name, const std::string& content) {
  return "new File([" + json(content).dump() + "], " + json(name).dump() + ", {type: 'text/plain'})";
}

std::vector<fs::path> stored_files(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

std::string tool_call(const std::string& tool, const json& args) {
  return json{{"disposition", "requires_tools"},
              {"toolCalls", json::array({{{"tool", tool}, {"args", args}, {"why", "Read the attached notes."}}})}}
      .dump();
}

TEST_F(ComposerAttachments, AnAttachedFileIsStoredForItsTurnNamedToTheModelAndReadBack) {
  const std::string content = "quarterly total 42";
  s->run_sync(pick("[" + text_file("notes.txt", content) + "]"));
  s->run_sync(drop("[" + text_file("extra.txt", "not for this message") + "]"));
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#composer-files .attachment-chip.saved').length === 2;"))
      << s->run_sync("return document.getElementById('composer').textContent;") << "\n"
      << log();

  // The second file is taken off again before sending; the keyboard stays in the chips.
  s->run_sync(
      "document.querySelector('#composer-files button[aria-label=\"Remove extra.txt\"]').click(); return true;");
  EXPECT_EQ(s->run_sync("return Array.from(document.querySelectorAll('#composer-files .name'), n => n.textContent);"),
            json::array({"notes.txt"}));
  EXPECT_EQ(s->run_sync("return document.activeElement.getAttribute('aria-label');"), "Remove notes.txt");

  fs::path stored;
  for (const auto& file : stored_files(data() / "attachments"))
    if (file.filename() == "notes.txt") stored = file;
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(read_text_file(stored), content);

  proxy.script({{tool_call("attachments.read", {{"path", stored.string()}})}, {kRespond}, {answer("It says 42.")}});
  type_in_composer("What is the total in my notes?");
  ASSERT_TRUE(assistant_says("It says 42.")) << s->run_sync("return document.body.textContent;") << "\n" << log();

  // The file's folder is named by the turn that carried it.
  EXPECT_TRUE(fs::exists(data() / "runtime-backend-pins" / (stored.parent_path().filename().string() + ".json")))
      << stored;
  // The model was told the stored path beside the owner's own words, and the removed file not at all.
  const auto requests = proxy.model_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests[0].contains("<untrusted_attachment_metadata>\n- id: notes.txt\n  path: " + stored.string() +
                                   "\n</untrusted_attachment_metadata>\n\n<user_message>\nWhat is the total in my "
                                   "notes?\n</user_message>"))
      << requests[0].user;
  EXPECT_FALSE(requests[0].contains("extra.txt")) << requests[0].user;
  // Its read ran through the broker, and what it read went on to the model.
  const fs::path ledger = data() / "local-tool-broker" / "v1" / "ledger.sqlite3";
  EXPECT_EQ(sqlite3_cli(ledger, "SELECT tool_name, terminal_outcome FROM executions;"), "attachments.read|completed\n");
  EXPECT_TRUE(std::any_of(requests.begin() + 1, requests.end(), [&](const auto& r) { return r.contains(content); }));

  // The sent message carries the file's chip; the composer's list is empty again.
  EXPECT_EQ(s->run_sync("return Array.from(document.querySelectorAll('.message.user .attachment-chip'), "
                        "c => c.textContent);"),
            json::array({"notes.txt"}));
  EXPECT_EQ(s->run_sync("return document.getElementById('composer-files').childElementCount;"), 0);
}

TEST_F(ComposerAttachments, AFileTheStoreCannotTakeIsRefusedBesideTheComposer) {
  // Counts the page's calls of the store.
  s->run_sync(
      "window.stores = 0; const core = window.__ZORVIK__.core; const real = core.invoke;"
      "core.invoke = (name, args) => { if (name === 'attach_save_file') window.stores += 1; return real(name, args); };"
      "return true;");
  struct Case {
    std::string file;
    std::string refusal;
    int stores;  // a file over the store's limit is refused before it is read
  };
  const Case cases[] = {
      {"new File([new Uint8Array(26214401)], 'big.bin')",
       "big.bin: attachment is 26214401 bytes (max 26214400 bytes / 25 MiB). Trim it down or share the file via path "
       "instead.",
       0},
      {"new File([], 'empty.txt')", "empty.txt: attachment is empty (zero bytes)", 1},
  };
  for (const auto& c : cases) {
    s->run_sync("window.stores = 0; return true;");
    s->run_sync(pick("[" + c.file + "]"));
    EXPECT_TRUE(
        s->wait_for("return document.getElementById('composer-error').textContent === " + json(c.refusal).dump() + ";"))
        << s->run_sync("return document.getElementById('composer-error').textContent;");
    EXPECT_TRUE(
        s->wait_for("return document.getElementById('composer-files').childElementCount === 0 && "
                    "!document.getElementById('send').disabled;"));
    EXPECT_EQ(s->run_sync("return window.stores;"), c.stores) << c.file;
    EXPECT_TRUE(stored_files(data() / "attachments").empty()) << c.file;
  }
}

}  // namespace
}  // namespace zorvik::test
