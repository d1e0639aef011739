// The strict JSON reader as it was when it was built on the JSON library's event reader: the
// reference the reader of base/json.h is checked against, value for value and error text for
// error text (tests/base/json_strict_reader_test.cpp and the json fuzz target). Not used by the
// program.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace zorvik::test {

namespace json_reference_detail {

struct ReferenceDuplicateKey {
  std::string key;
};
struct ReferenceTooDeep {};

// Values nested deeper than this are refused: copying or comparing them recurses once per
// level, and a small hostile text could otherwise exhaust the stack.
inline constexpr int kReferenceMaxDepth = 512;

// Builds the value from the reader's events, refusing a repeated key and nesting past the
// bound as it goes. A repeated key is found by the insertion into the object being built, so
// no key is copied a second time; the library's callback reader, which calls back once per
// value and keeps a second stack of what to keep, costs about as much again as the reading.
template <typename J>
class ReferenceStrictJsonBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // `later_wins_member`: when not empty, the object that is the value of the top-level member of
  // that name may repeat a key, its later value kept; everywhere else a repeated key is refused.
  ReferenceStrictJsonBuilder(J& root, std::string_view later_wins_member)
      : root_(root), later_wins_member_(later_wins_member) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
  bool string(string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return put(std::move(value)) != nullptr; }

  bool start_object(std::size_t) {
    if (open_.size() >= static_cast<std::size_t>(kReferenceMaxDepth)) throw ReferenceTooDeep{};
    const bool exempt = open_.size() == 1 && !later_wins_member_.empty() && top_level_key_ == later_wins_member_;
    open_.push_back(put(J::value_t::object));
    if (exempt) exempt_depth_ = open_.size();
    return true;
  }
  bool start_array(std::size_t) {
    if (open_.size() >= static_cast<std::size_t>(kReferenceMaxDepth)) throw ReferenceTooDeep{};
    open_.push_back(put(J::value_t::array));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = open_.back()->template get_ref<typename J::object_t&>();
    if (open_.size() == 1) top_level_key_ = name;
    auto [slot, inserted] = members.emplace(name, nullptr);
    if (!inserted && open_.size() != exempt_depth_) throw ReferenceDuplicateKey{name};
    member_ = &slot->second;
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Places a value where the text has it: the root, the next element of the open array, or the
  // member whose key came last. Answers where it went.
  template <typename Value>
  J* put(Value&& value) {
    if (open_.empty()) {
      root_ = J(std::forward<Value>(value));
      return &root_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename J::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = J(std::forward<Value>(value));
    return member_;
  }
  bool close() {
    if (open_.size() == exempt_depth_) exempt_depth_ = 0;
    open_.pop_back();
    return true;
  }

  J& root_;
  std::string_view later_wins_member_;
  // The open objects and arrays, outermost first; each lives in its parent, which does not
  // change while it is open, so the pointers hold.
  std::vector<J*> open_;
  J* member_ = nullptr;
  std::string top_level_key_;
  // How many are open while the exempt object is the innermost; 0 when it is not open.
  std::size_t exempt_depth_ = 0;
};

template <typename J>
Result<J> reference_parse_strict(std::string_view text, std::string_view later_wins_member = {}) {
  J root;
  ReferenceStrictJsonBuilder<J> builder(root, later_wins_member);
  try {
    J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
    return root;
  } catch (const ReferenceTooDeep&) {
    return fail(tool_error_parse(fmt::format("nesting deeper than {} levels", kReferenceMaxDepth)));
  } catch (const ReferenceDuplicateKey& d) {
    return fail(tool_error_parse(fmt::format("duplicate field `{}`", d.key)));
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    // The library quotes the token it stopped in, which may be part of a key or a token: the
    // message keeps the position and the reason only.
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto pos = what.find(kLastRead); pos != std::string::npos) {
      const auto expected = what.rfind("'; expected ");
      what.erase(pos, expected != std::string::npos && expected >= pos + kLastRead.size() ? expected + 1 - pos
                                                                                          : std::string::npos);
    }
    return fail(tool_error_parse(std::move(what)));
  } catch (const std::exception& e) {
    return fail(tool_error_parse(e.what()));
  }
}

}  // namespace json_reference_detail

inline Result<Json> reference_parse_json_strict(std::string_view text) {
  return json_reference_detail::reference_parse_strict<Json>(text);
}
inline Result<Json> reference_parse_json_strict_later_wins_in(std::string_view text, std::string_view member) {
  return json_reference_detail::reference_parse_strict<Json>(text, member);
}
inline Result<OrderedJson> reference_parse_ordered_json_strict(std::string_view text) {
  return json_reference_detail::reference_parse_strict<OrderedJson>(text);
}

// Whether two values are the same in everything a reader decides: the kind of each number
// (unsigned, signed, floating), a floating value's bits (-0.0 is not 0.0), strings, and the
// members of an object in their order.
template <typename J>
bool json_identical(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !json_identical(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_identical(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float())
    return std::bit_cast<std::uint64_t>(a.template get<double>()) ==
           std::bit_cast<std::uint64_t>(b.template get<double>());
  return a == b;
}

// Empty when the reader's answer for `text` is the reference's; else what differs. The one
// difference allowed: where the reference stopped inside an ill-formed value whose text holds
// "'; expected ", its removal of the quoted text ended there and the rest of the text stayed
// in its message; the reader quotes no text.
template <typename J>
std::string strict_reader_difference(std::string_view text, const Result<J>& reader, const Result<J>& reference) {
  if (reader.has_value() != reference.has_value())
    return fmt::format("reader {}, reference {}", reader ? "read it" : "refused: " + reader.error().message,
                       reference ? "read it" : "refused: " + reference.error().message);
  if (reader) return json_identical(*reader, *reference) ? "" : "the values differ";
  if (reader.error().code != reference.error().code)
    return "codes " + reader.error().code + " / " + reference.error().code;
  const std::string& mine = reader.error().message;
  const std::string& theirs = reference.error().message;
  if (mine == theirs) return "";
  const bool quoted_rest = text.find("'; expected ") != std::string_view::npos &&
                           mine.find("while parsing value - ") != std::string::npos &&
                           mine.find("; expected ") == std::string::npos && theirs.starts_with(mine + "; expected ");
  if (quoted_rest) return "";
  return fmt::format("reader \"{}\", reference \"{}\"", mine, theirs);
}

}  // namespace zorvik::test
