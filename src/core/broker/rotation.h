// Whether a device identity rotation is still open: while it is, no tool call is dispatched.
// Used by the dispatch right after its authority check.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace zorvik::broker {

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

}  // namespace zorvik::broker
