/*
 * Parses the catalogue's sentence templates and fills them from a call's arguments. tokens_of is
 * the single parser: tool_text_fault uses it to check a template and render_tool_text to fill one,
 * so both accept the same syntax. Rendering walks the tokens once, asks present whether a section
 * may show and value_of for each field's text. Section text is collected apart from the output,
 * because a later field can still hide the whole section.
 */
#include "core/broker/internal/tool_texts.h"

#include <algorithm>
#include <array>
#include <expected>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/broker/approval_card.h"
#include "core/broker/internal/output_envelope.h"

namespace zorvik::broker::detail {

namespace {

constexpr std::size_t kDisplayChars = 160;

enum class Kind { text, clip, shorten, path, count, bytes, flag, digest };

// A new kind needs an entry here, a larger array size, and a case in both present and value_of.
constexpr std::array<std::pair<std::string_view, Kind>, 8> kKinds{{
    {"text", Kind::text},
    {"clip", Kind::clip},
    {"shorten", Kind::shorten},
    {"path", Kind::path},
    {"count", Kind::count},
    {"bytes", Kind::bytes},
    {"flag", Kind::flag},
    {"digest", Kind::digest},
}};

// The views point into the template, so its text must outlive the tokens.
struct Token {
  enum class Type { literal, field, open, close } type = Type::literal;
  std::string_view text;  // the literal, or the field's key
  Kind kind = Kind::text;
  std::optional<std::string_view> fallback;
};

// Splits a template into tokens; the error names the first fault.
std::expected<std::vector<Token>, std::string> tokens_of(std::string_view text) {
  // "Read {path:p}[ as {text:q}]" becomes the literal "Read ", a path field with key p, an open,
  // the literal " as ", a text field with key q, and a close.
  std::vector<Token> out;
  std::size_t pos = 0;
  bool in_section = false;
  while (pos < text.size()) {
    const std::size_t special = text.find_first_of("{}[]", pos);
    // Everything up to the next special character is one literal. There is no escape form, so a
    // template's own words cannot contain braces or square brackets.
    if (special != pos) {
      const std::size_t end = special == std::string_view::npos ? text.size() : special;
      out.push_back(Token{.text = text.substr(pos, end - pos)});
      pos = end;
      continue;
    }
    const char c = text[pos];
    if (c == '[' || c == ']') {
      // One comparison catches both faults: a "[" while a section is open, which would nest, and a
      // "]" while none is.
      if ((c == '[') == in_section) return std::unexpected(fmt::format("unbalanced `{}` at {}", c, pos));
      in_section = c == '[';
      out.push_back(Token{.type = in_section ? Token::Type::open : Token::Type::close});
      ++pos;
      continue;
    }
    if (c == '}') return std::unexpected(fmt::format("`}}` without `{{` at {}", pos));
    const std::size_t close = text.find('}', pos);
    if (close == std::string_view::npos) return std::unexpected(fmt::format("`{{` without `}}` at {}", pos));
    std::string_view field = text.substr(pos + 1, close - pos - 1);
    if (field.find_first_of("{[]") != std::string_view::npos)
      return std::unexpected(fmt::format("a field holds a bracket at {}", pos));
    Token token{.type = Token::Type::field};
    // The fallback is split off before the colon is sought, so a colon inside it is harmless:
    // "text:when|at 10:30" gives the key "when" and the fallback "at 10:30". An empty fallback, as
    // in "text:when|", is kept as empty and does not turn into "unknown".
    if (const auto bar = field.find('|'); bar != std::string_view::npos) {
      token.fallback = field.substr(bar + 1);
      field = field.substr(0, bar);
    }
    const auto colon = field.find(':');
    // Without a colon the whole field is the kind, which is the form "digest" needs.
    const std::string_view kind = field.substr(0, colon);
    const auto* known = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == kind; });
    if (known == kKinds.end()) return std::unexpected(fmt::format("unknown field kind `{}`", kind));
    token.kind = known->second;
    if (token.kind == Kind::digest) {
      if (colon != std::string_view::npos || token.fallback) return std::unexpected("`digest` takes no key");
    } else {
      if (colon == std::string_view::npos || colon + 1 == field.size())
        return std::unexpected(fmt::format("field `{}` has no key", kind));
      token.text = field.substr(colon + 1);
    }
    if (token.fallback && token.kind != Kind::text && token.kind != Kind::clip && token.kind != Kind::shorten)
      return std::unexpected(fmt::format("field `{}` takes no fallback", kind));
    out.push_back(token);
    pos = close + 1;
  }
  if (in_section) return std::unexpected("a section is not closed");
  return out;
}

