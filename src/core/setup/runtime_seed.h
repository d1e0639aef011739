// What every start puts in place before the first turn: the forty built-in skills in the agent
// runtime's skills folder, each with a marker vouching for an unchanged shipped copy, and the
// assistant's three memory seed files. Both only add: a skill or memory file the owner edited is
// kept, except a memory seed that still carries an earlier default text.
//
// Nothing is written through a link: a skill folder, the skills folder or the memory folder that
// is a link (or a file) counts as one that could not be created, a SKILL.md or seed that is a link
// is replaced by a file of its own, and files are written whole through the state-file helper.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/authority/profile.h"
#include "core/context/builtin_skills.h"

namespace zorvik::setup {

inline constexpr std::string_view kSkillBaseMarkerName = ".quillmere-base.json";

// `agent-runtime` in the data folder; runtime_bootstrap_failed_error() without a home folder.
Result<std::filesystem::path> agent_runtime_root();

struct SkillInstallCounts {
  std::uint64_t written = 0;
  std::uint64_t recovered = 0;  // the file was there and empty
  std::uint64_t preserved = 0;  // the owner has a copy of their own (or the shipped one)
  bool operator==(const SkillInstallCounts&) const = default;
};

// Installs the skills into `skills_root` (made with its missing parents). The error (the skills
// folder itself could not be made) is the text after "[skills] bundled-skill install failed: ".
// Per-skill failures are logged "[skills] ..." and skipped.
Result<SkillInstallCounts> install_builtin_skills(const std::filesystem::path& skills_root,
                                                  std::span<const context::BuiltinSkill> skills,
                                                  std::string_view version);

// The three seed texts for a profile, in file order: user-profile.md, preferences.md, long-term.md.
struct MemorySeed {
  std::string_view file;
  std::string text;
};
std::array<MemorySeed, 3> memory_seed_texts(const authority::Profile& profile);

// Whether an existing memory file still holds an earlier default seed that may be rewritten.
bool is_outdated_default_seed(std::string_view content);

// Writes the missing seeds into `memory_folder` (made with its missing parents) and rewrites
// outdated default ones; each outcome but a quiet write is one "[memory] ..." line.
void seed_memory_files(const std::filesystem::path& memory_folder, const authority::Profile& profile);

// After the owner saved the profile: each memory seed still exactly as `before` wrote it (or not
// there) is written again from `after`, so that the next turn's notes hold the profile the owner
// saved; a note the assistant or the owner changed is left as it is.
void refresh_memory_seeds(const std::filesystem::path& memory_folder, const authority::Profile& before,
                          const authority::Profile& after);

// The whole start-up step: skills, the summary line, then, when the skills folder could be made,
// the memory seeds and the legacy runtime's configuration seed.
void install_builtin_skills_and_memory();

}  // namespace zorvik::setup
