// The managed browser's tools as specs: navigate, snapshot, click, fill, extract and closePage,
// and the two reviewed actions, browser.submit and browser.fillSensitive, whose element facts are
// captured from the latest snapshot for the owner's review and which run only from them. The
// program's table joins these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/json.h"
#include "core/browser/approved_actions.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::browser {

struct BrowserNavigateArgs {
  std::string url;
};

// browser.click: the low 32 bits of "ref".
struct BrowserClickArgs {
  std::uint32_t ref = 0;
};

struct BrowserFillArgs {
  std::uint32_t ref = 0;
  std::string text;
};

// browser.submit and browser.fillSensitive: only a sensitive fill carries a text.
struct BrowserCommitmentArgs {
  std::optional<std::string> text;
};

// The commitment as it is recorded among a call's host facts ("type" left out when absent).
Json commitment_facts_json(const BrowserActionCommitment& facts);

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::browser
