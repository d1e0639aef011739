// Which windows the assistant's pointer and keyboard must never act on: the program's own
// approval windows, password and credential managers, elevation prompts, terminals and
// scripting hosts, and financial applications and windows. A pure decision over a validated
// surface and constant tables; the broker's host check and the desktop-input preflight apply it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/desktop_control/active_surface.h"

namespace zorvik::desktop_control {

inline constexpr std::string_view kSurfaceBlocked = "surface_blocked";

// A list of names, each lowercase words separated by single spaces, and the label that
// completes the refusal.
struct ProtectedSurfaceClass {
  std::span<const std::string_view> names;
  std::string_view label;
};

// Tried in order against the process, its executable's file name and its whole path (the first,
// this program's own class, against the two names alone).
std::span<const ProtectedSurfaceClass> protected_process_classes();
// Tried in order against the window title, after the process classes.
std::span<const ProtectedSurfaceClass> protected_title_classes();

// Letters and digits lower-cased (full mapping), every other run of characters one space, none
// at either end: "C:\Program Files\KeePassXC\KeePassXC.exe" gives
// "c program files keepassxc keepassxc exe".
std::string normalize_match_text(std::string_view text);
// The normalised name without one trailing word " exe", " app" or " bin" (tried in that order).
std::string strip_executable_suffix(std::string_view name);
// Some name of the list occurs in the candidate as a run of whole words; an empty candidate
// matches nothing.
bool matches_whole_words(std::string_view candidate, std::span<const std::string_view> names);

// "surface_blocked": "real-host desktop control is blocked while the active surface is <label>".
Error refuse_protected_surface(std::string_view label);

// Validates a copy of the surface (its error passes unchanged), then refuses it when its process
// is this program or a web process this program started, or a process class or a title class
// matches; the first match in class order names the label.
Result<void> classify_protected_surface(const ActiveSurface& surface);

}  // namespace zorvik::desktop_control
