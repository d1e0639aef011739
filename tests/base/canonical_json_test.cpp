// The canonical JSON writer, the length framing of signed payloads and the UUID reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/canonical_json.h"
#include "base/framing.h"
#include "base/json.h"
#include "base/uuid.h"
#include "support/test_support.h"

namespace zorvik {
namespace {

// Pins down the exact bytes of three text formats: canonical JSON, length-framed payloads and
// UUIDs. The canonical tests feed values to the writer and compare its bytes with literals, with a
// strict re-read or with Python's output. The framing tests check the append functions against
// frames built by hand, then read a payload back in the order it was written and give the reader
// damaged input. The UUID tests go from text to value and back. A changed expectation here means a
// changed format, so bytes written earlier would no longer match.
struct CanonicalCase {
  const char* what;
  Json value;
  std::string bytes;
};

TEST(CanonicalJson, WritesTheOneFormTheDigestsCover) {
  // Numbers keep their kind: 5 and 5.0 are equal in value but give different bytes. Floats are
  // fixed at 1e20 and 1e-6 and in exponent form at 1e21 and 1e-7, so these pairs hold both
  // switching points. JSON has no NaN or infinity, hence null. The U+0000 case passes a length
  // because a plain literal would end at the zero byte.
  const std::vector<CanonicalCase> cases = {
      {"integer", Json(5), "5"},
      {"float of the same value", Json(5.0), "5.0"},
      {"negative integer", Json(-17), "-17"},
      {"largest unsigned", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"smallest signed", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"1e21 in exponent form", Json(1e21), "1e21"},
      {"1e20 still fixed", Json(1e20), "100000000000000000000.0"},
      {"small in exponent form", Json(1.5e-7), "1.5e-7"},
      {"1e-7 in exponent form", Json(1e-7), "1e-7"},
      {"1e-6 still fixed", Json(1e-6), "0.000001"},
      {"shortest round trip", Json(0.1), "0.1"},
      {"fraction", Json(-2.5), "-2.5"},
      {"large with digits", Json(1.2345e25), "1.2345e25"},
      {"negative zero", Json(-0.0), "-0.0"},
      {"not a number", Json(std::nan("")), "null"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "null"},
      {"U+001F", Json("a\x1f"), "\"a\\u001f\""},
      {"U+0000", Json(std::string("\0", 1)), "\"\\u0000\""},
      {"short escapes", Json("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\""},
      {"quote and backslash", Json("\"\\"), "\"\\\"\\\\\""},
      {"é as its UTF-8 bytes", Json("é"), "\"\xC3\xA9\""},
      {"slash unescaped", Json("/"), "\"/\""},
      {"U+007F unescaped", Json("\x7f"), "\"\x7f\""},
      {"astral character raw", Json("😀"), "\"😀\""},
      {"literals", Json::array({true, false, nullptr}), "[true,false,null]"},
      {"keys in byte order at every depth", Json::parse(R"({"b":{"é":1,"z":2,"Z":3},"a":[{"y":0,"x":0}]})"),
       R"({"a":[{"x":0,"y":0}],"b":{"Z":3,"z":2,"é":1}})"},
      {"arrays keep their order", Json::parse("[2,1]"), "[2,1]"},
      {"empty containers", Json::parse(R"({"a":[],"b":{}})"), R"({"a":[],"b":{}})"},
  };
  for (const auto& c : cases) {
    auto bytes = canonical_json(c.value);
    ASSERT_TRUE(bytes) << c.what;
    EXPECT_EQ(*bytes, c.bytes) << c.what;
  }
}

TEST(CanonicalJson, ParsedNumbersKeepTheirKind) {
  // Whether a number has a fraction or an exponent decides its kind: 5.0 and 1e21 come back as
  // floats, while -0 is read as an integer and loses its sign. The last number is 2^64 - 1, which
  // would lose digits as a double.
  auto parsed = parse_json_strict(R"([5, 5.0, 1e21, -0, 18446744073709551615])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(canonical_json(*parsed).value(), "[5,5.0,1e21,0,18446744073709551615]");
}

TEST(CanonicalJson, EveryFloatReadsBackToTheSameDouble) {
  // These include the smallest subnormal and the largest finite double. 9007199254740993 is 2^53 +
  // 1, which no double holds, so v is already 9007199254740992 before it is written.
  for (double v : {1.0 / 3, 2.0 / 3 * 1e300, 4.9e-324, 1.7976931348623157e308, 123456.789e-12, 9007199254740993.0}) {
    const auto text = canonical_json(Json(v)).value();
    EXPECT_EQ(parse_json_strict(text).value().get<double>(), v) << text;
  }
}

TEST(CanonicalJson, RefusesTextThatIsNotWellFormedUtf8) {
  // The fault sits in a value, a key and an array element in turn: a byte UTF-8 never uses, a lead
  // byte with nothing after it, and an encoded surrogate.
  for (const Json& value : {Json("a\xff"), Json::object({{"k\xc3", 1}}), Json::array({"\xed\xa0\x80"})}) {
    auto bytes = canonical_json(value);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, "serialization_failed");
  }
}

TEST(CanonicalJson, RecordsKeepTheOrderTheyAreWrittenIn) {
  CanonicalJsonWriter w;
  // The writer's own keys stay in call order (z, a, m), but an object passed to value() is sorted,
  // so d, c comes out as c, d.
  w.begin_object().key("z").u64(1).key("a").value(Json::parse(R"({"d":1,"c":2})")).key("m").null().end_object();
  EXPECT_EQ(std::move(w).finish().value(), R"({"z":1,"a":{"c":2,"d":1},"m":null})");

  CanonicalJsonWriter unfinished;
  // The key has no value and the object is still open. The calls are chained, so the error is read
  // from finish().
  unfinished.begin_object().key("a");
  EXPECT_FALSE(std::move(unfinished).finish());
  CanonicalJsonWriter nameless;
  nameless.begin_object().u64(1).end_object();
  EXPECT_FALSE(std::move(nameless).finish());
}

// Python's json module is an independent writer of the same form for texts, integers, sorting
// and the floats whose shortest forms both agree on; it must produce the very same bytes.
TEST(CanonicalJson, MatchesAnIndependentWriter) {
  const Json value = Json::parse(R"({
    "zeta": [1, -2, 0.5, 1234.25, 5.0, true, null, "tab\there", "quote\"back\\slash"],
    "Alpha": {"é": "naïve/ü", "e": "\u001f\u0000\u007f", "E": ["😀", "\u2028"]},
    "": {"nested": {"b": 2, "a": 1}}
  })");
  // Python sorts keys by code point, which is the same order as sorting their UTF-8 bytes. The
  // separators drop its default spaces, ensure_ascii=False leaves é and 😀 raw, and writing to the
  // buffer adds no newline.
  const std::string script =
      "import json,sys\n"
      "v=json.load(sys.stdin)\n"
      "sys.stdout.buffer.write(json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False).encode())\n";
  // The input is the library's own dump(), so Python's result doesn't depend on the writer under
  // test.
  auto result = test::run_process({"/usr/bin/python3", "-c", script}, {.stdin_text = value.dump()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(canonical_json(value).value(), result.out);
}

TEST(Framing, ItemsAreBigEndianLengthsAndBytes) {
  std::string payload;
  append_framed(payload, "ab");
  append_framed_u64(payload, 0);
  append_framed_u32(payload, 4294967295u);
  append_framed_text_list(payload, {"x", ""});
  append_framed_optional(payload, std::nullopt);
  append_framed_optional(payload, std::string_view("none"));
  // Builds the expected frame by hand: an 8-byte big-endian length, then the bytes. "ab" becomes
  // seven zeros, 02, 'a', 'b'. Only the last length byte is set, so this works for items under 256
  // bytes.
  const auto item = [](std::string_view bytes) {
    std::string framed(7, '\0');
    framed += static_cast<char>(bytes.size());
    return framed + std::string(bytes);
  };
  // Numbers are framed as decimal text, and a list is its count followed by its items. An absent
  // optional is the single item "none"; a present one is "some" and then its value, so a present
  // "none" can't be taken for an absent one.
  EXPECT_EQ(payload, item("ab") + item("0") + item("4294967295") + item("2") + item("x") + item("") + item("none") +
                         item("some") + item("none"));

  std::string long_item;
  // 0x0102 is 258 bytes, so the length fills two different bytes and a swapped byte order would
  // show.
  append_framed(long_item, std::string(0x0102, 'q'));
  EXPECT_EQ(long_item.substr(0, 8), std::string("\0\0\0\0\0\0\x01\x02", 8));
}

TEST(Framing, TheReaderGivesBackWhatWasWrittenAndRefusesAnythingElse) {
  std::string payload;
  append_framed(payload, "ab");
  append_framed_u64(payload, 18446744073709551615u);
  append_framed_text_list(payload, {"x", ""});
  append_framed_optional(payload, std::nullopt);
  append_framed_optional(payload, std::string_view("none"));
  FramedReader in(payload);
  std::string text;
  std::uint64_t number = 0;
  std::vector<std::string> list;
  // Starts out filled to prove that reading an absent optional clears the old value.
  std::optional<std::string> absent = "stale", present;
  ASSERT_TRUE(in.read(text) && in.read_u64(number) && in.read_text_list(list) && in.read_optional(absent) &&
              in.read_optional(present));
  EXPECT_TRUE(in.finished());
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(number, 18446744073709551615u);
  EXPECT_EQ(list, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_EQ(present, "none");

  const auto item = [](std::string_view bytes) {
    std::string framed(7, '\0');
    framed += static_cast<char>(bytes.size());
    return framed + std::string(bytes);
  };
  // Each fails as the read its comment names, and leaves the reader failed.
  const std::pair<const char*, std::string> refused[] = {
      {"a number", item("007")},
      {"a number", item("-1")},
      {"a number", item("18446744073709551616")},
      {"a number", item("")},
      {"an item", item("ab").substr(0, 9)},
      {"an item", std::string(7, '\0')},
      {"an optional", item("maybe") + item("x")},
      {"a list", item("3") + item("x")},
  };
  // The numbers fail for a leading zero, a sign, 2^64 and no digits. The items fail because the
  // length promises two bytes and one follows, or because seven bytes can't hold a length. The
  // list announces three items and holds one.
  for (const auto& [read, bytes] : refused) {
    SCOPED_TRACE(testing::Message() << read << ", " << bytes.size() << " bytes");
    FramedReader damaged(bytes);
    std::optional<std::string> maybe;
    std::vector<std::string> items;
    // A string_view makes the comparisons below compare characters; two const char* would compare
    // addresses.
    const std::string_view kind = read;
    const bool ok = kind == "a number"  ? damaged.read_u64(number)
                    : kind == "an item" ? damaged.read(text)
                    : kind == "a list"  ? damaged.read_text_list(items)
                                        : damaged.read_optional(maybe);
    EXPECT_FALSE(ok);
    // After "maybe" a whole item "x" still follows, yet this read must fail too: one bad read
    // spoils the reader for good.
    EXPECT_FALSE(damaged.read(text));
    EXPECT_FALSE(damaged.finished());
  }
}

TEST(Uuid, ReadsTheFourStandardFormsAndNothingElse) {
  const std::string hyphenated = "123e4567-e89b-42d3-a456-426614174000";
  // Checked before use below, since two failed parses could otherwise compare equal.
  const auto expected = parse_uuid(hyphenated);
  ASSERT_TRUE(expected);
  EXPECT_EQ(uuid_text(*expected), hyphenated);
  for (const std::string form :
       {"123e4567e89b42d3a456426614174000", "123E4567-E89B-42D3-A456-426614174000",
        "{123e4567-e89b-42d3-a456-426614174000}", "urn:uuid:123e4567-e89b-42d3-a456-426614174000"})
    EXPECT_EQ(parse_uuid(form), expected) << form;
  // The third text has the right 36 characters but lacks the first hyphen. The last shows that
  // braces are accepted only around the hyphenated form.
  for (const std::string bad : {"", "123e4567-e89b-42d3-a456-42661417400", "123e4567e89b-42d3-a456-4266141740000",
                                "123e4567-e89b-42d3-a456-42661417400g", " 123e4567-e89b-42d3-a456-426614174000",
                                "{123e4567-e89b-42d3-a456-426614174000",
                                "URN:UUID:123e4567-e89b-42d3-a456-426614174000", "{123e4567e89b42d3a456426614174000}"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
}

TEST(Uuid, RandomUuidsAreVersionFourAndDiffer) {
  const auto a = random_uuid_text();
  const auto b = random_uuid_text();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // Offset 14 opens the third group and holds the version. Offset 19 opens the fourth, where the
  // variant's top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(uuid_text(*parse_uuid(a)), a);
}

}  // namespace
}  // namespace zorvik
