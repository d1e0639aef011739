/*
 * Resolves a host name to its addresses within kHostLookupLimit. lookup_host_answer is the one way
 * in, and lookup_host is a shorter form of it that keeps only the addresses. In test builds a
 * table, filled by calls or from an environment variable, is asked first, and names it lacks go on
 * to the system's resolver.
 */
#include "core/web/host_lookup.h"

#include "base/error.h"
#include "platform/name_lookup.h"

#ifdef ZORVIK_TEST_SEAMS
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include "platform/runtime.h"
#include "platform/system.h"
#endif

namespace zorvik::web {

namespace {

#ifdef ZORVIK_TEST_SEAMS
// The mutex guards `entries` and `variable_read`; `lookups` is atomic, so it is counted and read
// without the lock.
struct TestResolveTable {
  std::mutex mutex;
  std::map<std::string, TestResolveEntry, std::less<>> entries;
  bool variable_read = false;
  std::atomic<std::size_t> lookups{0};
};

TestResolveTable& test_table() {
  static TestResolveTable table;
  return table;
}

// Empty pieces are dropped: "a,,b" gives "a" and "b". After the last piece `start` is one past the
// size, which ends the loop.
std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Under the table's lock.
void read_test_variable(TestResolveTable& table) {
  if (table.variable_read) return;
  // Set before the variable is looked at, so an absent one is not asked for again on each lookup.
  table.variable_read = true;
  const auto value = platform::env_var(kTestResolveVariable);
  if (!value) return;
  for (const auto& item : split_on(*value, ';')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    TestResolveEntry entry;
    if (name.starts_with('+')) {
      entry.admitted = true;
      name.erase(0, 1);
    }
    std::string_view addresses = std::string_view(item).substr(eq + 1);
    if (const auto slash = addresses.rfind('/'); slash != std::string_view::npos) {
      std::uint16_t port = 0;
      const auto digits = addresses.substr(slash + 1);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // The port counts only if all the digits are used and the number is nonzero and fits 16
      // bits. With "/70000" no port is set, yet the suffix is still removed from the addresses.
      if (error == std::errc() && end == digits.data() + digits.size() && port != 0) entry.port = port;
      addresses = addresses.substr(0, slash);
    }
    entry.addresses = split_on(addresses, ',');
    // Keeps an entry that is already there, so the first of two items with the same name wins.
    table.entries.try_emplace(std::move(name), std::move(entry));
  }
}

std::optional<TestResolveEntry> test_entry(std::string_view host) {
  auto& table = test_table();
  // Counted before the search, so names that go on to the system's resolver are included.
  ++table.lookups;
  std::lock_guard lock(table.mutex);
  read_test_variable(table);
  const auto found = table.entries.find(host);
  if (found == table.entries.end()) return std::nullopt;
  // Returns a copy, so the lock is released before a delayed answer is waited for.
  return found->second;
}

std::expected<HostAnswer, std::error_code> answer_from_table(const TestResolveEntry& entry, std::stop_token stop) {
  using Answer = std::expected<HostAnswer, std::error_code>;
  // The task holds its own copy of the entry because it may still be running after the wait is
  // given up. A delay of 5000 ms, for example, ends in timed_out at the limit of 3000 ms.
  auto outcome = platform::run_blocking_until<Answer>(
      "name-lookup",
      [entry](std::stop_token task_stop) -> Answer {
        if (entry.delay.count() > 0) platform::sleep_for(entry.delay, task_stop);
        if (entry.error) return std::unexpected(std::make_error_code(*entry.error));
        return HostAnswer{entry.addresses, entry.admitted, entry.port};
      },
      platform::Clock::now() + kHostLookupLimit, std::move(stop));
  if (outcome.end == platform::BlockingEnd::value) return std::move(*outcome.value);
  if (outcome.end == platform::BlockingEnd::deadline)
    return std::unexpected(std::make_error_code(std::errc::timed_out));
  if (outcome.end == platform::BlockingEnd::stopped)
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  // Reached when the task gave no value for a reason other than the deadline or a stop.
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}
#endif

}  // namespace

std::expected<HostAnswer, std::error_code> lookup_host_answer(std::string_view host, std::stop_token stop) {
#ifdef ZORVIK_TEST_SEAMS
  // `stop` is moved only when the table has the name, so it is still intact for the resolver call
  // below.
  if (auto entry = test_entry(host)) return answer_from_table(*entry, std::move(stop));
#endif
  auto addresses = ZORVIK_TRY(platform::resolve_host_addresses(host, kHostLookupLimit, std::move(stop)));
  return HostAnswer{std::move(addresses), false};
}

// Drops `admitted` and `port`, and passes no stop token, so only the time limit can cut this
// lookup short.
std::expected<std::vector<std::string>, std::error_code> lookup_host(std::string_view host) {
  auto answer = ZORVIK_TRY(lookup_host_answer(host));
  return std::move(answer.addresses);
}

#ifdef ZORVIK_TEST_SEAMS
void set_test_resolve_entry(std::string name, TestResolveEntry entry) {
  auto& table = test_table();
  std::lock_guard lock(table.mutex);
  // The variable is read first and the entry then assigned over it, so an entry set by a call
  // replaces one of the same name from the variable.
  read_test_variable(table);
  table.entries.insert_or_assign(std::move(name), std::move(entry));
}

void clear_test_resolve_table() {
  auto& table = test_table();
  std::lock_guard lock(table.mutex);
  table.entries.clear();
  table.variable_read = false;  // read again at the next lookup, as in a new process
  table.lookups = 0;
}

std::size_t test_resolve_lookup_count() { return test_table().lookups.load(); }
#endif

}  // namespace zorvik::web
