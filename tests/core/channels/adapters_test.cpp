// Declared channels' specs and state: the rules a spec passes, the path lookup, the templates'
// rendering, and the files (a state file that cannot be read is never overwritten).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/channels/adapters.h"
#include "support/test_support.h"

namespace zorvik::channels {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes in binary mode, so no line ending is translated before a comparison. A file
// that cannot be opened gives an empty string, so comparing against non-empty text also fails when
// the file has gone.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The baseline that each test case starts from. It has to pass validation as a whole, because a
// case changes one thing and then expects the message for exactly that change. Both URLs share one
// origin, which the host and port cases then break.
AdapterSpec valid_spec() {
  AdapterSpec spec;
  spec.id = "pager";
  spec.displayName = "Pager";
  // {text} stands without quotation marks because rendering inserts a complete JSON string, marks
  // included. {conversation} sits inside marks the template already has, so its value is only
  // escaped.
  spec.send = {"POST",
               "https://pager.example.com/send/{conversation}",
               {{"Authorization", "Bearer {credential}"}},
               R"({"to":"{conversation}","text":{text}})"};
  // The values are positional: URL, headers, then the dotted paths that begin with messagesPath
  // and textPath and end with idPath. A field inserted in the middle would shift the ones after
  // it.
  spec.receive = ReceiveSpec{"https://pager.example.com/inbox?after={cursor}", {}, "messages", "text", "from.id", "id"};
  return spec;
}

// Messages are compared in full, so changing any wording in the validator means changing this
// table too.
TEST(AdapterSpecRules, RefuseEachBrokenRuleWithItsMessage) {
  struct Case {
    std::string what;
    // Edits a fresh valid spec in place, and should break only the rule that the case names.
    std::function<void(AdapterSpec&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"33-byte id", [](AdapterSpec& s) { s.id = std::string(33, 'a'); }, "id must be 1..=32 characters"},
      {"capital", [](AdapterSpec& s) { s.id = "Pager"; }, "id may contain only lowercase letters, digits, and hyphens"},
      {"blank name", [](AdapterSpec& s) { s.displayName = "   "; }, "displayName must be 1..=64 characters"},
      {"65 chars", [](AdapterSpec& s) { s.displayName = std::string(65, 'n'); },
       "displayName must be 1..=64 characters"},
      {"built-in", [](AdapterSpec& s) { s.id = "slack"; },
       "slack is a built-in channel; authored adapters need a different id"},
      {"poll 4", [](AdapterSpec& s) { s.pollSeconds = 4; },
       "pollSeconds must be between 5 and 3600; faster than that will get the user rate-limited by their own provider"},
      {"poll 3601", [](AdapterSpec& s) { s.pollSeconds = 3601; },
       "pollSeconds must be between 5 and 3600; faster than that will get the user rate-limited by their own provider"},
      {"http", [](AdapterSpec& s) { s.send.url = "http://pager.example.com/send"; },
       "url must start with https:// (got \"http://pager\")"},
      {"upper scheme", [](AdapterSpec& s) { s.send.url = "HTTPS://pager.example.com/"; },
       "url must start with https:// (got \"HTTPS://page\")"},
      {"credential in query", [](AdapterSpec& s) { s.send.url = "https://pager.example.com/s?k={credential}"; },
       "put {credential} in a header, not the url \xE2\x80\x94 query strings are logged by proxies and intermediaries"},
      {"placeholder host", [](AdapterSpec& s) { s.send.url = "https://{conversation}/send"; },
       "the host must be a literal \xE2\x80\x94 a placeholder there would let a message choose where the credential is "
       "sent"},
      {"userinfo", [](AdapterSpec& s) { s.send.url = "https://me@pager.example.com/"; },
       "url must not contain userinfo before the host"},
      {"loopback", [](AdapterSpec& s) { s.send.url = "https://127.0.0.1/send"; },
       "127.0.0.1 is a loopback, private, or metadata address; an adapter may only talk to a public API"},
      {"ipv6 loopback", [](AdapterSpec& s) { s.send.url = "https://[::1]/send"; },
       "::1 is a loopback, private, or metadata address; an adapter may only talk to a public API"},
      {"shared space", [](AdapterSpec& s) { s.send.url = "https://100.64.0.1/send"; },
       "100.64.0.1 is a loopback, private, or metadata address; an adapter may only talk to a public API"},
      {"internal", [](AdapterSpec& s) { s.send.url = "https://metadata.google.internal./x"; },
       "metadata.google.internal. is a loopback, private, or metadata address; an adapter may only talk to a public "
       "API"},
      {"unknown placeholder",
       [](AdapterSpec& s) {
         // The header name is well formed, so the refusal can only come from the placeholder in
         // the value.
         s.send.headers = {{"X-Key", "{token}"}};
       },
       "header value uses unknown placeholder {token}; the only substitutions are {credential}, {conversation}, "
       "{text}, {cursor}"},
      {"13 headers",
       [](AdapterSpec& s) {
         // Replaces the baseline header with 13 copies of one valid header, so the count is what
         // gets refused.
         s.send.headers.assign(13, {"X-A", "b"});
       },
       "too many headers"},
      {"blank in name",
       [](AdapterSpec& s) {
         s.send.headers = {{"X Key", "v"}};
       },
       "header name \"X Key\" has characters outside [A-Za-z0-9_-]"},
      {"newline value",
       [](AdapterSpec& s) {
         // A CR LF inside a value would end the header line and let the rest, here "Host: x", be
         // sent as a header of its own.
         s.send.headers = {{"X-Key", "a\r\nHost: x"}};
       },
       "headers must not contain newlines or spaces in the name"},
      {"long body", [](AdapterSpec& s) { s.send.body = "{\"t\":{text},\"p\":\"" + std::string(9000, 'x') + "\"}"; },
       "send.body is too long"},
      {"no text", [](AdapterSpec& s) { s.send.body = R"({"t":"hi"})"; },
       "send.body must contain {text} or the message is never included"},
      {"unclosed text", [](AdapterSpec& s) { s.send.body = R"({"t":{text,"a":1})"; },
       "send.body must contain {text} or the message is never included"},
      {"other host", [](AdapterSpec& s) { s.receive->url = "https://other.example.com/inbox"; },
       "send and receive endpoints must share the same HTTPS origin so the owner-bound credential cannot move between "
       "hosts"},
      {"other port", [](AdapterSpec& s) { s.receive->url = "https://pager.example.com:8443/inbox"; },
       "send and receive endpoints must share the same HTTPS origin so the owner-bound credential cannot move between "
       "hosts"},
      {"empty text path", [](AdapterSpec& s) { s.receive->textPath = ""; }, "receive.textPath must not be empty"},
      {"double dot", [](AdapterSpec& s) { s.receive->idPath = "a..b"; },
       "receive.idPath must be dotted alphanumeric keys such as message.content"},
      {"index", [](AdapterSpec& s) { s.receive->messagesPath = "data[0]"; },
       "receive.messagesPath must be dotted alphanumeric keys such as message.content"},
  };
  for (const auto& c : cases) {
    // Built anew for each case; otherwise an earlier break would remain and its message could hide
    // the one expected here.
    AdapterSpec spec = valid_spec();
    c.change(spec);
    auto checked = validate_adapter_spec(spec);
    // Must stop the test, since error() is read next and exists only on a refusal. The streamed
    // name tells which row failed.
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().code, kAdapterInvalidSpec) << c.what;
    EXPECT_EQ(checked.error().message, c.message) << c.what;
  }
  // {text} inside a JSON string brings its own quotation marks: the body no longer parses.
  AdapterSpec quoted = valid_spec();
  // Filled in, this becomes {"text":""...""}: the string closes straight after it opens, and the
  // inserted text lands outside it.
  quoted.send.body = R"({"text":"{text}"})";
  auto refused = validate_adapter_spec(quoted);
  ASSERT_FALSE(refused);
  // Only the prefix is compared, which leaves the parse detail after the colon free to change.
  EXPECT_TRUE(
      refused.error().message.starts_with("send.body must be a JSON template; with placeholders filled it did "
                                          "not parse: "));

