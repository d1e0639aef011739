// The strict JSON reader: any bytes are read or refused without a fault, exactly as the event
// reader it replaced read or refused them (the same value, kind for kind, and the same error
// text; tests/support/json_strict_reference.h), and what it reads is written and read back to the
// same value, in both object forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json_strict_reference.h"

#include "base/json.h"

namespace {

template <typename J>
void round_trip(const zorvik::Result<J>& parsed, zorvik::Result<J> (*parse)(std::string_view)) {
  if (!parsed) return;
  const std::string text = zorvik::json_text(*parsed);
  auto again = parse(text);
  if (!again || *again != *parsed) std::abort();
}

template <typename J>
void same_as_reference(std::string_view text, const zorvik::Result<J>& parsed, const zorvik::Result<J>& reference) {
  if (!zorvik::test::strict_reader_difference(text, parsed, reference).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto free_form = zorvik::parse_json_strict(text);
  same_as_reference(text, free_form, zorvik::test::reference_parse_json_strict(text));
  round_trip(free_form, zorvik::parse_json_strict);
  const auto ordered = zorvik::parse_ordered_json_strict(text);
  same_as_reference(text, ordered, zorvik::test::reference_parse_ordered_json_strict(text));
  round_trip(ordered, zorvik::parse_ordered_json_strict);
  // The later-wins reading of the top-level member "m" (the seed "duplicate" repeats keys).
  same_as_reference(text, zorvik::parse_json_strict_later_wins_in(text, "m"),
                    zorvik::test::reference_parse_json_strict_later_wins_in(text, "m"));
  return 0;
}
