// The shared codecs: JSON forms and the strict reader, base64, digests, Unicode helpers.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/mman.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"

namespace zorvik {
namespace {

TEST(JsonText, EscapesOnlyWhatMustBeEscaped) {
  const std::string text = std::string("q\"b\\s/\x01\x1f\n\t") + "é€😀";
  EXPECT_EQ(json_quote(text), std::string("\"q\\\"b\\\\s/\\u0001\\u001f\\n\\t") + "é€😀\"");
}

TEST(JsonText, RecordsKeepOrderAndFreeFormObjectsSortByBytes) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = Json::array();
  record["mid"] = Json::object();
  EXPECT_EQ(json_text(record), R"({"zeta":1,"alpha":[],"mid":{}})");
  EXPECT_EQ(json_text(record, JsonStyle::pretty), "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {}\n}");

  Json free_form;
  free_form["b"] = 1;
  free_form["B"] = 2;
  free_form["a"] = 3;
  free_form["é"] = 4;
  EXPECT_EQ(json_text(free_form), R"({"B":2,"a":3,"b":1,"é":4})");
}

TEST(JsonText, IllFormedUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(json_quote("a\xff"
                       "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// The compact and pretty writers must give exactly the library's own text for every value, or
// every signed record and digest made from a JSON text, and every stored file, would change.
TEST(JsonText, BothFormsAreTheLibrarysOwnByteForByte) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  Json nested;
  nested["k\x01\"\\"] = Json::array({1, -2, 3.5, -0.0, 1e300, 0.1, 18446744073709551615ULL, nullptr, true, false});
  nested["empty"] = Json::object();
  nested["list"] =
      Json::array({Json::array(), Json::object(), "", every_byte, Json::array({Json::object({{"a", 1}})})});
  nested["text"] = "é€😀 \x7f\u2028 /";
  OrderedJson record;
  record["zeta"] = nested;
  record["alpha"] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Json> free_form = {
      nested,
      Json(every_byte),
      Json(nullptr),
      Json(42),
      Json(2.5e-8),
      Json("a\xff"
           "b"),
      Json::array({"ok", "\xc3\x28", Json::object({{"x", "\xed\xa0\x80"}})}),
      Json::binary({1, 2, 3}),
      Json::object({{"bytes", Json::binary({4, 5})}}),
  };
  for (const auto& [style, indent] : {std::pair{JsonStyle::compact, -1}, std::pair{JsonStyle::pretty, 2}}) {
    SCOPED_TRACE(indent);
    OrderedJson with_bad_key = record;
    EXPECT_EQ(json_text(record, style), record.dump(indent));
    with_bad_key["\xff key"] = 1;  // ill-formed in a key
    for (const Json& value : free_form) {
      EXPECT_EQ(json_text(value, style), value.dump(indent, ' ', false, Json::error_handler_t::replace))
          << value.type_name();
      auto strict = json_text_strict(value, style);
      bool library_refuses = false;
      try {
        (void)value.dump(indent, ' ', false, Json::error_handler_t::strict);
      } catch (const nlohmann::json::exception&) {
        library_refuses = true;
      }
      EXPECT_EQ(strict.has_value(), !library_refuses) << value.type_name();
      if (strict) {
        EXPECT_EQ(*strict, json_text(value, style));
      }
    }
    EXPECT_EQ(json_text(with_bad_key, style),
              with_bad_key.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
    EXPECT_FALSE(json_text_strict(with_bad_key, style).has_value());
  }
}

// Texts are passed over eight bytes at a time: a byte to escape is found wherever it falls in a
// word, next to multi-byte characters as well as plain ones.
TEST(JsonText, EveryByteToEscapeIsFoundAtEveryPosition) {
  const std::string filler =
      "ab\xc3\xa9"
      "cdefgh\xe2\x82\xac"
      "ijklmnop";  // 20 bytes, two of them characters
  for (int c = 0; c < 0x80; ++c) {
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      std::string text = filler;
      text.insert(at, 1, static_cast<char>(c));
      const Json value(text);
      ASSERT_EQ(json_text(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
          << "byte " << c << " at " << at;
    }
  }
}

struct StrictCase {
  const char* text;
  bool ok;
  const char* error_part;
};

TEST(JsonStrictReader, RejectsWhatLenientReadersAccept) {
  const std::vector<StrictCase> cases = {
      {R"({"a":1})", true, ""},
      {" \n{\"a\":1}\r\n\t", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {R"({"x":{"a":1,"a":1}})", false, "duplicate field `a`"},
      {R"([{"a":1},{"a":2}])", true, ""},  // the same key in sibling objects is fine
      {R"({"a":{"b":1},"b":2})", true, ""},
      {R"({"a":1} {"b":2})", false, ""},  // trailing data
      {R"({"a":1}x)", false, ""},
      {R"({"a":1,})", false, ""},
      {"{\"a\":\"\xff\"}", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok && *c.error_part) {
      EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos) << parsed.error().message;
    }
  }
}

TEST(JsonStrictReader, RefusesNestingThatWouldExhaustTheStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto parsed = parse_json_strict(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "nesting deeper than 512 levels");
  EXPECT_TRUE(parse_json_strict(std::string(100, '[') + std::string(100, ']')).has_value());
}

// Values built in memory are not bounded by the reader: the walks that copy or write them
// hold any depth. {"a":{"a":...{"token":"t","z":1}...}}, 200,000 objects deep.
TEST(JsonWalks, CopyAndCanonicalFormHoldAnyDepth) {
  constexpr int kDepth = 200000;
  Json value = {{"token", "t"}, {"z", 1}};
  for (int i = 1; i < kDepth; ++i) {
    Json outer = Json::object();
    outer["a"] = std::move(value);
    value = std::move(outer);
  }
  auto text = canonical_json(value);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  std::string expected;
  for (int i = 1; i < kDepth; ++i) expected += R"({"a":)";
  expected += R"({"token":"t","z":1})" + std::string(kDepth - 1, '}');
  EXPECT_EQ(*text, expected);

  const Json copy = json_copy_redacting(
      value, [](std::string_view name) { return name == "token"; }, "hidden");
  const Json* inner = &copy;
  for (int i = 1; i < kDepth; ++i) {
    ASSERT_TRUE(inner->is_object() && inner->size() == 1 && inner->contains("a")) << "level " << i;
    inner = &(*inner)["a"];
  }
  EXPECT_EQ(json_text(*inner), R"({"token":"hidden","z":1})");
}

// Files read with this reader hold keys and tokens: a broken value must not reach the message.
TEST(JsonStrictReader, ErrorsNeverQuoteTheText) {
  for (const std::string text : {"{\"privateKey\": \"SEEDTEXT\x01\"}", "{\"privateKey\": \"SEEDTEXT\\q\"}",
                                 "{\"privateKey\": \"SEEDTEXT", "{\"token\": SEEDTEXT}"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message.find("SEEDTEXT"), std::string::npos) << parsed.error().message;
    EXPECT_TRUE(parsed.error().message.starts_with("parse error at line 1, column ")) << parsed.error().message;
  }
}

TEST(JsonFieldReaders, NameTheFieldThatWasWrong) {
  auto doc = parse_json_strict(R"({"port":80,"token":"x","neg":-1,"flag":true})").value();
  EXPECT_EQ(json_field::u64(doc, "port").value(), 80u);
  EXPECT_EQ(json_field::string(doc, "token").value(), "x");
  EXPECT_EQ(json_field::string(doc, "missing").error().message, "missing field `missing`");
  EXPECT_EQ(json_field::string(doc, "port").error().message,
            "invalid type for field `port`: expected a string, found a number");
  EXPECT_FALSE(json_field::u64(doc, "neg").has_value());
  EXPECT_EQ(json_field::i64(doc, "neg").value(), -1);
  EXPECT_TRUE(json_field::boolean(doc, "flag").value());
  EXPECT_EQ(json_field::only_known(doc, {"port", "token", "neg"}).error().message,
            "unknown field `flag`, expected one of `port`, `token`, `neg`");
  EXPECT_TRUE(json_field::only_known(doc, {"port", "token", "neg", "flag"}).has_value());
}

// The optional readers take absent and null alike for none and still refuse a wrong type; a
// record in member order is read by the same readers with the same texts.
TEST(JsonFieldReaders, OptionalMembersReadAlikeInBothJsonTypes) {
  const std::string text = R"({"nothing":null,"count":7,"neg":-2,"flag":false,"word":"w"})";
  const Json free_form = parse_json_strict(text).value();
  const OrderedJson ordered = parse_ordered_json_strict(text).value();
  EXPECT_EQ(json_field::optional_u64(free_form, "missing").value(), std::nullopt);
  EXPECT_EQ(json_field::optional_boolean(free_form, "nothing").value(), std::nullopt);
  EXPECT_EQ(json_field::optional_u32(free_form, "count").value(), 7u);
  EXPECT_EQ(json_field::optional_number(free_form, "neg").value(), -2.0);
  EXPECT_EQ(json_field::optional_string_list(free_form, "nothing").value(), std::nullopt);
  EXPECT_EQ(json_field::optional_array(free_form, "nothing").value(), nullptr);
  EXPECT_EQ(json_field::optional_i64(ordered, "neg").value(), -2);
  EXPECT_EQ(json_field::optional_boolean(ordered, "flag").value(), false);
  EXPECT_EQ(json_field::optional_string(ordered, "nothing").value(), std::nullopt);
  EXPECT_EQ(json_field::u64(ordered, "missing").error().message, "missing field `missing`");
  // A wrong type is the same error whichever reader and JSON type meet it.
  const std::string word_is_no_count = "invalid type for field `word`: expected an unsigned integer, found a string";
  EXPECT_EQ(json_field::optional_u64(free_form, "word").error().message, word_is_no_count);
  EXPECT_EQ(json_field::optional_u64(ordered, "word").error().message, word_is_no_count);
  EXPECT_EQ(json_field::optional_u64(free_form, "neg").error().code, "parse");
  EXPECT_EQ(json_field::optional_array(ordered, "flag").error().message,
            "invalid type for field `flag`: expected an array, found a boolean");
}

// Records whose texts were settled with other words keep them through the wording.
TEST(JsonFieldReaders, TheWordingReplacesTheExpectationAndCanLeaveTheKindFoundOut) {
  const Json doc = parse_json_strict(R"({"n":1.5,"s":"x"})").value();
  struct Case {
    Result<bool> read;
    const char* message;
  };
  const Case cases[] = {
      {json_field::boolean(doc, "s"), "invalid type for field `s`: expected a boolean, found a string"},
      {json_field::boolean(doc, "s", json_field::kWithoutFound), "invalid type for field `s`: expected a boolean"},
      {json_field::boolean(doc, "n", {.expected = "yes or no"}),
       "invalid type for field `n`: expected yes or no, found a number"},
      {json_field::boolean(doc, "n", {.expected = "yes or no", .name_found = false}),
       "invalid type for field `n`: expected yes or no"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.read.has_value()) << c.message;
    EXPECT_EQ(c.read.error().message, c.message);
  }
  // The wording is for type errors only: a missing member reads as before.
  EXPECT_EQ(json_field::i64(doc, "gone", json_field::kWithoutFound).error().message, "missing field `gone`");
}

TEST(JsonKindName, EachWordingNamesEveryKind) {
  using enum JsonKindWords;
  struct Case {
    Json value;
    std::string_view plain, numbers, containers;
  };
  const Case cases[] = {
      {Json(nullptr), "null", "null", "null"},
      {Json(true), "a boolean", "a boolean", "a boolean"},
      {Json(-3), "a number", "an integer", "a number"},
      {Json(3u), "a number", "an integer", "a number"},
      {Json(0.5), "a number", "a fractional number", "a number"},
      {Json("t"), "a string", "a string", "a string"},
      {Json::array(), "an array", "an array", "a sequence"},
      {Json::object(), "an object", "an object", "a map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_kind_name(c.value.type()), c.plain) << c.value;
    EXPECT_EQ(json_kind_name(c.value.type(), integer_or_fraction), c.numbers) << c.value;
    EXPECT_EQ(json_kind_name(c.value.type(), sequence_or_map), c.containers) << c.value;
  }
}

TEST(Base64, EncodesInBothAlphabetsWithAndWithoutPadding) {
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(base64::encode(bytes, base64::Form::standard), "+//+");
  EXPECT_EQ(base64::encode(bytes, base64::Form::url), "-__-");
  EXPECT_EQ(base64::encode(std::string_view("ab"), base64::Form::standard), "YWI=");
  EXPECT_EQ(base64::encode(std::string_view("ab"), base64::Form::url_unpadded), "YWI");
  EXPECT_EQ(base64::encode(std::string_view(""), base64::Form::standard), "");
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* text;
    base64::Form form;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"YWI=", base64::Form::standard, true},
      {"YWI", base64::Form::standard, false},  // padding missing
      {"YWI", base64::Form::url_unpadded, true},
      {"YWI=", base64::Form::url_unpadded, false},  // padding where none belongs
      {"YWJ=", base64::Form::standard, false},      // non-zero trailing bits
      {"YWJ", base64::Form::url_unpadded, false},
      {"YW I=", base64::Form::standard, false},  // stray character
      {"YWI=\n", base64::Form::standard, false},
      {"-__-", base64::Form::standard, false},  // wrong alphabet
      {"+//+", base64::Form::url, false},
      {"-__-", base64::Form::url, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::decode(c.text, c.form).has_value(), c.ok) << c.text;
  }
  auto bytes = base64::decode("YWI=", base64::Form::standard).value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ab");
}

// Only the form's own characters decode: a byte from 0x80 up is not "/" (some libsodium
// releases read it so), nor is any control character or other ASCII.
TEST(Base64, RefusesEveryByteOutsideTheAlphabet) {
  const base64::Form forms[] = {base64::Form::standard, base64::Form::standard_unpadded, base64::Form::url,
                                base64::Form::url_unpadded};
  for (base64::Form form : forms) {
    EXPECT_FALSE(base64::decode("aGVsbG4gd\xff\xff\xff\xff"
                                "29y",
                                form)
                     .has_value());
    const bool url = form == base64::Form::url || form == base64::Form::url_unpadded;
    const std::string good = url ? "ab__" : "ab//";
    ASSERT_TRUE(base64::decode(good, form).has_value()) << good;
    for (int byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      const bool own = std::isalnum(byte) != 0 || c == (url ? '-' : '+') || c == (url ? '_' : '/');
      if (own) continue;
      std::string text = good;
      text[3] = c;
      EXPECT_FALSE(base64::decode(text, form).has_value()) << "byte " << byte;
    }
  }
}

TEST(Digests, Sha256AndHmacMatchKnownVectors) {
  EXPECT_EQ(sha256_hex_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231, test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hex_lower(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// HMAC is built on our own digest; libsodium's HMAC is the reference, over keys shorter than,
// equal to and longer than the 64-byte block and messages across the padding boundaries.
TEST(Digests, HmacAgreesWithLibsodiumAcrossKeyAndMessageLengths) {
  std::mt19937 random(7);
  for (const std::size_t key_size : {0, 1, 32, 63, 64, 65, 128, 200}) {
    for (const std::size_t message_size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
      std::string key(key_size, '\0');
      std::string message(message_size, '\0');
      for (char& c : key) c = static_cast<char>(random());
      for (char& c : message) c = static_cast<char>(random());
      std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> expected{};
      crypto_auth_hmacsha256_state state;
      crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
      crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
      crypto_auth_hmacsha256_final(&state, expected.data());
      EXPECT_EQ(hex_lower(hmac_sha256(key, message)), hex_lower(expected)) << key_size << " " << message_size;
    }
  }
}

// The digest is computed two ways (the processor's SHA instructions where present, portable
// code otherwise); both must give the standard's answers, and a stream fed in uneven parts the
// same answer as one call, across every padding length.
TEST(Digests, Sha256AgreesAcrossComputationsAndPartitions) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : vectors) {
    EXPECT_EQ(hex_lower(sha256(text)), digest) << text.size();
    EXPECT_EQ(hex_lower(sha256_portable(text)), digest) << text.size();
  }
  std::mt19937 random(7);
  std::string bytes(300000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  sizes.push_back(bytes.size());
  for (const std::size_t n : sizes) {
    const std::string_view part(bytes.data(), n);
    const Sha256Digest whole = sha256(part);
    ASSERT_EQ(whole, sha256_portable(part)) << n;
    Sha256Stream stream;
    for (std::size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 97 + 1) {
      stream.update(part.substr(at, std::min(step, n - at)));
    }
    ASSERT_EQ(stream.finish(), whole) << n;
  }
}

TEST(Digests, ConstantTimeEqualComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(Secrets, WipeClearsTheWholeCapacity) {
  std::string secret(64, 's');
  secret.resize(3);
  const char* data = secret.data();
  const std::size_t capacity = secret.capacity();
  secure_wipe(secret);
  EXPECT_TRUE(secret.empty());
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
}

TEST(Unicode, CountsScalarsNotBytes) {
  EXPECT_EQ(unicode::count_scalars(""), 0u);
  EXPECT_EQ(unicode::count_scalars("aé€😀"), 4u);
  EXPECT_EQ(unicode::count_scalars("a\xff"
                                   "b"),
            3u);
}

TEST(Unicode, FullLowerCasingAppliesFinalSigma) {
  EXPECT_EQ(unicode::to_lower_full("ΟΔΟΣ ΣΑΣ"), "οδος σας");
  EXPECT_EQ(unicode::to_lower_full("İ"), "i\xCC\x87");  // full mapping grows the text
  EXPECT_EQ(unicode::to_lower_full("IGNORE Previous"), "ignore previous");
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  EXPECT_TRUE(unicode::is_white_space(U'\u00A0'));
  EXPECT_TRUE(unicode::is_white_space(U'\u3000'));
  EXPECT_TRUE(unicode::is_white_space(U'\u2028'));
  EXPECT_FALSE(unicode::is_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_EQ(unicode::trim_white_space("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(unicode::trim_white_space(" \t "), "");
  const auto pieces = unicode::split_white_space("  one\u2003two\n\nthree ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], "two");
}

TEST(Unicode, LinesEndAtLineFeedsAndLoseACarriageReturn) {
  using Lines = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, Lines>> cases = {
      {"", {}},           {"one", {"one"}},           {"one\n", {"one"}}, {"one\r\ntwo\r", {"one", "two"}},
      {"\n\n", {"", ""}}, {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(unicode::lines_of(text), lines) << text;
}

TEST(Unicode, JoinedLinesHaveALineFeedBetweenEachTwo) {
  EXPECT_EQ(unicode::join_lines({}), "");
  EXPECT_EQ(unicode::join_lines({"one"}), "one");
  EXPECT_EQ(unicode::join_lines({"", "two", ""}), "\ntwo\n");
}

// ASCII is answered without ICU; the answers must be ICU's own.
TEST(Unicode, AsciiPropertiesAreIcusOwn) {
  for (UChar32 c = 0; c < 0x80; ++c) {
    const auto scalar = static_cast<char32_t>(c);
    EXPECT_EQ(unicode::is_white_space(scalar), u_isUWhiteSpace(c) != 0) << c;
    const auto type = u_charType(c);
    const bool number = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    EXPECT_EQ(unicode::is_alphanumeric(scalar), u_isUAlphabetic(c) != 0 || number) << c;
  }
}

TEST(Unicode, CutsNeverSplitACharacter) {
  const std::string text = "ab😀c";  // the emoji is 4 bytes at offsets 2..5
  EXPECT_EQ(unicode::cut_at_byte_limit(text, 2), "ab");
  EXPECT_EQ(unicode::cut_at_byte_limit(text, 3), "ab");
  EXPECT_EQ(unicode::cut_at_byte_limit(text, 5), "ab");
  EXPECT_EQ(unicode::cut_at_byte_limit(text, 6), "ab😀");
  EXPECT_EQ(unicode::cut_at_byte_limit(text, 100), text);
  EXPECT_EQ(unicode::take_scalars(text, 3), "ab😀");
  EXPECT_EQ(unicode::take_scalars(text, 0), "");
}

TEST(Unicode, SlugifyKeepsOnlyCodeCharactersAndBoundsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Model Error: Timeout", "odelrrorimeout"},
      {"", "other"},
      {"ÉCOLE ÀÉ", "other"},
      {"rate_limit.v2-x", "rate_limit.v2-x"},
      {std::string(60, 'q'), std::string(48, 'q')},
      {"é" + std::string(50, '1'), std::string(48, '1')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode::slugify_bounded(in), out) << in;
}

TEST(Unicode, IllFormedInputIsRepaired) {
  EXPECT_TRUE(unicode::is_valid_utf8("é😀"));
  EXPECT_FALSE(unicode::is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(unicode::is_valid_utf8("\xf0\x9f\x98"));  // a cut four-byte character
  EXPECT_EQ(unicode::to_valid_utf8("a\xc3"), "a\xEF\xBF\xBD");
  const std::string r = "\xEF\xBF\xBD";
  // Each maximal ill-formed subpart is one replacement; the byte that breaks it starts anew.
  EXPECT_EQ(unicode::to_valid_utf8("\xe0\x80"
                                   "a"),
            r + r + "a");  // overlong: 80 is below A0
  EXPECT_EQ(unicode::to_valid_utf8("\xf0\x9f\x98"
                                   "a"),
            r + "a");                                                    // one cut character
  EXPECT_EQ(unicode::to_valid_utf8("\xf4\x90\x80\x80"), r + r + r + r);  // above U+10FFFF
  EXPECT_EQ(unicode::to_valid_utf8("\xc0\xaf\xff"), r + r + r);
}

// The decoder agrees with ICU's own on every short byte string, valid or not.
TEST(Unicode, DecodingMatchesIcuOnRandomBytes) {
  std::mt19937 rng(7);
  const std::string alphabet = "a\x80\x8f\x90\x9f\xa0\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 8, '\0');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::vector<char32_t> ours;
    for (std::size_t pos = 0; pos < text.size();) ours.push_back(unicode::next_scalar(text, pos));
    std::vector<char32_t> icu;
    bool icu_valid = true;
    for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
      UChar32 c = 0;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
      icu_valid = icu_valid && c >= 0;
      icu.push_back(c < 0 ? unicode::kReplacement : static_cast<char32_t>(c));
    }
    ASSERT_EQ(ours, icu) << testing::PrintToString(text);
    ASSERT_EQ(unicode::is_valid_utf8(text), icu_valid) << testing::PrintToString(text);
  }
  // Longer texts, mostly ASCII, with a few bytes of the alphabet at any offset: the validator's
  // runs of sixteen ASCII bytes meet them at every position of a run and at the text's end.
  for (int round = 0; round < 20000; ++round) {
    std::string text(16 + rng() % 40, 'a');
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k)
      text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    bool icu_valid = true;
    for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
      UChar32 c = 0;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
      icu_valid = icu_valid && c >= 0;
    }
    ASSERT_EQ(unicode::is_valid_utf8(text), icu_valid) << testing::PrintToString(text);
  }
}

// Offsets past 2^31 bytes: 2 GiB of "a" (one memory page mapped over and over, so the test
// costs almost no memory) followed by one more byte, which the test can change. Most of the
// test's time goes to the processor mapping in a million pages, so one text serves every case.
class HugeText {
 public:
  HugeText() {
    constexpr std::size_t kBlock = std::size_t{2} << 20;
    region_ = static_cast<char*>(mmap(nullptr, size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (region_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    const int fd = memfd_create("huge-text", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, kBlock) != 0) throw std::runtime_error("memfd failed");
    void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memset(block, 'a', kBlock);
    munmap(block, kBlock);
    for (std::size_t at = 0; at < kBytesOfA; at += kBlock) {
      if (mmap(region_ + at, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
        throw std::runtime_error("mmap of a block failed");
    }
    close(fd);
    char* tail = static_cast<char*>(
        mmap(region_ + kBytesOfA, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
    if (tail == MAP_FAILED) throw std::runtime_error("mmap of the tail failed");
  }
  ~HugeText() { munmap(region_, size()); }
  void set_last(char last) { region_[kBytesOfA] = last; }
  std::string_view text() const { return {region_, kBytesOfA + 1}; }

  static constexpr std::size_t kBytesOfA = std::size_t{1} << 31;

 private:
  static constexpr std::size_t kPage = 4096;
  static std::size_t size() { return kBytesOfA + kPage; }
  char* region_ = nullptr;
};

TEST(Unicode, PositionsBeyondTwoGibibytesStayExact) {
  HugeText huge;
  huge.set_last('\xff');
  EXPECT_FALSE(unicode::is_valid_utf8(huge.text()));
  std::size_t pos = HugeText::kBytesOfA;
  EXPECT_EQ(unicode::next_scalar(huge.text(), pos), unicode::kReplacement);
  EXPECT_EQ(pos, HugeText::kBytesOfA + 1);

  huge.set_last('b');
  EXPECT_TRUE(unicode::is_valid_utf8(huge.text()));
  pos = HugeText::kBytesOfA;
  EXPECT_EQ(unicode::next_scalar(huge.text(), pos), U'b');
  EXPECT_EQ(unicode::cut_at_byte_limit(huge.text(), HugeText::kBytesOfA).size(), HugeText::kBytesOfA);
}

// Long texts are lower-cased in pieces cut after white space; where they are cut never
// changes the result as long as a piece can hold a word and the space after it.
TEST(Unicode, LowerCasingInPiecesEqualsWholeText) {
  const std::vector<std::string> texts = {"ΟΔΟΣ ΣΑΣ ΟΔΟΣ. Σ ΑΣ", "İSTANBUL İ i\n\tΣΣ ΣΣ\n"};
  for (const std::string& text : texts) {
    const std::string whole = unicode::to_lower_full(text);
    std::size_t longest_word = 0;
    for (std::string_view word : unicode::split_white_space(text)) longest_word = std::max(longest_word, word.size());
    for (std::size_t piece = longest_word + 1; piece <= text.size(); ++piece)
      EXPECT_EQ(unicode::detail::to_lower_full_in_pieces(text, piece), whole) << text << " in pieces of " << piece;
  }
  // Without white space the cut falls between characters, never inside one.
  EXPECT_EQ(unicode::detail::to_lower_full_in_pieces("ÉÉ😀A", 3), "éé😀a");
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {
TEST(EmptyInputs, DigestsAndEncodingsAcceptZeroBytes) {
  EXPECT_EQ(hex_lower(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_TRUE(base64::decode("", base64::Form::standard).value().empty());
  EXPECT_EQ(hex_lower(std::string_view()), "");
}
}  // namespace
}  // namespace zorvik
