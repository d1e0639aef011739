// The strict JSON reader against the reader it replaced (the JSON library's event reader with
// the old builder, tests/support/json_strict_reference.h): the same value, kind for kind, and the
// same error text for every text, over a table of hand-made cases and a seeded stream of
// mutations of real undo manifests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_strict_reference.h"
#include "support/test_support.h"

#include "base/json.h"

namespace zorvik::test {
namespace {

// Every entry point, each beside its reference; empty when all agree.
std::string strict_readers_difference(std::string_view text) {
  std::string out;
  auto note = [&](std::string_view which, std::string difference) {
    if (!difference.empty()) out += std::string(which) + ": " + difference + "\n";
  };
  note("free-form", strict_reader_difference(text, parse_json_strict(text), reference_parse_json_strict(text)));
  note("ordered",
       strict_reader_difference(text, parse_ordered_json_strict(text), reference_parse_ordered_json_strict(text)));
  for (std::string_view member : {"m", "targets"})
    note("later wins in " + std::string(member),
         strict_reader_difference(text, parse_json_strict_later_wins_in(text, member),
                                  reference_parse_json_strict_later_wins_in(text, member)));
  return out;
}

std::string strict_nested(int levels, char open, char close) {
  return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}

std::string strict_nested_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

std::vector<std::string> strict_hand_made_cases() {
  // The cases in groups, many to a line.
  // clang-format off
  std::vector<std::string> cases = {
      // Plain values and white space.
      "", " ", "\n\r\t ", "null", "true", "false", " 1 ", "\"\"", "[]", "{}", "[ ]", "{ }", "\n[\n1,\n2\n]\n",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"({"z":1,"a":2,"m":3})", "[[],{},[[]],{\"a\":{}}]",
      // Text after the value: a NUL ends the input as the library read it.
      std::string("{}\0garbage", 10), std::string("1\0", 2), std::string("\0", 1), std::string("[\0]", 3),
      "{} {}", "1 2", "1 x", "[] ]", "{}}", "true false", "\"a\" \"b\"", "1,", "null:",
      // Literals.
      "tru", "tr", "t", "nul", "nulL", "fals", "falsy", "truex", "[tru]", "{\"a\":nul}", "x", "[x]", "{\"a\":x}",
      "True", "NULL", "'a'", "+1", ".5", "[,]", "[1,]", "[1 2]", "[1;2]", "{,}", "{\"a\":1,}", "{\"a\" 1}",
      "{\"a\":1 \"b\":2}", "{1:2}", "{null:1}", "{\"a\"}", "{\"a\":}", "{:1}", "[}", "{]", "]", "}", ":", ",",
      "{\"a\":1]", "[1}", "[", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "[1", "[1,", "{\"a\":[1,{\"b\":",
      // Numbers: kinds, edges of the integer types, fractions, exponents, their faults.
      "0", "-0", "0.0", "-0.0", "1", "-1", "01", "-01", "00", "1.", "1.e5", "1e", "1e+", "1e-", "1E5", "1e+5",
      "1e-5", "1.5e3", "-1.5E-3", "1x", "-", "-a", "--1", "-.5", "1.5.5", "0x10", "1e5.5", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "99999999999999999999999", "-99999999999999999999999", "1234567890123456789",
      "12345678901234567890", "-1234567890123456789", "1e308", "1.7976931348623157e308", "1.7976931348623159e308",
      "1e309", "-1e309", "1e999999", "[1e400]", "{\"a\":-1e400}", "1e-400", "4.9e-324", "2.4e-324", "2.5e-324",
      "2.2250738585072011e-308", "0.1", "0.30000000000000004", "123456789012345678901234567890.5e-10",
      "3.14159265358979323846264338327950288", "1E400 x", "[1e400 x", "1 \n", "[1\n2]", "{\"a\":1\n\"b\":2}",
      "{\n1\n}", "[\n1\n x]", "{\"a\" 1\n}", "\n\n  12\n  34", "1\r\n2", "[1e5\n2]",
      // Strings: escapes, surrogates, control characters, UTF-8.
      R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u0041\u00e9\u20AC")", R"("\uD83D\uDE00")", R"("\ud83d\ude00")",
      R"("\uD83D")", R"("\uD83Dx")", R"("\uD83D\x")", R"("\uD83D\u0041")", R"("\uD83D\uD83D")", R"("\uDE00")",
      R"("\uDBFF\uDFFF")", R"("\uD800\uDC00")", R"("\u12")", R"("\u12G4")", R"("\u")", R"("\uD83D\u12")",
      R"("\uD83D\)", R"("\uD83D)", R"("\q")", R"("\)", R"("\ ")", R"("\U0041")", "\"abc", "\"", "[\"a", "{\"a",
      "{\"a\":\"b", "\"a\tb\"", "\"a\nb\"", "\"\x01\"", "\"\x1f\"", "\"\x7f\"", std::string("\"\0\"", 3),
      "\"caf\xC3\xA9\"", "\"\xC3\"", "\"\xC3x\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xC2\x80\"", "\"\xDF\xBF\"",
      "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"", "\"\xE0\xA0\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"",
      "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"", "\"\xE2\x82\"", "\"\xE2\x82", "\"\xF0\x9F\x98", "\xC3\xA9",
      "\"abcdefghijklmnopqrstuvwxyz0123456789\"", "\"abcdefgh\\\"ijklmnop\"", "\"abcdefghijklmnop\xC3\xA9qrstuvwx\"",
      "\"abcdefghijklm\x01nopqrstu\"", "{\"k\\u00e9y\":1}", "{\"a\\\"b\":1}", "{\"\":1}", "{\"\":1,\"\":2}",
      // Byte order marks.
      "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB\xBF 1", "\xEF\xBB", "\xEF", "\xEF\xBBx", "\xEFx",
      "\xEF\xBB\xBF\xEF\xBB\xBF", " \xEF\xBB\xBF{}", "\xBB\xBF",
      // Repeated keys, and the one object that may repeat them.
      R"({"a":1,"a":2})", R"({"x":{"a":1,"a":1}})", R"([{"a":1},{"a":2}])", R"({"a":{"b":1},"b":2})",
      R"({"m":{"a":1,"a":2}})", R"({"m":{"a":1,"a":{"b":2}}})", R"({"m":{"a":{"b":1,"b":2}}})",
      R"({"m":[{"a":1,"a":2}]})", R"([{"m":{"a":1,"a":2}}])", R"({"m":1,"m":2})", R"({"x":{"m":{"a":1,"a":2}}})",
      R"({"m":{"a":1},"n":{"a":1,"a":2}})", R"({"targets":{"a":[1],"a":[2,3]}})", R"({"a":1,"a":tru})",
      R"({"a":1,"a" x})", R"({"b":1,"a":2,"b":3})",
      // Nesting at and past the bound, and faults behind it.
      strict_nested(512, '[', ']'), strict_nested(513, '[', ']'), strict_nested_objects(512),
      strict_nested_objects(513),
      std::string(513, '[') + "x", std::string(512, '[') + "x", std::string(600, '{'),
      // What the reference quoted (its erasure stops at a quoted "'; expected "): these must agree.
      R"({"a":"'; expected x)", R"({"a" "'; expected x)", R"(["'; expected x", tru])",
  };
  // clang-format on
  // Every byte on its own, and after an opening bracket and inside a string.
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    cases.push_back(byte);
    cases.push_back("[" + byte);
    cases.push_back("\"a" + byte + "\"");
    cases.push_back("{\"a\"" + byte);
    cases.push_back("\"\\" + byte + "\"");
  }
  return cases;
}