// The member at a dotted key, descending through objects.
const Json* member_at(const Json& args, std::string_view key) {
  // For the key "a.b" the first round finds "a" and cuts the key to "b"; the second finds "b",
  // sees no further dot and returns it. A missing member or a non-object on the way gives null.
  // The pointer borrows from args, and a member whose own name contains a dot cannot be reached.
  const Json* at = &args;
  while (true) {
    if (!at->is_object()) return nullptr;
    const auto dot = key.find('.');
    const auto it = at->find(key.substr(0, dot));
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    key.remove_prefix(dot + 1);
  }
}

const std::string* text_at(const Json& args, std::string_view key) {
  const Json* value = member_at(args, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Whether a field has what it shows; a section shows only when all of its fields do.
bool present(const Token& field, const Json& args) {
  // A fallback does not count as present: "[ by {text:who|nobody}]" shows nothing when "who" is
  // missing, so fallbacks matter only outside sections. Count, bytes and digest never hide a
  // section, since count and bytes show 0 for a missing argument.
  switch (field.kind) {
    case Kind::text:
    case Kind::clip:
    case Kind::shorten:
    case Kind::path:
      return text_at(args, field.text) != nullptr;
    case Kind::flag: {
      const Json* value = member_at(args, field.text);
      return value && value->is_boolean() && value->get<bool>();
    }
    case Kind::count:
    case Kind::bytes:
    case Kind::digest:
      return true;
  }
  return false;
}

std::string value_of(const Token& field, TextUse use, const LocalToolInvocation& invocation,
                     std::string_view args_digest) {
  const Json& args = invocation.args;
  // A digest field has no key, so no argument is looked up for it.
  const std::string* text = field.kind == Kind::digest ? nullptr : text_at(args, field.text);
  const std::string_view fallback = field.fallback.value_or("unknown");
  std::string value;
  switch (field.kind) {
    case Kind::text:
      value = text ? *text : std::string(fallback);
      break;
    case Kind::clip:
      value = text ? std::string(unicode::take_scalars(*text, kDisplayChars)) : std::string(fallback);
      break;
    case Kind::shorten:
      value = text ? shorten_text(*text, kDisplayChars) : std::string(fallback);
      break;
    case Kind::path:
      return summary_path_argument(invocation, field.text);
    case Kind::count: {
      const Json* list = member_at(args, field.text);
      return std::to_string(list && list->is_array() ? list->size() : 0);
    }
    case Kind::bytes:
      // Bytes, not characters: a UTF-8 "é" counts as 2.
      return std::to_string(text ? text->size() : 0);
    case Kind::flag:
      return {};
    case Kind::digest:
      // A digest shorter than 12 characters, or the empty default, is returned whole.
      return std::string(args_digest.substr(0, 12));
  }
  // Escaping comes after cutting, so the 160 limit applies to the argument's characters and the
  // escaped text can be longer. Fallbacks are escaped too. Path and digest returned earlier
  // without escaping, which is why tool_text_fault refuses them on cards.
  return use == TextUse::card ? escape_card_text(value) : value;
}

}  // namespace

std::optional<std::string> tool_text_fault(std::string_view text, TextUse use) {
  auto tokens = tokens_of(text);
  if (!tokens) return tokens.error();
  // Reset at each open, so a field before a section does not count for it: "{text:a}[ done]" is
  // still a fault.
  bool section_has_field = false;
  for (const auto& token : *tokens) {
    if (token.type == Token::Type::open) section_has_field = false;
    if (token.type == Token::Type::close && !section_has_field) return "a section without a field";
    if (token.type != Token::Type::field) continue;
    section_has_field = true;
    if (use == TextUse::card && (token.kind == Kind::path || token.kind == Kind::digest))
      return "a card shows no audit path or digest";
  }
  return std::nullopt;
}

std::string render_tool_text(std::string_view text, TextUse use, const LocalToolInvocation& invocation,
                             std::string_view args_digest) {
  // The catalogue's load has checked the template; a fault here would be a build defect.
  auto tokens = tokens_of(text);
  if (!tokens) return {};
  std::string out;
  std::string section;
  bool in_section = false;
  bool section_shown = true;
  for (const auto& token : *tokens) {
    switch (token.type) {
      case Token::Type::open:
        in_section = true;
        section_shown = true;
        section.clear();
        break;
      case Token::Type::close:
        if (section_shown) out += section;
        in_section = false;
        break;
      case Token::Type::literal:
        (in_section ? section : out) += token.text;
        break;
      case Token::Type::field:
        // The field's value is still added to the section buffer, but the close then drops the
        // buffer. "Saved[ as {text:name}]" gives "Saved" without a name and "Saved as x" with the
        // name "x".
        if (in_section && !present(token, invocation.args)) section_shown = false;
        (in_section ? section : out) += value_of(token, use, invocation, args_digest);
        break;
    }
  }
  return out;
}

}  // namespace zorvik::broker::detail
