// The browser tools' workers: each tool's body runs to completion on the blocking pool when called
// from a shared worker, elsewhere on a thread "browser-" + worker of its own; their failures are
// "launch_failed".
#pragma once

#include <functional>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"

namespace zorvik::browser {

#define ZORVIK_BROWSER_WORKER(constant, worker)                                                                    \
  inline constexpr foundation::ToolThreadFamily constant {                                                         \
    .thread_name = "browser-" worker, .code = "launch_failed",                                                     \
    .spawn_failed = "spawn temporary runtime for " worker ": ", .died = "join temporary runtime for " worker ": ", \
  }
ZORVIK_BROWSER_WORKER(kNavigateWorker, "navigate");
ZORVIK_BROWSER_WORKER(kSnapshotWorker, "snapshot");
ZORVIK_BROWSER_WORKER(kClickWorker, "click");
ZORVIK_BROWSER_WORKER(kFillWorker, "fill");
ZORVIK_BROWSER_WORKER(kCommitWorker, "commit");
ZORVIK_BROWSER_WORKER(kExtractWorker, "extract");
ZORVIK_BROWSER_WORKER(kCloseWorker, "close");
#undef ZORVIK_BROWSER_WORKER

inline Result<Json> run_browser_worker(const foundation::ToolThreadFamily& worker, std::function<Result<Json>()> body) {
  return foundation::run_tool_operation<Json>(worker, std::move(body));
}

}  // namespace zorvik::browser
