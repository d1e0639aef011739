// The owner's freedesktop trash, reached through GIO, which is opened the first time something is
// trashed: a run that never trashes never maps GLib.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zorvik::platform {

// Moves the file or folder at `path` (its last link not followed) into the trash that GIO
// chooses for it, where the owner can restore it. A refusal is GIO's own message; nothing is
// ever deleted in its place.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace zorvik::platform
