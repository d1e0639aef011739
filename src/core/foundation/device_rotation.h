// Whether a device identity rotation is still open, and whether a retired device is denied: while
// a rotation is open no tool call is dispatched and no device authority is granted. Used by the
// dispatch right after its authority check and by the standing grant's device gate.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::foundation {

// What the dispatch needs of the device rotation journal.
struct RotationJournalView {
  std::string phase;  // journal_created ... committed
  std::string new_device_id;
};

// Reads the journal: none when no journal exists, an error when it cannot be read (no home
// folder, unreadable, failed integrity check, unknown version).
using RotationJournalReader = std::function<Result<std::optional<RotationJournalView>>()>;

// True while a rotation is open: a journal in any phase but "committed", or a journal that
// cannot be read. Never fails.
bool rotation_pending(const RotationJournalReader& read_journal);

// The same over the journal in the data folder's "security-rotation" folder. The sealed
// journal's reader belongs to the device security area, which this build does not have yet:
// until it does, a journal (or its backup) that exists cannot be verified and counts as an
// open rotation; only the absence of both counts as none.
bool rotation_pending();
Result<std::optional<RotationJournalView>> read_rotation_journal_view();

// Whether the device deny store lists the device id. An absent store (and backup) lists nobody;
// a store that exists cannot be verified by this build and fails {"rotation_deny_unavailable", ...}.
Result<bool> is_device_denied(std::string_view device_id);

}  // namespace zorvik::foundation
