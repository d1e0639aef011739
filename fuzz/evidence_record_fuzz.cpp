// The turn evidence readers: any bytes of an accepted or a terminal record file are read or
// refused without a fault, and a record either reads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/evidence_records.h"

namespace {

template <typename Record>
void round_trip(const zorvik::Result<Record>& record, zorvik::Result<std::string> (*write)(const Record&),
                zorvik::Result<Record> (*read)(std::string_view)) {
  if (!record) return;
  auto written = write(*record);
  if (!written) return;  // over the record's bound: never written, so never read back
  // The file ends with one line feed after the JSON, which the readers are given without it.
  std::string_view text = *written;
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto again = read(text);
  if (!again || *again != *record) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace engine = zorvik::engine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip(engine::parse_accepted_record(bytes), engine::serialize_accepted_record, engine::parse_accepted_record);
  round_trip(engine::parse_terminal_record(bytes), engine::serialize_terminal_record, engine::parse_terminal_record);
  return 0;
}
