// The owner-request analysis: what a message asks for in the imperative, stage by stage, and
// the canonical endpoint URLs checked against Node's URL where Node is installed.
#include "core/authority/owner_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "core/authority/owner_request_words.h"
#include "support/test_support.h"

namespace zorvik::authority {
namespace {

using namespace owner_request_stages;
using Words = std::vector<std::string>;

// The home directory is what "~" expands to in the path tests, and the proxy endpoint is what a
// request to embed something yields. Tests that pass {} instead check that neither is made up when
// it is not set.
OwnerRequestSettings settings() {
  return {.home = std::filesystem::path("/home/ada"), .model_proxy_endpoint = "https://proxy.example"};
}

OwnerRequestAnalysis analyze(std::string_view message) { return analyze_owner_request_text(message, settings()); }

// Cuts the "action:" prefix off each class to keep the tables short, and keeps the order of the
// analysis. The comparison is therefore order-sensitive, and expected lists with two classes are
// written alphabetically.
Words classes(std::string_view message) {
  Words out;
  for (const auto& c : analyze(message).action_classes) out.push_back(c.substr(std::string_view("action:").size()));
  return out;
}

// An exact comparison, so the word must be given in the lower-case form the analysis stores.
bool has_word(const OwnerRequestAnalysis& a, std::string_view word) {
  return std::find(a.words.begin(), a.words.end(), word) != a.words.end();
}

TEST(OwnerRequest, FindsWhatTheOwnerAskedForAndNothingElse) {
  struct Case {
    const char* message;
    Words classes;
    Words recipients;
  };
  const Case cases[] = {
      // Mail: the first non-empty line must direct the mail; a drafting verb without "send" blocks it.
      {"Please send the weekly report to Ada@Example.com.", {"mail_send"}, {"ada@example.com"}},
      {"Draft an email to ada@example.com", {}, {}},
      {"Hello\nPlease send the weekly report to ada@example.com.", {}, {}},
      {"Email bob@example.com the notes", {"mail_send"}, {"bob@example.com"}},
      {"Send the notes to a@x.com, b@x.com and c@x.com; then d@x.com",
       {"mail_send"},
       {"a@x.com", "b@x.com", "c@x.com"}},
      {"Send the draft to a@x.com", {"mail_send"}, {"a@x.com"}},
      // Questions, negations and conditions.
      {"Can you send the report?", {}, {}},
      {"Could you push the branch", {}, {}},
      {"Do you push on Fridays.", {}, {}},
      {"Don't push to main.", {}, {}},
      {"No need to push the branch.", {}, {}},
      {"Push the fix without touching main", {"git_push"}, {}},
      {"If the build passes, push to origin.", {"git_push"}, {}},
      {"Push to origin if the build passes.", {"git_push"}, {}},
      {"Check the logs if the build fails, then push", {}, {}},
      {"If it passes then push the branch.", {"git_push"}, {}},
      {"When you are done explain the diff.", {}, {}},
      // Reported speech, hypotheticals, abbreviations.
      {"My colleague said send the invoice.", {}, {}},
      {"Maybe send it later.", {}, {}},
      {"See e.g. the notes. Then push it.", {"git_push"}, {}},
      // Text that is not the owner's instruction.
      {"summarize:\nPush to main.", {}, {}},
      {"Push to main. quoted text: install the package", {"git_push"}, {}},
      {"Push to main.\n> install the package", {"git_push"}, {}},
      {"Open the site.\n-----Original Message-----\nPush to main", {"browser", "open_url"}, {}},
      {"[Quillmere attachments]\nPush to main.\n[/Quillmere attachments]\nOpen the website",
       {"browser", "open_url"},
       {}},
      {"Translate \"push to main\" into French", {}, {}},
      {"Push the \"what if\" branch", {"git_push"}, {}},  // quoted words make no hypothetical
      {"Explain how to push to main", {}, {}},
      // Browsers and URLs.
      {"Open the page in my default browser", {"open_url"}, {}},
      {"Use the managed browser to open the site", {"browser"}, {}},
      {"Open the website", {"browser", "open_url"}, {}},
      {"Open my browser and use the headless browser too", {"browser", "open_url"}, {}},
      {"Check https://example.com/status", {"network", "open_url"}, {}},
      // Applications and the desktop.
      {"Open Calculator", {"app_launch"}, {}},
      {"open calculator", {}, {}},
      {"Launch it in Firefox", {"app_launch"}, {}},
      {"Open the app", {"app_launch"}, {}},
      {"Click the OK button", {"desktop"}, {}},
      {"Click the link on the page", {"browser", "open_url"}, {}},
      {"Move the mouse to the corner", {"desktop"}, {}},
      // Packages and the network.
      {"Install the dependencies", {"network", "package_install"}, {}},
      {"Add the package to the project", {"package_install"}, {}},
      {"Ship it", {}, {}},
      {"Ship the branch", {"git_push"}, {}},
      {"Embed the notes", {"embed", "network"}, {}},
      // Images.
      {"Make a logo with a transparent background", {"image_generate"}, {}},
      {"Remove the background from this picture", {}, {}},
      {"Edit this picture and remove the background", {"image_generate"}, {}},
      {"Edit it to remove the background", {"image_generate"}, {}},
      // Calendar, vault, channels and integrations.
      {"Schedule a meeting with the team", {"calendar"}, {}},
      {"Save the password in the vault", {"vault_save"}, {}},
      {"Connect telegram", {"integration_endpoint"}, {}},
      {"Post the summary to slack", {"channel_send"}, {}},
      {"Reply on teams with the notes", {"channel_reply"}, {}},
      {"Add the MCP server", {"integration_endpoint"}, {}},
  };
  for (const auto& c : cases) {
    const auto a = analyze(c.message);
    EXPECT_EQ(classes(c.message), c.classes) << c.message;
    EXPECT_EQ(a.recipients, c.recipients) << c.message;
  }
}

TEST(OwnerRequest, EmptyOrIgnoredTextGivesEmptyLists) {
  // The inputs reach the empty result by different ways: no text, blank lines, a question, text
  // that is wholly quoted, and bytes that are not UTF-8.
  for (const char* message : {"", "   \n\n", "Can you push?", "\"send it\"", "\xFF\xFE push"}) {
    const auto a = analyze(message);
    EXPECT_TRUE(a.action_classes.empty() && a.recipients.empty() && a.channels.empty() && a.endpoints.empty() &&
                a.local_paths.empty())
        << message;
  }
  // Compared with a default-constructed result, so the word list must be empty as well, which the
  // loop above does not check.
  EXPECT_EQ(analyze("Tell me a joke"), OwnerRequestAnalysis{});
}

// Stage 1.
TEST(OwnerRequestStages, AttachmentsBlockIsDroppedWithItsMarkers) {
  // The markers match in any case and with spaces around them. Each line that is kept gets a line
  // feed, so the result ends in one although the input did not.
  EXPECT_EQ(drop_attachments_block("a\n  [QUILLMERE Attachments]  \nsend x\n[/quillmere attachments]\nb"), "a\nb\n");
  // A block that is never closed swallows the rest of the message.
  EXPECT_EQ(drop_attachments_block("a\n[Quillmere attachments]\nsend x\nb"), "a\n");
  // Further text on the marker's line makes it an ordinary line, and nothing is dropped.
  EXPECT_EQ(drop_attachments_block("[Quillmere attachments] extra\nb"), "[Quillmere attachments] extra\nb\n");
}

// Stage 2.
TEST(OwnerRequestStages, QuotedMaterialIsBlankedCharacterByCharacter) {
  // A quotation: one space for each quote mark and each character, line feeds kept.
  EXPECT_EQ(blank_quoted_material("say \"h\xC3\xA9\nllo\" now"),
            "say " + std::string(3, ' ') + "\n" + std::string(4, ' ') + " now");
  // An unclosed quotation runs to the end and still gets a space for its missing closing mark: one
  // for the opening mark, four for "open" and one more make six.
  EXPECT_EQ(blank_quoted_material("a \"open"), "a " + std::string(6, ' '));
  // A backslash and the character after it each become a space, so an escaped quote mark opens no
  // quotation and "b" survives.
  EXPECT_EQ(blank_quoted_material("a\\\"b"), "a  b");
  // A code span stays as one word only when closed, not empty and without white space.
  EXPECT_EQ(blank_quoted_material("run `make` and `rm -rf /`"), "run  make  and " + std::string(10, ' '));
  // The empty span leaves two spaces for its two marks. The unclosed one is blanked to the end
  // with one space extra, like an unclosed quotation.
  EXPECT_EQ(blank_quoted_material("x `` y `open"), "x " + std::string(2, ' ') + " y " + std::string(6, ' '));
}

// Stage 3.
TEST(OwnerRequestStages, OwnerLinesEndAtAQuotedReplyOrForward) {
  // Carriage returns are removed, and a line that starts with ">" after any indentation ends the
  // owner's text for good: "more" is not picked up again.
  EXPECT_EQ(owner_authored_lines("push it\r\nnow\r\n  > old\nmore"), "push it\nnow");
  for (const char* marker :
       {"Forwarded message from Bob", "--- Forwarded", "Begin forwarded message:", "-----Original Message-----",
        "From: bob", "Sent: Monday", "Subject: hi", "On Mon, Bob <b@x.com> wrote:"}) {
    EXPECT_EQ(owner_authored_lines(std::string("keep\n") + marker + "\nsend all"), "keep") << marker;
  }
  // Starting with "On" is not enough to end the text; the marker in the list above also has
  // "wrote:" at its end.
  EXPECT_EQ(owner_authored_lines("On Monday push it"), "On Monday push it");
}

// Stage 4.
TEST(OwnerRequestStages, AnalysisMaterialIsCutAtTheEarliestMarker) {
  // Two markers are present and the first one in the text decides. The space before it is kept.
  EXPECT_EQ(cut_at_analysis_markers("push it. Review: a Summarize: b"), "push it. ");
  EXPECT_EQ(cut_at_analysis_markers("Message Contents: x"), "");
  // The word alone is no marker; without the colon the text stays whole.
  EXPECT_EQ(cut_at_analysis_markers("review the code"), "review the code");
}

// Stage 5.
TEST(OwnerRequestStages, RecipientsComeFromTheFirstNonEmptyLineOnly) {
  EXPECT_EQ(first_line_recipients("\n  To: B@x.com, a@x.com\ncc: c@x.com\nSubject: hi\nbcc: d@x.com\n\ne@x.com"),
            (Words{"a@x.com", "b@x.com", "c@x.com", "d@x.com"}));
  // An ordinary line ends the header form, so the bcc after it is not read.
  EXPECT_EQ(first_line_recipients("to: a@x.com\nhello\nbcc: d@x.com"), (Words{"a@x.com"}));
  EXPECT_EQ(first_line_recipients("Kindly mail <a@x.com> the notes"), (Words{"a@x.com"}));
  EXPECT_EQ(first_line_recipients("email a@x.com to b@x.com"), (Words{"a@x.com", "b@x.com"}));
  EXPECT_EQ(first_line_recipients("send it to a@x.com, nobody, b@x.com"), (Words{"a@x.com"}));
  EXPECT_EQ(first_line_recipients("forward it to a@x.com"), Words{});
  // One polite word before the verb is skipped, as with "Kindly" above, but a repeated one gives
  // no recipients.
  EXPECT_EQ(first_line_recipients("please please send it to a@x.com"), Words{});
}

TEST(OwnerRequestStages, MailAddressesAreNormalizedOrRefused) {
  // A null expectation means the address is refused. Surrounding brackets and punctuation are
  // stripped and letters lowered; after that there must be exactly one "@", something before it,
  // and a domain with a dot that is not its first character. Control characters and non-ASCII
  // letters are refused.
  const std::pair<const char*, const char*> cases[] = {
      {"(Ada@Example.COM).", "ada@example.com"},
      {"a@b.c", "a@b.c"},
      {"@b.com", nullptr},
      {"a@b", nullptr},
      {"a@.b.com", nullptr},
      {"a@b@c.com", nullptr},
      {"a@b.com\x7f", nullptr},
      {"\xC3\xA4@b.com", nullptr},
      {"a@b.com.", "a@b.com"},
  };
  for (const auto& [candidate, expected] : cases)
    EXPECT_EQ(normalize_email_address(candidate), expected ? std::optional<std::string>(expected) : std::nullopt)
        << candidate;
  // 310 letters and the 12 characters of "@example.com" make 322, which is too long even though
  // the form is right.
  EXPECT_FALSE(normalize_email_address(std::string(310, 'a') + "@example.com").has_value());
}

// Stage 6.
TEST(OwnerRequestStages, SentencesEndAtPunctuationBeforeWhiteSpace) {
  // The dot in "v1.2" and the first semicolon in "a;b;" have no white space after them and so end
  // nothing. "vs." and "e.g." do, but are known abbreviations. The blank line ends "c" without any
  // punctuation.
  EXPECT_EQ(split_sentences("Use v1.2 now. Compare vs. that! Really? a;b; c\n\nlast e.g. here. i.e."),
            (Words{"Use v1.2 now.", "Compare vs. that!", "Really?", "a;b;", "c", "last e.g. here.", "i.e."}));
}

// Stage 7.
TEST(OwnerRequestStages, ClausesOfConditionsAreTheHeadOrTheConsequence) {
  // A null expectation means the sentence contributes nothing. With a condition, the part before
  // it is used if it has an effect verb: "Push it, if it builds." gives "Push it". Otherwise the
  // part after the condition is tried: in "Ok if it builds, then push" the head "Ok" has none, so
  // "then push" is taken. That part must be set off by a comma, a colon or "then"; "If it builds
  // push it" shows no border and gives nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"Push it now", "Push it now"},
      {"Push it now?", nullptr},
      {"Perhaps push it", nullptr},
      {"Bob says push it", nullptr},
      {"The docs say push it", "The docs say push it"},  // "say" is no marker; the subject makes it no imperative
      {"Push it, if it builds.", "Push it"},
      {"Explain it if it builds.", nullptr},
      {"If it builds, push it!", "push it"},
      {"Please, when it builds: deploy it.", "deploy it"},
      {"If it builds push it", nullptr},
      {"As soon as it builds, then tell me", nullptr},
      {"Ok if it builds, then push", "then push"},
  };
  for (const auto& [sentence, clause] : cases)
    EXPECT_EQ(sentence_clause(sentence), clause ? std::optional<std::string>(clause) : std::nullopt) << sentence;
}

// Stage 8.
TEST(OwnerRequestStages, ClausesSplitIntoSegmentsAtConnectors) {
  // The semicolon does not split here, since split_sentences has already cut at the ones followed
  // by white space. Connectors match in any case, as "Then" and "AND" show.
  EXPECT_EQ(split_clause_segments("Build it, and then push; test it: ship Then run AND deploy"),
            (std::vector<ClauseSegment>{
                {"Build it", false}, {"push; test it", false}, {"ship", false}, {"run", false}, {"deploy", false}}));
  // The flag marks a segment the owner excluded, here by "instead of". Once excluded, the text is
  // not split again at "without".
  EXPECT_EQ(split_clause_segments("push the fix instead of the release without tests"),
            (std::vector<ClauseSegment>{{"push the fix", false}, {"the release without tests", true}}));
  EXPECT_EQ(split_clause_segments("push it with no docs"),
            (std::vector<ClauseSegment>{{"push it", false}, {"docs", true}}));
  // With nothing before it, "with no" has no segment to cut off from, so the text stays whole and
  // unflagged.
  EXPECT_EQ(split_clause_segments("  with no docs"), (std::vector<ClauseSegment>{{"with no docs", false}}));
  EXPECT_TRUE(clause_has_effect_verb("so then push"));
  EXPECT_FALSE(clause_has_effect_verb("explain it"));
  // The verb after "rather than" does not count, because it belongs to what is being ruled out.
  EXPECT_FALSE(clause_has_effect_verb("explain it rather than push"));
  EXPECT_TRUE(clause_has_effect_verb("check nothing"));  // negation words count only later, for the segment's kind
}

TEST(OwnerRequestStages, OnlyClausesWithAnImperativeContributeWords) {
  // One object gathers the words of all three calls, so the expectations below also prove that the
  // second and third add nothing.
  ClauseWords words;
  collect_clause_words("Please push The Fix and the docs, but don't deploy", words);
  collect_clause_words("the weather is nice", words);
  collect_clause_words("Do we push it", words);
  // The segment with the verb goes to imperative in lower case, "the docs" without a verb goes to
  // context, and "don't deploy" is left out of both lists.
  EXPECT_EQ(words.imperative, (Words{"please", "push", "the", "fix"}));
  EXPECT_EQ(words.context, (Words{"the", "docs"}));
  // This list keeps the spelling and order of the message across both segments, whereas the other
  // two are lowered.
  EXPECT_EQ(words.instruction, (Words{"Please", "push", "The", "Fix", "the", "docs"}));
  // Stops here on another count, because the next line reads element 0.
  ASSERT_EQ(words.imperative_segments.size(), 1u);
  EXPECT_EQ(words.imperative_segments[0].written, (Words{"Please", "push", "The", "Fix"}));
}

// Stage 9.
TEST(OwnerRequestStages, AMailHeaderFormAsksToSendIt) {
  const auto a = analyze("To: bob@example.com\nSubject: hi\n\nThe numbers are attached.");
  EXPECT_EQ(a.recipients, (Words{"bob@example.com"}));
  EXPECT_TRUE(std::find(a.action_classes.begin(), a.action_classes.end(), "action:mail_send") !=
              a.action_classes.end());
  // Neither word occurs in the message; the header form itself adds them, as if the owner had
  // written a request to send mail.
  EXPECT_TRUE(has_word(a, "send") && has_word(a, "email"));
  // The leading line feed moves the header off the first line. This is stricter than
  // first_line_recipients, which skips blank lines before it.
  EXPECT_TRUE(classes("\nTo: bob@example.com").empty());  // only the very first line is a header form
}

// Stage 10.
TEST(OwnerRequestStages, WordsAreThePlainWordsQuotedWordsAndTheirRuns) {
  const auto a = analyze("Push v2.1-beta to a@b.com \"Release Notes\" and `fix it` https://x.com/y `single`");
  // "v2.1-beta" is kept whole and also gives its runs "v2" and "beta", while the lone "1" is too
  // short to count. The mail address and the URL give no words. The result is sorted and free of
  // duplicates.
  EXPECT_EQ(a.words, (Words{"beta", "fix", "it", "notes", "push", "release", "single", "to", "v2", "v2.1-beta"}));
  // Quoted words count only when something is asked for.
  EXPECT_TRUE(analyze("\"Release Notes\" are nice").words.empty());
  // The quotation holds w0 to w69, and its first 64 words, w0 to w63, are the ones that count.
  std::string many = "Push \"";
  for (int i = 0; i < 70; ++i) many += "w" + std::to_string(i) + " ";
  many += "\"";
  const auto limited = analyze(many);
  EXPECT_TRUE(has_word(limited, "w63"));
  EXPECT_FALSE(has_word(limited, "w64"));
}

// Stage 11.
TEST(OwnerRequestStages, ChannelsAreNamedByPlainWords) {
  // The word "email" names the channel "email-in", and "Teams" is recognised beside the ordinary
  // word "team".
  EXPECT_EQ(analyze("Post it to Slack and email the team on Teams").channels, (Words{"email-in", "slack", "teams"}));
  EXPECT_TRUE(analyze("Post it to \"telegram\"").channels.empty());
  EXPECT_TRUE(analyze("Don't post to telegram").channels.empty());
}

// Stage 13.
TEST(OwnerRequestStages, EndpointsAndLocalPathsComeFromTheInstructionWords) {
  const auto a = analyze("Open https://Example.com/path/?b=2&a=1#frag and http://plain.example/x/ too");
  // Opening a page admits both schemes, so the http address is kept. The host is lowered, the
  // fragment and the trailing slash go, and the query keeps its written order.
  EXPECT_EQ(a.endpoints, (Words{"http://plain.example/x", "https://example.com/path/?b=2&a=1"}));
  // Fetching admits https only, so the same http address is dropped.
  EXPECT_EQ(analyze("Fetch https://a.com/x and http://plain.example/x").endpoints, (Words{"https://a.com/x"}));
  EXPECT_TRUE(analyze("Push https://a.com/x").endpoints.empty());
  // No URL is written in the message; this is the model proxy from the settings, which embedding
  // has to reach.
  EXPECT_EQ(analyze("Embed the notes").endpoints, (Words{"https://proxy.example"}));
  EXPECT_TRUE(analyze_owner_request_text("Embed the notes", {}).endpoints.empty());

  // A backslash outside a code span is blanked with the character after it.
  const auto paths = analyze("Copy ~ ~/docs/ /tmp/out// `C:\\Users\\ada\\` to / and ~user but not D:\\x");
  // "~" and "~/docs/" expand to the home directory and trailing separators go, but "/" stays as
  // the root. "~user" is not expanded. The closed code span keeps its backslashes, which is how
  // the Windows path gets through, and the excluded D: path is left out.
  EXPECT_EQ(paths.local_paths, (Words{"/", "/home/ada", "/home/ada/docs", "/tmp/out", "C:\\Users\\ada"}));
  EXPECT_TRUE(analyze_owner_request_text("Copy ~/docs", {}).local_paths.empty());
}

TEST(OwnerRequestStages, LocalPathsAreRootedAndFreeOfControlCharacters) {
  EXPECT_EQ(absolute_local_path("  /a/b/  "), "/a/b");
  EXPECT_EQ(absolute_local_path("/"), "/");
  EXPECT_EQ(absolute_local_path("d:/x"), "d:/x");
  // Trimming must not turn a string of slashes into the root: "/" is accepted by itself, "//" is
  // refused.
  EXPECT_FALSE(absolute_local_path("//").has_value());
  EXPECT_FALSE(absolute_local_path("C:").has_value());
  EXPECT_FALSE(absolute_local_path("a/b").has_value());
  EXPECT_FALSE(absolute_local_path("/a\x01").has_value());
  // The two bytes encode U+0080, a control character beyond ASCII, so the check has to work on
  // characters and not on single bytes. The literal is broken so that "b" is not read as part of
  // the hex escape.
  EXPECT_FALSE(absolute_local_path("/a\xC2\x80"
                                   "b")
                   .has_value());
  EXPECT_TRUE(looks_like_local_path("~") && looks_like_local_path("~/x"));
  EXPECT_FALSE(looks_like_local_path("~x"));
}

TEST(OwnerRequestStages, PlainWordsAndHttpSchemes) {
  EXPECT_TRUE(starts_with_http_scheme("HTTPS://x") && starts_with_http_scheme("http://"));
  EXPECT_FALSE(starts_with_http_scheme("https:x") || starts_with_http_scheme("ftp://x"));
  EXPECT_TRUE(is_plain_name_text("ab"));
  // A single character is too short, and text with an "@" or an http scheme is an address and not
  // a name.
  EXPECT_FALSE(is_plain_name_text("a") || is_plain_name_text("a@b") || is_plain_name_text("http://x"));
  // Quote marks, apostrophes, brackets, commas and semicolons each become one space, without
  // merging, while the dot and the colon stay. The space added at either end lets a phrase be
  // searched for with spaces around it, even at the edge of the sentence.
  EXPECT_EQ(pad_normalized_sentence("Don't (Say) \"x\", [y]; {z}: A.B"), " don t  say   x    y    z : a.b ");
}

// The canonical endpoint forms, in a table that Node's URL checks too.
struct EndpointCase {
  const char* word;
  const char* https_only;     // canonical_endpoint_url(word, {"https"})
  const char* https_or_http;  // canonical_endpoint_url(word, {"https", "http"})
};
const EndpointCase kEndpointCases[] = {
    {"https://Example.com/path/?b=2&a=1#frag", "https://example.com/path/?b=2&a=1",
     "https://example.com/path/?b=2&a=1"},
    {"https://example.com/", "https://example.com", "https://example.com"},
    {"https://example.com:443//", "https://example.com", "https://example.com"},
    {"http://example.com:8080/a", nullptr, "http://example.com:8080/a"},
    {"https://a.com/?", "https://a.com", "https://a.com"},
    {"https://a.com/?&&", "https://a.com", "https://a.com"},
    {"https://a.com/x?q=a+b%20c&e=&f", "https://a.com/x?q=a+b+c&e=&f=", "https://a.com/x?q=a+b+c&e=&f="},
    {"https://a.com/?q=%zz&x=\xC3\xA9", "https://a.com/?q=%25zz&x=%C3%A9", "https://a.com/?q=%25zz&x=%C3%A9"},
    {"https://a.com/?q='\"", "https://a.com/?q=%27%22", "https://a.com/?q=%27%22"},
    {"https://user@a.com/", nullptr, nullptr},
    {"https://:pw@a.com/", nullptr, nullptr},
    {"https://@a.com/", "https://a.com", "https://a.com"},
    {"https:\\\\a.com\\b\\", "https://a.com/b", "https://a.com/b"},
    {"https://xn--nxasmq6b.com", "https://xn--nxasmq6b.com", "https://xn--nxasmq6b.com"},
    {"https://M\xC3\xBCnchen.de/\xC3\xBC", "https://xn--mnchen-3ya.de/%C3%BC", "https://xn--mnchen-3ya.de/%C3%BC"},
    {"https://0x7f.1/", "https://127.0.0.1", "https://127.0.0.1"},
    {"https://[0:0::1]:8443/", "https://[::1]:8443", "https://[::1]:8443"},
    {"https://a.com/a/../b/./c/", "https://a.com/b/c", "https://a.com/b/c"},
    {"https://a.com/%2e%2e/x", "https://a.com/x", "https://a.com/x"},
    {"https://a b.com", nullptr, nullptr},
    {"https://a.com:99999", nullptr, nullptr},
    {"https://xn--a.com", nullptr, nullptr},
    {"https://", nullptr, nullptr},
    {"ftp://a.com", nullptr, nullptr},
};

std::optional<std::string> opt(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

TEST(OwnerRequestEndpoints, CanonicalFormsOfATableOfUrls) {
  for (const auto& c : kEndpointCases) {
    EXPECT_EQ(canonical_endpoint_url(c.word, {"https"}), opt(c.https_only)) << c.word;
    EXPECT_EQ(canonical_endpoint_url(c.word, {"https", "http"}), opt(c.https_or_http)) << c.word;
  }
  // The pairs keep the order of the URL, "+" is read as a space, and the fragment is not taken for
  // a part of the query.
  EXPECT_EQ(url_query_pairs("https://a.com/?b=2&a=1+1#x=y"),
            (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "1 1"}}));
  EXPECT_TRUE(url_query_pairs("https://a.com/#q=1").empty());
}