  // The accepted side of the limits: 64 characters and 3600 seconds still pass. An empty
  // messagesPath is allowed, unlike an empty textPath, and lookup_reply_path answers an empty path
  // with the whole value.
  AdapterSpec edges = valid_spec();
  edges.displayName = std::string(64, 'n');
  edges.pollSeconds = 3600;
  edges.receive->messagesPath = "";
  EXPECT_TRUE(validate_adapter_spec(edges));
  edges.pollSeconds = 5;
  // Receiving is optional: a spec that only sends passes, here together with the lowest poll
  // interval.
  edges.receive.reset();
  EXPECT_TRUE(validate_adapter_spec(edges));
}

TEST(AdapterSpecRules, PathsAndRenderingKeepOutsideTextInItsPlace) {
  const Json value = Json::parse(R"({"items":[1],"author":{"id":7}})");
  // Path parts are object keys and never array positions, so "0" finds nothing although items has
  // a first element.
  EXPECT_EQ(lookup_reply_path(value, "items.0"), nullptr);
  ASSERT_NE(lookup_reply_path(value, "author.id"), nullptr);
  EXPECT_EQ(*lookup_reply_path(value, "author.id"), 7);
  // Compares addresses: the result points into the value passed in and is not a copy, so it must
  // not outlive that value.
  EXPECT_EQ(lookup_reply_path(value, ""), &value);

  // The message comes before the conversation in the arguments. The message gains its own
  // quotation marks as well as escapes, while a"b is only escaped.
  EXPECT_EQ(render_body_template(R"({"to":"{conversation}","text":{text}})", "say \"hi\"", "a\"b"),
            R"({"to":"a\"b","text":"say \"hi\""})");
  // A sender or cursor chosen by the outside service stays one path segment or query value.
  EXPECT_EQ(render_url_template("https://h.example/s/{conversation}?c={cursor}", "tok", "../admin?x=", "a&b=c"),
            "https://h.example/s/..%2Fadmin%3Fx%3D?c=a%26b%3Dc");
  // Inserted values are never read for placeholders again.
  EXPECT_EQ(render_body_template("{text}", "{conversation}", "secret-conv"), "\"{conversation}\"");
  // A conversation is passed too, but leaves no trace because the template names only
  // {credential}.
  EXPECT_EQ(render_header_template("Bearer {credential}", "tok", "c", ""), "Bearer tok");
}

