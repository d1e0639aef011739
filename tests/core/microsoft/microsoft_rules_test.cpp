// The Microsoft account's pure rules: the form encoding, the GUID rule, when a token is due, the
// Teams scope, the stored record's format and the sign-in's reading of its callback.
#include <gtest/gtest.h>

#include "core/microsoft/graph.h"
#include "core/microsoft/sign_in.h"
#include "core/microsoft/tokens.h"
#include "support/test_support.h"

namespace zorvik::microsoft {
namespace {

using test::outcome;

// Bytes outside letters, digits and the four marks hyphen, dot, underscore and tilde become a
// percent sign and two upper-case hex digits.
TEST(MicrosoftRules, FormEncodingKeepsOnlyTheUnreservedCharacters) {
  EXPECT_EQ(form_urlencode("AZaz09-._~"), "AZaz09-._~");
  // A blank becomes %20, not a plus sign, and a literal plus becomes %2B, so neither can be taken
  // for the other when the form is read back.
  EXPECT_EQ(form_urlencode("a b+c&d=e/f:g"), "a%20b%2Bc%26d%3De%2Ff%3Ag");
  // Escaping works on the UTF-8 bytes, so this one character of two bytes gives two escapes.
  EXPECT_EQ(form_urlencode("é"), "%C3%A9");
  EXPECT_EQ(form_urlencode("http://localhost:8200/oauth/callback"), "http%3A%2F%2Flocalhost%3A8200%2Foauth%2Fcallback");
}

TEST(MicrosoftRules, AGuidIsThirtySixHexDigitsAndFourDashesInPlace) {
  struct Case {
    std::string text;
    bool guid;
  };
  // Length alone does not decide: the row with the moved dash and the row with the underscore both
  // still have 36 characters. Both letter cases pass.
  for (const Case& c : std::vector<Case>{
           {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
           {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
           {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},    // 35 characters
           {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},  // 37
           {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", false},   // g in a digit place
           {"0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},   // a dash moved
           {"0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0", false},
           {"", false},
       })
    EXPECT_EQ(is_guid(c.text), c.guid) << c.text;
}

TEST(MicrosoftRules, ATokenIsDueFromSixtySecondsBeforeItsExpiry) {
  // The boundary itself counts as due: 1,000,060 less 1,000,000 is exactly 60 seconds, and one
  // second more is not yet due.
  EXPECT_TRUE(microsoft_token_due(1'000'060, 1'000'000));
  EXPECT_FALSE(microsoft_token_due(1'000'061, 1'000'000));
  // An expiry long past must also count as due. With unsigned seconds, taking now from the expiry
  // would wrap to a huge number and make this dead token look fresh.
  EXPECT_TRUE(microsoft_token_due(999'000, 1'000'000));
}

TEST(MicrosoftRules, TheTeamsScopeIsLookedForInTheGrantInAnyCase) {
  StoredTokens tokens;
  EXPECT_FALSE(token_grants_teams_scope(tokens));  // no grant recorded: the defaults lack it
  // An empty list is a recorded grant of nothing, which is a different state from no record at
  // all, though both answer false.
  tokens.granted_scopes = std::vector<std::string>{};
  EXPECT_FALSE(token_grants_teams_scope(tokens));
  tokens.granted_scopes = std::vector<std::string>{"User.Read", "chat.readwrite"};
  EXPECT_TRUE(token_grants_teams_scope(tokens));
}

TEST(MicrosoftRules, TheStoredRecordIsCompactJsonInItsKeyOrderAndReadsBack) {
  // The two fields set to nullopt check that absent values are written as null rather than left
  // out, while the empty refresh token stays an empty string.
  StoredTokens tokens{.access_token = "at",
                      .refresh_token = "",
                      .expires_at = 1700000000,
                      .account_email = "ada@example.org",
                      .account_name = std::nullopt,
                      .created_at = 1,
                      .updated_at = 2,
                      .granted_scopes = std::nullopt};
  auto text = stored_tokens_text(tokens);
  ASSERT_TRUE(text);
  // The comparison is on the text, not on parsed JSON, so a changed key order or an added blank
  // fails here.
  EXPECT_EQ(*text, R"({"accessToken":"at","refreshToken":"","expiresAt":1700000000,"accountEmail":"ada@example.org",)"
                   R"("accountName":null,"createdAt":1,"updatedAt":2,"grantedScopes":null})");
  auto back = stored_tokens_from_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tokens);

  // Any order, unknown keys ignored, optional keys missing.
  auto loose = stored_tokens_from_text(
      R"({"updatedAt":2,"other":[1],"createdAt":1,"expiresAt":5,"refreshToken":"r","accessToken":"a"})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->refresh_token, "r");
  // A missing grantedScopes key reads as nullopt, the same as an explicit null.
  EXPECT_FALSE(loose->granted_scopes);

  // The refresh token may be empty but its key must be there, and the error names the missing key.
  EXPECT_NE(outcome(stored_tokens_from_text(R"({"accessToken":"a","expiresAt":5,"createdAt":1,"updatedAt":2})"))
                .find("refreshToken"),
            std::string::npos);
  // A repeated key refuses the whole record instead of letting one of the two values win.
  EXPECT_NE(
      outcome(
          stored_tokens_from_text(
              R"({"accessToken":"a","accessToken":"b","refreshToken":"","expiresAt":5,"createdAt":1,"updatedAt":2})"))
          .find("duplicate"),
      std::string::npos);
}

TEST(MicrosoftRules, ExtraScopesAreAddedOnceWhateverTheirCase) {
  const std::string defaults = "offline_access User.Read Calendars.ReadWrite Mail.Read Mail.Send Mail.ReadWrite";
  EXPECT_EQ(sign_in_scope_text({}), defaults);
  // The two spellings count as one scope: the first is appended as it was written and the second
  // is dropped.
  EXPECT_EQ(sign_in_scope_text({"chat.readwrite", "Chat.ReadWrite"}), defaults + " chat.readwrite");
  // A scope that the defaults already hold leaves the text unchanged, with the defaults' own
  // spelling.
  EXPECT_EQ(sign_in_scope_text({"user.read"}), defaults);
}

TEST(MicrosoftRules, CallbackValuesDecodeEachEscapeAsOneLatinCharacter) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  // A bad escape is dropped with the two characters after it, so "%zz1" leaves "1", and a cut-off
  // escape at the end vanishes. Plus signs turn into blanks before escapes yield their characters
  // or in the same pass, or "a%2Bb" would end as "a b".
  for (const Case& c : std::vector<Case>{
           {"%41", "A"},
           {"%C3%A9", "\u00C3\u00A9"},  // two characters, not é
           {"%zz1", "1"},
           {"ab%4", "ab"},
           {"ab%", "ab"},
           {"User+cancelled", "User cancelled"},
           {"a%2Bb", "a+b"},
       })
    EXPECT_EQ(decode_callback_value(c.raw), c.decoded) << c.raw;
}

TEST(MicrosoftRules, TheCallbackIsCheckedAgainstTheGeneratedState) {
  const std::string state = "S7a_generated-state0000";
  struct Case {
    std::string request;
    std::string result;
  };
  // The rows fix the order of the checks: the request line must be complete, then the state must
  // be present and equal to the letter, and only then is an error reported as Graph's sign-in gave
  // it. The path is not looked at, and of two codes the last one counts.
  for (const Case& c : std::vector<Case>{
           {"GET /anything?x=1&code=abc&state=" + state + " HTTP/1.1\r\n\r\n", "ok abc"},
           {"GET /oauth/callback?code=abc&state=s7a_generated-state0000 HTTP/1.1\r\n",
            "auth: state mismatch (CSRF check failed): got=s7a_generated-state0000 expected=" + state},
           {"GET /oauth/callback HTTP/1.1\r\n", "parse: no `code` in callback"},
           {"GET /oauth/callback?code=abc HTTP/1.1\r\n", "parse: no `state` in callback"},
           {"GET /oauth/callback?code=a&code=b&state=" + state + " HTTP/1.1\r\n", "ok b"},
           {"GET /oauth/callback?error=access_denied&error_description=User+cancelled&state=" + state + " HTTP/1.1\r\n",
            "auth: access_denied: User cancelled"},
           {"GET /oauth/callback?error=access_denied&state=" + state + " HTTP/1.1\r\n", "auth: access_denied: "},
           // Any local process may reach the port first: without the state its error is not believed.
           {"GET /oauth/callback?error=access_denied&error_description=Pick+me HTTP/1.1\r\n",
            "parse: no `state` in callback"},
           {"GET /oauth/callback?error=access_denied&state=forged HTTP/1.1\r\n",
            "auth: state mismatch (CSRF check failed): got=forged expected=" + state},
           {"GET /oauth/callback?code=abc&state=" + state, "parse: no request line"},
           {"", "parse: no request line"},
       }) {
    // Failures of the parser and of the check are folded into one string, so a row need not say
    // which of the two steps refused it.
    auto params = parse_callback_request(c.request);
    const std::string got = !params ? outcome(params.error()) : [&] {
      auto code = check_callback(*params, state);
      return code ? "ok " + *code : outcome(code.error());
    }();
    EXPECT_EQ(got, c.result) << c.request;
  }
  // A reported description is cut at 400 characters.
  auto params = parse_callback_request("GET /?error=e&error_description=" + std::string(500, 'd') + "&state=" + state +
                                       " HTTP/1.1\r\n");
  ASSERT_TRUE(params);
  // The 400 characters apply to the description alone; the error code and its separator come on
  // top.
  EXPECT_EQ(check_callback(*params, state).error().message, "e: " + std::string(400, 'd'));
}

TEST(MicrosoftRules, GraphPathsTravelWithEncodedBlanksAndErrorsQuoteWholeCharacters) {
  EXPECT_EQ(graph_url("/me/messages?$orderby=receivedDateTime desc"),
            "https://graph.microsoft.com/v1.0/me/messages?$orderby=receivedDateTime%20desc");
  // The excerpt counts characters: 399 plus the accented one make 400, though they take 401 bytes.
  // A cut at 400 bytes would split that last character and leave invalid UTF-8.
  const std::string body = std::string(399, 'x') + "é" + "tail";
  EXPECT_EQ(error_body_excerpt(body), std::string(399, 'x') + "é");
  EXPECT_EQ(error_body_excerpt("short"), "short");
}

}  // namespace
}  // namespace zorvik::microsoft
