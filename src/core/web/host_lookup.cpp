#include "core/web/host_lookup.h"

#include <mutex>

#include "platform/name_lookup.h"

namespace zorvik::web {

namespace {
#ifdef ZORVIK_TEST_SEAMS
std::mutex resolver_mutex;
HostResolver test_resolver;
#endif
}  // namespace

std::expected<std::vector<std::string>, std::error_code> lookup_host(std::string_view host) {
#ifdef ZORVIK_TEST_SEAMS
  {
    std::lock_guard lock(resolver_mutex);
    if (test_resolver) return test_resolver(host);
  }
#endif
  return platform::resolve_host_addresses(host, kHostLookupLimit);
}

#ifdef ZORVIK_TEST_SEAMS
void set_host_resolver_for_testing(HostResolver resolver) {
  std::lock_guard lock(resolver_mutex);
  test_resolver = std::move(resolver);
}

void reset_host_resolver_for_testing() {
  std::lock_guard lock(resolver_mutex);
  test_resolver = nullptr;
}
#endif

}  // namespace zorvik::web