// Gives each test its own home directory, so adapter files never touch the real one. Member order
// matters: home must exist before home_env reads its path, and the environment guards are
// destroyed before the directory is.
class AdapterFiles : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};
  // Has to match the location the adapter functions derive from the home directory, because the
  // tests below plant broken files there directly.
  fs::path dir() const { return home.path() / ".zorvik-studio" / "channel-adapters"; }
};

TEST_F(AdapterFiles, SpecsAndStatesReadBackAndAnUnreadableStateIsNeverTheDefault) {
  // Before anything is written, listing succeeds with an empty list instead of failing.
  EXPECT_EQ(list_adapter_ids().value(), std::vector<std::string>{});
  // Written out of alphabetical order, so the sorted list expected below cannot come from
  // insertion order.
  for (std::string id : {"zeta", "alpha", "beta"}) {
    AdapterSpec spec = valid_spec();
    spec.id = id;
    ASSERT_TRUE(write_adapter_spec(spec));
  }
  AdapterState state;
  state.enabled = true;
  // The leading zeros show that the code is kept as text; as a number it would read back as 123.
  state.pairingCode = "000123";
  state.pairingAttempts = {{"s1", 2}};
  ASSERT_TRUE(save_adapter_state("alpha", state));
  // Checked after alpha's state is saved, so it also shows that alpha.state.json is not listed as
  // an adapter.
  EXPECT_EQ(list_adapter_ids().value(), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  // The mask keeps just the read, write and execute bits, which must be exactly 0600: the file
  // holds a pairing code, so no one but the owner may read it.
  EXPECT_EQ(fs::status(dir() / "alpha.state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_adapter_state("alpha").value(), state);
  // beta has a spec but no state file, and that absence is the case that yields the default state.
  EXPECT_EQ(load_adapter_state("beta").value(), AdapterState{});
  auto spec = load_adapter_spec("zeta");
  ASSERT_TRUE(spec) << spec.error().message;
  // Compared through the JSON form, which covers the nested send and receive parts in one check.
  EXPECT_EQ(adapter_spec_json(*spec), adapter_spec_json([] {
              AdapterSpec s = valid_spec();
              s.id = "zeta";
              return s;
            }()));

  EXPECT_EQ(load_adapter_spec("missing").error().message, "no adapter named \"missing\"");
  // A malformed id is refused as invalid, not reported as a missing adapter.
  EXPECT_EQ(load_adapter_spec("Pager").error().code, kAdapterInvalidSpec);
  { std::ofstream(dir() / "beta.json") << "{not json"; }
  EXPECT_EQ(load_adapter_spec("beta").error().code, kAdapterCorrupt);

  // A corrupt state answers "corrupt" and stays as it is on disk.
  { std::ofstream(dir() / "zeta.state.json") << "[1,2"; }
  auto corrupt = load_adapter_state("zeta");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().code, kAdapterCorrupt);
  EXPECT_TRUE(corrupt.error().message.starts_with("parse state: "));
  // Loading must leave the four damaged bytes alone. Replacing them with a default state would
  // lose whatever could still be recovered.
  EXPECT_EQ(file_text(dir() / "zeta.state.json"), "[1,2");
}

}  // namespace
}  // namespace zorvik::channels
