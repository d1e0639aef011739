// The canonical JSON bytes over which digests and signatures are taken: one writer, so that
// the broker, the authority and the engine hash identical bytes for identical values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik {

// The form, once: no white space; a JSON value's object keys in ascending byte order at every
// depth (records written member by member keep the order of the calls); texts with the
// quotation mark and the backslash escaped, U+0008, U+0009, U+000A, U+000C and U+000D as \b \t
// \n \f \r, every other character below U+0020 as \u00xx (lowercase), everything else (the
// solidus, U+007F, non-ASCII) as its UTF-8 bytes; integers in plain decimal; a floating-point
// number in its shortest round-trip digits with ".0" after an integral fixed form (5.0) and
// exponents without "+" (1e21, 1.5e-7), fixed form from 1e-6 up to below 1e21; non-finite as
// null. So 5 and 5.0 give different bytes. A text that is not well-formed UTF-8 is refused
// ("serialization_failed"): a digest must never cover bytes that two readers could take apart.
class CanonicalJsonWriter {
 public:
  explicit CanonicalJsonWriter(std::size_t reserve = 128);

  CanonicalJsonWriter& begin_object();
  CanonicalJsonWriter& end_object();
  CanonicalJsonWriter& begin_array();
  CanonicalJsonWriter& end_array();
  // The member name of the next value inside an object.
  CanonicalJsonWriter& key(std::string_view name);

  CanonicalJsonWriter& text(std::string_view value);
  CanonicalJsonWriter& u64(std::uint64_t value);
  CanonicalJsonWriter& i64(std::int64_t value);
  CanonicalJsonWriter& f64(double value);
  CanonicalJsonWriter& boolean(bool value);
  CanonicalJsonWriter& null();
  CanonicalJsonWriter& value(const Json& value);
  CanonicalJsonWriter& text_array(const std::vector<std::string>& values);

  // The bytes written, or the first fault (ill-formed UTF-8, unbalanced nesting, a member
  // without a name).
  Result<std::string> finish() &&;

 private:
  void before_value();
  void fault(std::string message);

  std::string out_;
  // One entry per open object or array: whether nothing has been written in it yet.
  std::vector<bool> first_;
  std::vector<bool> is_object_;
  bool key_pending_ = false;
  bool done_ = false;
  std::string error_;
};

// The canonical form of one JSON value.
Result<std::string> canonical_json(const Json& value);

// Appends the quoted, escaped text; false (nothing appended) when it is not well-formed UTF-8.
bool append_canonical_json_text(std::string& out, std::string_view text);
// Appends the canonical form of one floating-point number.
void append_canonical_json_double(std::string& out, double value);

}  // namespace zorvik
