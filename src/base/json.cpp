#include "base/json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace zorvik {

namespace {

template <typename J>
std::string dump(const J& value, JsonStyle style) {
  return value.dump(style == JsonStyle::pretty ? 2 : -1, ' ', false,
                    nlohmann::detail::error_handler_t::replace);
}

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// Values nested deeper than this are refused: copying or comparing them recurses once per
// level, and a small hostile text could otherwise exhaust the stack.
constexpr int kMaxDepth = 512;

template <typename J>
std::expected<J, std::string> parse_strict(std::string_view text) {
  // One set of seen keys per open object; arrays push an empty marker so nesting lines up.
  std::vector<std::set<std::string>> open;
  auto on_event = [&open](int depth, typename J::parse_event_t event, J& parsed) {
    using Event = typename J::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        open.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key: {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      case Event::value:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), on_event, true, false);
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const DuplicateKey& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    // The library quotes the token it stopped in, which may be part of a key or a token: the
    // message keeps the position and the reason only.
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto pos = what.find(kLastRead); pos != std::string::npos) {
      const auto expected = what.rfind("'; expected ");
      what.erase(pos, expected != std::string::npos && expected >= pos + kLastRead.size()
                          ? expected + 1 - pos
                          : std::string::npos);
    }
    return std::unexpected(what);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

std::string wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  return fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected, kind_name(got));
}

}  // namespace

std::string json_text(const Json& value, JsonStyle style) { return dump(value, style); }
std::string json_text(const OrderedJson& value, JsonStyle style) { return dump(value, style); }
std::string json_quote(std::string_view text) { return dump(Json(std::string(text)), JsonStyle::compact); }

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  return parse_strict<Json>(text);
}
std::expected<OrderedJson, std::string> parse_ordered_json_strict(std::string_view text) {
  return parse_strict<OrderedJson>(text);
}

namespace json_field {

std::expected<void, Error> is_object(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return std::unexpected(fmt::format("invalid type for {}: expected an object, found {}", what, kind_name(value)));
}

std::expected<const Json*, Error> require(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(std::string("expected an object"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return &*it;
}

std::expected<std::string, Error> string(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_type(key, "a string", **v));
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, Error> optional_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(std::string("expected an object"));
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(wrong_type(key, "a string", *it));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<bool, Error> boolean(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong_type(key, "a boolean", **v));
  return (*v)->get<bool>();
}

std::expected<std::uint64_t, Error> u64(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_number_unsigned()) return (*v)->get<std::uint64_t>();
  if ((*v)->is_number_integer() && (*v)->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>((*v)->get<std::int64_t>());
  return std::unexpected(wrong_type(key, "an unsigned integer", **v));
}

std::expected<std::int64_t, Error> i64(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_number_integer() && !(*v)->is_number_unsigned()) return (*v)->get<std::int64_t>();
  if ((*v)->is_number_unsigned() &&
      (*v)->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>((*v)->get<std::uint64_t>());
  return std::unexpected(wrong_type(key, "an integer", **v));
}

std::expected<void, Error> only_known(const Json& object, std::initializer_list<std::string_view> known) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (auto k : known) found = found || k == it.key();
    if (found) continue;
    std::string expected;
    for (auto k : known) expected += (expected.empty() ? "" : ", ") + fmt::format("`{}`", k);
    return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", it.key(), expected));
  }
  return {};
}

}  // namespace json_field
}  // namespace zorvik