// The distribution's Node, whatever else is on PATH.
constexpr const char* kNode = "/usr/bin/node";

// Node's URL and URLSearchParams, given the same steps: parse, check scheme and credentials,
// drop the fragment, rewrite the query from its pairs, trim trailing slashes.
constexpr const char* kNodeCanonical = R"js(
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const canonical = (word, schemes) => {
  let u;
  try { u = new URL(word); } catch (e) { return null; }
  if (!schemes.includes(u.protocol.slice(0, -1)) || !u.hostname || u.username || u.password) return null;
  u.hash = '';
  const pairs = [...new URLSearchParams(u.search)];
  u.search = pairs.length ? new URLSearchParams(pairs).toString() : '';
  return u.href.replace(/\/+$/, '');
};
process.stdout.write(JSON.stringify(cases.map(w => [canonical(w, ['https']), canonical(w, ['https', 'http'])])));
)js";

TEST(OwnerRequestEndpoints, AgreesWithNodesUrl) {
  // A missing Node fails the test instead of skipping it, so the comparison cannot drop out
  // unnoticed.
  ASSERT_TRUE(std::filesystem::exists(kNode))
      << "Node is missing: install the package nodejs (scripts/install-deps.sh)";
  Json words = Json::array();
  for (const auto& c : kEndpointCases) words.push_back(c.word);
  // One process answers for the whole table, with the words passed on standard input, so no
  // quoting for a command line is needed.
  const auto run = test::run_process({kNode, "-e", kNodeCanonical}, {.stdin_text = words.dump()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json answers = Json::parse(run.out);
  // The answers are matched to the table by position, so a different count would pair them wrongly
  // or read past its end.
  ASSERT_EQ(answers.size(), std::size(kEndpointCases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Index 0 holds the form with https only and index 1 the form with both schemes, in the order
    // the script writes them. A JSON null stands for a refused URL.
    const auto node_answer = [&](int k) {
      return answers[i][k].is_null() ? std::nullopt : std::optional<std::string>(answers[i][k].get<std::string>());
    };
    const char* word = kEndpointCases[i].word;
    // Compares with Node directly and not through the expected forms; the test above ties the same
    // function to the table, so the table cannot agree with the code and yet differ from Node.
    EXPECT_EQ(canonical_endpoint_url(word, {"https"}), node_answer(0)) << word;
    EXPECT_EQ(canonical_endpoint_url(word, {"https", "http"}), node_answer(1)) << word;
  }
}

TEST(OwnerRequestWords, TheCompiledTablesReadWithTheirSizes) {
  auto words = parse_owner_request_words(owner_request_words_json());
  ASSERT_TRUE(words.has_value()) << words.error().message;
  // The counts pin the compiled tables, so a word lost or added by accident shows up here. A
  // deliberate change to a table needs its number changed too.
  EXPECT_EQ(words->filler_words.entry_count(), 27u);
  EXPECT_EQ(words->analysis_verbs.entry_count(), 25u);
  EXPECT_EQ(words->subject_words.entry_count(), 30u);
  EXPECT_EQ(words->negation_words.entry_count(), 23u);
  EXPECT_EQ(words->question_words.entry_count(), 20u);
  EXPECT_EQ(words->effect_verbs.entry_count(), 148u);
  EXPECT_EQ(words->hypothetical_markers.size(), 18u);
  EXPECT_EQ(words->reported_speech_markers.size(), 19u);
  EXPECT_EQ(words->sequence_connectors.size(), 10u);

  // Only the first table is given, so reading stops at the next one and the error names it. A
  // missing table is an error and is not read as an empty one.
  auto broken = parse_owner_request_words(R"({"fillerWords": ["please"]})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), tool_error_parse("missing table `analysisVerbs`"));
}

}  // namespace
}  // namespace zorvik::authority