TEST(JsonStrictReader, AgreesWithTheEventReaderOnHandMadeCases) {
  for (const auto& text : strict_hand_made_cases()) {
    const std::string difference = strict_readers_difference(text);
    EXPECT_TRUE(difference.empty()) << "text: " << testing::PrintToString(text) << "\n" << difference;
  }
}

TEST(JsonStrictReader, KeepsNumberKindsAndValues) {
  struct Case {
    const char* text;
    Json::value_t kind;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_integer},
      {"0", Json::value_t::number_unsigned},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_json_strict("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parse_json_strict("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(std::signbit(parse_json_strict("-0.0")->get<double>()));
  EXPECT_EQ(parse_json_strict("1e999").error().message,
            "[json.exception.out_of_range.406] number overflow parsing '1e999'");
}

// The errors' texts as callers and people see them: where reading stopped, what was read, what
// was expected.
TEST(JsonStrictReader, NamesWhereAndWhyReadingStopped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"{\"a\":1,}",
       "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {"{\n  \"a\": tru\n}", "parse error at line 3, column 0: syntax error while parsing value - invalid literal"},
      {"[1 2\n]",
       "parse error at line 1, column 0: syntax error while parsing array - unexpected number literal; expected ']'"},
      {"{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; expected end of "
       "input"},
      {"\"\\uDE00\"",
       "parse error at line 1, column 7: syntax error while parsing value - invalid string: surrogate "
       "U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"\xEF\xBB",
       "parse error at line 1, column 3: syntax error while parsing value - invalid BOM; must be 0xEF "
       "0xBB 0xBF if given"},
      {"\"\x01\"",
       "parse error at line 1, column 2: syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code, "parse");
    EXPECT_EQ(parsed.error().message, message) << testing::PrintToString(text);
  }
}

// The event reader's text kept whatever followed a quoted "'; expected " of the text it stopped
// in, so a key or token there reached the message; the reader quotes nothing.
TEST(JsonStrictReader, NeverQuotesTheTextItStoppedIn) {
  for (const std::string text : {R"({"token":"'; expected SEEDTEXT)", R"(["'; expected SEEDTEXT", tru])"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message.find("SEEDTEXT"), std::string::npos) << parsed.error().message;
    auto reference = reference_parse_json_strict(text);
    ASSERT_FALSE(reference.has_value());
    EXPECT_NE(reference.error().message.find("SEEDTEXT"), std::string::npos) << reference.error().message;
  }
}

// Bytes that mean something to a reader, which a random byte would seldom be.
constexpr char kJsonStrictMutationText[] =
    "{}[]:,\"\\ \n\t\r0123456789-+.eEtrufalsn\x00\xEF\xBB\xBF\xC3\xA9\xED\xA0\xF0\x9F\x80/bu";
// The NUL byte included.
constexpr std::string_view kJsonStrictMutationBytes(kJsonStrictMutationText, sizeof kJsonStrictMutationText - 1);

std::string strict_mutated(std::string text, std::mt19937_64& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int s = 0; s < steps && !text.empty(); ++s) {
    const std::size_t at = random() % text.size();
    const char meaningful = kJsonStrictMutationBytes[random() % kJsonStrictMutationBytes.size()];
    switch (random() % 8) {
      case 0:
        text[at] = static_cast<char>(random() % 256);
        break;
      case 1:
      case 2:
        text[at] = meaningful;
        break;
      case 3:
        text.insert(at, 1, meaningful);
        break;
      case 4:
        text.erase(at, 1 + random() % 8);
        break;
      case 5: {
        // A piece of the text again elsewhere: repeated keys, members and brackets.
        const std::size_t from = random() % text.size();
        const std::size_t length = std::min<std::size_t>(1 + random() % 64, text.size() - from);
        text.insert(at, text.substr(from, length));
        break;
      }
      case 6:
        text.resize(at);
        break;
      default: {
        static constexpr std::string_view kPieces[] = {
            "\\u", "\\uD83D", "\\uDE00", "1e400", "-0", "\"a\":1,", "1.", "\\", "\r\n", "18446744073709551616"};
        const auto piece = kPieces[random() % std::size(kPieces)];
        text.insert(at, piece);
        break;
      }
    }
  }
  return text;
}

