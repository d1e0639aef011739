// The undo record's manifest: any bytes are read or refused without a fault; whatever the one-pass
// reader of the writer's own form accepts, the strict reader accepts as the same record; and a
// record read is written and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/files/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvik::files;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto quick = quick_read_rollback_manifest(text);
  const auto parsed = parse_rollback_manifest(text);
  if (quick) {
    if (!parsed) std::abort();
    auto strict = rollback_manifest_from_json(*parsed);
    if (!strict || !(*strict == *quick)) std::abort();
  }
  auto read = read_rollback_manifest(text);
  if (!read) return 0;
  auto rendered = render_rollback_manifest(*read);
  if (!rendered) return 0;
  auto again = read_rollback_manifest(*rendered);
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
