// The ledger's audit record reader: any stored text is read or refused without a fault, and a
// record it reads that passes the store's checks is written and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ledger/audit_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ledger = zorvik::ledger;
  auto record = ledger::read_local_tool_audit_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record || !ledger::validate_audit_record(*record)) return 0;
  auto written = ledger::write_audit_record_json(*record);
  if (!written) std::abort();  // a record that passed the checks is always written
  auto again = ledger::read_local_tool_audit_record(*written);
  if (!again || *again != *record) std::abort();
  return 0;
}
