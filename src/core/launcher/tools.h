// The launcher's tools as specs: apps.list, apps.launch (pinned to the application's identity
// when the call is admitted, before its reservation) and browser.open. The program's table joins
// these rows.
#pragma once

#include <span>
#include <string>

#include "core/toolkit/tool_spec.h"

namespace zorvik::launcher {

struct AppsLaunchArgs {
  std::string name;
};

struct BrowserOpenArgs {
  std::string url;
};

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::launcher