TEST(JsonStrictReader, AgreesWithTheEventReaderOnMutatedManifests) {
  const std::string corpus = std::string(ZORVIK_SOURCE_DIR) + "/fuzz/corpus/json/";
  std::vector<std::string> seeds;
  for (const char* name : {"manifest-existing", "manifest-new", "object", "nested", "duplicate"}) {
    seeds.push_back(read_text_file(corpus + name));
    ASSERT_FALSE(seeds.back().empty()) << name;
    ASSERT_TRUE(strict_readers_difference(seeds.back()).empty()) << name;
  }
  ASSERT_TRUE(parse_json_strict(seeds[0]).has_value()) << parse_json_strict(seeds[0]).error().message;
  std::mt19937_64 random(20261220);
  int refused = 0;
  constexpr int kMutations = 4000;
  for (int i = 0; i < kMutations; ++i) {
    const std::string text = strict_mutated(seeds[static_cast<std::size_t>(i) % seeds.size()], random);
    const std::string difference = strict_readers_difference(text);
    ASSERT_TRUE(difference.empty()) << "mutation " << i << ": " << testing::PrintToString(text) << "\n" << difference;
    refused += parse_json_strict(text).has_value() ? 0 : 1;
  }
  // Both outcomes are exercised: most mutations break the text, some leave it readable.
  EXPECT_GT(refused, kMutations / 2);
  EXPECT_LT(refused, kMutations);
}

}  // namespace
}  // namespace zorvik::test
