/*
 * Lays down the files an agent workspace starts with: the bundled skills, each as a SKILL.md in
 * its own folder, and three Markdown memory notes worded from the stored profile. The start-up
 * entry point at the end runs the steps in order, skills, then memory notes, then the runtime
 * configuration, and reports on the diagnostic stream. Existing content decides what happens to a
 * file: text that differs from a known default is in general kept, while missing files are
 * created. A profile change takes a separate path that compares the notes on disk with the text
 * the former profile would have produced.
 */
#include "core/setup/runtime_seed.h"

#include <system_error>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "core/setup/runtime_config.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::setup {

namespace fs = std::filesystem;

namespace {

// The whole file, never through a final link and never waiting on a FIFO; none when it cannot be
// read as a regular file.
std::optional<std::string> read_seed_file(const fs::path& path) {
  auto file = platform::open_existing_nofollow(path, /*write=*/false);
  if (!file) return std::nullopt;
  auto text = platform::read_open_regular_file(*file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Makes the folder with its missing parents, refusing one that is a link or not a folder: writing
// through it would land outside the data folder.
std::expected<void, std::error_code> make_real_folder(const fs::path& folder) {
  // Only the last component of the path is examined here, so a caller that cares about the folders
  // above it has to pass each of them in turn, outermost first.
  auto facts = platform::describe_path(folder, /*follow=*/false);
  if (facts) {
    if (facts->kind != platform::DescriptorFacts::Kind::directory)
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
  }
  return platform::create_private_directories(folder);
}

// An unchanged shipped copy: the text itself or, for the two skills a model may close with a
// fence, the text followed by "\n```\n".
bool is_official_copy(const context::BuiltinSkill& skill, std::string_view bytes) {
  // The 5 is the length of the closing "\n```\n": newline, three backticks, newline. With the size
  // fixed, the prefix and suffix tests cannot overlap or leave room for other bytes, so a 100-byte
  // text matches only at 100 or, for these two skills, 105 bytes.
  if (bytes == skill.text) return true;
  if (skill.name != "instruction-adherence" && skill.name != "reve-image") return false;
  return bytes.size() == skill.text.size() + 5 && bytes.starts_with(skill.text) && bytes.ends_with("\n```\n");
}

// Records which bytes the skill started from. It reads SKILL.md back from disk, so it has to run
// after the skill's file is in place; a copy the user has edited gets no marker. The hash covers
// the bytes found, including a closing fence if there is one.
void write_base_marker(const fs::path& folder, const context::BuiltinSkill& skill, std::string_view version) {
  const fs::path marker = folder / std::string(kSkillBaseMarkerName);
  // The usual case at every later start; the create below stays the one that decides.
  if (platform::describe_path(marker, /*follow=*/false)) return;
  auto bytes = read_seed_file(folder / "SKILL.md");
  if (!bytes || !is_official_copy(skill, *bytes)) return;
  const Json record{{"contentHash", sha256_hex_text(*bytes)}, {"source", "official-bundled"}, {"version", version}};
  // An existing marker (or anything else by that name) is never rewritten.
  static_cast<void>(foundation::create_once(marker, json_text(record, JsonStyle::pretty)));
}

std::string io_text(std::error_code error) { return platform::io_error_text(error); }

}  // namespace

Result<fs::path> agent_runtime_root() {
  const auto home = foundation::home_dir();
  if (!home) return fail(runtime_bootstrap_failed_error());
  return agent_runtime_root_for_home(*home);
}

// A failure on one of the shared folders ends the whole install with an error, whereas a failure
// on a single skill is logged and skipped. Such a skill enters none of the three counts, so their
// sum can be smaller than the number of skills.
Result<SkillInstallCounts> install_builtin_skills(const fs::path& skills_root,
                                                  std::span<const context::BuiltinSkill> skills,
                                                  std::string_view version) {
  // Every folder from the agent-runtime folder down must be a real one.
  for (fs::path folder : {skills_root.parent_path().parent_path(), skills_root.parent_path(), skills_root}) {
    if (auto made = make_real_folder(folder); !made)
      return fail(tool_error_with_message("io", "create_dir " + skills_root.string() + ": " + io_text(made.error())));
  }
  SkillInstallCounts counts;
  for (const context::BuiltinSkill& skill : skills) {
    const fs::path folder = skills_root / skill.name;
    if (auto made = make_real_folder(folder); !made) {
      diagnostic_line("skills", "create_dir " + folder.string() + ": " + io_text(made.error()));
      continue;
    }
    const fs::path file = folder / "SKILL.md";
    const auto existing = read_seed_file(file);
    // Text that is not valid UTF-8 is treated like a file that could not be read: it is replaced
    // and counted as written. Only a readable but empty file counts as recovered.
    const bool readable = existing && unicode::is_valid_utf8(*existing);
    if (readable && !existing->empty()) {
      ++counts.preserved;
    } else {
      if (auto written = foundation::replace(file, skill.text); !written) {
        diagnostic_line("skills", "write " + file.string() + ": " + written.error().message);
        continue;
      }
      ++(readable ? counts.recovered : counts.written);
    }
    // Reached for preserved copies too, so an unchanged copy from an earlier start still gets its
    // marker.
    write_base_marker(folder, skill, version);
  }
  return counts;
}

// The text depends on the profile alone, with no date or other state, because refresh_memory_seeds
// regenerates old text and compares it byte for byte. The order of the three entries is fixed as
// well, since that function pairs them by index.
std::array<MemorySeed, 3> memory_seed_texts(const authority::Profile& profile) {
  const auto blank = [](std::string_view text) { return unicode::trim_white_space(text).empty(); };
  const std::string a = blank(profile.agent.name) ? std::string(authority::kDefaultAgentName) : profile.agent.name;
  std::string known;
  // Pronouns without a name are not shown: the note then says nothing is known yet. Blank means
  // empty after trimming, but the value itself is inserted untrimmed.
  if (!blank(profile.user.name) && !blank(profile.user.pronouns)) {
    known = "- Name: " + profile.user.name + "\n- Pronouns: " + profile.user.pronouns + "\n";
  } else if (!blank(profile.user.name)) {
    known = "- Name: " + profile.user.name + "\n";
  } else {
    known = "_(nothing yet)_\n";
  }
  const std::string style =
      blank(profile.agent.style) ? "_(nothing yet)_\n" : "- Communication style: " + profile.agent.style + "\n";
  return {
      MemorySeed{"user-profile.md", "# User profile\n\n_Things " + a +
                                        " has learned about who you are, your role, your context._\n_" + a +
                                        " writes here as you share more; you can edit or delete entries by "
                                        "hand._\n\n## What I know so far\n" +
                                        known},
      MemorySeed{"preferences.md",
                 "# Preferences\n\n_How you want " + a +
                     " to work \u2014 tone, when to confirm before acting, recurring rules._\n_Each "
                     "entry includes the date " +
                     a + " learned it; remove anything that's no longer true._\n\n## Settled preferences\n" + style},
      MemorySeed{"long-term.md",
                 "# Long-term memory notes\n\n_Anything " + a +
                     " wants to remember across sessions: ongoing projects, names, decisions, recurring "
                     "topics._\n"},
  };
}

// Tells an old default note from one the user has filled in, by three signs: the product name, one
// of the default opening phrases, and at most three bullet lines.
bool is_outdated_default_seed(std::string_view content) {
  if (content.find("Zorvik") == std::string_view::npos) return false;
  if (content.find("_Things ") == std::string_view::npos && content.find("_How you want ") == std::string_view::npos &&
      content.find("_Anything ") == std::string_view::npos)
    return false;
  std::size_t bullets = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t\v\f");
    // Indented bullets count too. A note with name, pronouns and one more entry has three bullets
    // and still passes; a fourth ends the scan with false.
    if (first != std::string_view::npos && line.substr(first).starts_with("- ") && ++bullets > 3) return false;
    start = end + 1;
  }
  return true;
}

void seed_memory_files(const fs::path& memory_folder, const authority::Profile& profile) {
  if (auto made = make_real_folder(memory_folder); !made) {
    diagnostic_line("memory", "create memory dir " + memory_folder.string() + " failed: " + io_text(made.error()));
    return;
  }
  for (const MemorySeed& seed : memory_seed_texts(profile)) {
    const fs::path file = memory_folder / std::string(seed.file);
    // Links are not followed, so a link by this name counts as present; reading it then fails
    // below and it is left alone.
    if (!platform::describe_path(file, /*follow=*/false)) {
      if (auto written = foundation::replace(file, seed.text); !written)
        diagnostic_line("memory", "seed " + file.string() + " failed: " + written.error().message);
      continue;
    }
    const auto content = read_seed_file(file);
    if (!content || !is_outdated_default_seed(*content)) continue;
    if (auto written = foundation::replace(file, seed.text); !written) {
      diagnostic_line("memory", "rebrand-rewrite " + file.string() + " failed: " + written.error().message);
    } else {
      diagnostic_line("memory", "rebranded " + file.string() + " to current default seed");
    }
  }
}

// Carries a profile change into notes that still hold the generated text. A new communication
// style alters only preferences.md, while a new agent name alters all three.
void refresh_memory_seeds(const fs::path& memory_folder, const authority::Profile& before,
                          const authority::Profile& after) {
  const auto was = memory_seed_texts(before);
  const auto now = memory_seed_texts(after);
  if (auto made = make_real_folder(memory_folder); !made) {
    diagnostic_line("memory", "create memory dir " + memory_folder.string() + " failed: " + io_text(made.error()));
    return;
  }
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (was[i].text == now[i].text) continue;
    const fs::path file = memory_folder / std::string(now[i].file);
    if (platform::describe_path(file, /*follow=*/false)) {
      const auto content = read_seed_file(file);
      // A single changed byte means the note is no longer the generated one, so it is kept.
      if (!content || *content != was[i].text) continue;
    }
    if (auto written = foundation::replace(file, now[i].text); !written)
      diagnostic_line("memory", "refresh " + file.string() + " failed: " + written.error().message);
  }
}

// An unknown home folder or a failed skills install returns early, so memory notes and
// configuration are not seeded in that run either. Failures of single skills do not stop it.
void install_builtin_skills_and_memory() {
  auto root = agent_runtime_root();
  if (!root) {
    diagnostic_line("skills", "bundled-skill install failed: resolve state dir: " + root.error().message + " (" +
                                  root.error().code + ")");
    return;
  }
  auto counts = install_builtin_skills(*root / "workspace" / "skills", context::builtin_skills(), kAppVersion);
  if (!counts) {
    diagnostic_line("skills", "bundled-skill install failed: " + counts.error().message);
    return;
  }
  diagnostic_line("skills", "bundled-skill install: " + std::to_string(counts->written) + " written, " +
                                std::to_string(counts->recovered) + " recovered (was empty), " +
                                std::to_string(counts->preserved) + " preserved (user has a copy)");
  // Without a data folder the notes are skipped silently, and the configuration step still runs.
  if (auto data = foundation::data_dir()) seed_memory_files(*data / "memory", authority::load_profile());
  seed_runtime_config();
}

}  // namespace zorvik::setup
