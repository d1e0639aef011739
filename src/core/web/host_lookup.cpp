#include "core/web/host_lookup.h"

#include "base/slot.h"
#include "platform/name_lookup.h"

namespace zorvik::web {

namespace {
#ifdef ZORVIK_TEST_SEAMS
Slot<HostResolver> test_resolver;
#endif
}  // namespace

std::expected<std::vector<std::string>, std::error_code> lookup_host(std::string_view host) {
#ifdef ZORVIK_TEST_SEAMS
  if (auto resolver = test_resolver.get(); resolver && *resolver) return (*resolver)(host);
#endif
  return platform::resolve_host_addresses(host, kHostLookupLimit);
}

#ifdef ZORVIK_TEST_SEAMS
void set_host_resolver_for_testing(HostResolver resolver) { test_resolver.put(std::move(resolver)); }

void reset_host_resolver_for_testing() { test_resolver.clear(); }
#endif

}  // namespace zorvik::web
