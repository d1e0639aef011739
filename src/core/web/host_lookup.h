// The lookup of a host name before anything is sent to it or a browser is sent to it, bounded in
// time and cut by a stop; the tests answer it from a table of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvik::web {

inline constexpr std::chrono::milliseconds kHostLookupLimit{3000};

struct HostAnswer {
  std::vector<std::string> addresses;  // numeric texts in the resolver's order
  // Only the tests' table sets this: its answer counts as public wherever addresses are judged,
  // so that a test server on 127.0.0.1 is reached by a name.
  bool admitted = false;
  // Only the tests' table sets this: the port the connection goes to in place of the URL's,
  // while the URL, Host, SNI and certificate name stay the service's own.
  std::optional<std::uint16_t> port;
};

// The system's resolver on the blocking pool, given up after kHostLookupLimit (timed_out) or as
// soon as `stop` is requested (operation_canceled); the lookup then ends unobserved.
std::expected<HostAnswer, std::error_code> lookup_host_answer(std::string_view host, std::stop_token stop = {});
std::expected<std::vector<std::string>, std::error_code> lookup_host(std::string_view host);

#ifdef ZORVIK_TEST_SEAMS
// A name the tests answer in place of the system's resolver; names not in the table, and
// address literals, go the shipped program's way. The answer is given on the same blocking pool,
// under the same limit, after `delay`.
struct TestResolveEntry {
  std::vector<std::string> addresses;
  bool admitted = false;
  std::chrono::milliseconds delay{0};
  std::optional<std::errc> error;     // answered instead of the addresses
  std::optional<std::uint16_t> port;  // connect here in place of the URL's port
};
void set_test_resolve_entry(std::string name, TestResolveEntry entry);
// Empties the table and forgets the lookups counted; ZORVIK_TEST_RESOLVE is read again.
void clear_test_resolve_table();
// How many lookups were asked since the last clear, of the table or of the system.
std::size_t test_resolve_lookup_count();
// Whole-process tests fill the table through ZORVIK_TEST_RESOLVE, read at the first lookup:
// entries "name=address,address" separated by ";", a name written "+name" being admitted, and
// "name=address/port" sending its connections to that port (the URL keeps the service's own).
inline constexpr const char* kTestResolveVariable = "ZORVIK_TEST_RESOLVE";
#endif

}  // namespace zorvik::web
