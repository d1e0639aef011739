// The lookup of a host name before a browser is sent to it, bounded in time; the tests answer it
// themselves.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvik::web {

inline constexpr std::chrono::milliseconds kHostLookupLimit{3000};

// The addresses `host` resolves to, as numeric texts; the system's resolver on a thread of its
// own, given up after kHostLookupLimit.
std::expected<std::vector<std::string>, std::error_code> lookup_host(std::string_view host);

#ifdef ZORVIK_TEST_SEAMS
using HostResolver = std::function<std::expected<std::vector<std::string>, std::error_code>(std::string_view host)>;
// Answers lookup_host until reset.
void set_host_resolver_for_testing(HostResolver resolver);
void reset_host_resolver_for_testing();
#endif

}  // namespace zorvik::web
