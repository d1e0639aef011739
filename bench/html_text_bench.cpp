// The message body reduction on large hostile bodies and a plausible chat body, beside a plain
// copy of the same bytes timed turn about in the same run; the 8 MiB time against the 1 MiB time
// of each pattern shows whether the reduction stays linear (target: at most 10x). Prints medians,
// the ratio to the copy, the 8/1 ratio and the load average. Run: build/bench/html_text_bench
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/channels/html_text.h"
#include "process_timing.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::string body_of(const std::string& kind, std::size_t size) {
  if (kind == "unclosed_lt") return "<" + repeated("a b c d ", size - 1);
  if (kind == "amp_entities") return repeated("&amp;", size);
  if (kind == "angle_runs") return repeated("<<<<>>>>", size);
  if (kind == "nul_bytes") return std::string(size, '\0');
  // A chat body: paragraphs, line breaks, a link, entities and blanks.
  return repeated(
      "<p>Hi Ana,&nbsp;the <b>report</b> is ready &amp; attached.<br>See "
      "<a href=\"https://example.org/r?id=1&amp;v=2\">the link</a> &lt;today&gt;.</p>\n  <div>Thanks!</div>",
      size);
}

double millis_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figure {
  double reduce = 0;
  double copy = 0;
};

// Reduction and copy turn about, the median of each.
Figure measure(const std::string& body, int rounds) {
  std::vector<double> reduce, copy;
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    reduce.push_back(millis_of([&] { sink += zorvik::channels::html_to_text(body).size(); }));
    copy.push_back(millis_of([&] {
      std::string copied(body.size(), '\0');
      std::memcpy(copied.data(), body.data(), body.size());
      sink += static_cast<unsigned char>(copied[copied.size() / 2]);
    }));
  }
  if (sink == 42) std::puts("");  // keeps the work from being optimised away
  return {zorvik::bench::median(reduce), zorvik::bench::median(copy)};
}

}  // namespace

int main() {
  const std::vector<std::string> kinds = {"unclosed_lt", "amp_entities", "angle_runs", "nul_bytes", "chat_body"};
  std::printf("%-14s %6s %12s %12s %10s %8s %6s\n", "body", "MiB", "reduce ms", "copy ms", "x copy", "8/1", "load");
  bool linear = true;
  for (const auto& kind : kinds) {
    double one = 0;
    for (const std::size_t mib : {std::size_t{1}, std::size_t{8}}) {
      const std::string body = body_of(kind, mib * kMiB);
      const Figure f = measure(body, mib == 1 ? 15 : 5);
      if (mib == 1) one = f.reduce;
      const double growth = mib == 8 && one > 0 ? f.reduce / one : 0;
      if (mib == 8 && growth > 10) linear = false;
      std::printf("%-14s %6zu %12.2f %12.3f %10.1f %8s %6.2f\n", kind.c_str(), mib, f.reduce, f.copy,
                  f.copy > 0 ? f.reduce / f.copy : 0, mib == 8 ? std::to_string(growth).substr(0, 5).c_str() : "-",
                  zorvik::bench::load_average());
    }
  }
  std::printf("linear (8 MiB within 10x of 1 MiB): %s\n", linear ? "yes" : "NO");
  return linear ? 0 : 1;
}
