/*
 * Checks an authored script against the approval ledger, picks a program to interpret it and
 * starts that program on a private copy. One read of the tool supplies the bytes for the hash, the
 * approval check, the interpreter choice and the copy, so these steps agree even when the stored
 * file changes meanwhile. The interpreter comes from a "#!" line or else from a static table keyed
 * by extension. A scoped object owns the copy's folder and removes it after a finished run and
 * after a failed start alike. The outcome is then turned into JSON for the executor.
 */
#include "core/skills/authored_run.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <span>

#include "base/unicode.h"
#include "base/uuid.h"
#include "core/foundation/state_file.h"
#include "core/shell/runner.h"
#include "core/skills/authored_tools.h"
#include "core/skills/self_extension.h"
#include "platform/executable_lookup.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

// The program is a bare name, looked up on PATH when a tool runs; the arguments go between it and
// the script's path. Both members are views, so they must point at data that outlives the table,
// as the string literals and constexpr arrays below do.
struct InterpreterCandidate {
  std::string_view program;
  std::span<const std::string_view> fixed_args;
};

// The extension is written in lower case without its dot, because the lookup compares it exactly
// with the result of tool_extension. The order of the candidates is their preference: the first
// one found on PATH wins.
struct InterpreterRow {
  std::string_view extension;
  std::span<const InterpreterCandidate> candidates;
};

constexpr std::array<std::string_view, 0> kNoArgs{};
// Deno denies file, network and process access by default, and -A grants it, so a script meets the
// same conditions as under node or bun.
constexpr std::array<std::string_view, 2> kDenoArgs{"run", "-A"};
constexpr std::array<std::string_view, 1> kStripTypesArgs{"--experimental-strip-types"};
// -File must stay last: PowerShell takes the next argument as the script and the ones after it as
// the script's own. -NoProfile keeps the user's profile scripts out of the run, and Bypass lets an
// unsigned script file start.
constexpr std::array<std::string_view, 4> kPowerShellArgs{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
// /d keeps cmd from running its AutoRun commands first. /c runs what follows and then exits, so it
// has to be the last switch before the script's path.
constexpr std::array<std::string_view, 2> kCmdArgs{"/d", "/c"};
constexpr std::array<std::string_view, 1> kGoArgs{"run"};

constexpr std::array kRscript{InterpreterCandidate{"Rscript", kNoArgs}};
constexpr std::array kSh{InterpreterCandidate{"bash", kNoArgs}, InterpreterCandidate{"sh", kNoArgs}};
constexpr std::array kBash{InterpreterCandidate{"bash", kNoArgs}};
constexpr std::array kZsh{InterpreterCandidate{"zsh", kNoArgs}};
constexpr std::array kFish{InterpreterCandidate{"fish", kNoArgs}};
constexpr std::array kPython{InterpreterCandidate{"python3", kNoArgs}, InterpreterCandidate{"python", kNoArgs}};
constexpr std::array kJs{InterpreterCandidate{"node", kNoArgs}, InterpreterCandidate{"bun", kNoArgs},
                         InterpreterCandidate{"deno", kDenoArgs}};
// Node comes last and needs its flag to strip the type annotations. With node as the one candidate
// on PATH, a .ts tool starts as "node --experimental-strip-types <copy>".
constexpr std::array kTs{InterpreterCandidate{"tsx", kNoArgs}, InterpreterCandidate{"bun", kNoArgs},
                         InterpreterCandidate{"deno", kDenoArgs}, InterpreterCandidate{"node", kStripTypesArgs}};
constexpr std::array kRuby{InterpreterCandidate{"ruby", kNoArgs}};
constexpr std::array kPerl{InterpreterCandidate{"perl", kNoArgs}};
constexpr std::array kPhp{InterpreterCandidate{"php", kNoArgs}};
constexpr std::array kLua{InterpreterCandidate{"lua", kNoArgs}};
constexpr std::array kGo{InterpreterCandidate{"go", kGoArgs}};
constexpr std::array kSwift{InterpreterCandidate{"swift", kNoArgs}};
constexpr std::array kPs1{InterpreterCandidate{"pwsh", kPowerShellArgs},
                          InterpreterCandidate{"powershell", kPowerShellArgs}};
constexpr std::array kCmd{InterpreterCandidate{"cmd", kCmdArgs}};

// Extensions of one language share a candidate list, such as js, mjs and cjs. The count of 20 must
// grow with a new row, or the table does not compile. A count too large would leave rows with an
// empty extension, which no lookup matches because tool_extension returns at least one character.
constexpr std::array<InterpreterRow, 20> kInterpreters{{
    {"r", kRscript}, {"sh", kSh},  {"bash", kBash},   {"zsh", kZsh}, {"fish", kFish}, {"py", kPython}, {"js", kJs},
    {"mjs", kJs},    {"cjs", kJs}, {"ts", kTs},       {"mts", kTs},  {"rb", kRuby},   {"pl", kPerl},   {"php", kPhp},
    {"lua", kLua},   {"go", kGo},  {"swift", kSwift}, {"ps1", kPs1}, {"bat", kCmd},   {"cmd", kCmd},
}};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, and bytes above 127 are negative where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The name's extension as a path's extension is taken (after the last "."; a leading dot starts
// none), lower-cased; none when there is none.
std::optional<std::string> tool_extension(std::string_view name) {
  // "report.PY" gives "py" and "a.tar.sh" gives "sh", while ".sh", "report" and "report." give
  // none.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return lower_ascii(name.substr(dot + 1));
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // After trailing white space the scan ends with an empty range, which must not become a word.
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

// The file name a "#!" word names: the text after its last "/" or "\".
std::string shebang_file_name(std::string_view word) {
  const auto slash = word.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// The words of the "#!" line; none without one.
std::optional<std::vector<std::string>> shebang_words(std::string_view bytes) {
  if (bytes.size() < 2 || !bytes.starts_with("#!")) return std::nullopt;
  std::string_view line = bytes.substr(2);
  line = line.substr(0, line.find('\n'));
  const std::string text = unicode::to_valid_utf8(line);
  // The trim and the split also drop the carriage return of a CRLF file, which would otherwise
  // stick to the last word: "#!/usr/bin/env python3 -u\r\n" gives "/usr/bin/env", "python3" and
  // "-u".
  auto words = split_words(unicode::trim_white_space(text));
  // A "#!" followed by nothing but blanks counts as no line at all, so the extension decides.
  if (words.empty()) return std::nullopt;
  return words;
}

#ifdef ZORVIK_TEST_SEAMS
std::mutex& after_hash_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const fs::path&)>& after_hash_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}
void after_hash(const fs::path& path) {
  // The hook is copied under the lock and called after its release, so a hook may itself set
  // another hook without a deadlock.
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(after_hash_mutex());
    hook = after_hash_hook();
  }
  if (hook) hook(path);
}
#else
void after_hash(const fs::path&) {}
#endif

// A fresh owner-only folder under the data folder holding a read-only copy of exactly the
// approved bytes under the tool's own name; removed when the run ends.
class RunCopy {
 public:
  static Result<RunCopy> make(const fs::path& data, std::string_view name, std::string_view bytes) {
    const fs::path folder = data / "tools-run" / uuid_simple_text(random_uuid_v4());
    if (auto made = platform::create_private_directories(folder); !made)
      return fail(tool_error_with_message("io_error",
                                          "mkdir " + folder.string() + ": " + platform::io_error_text(made.error())));
    // The owning object exists before the file is written, so the failure returns below run its
    // destructor and remove the folder.
    RunCopy copy(folder, folder / std::string(name));
    if (auto written = foundation::create_once(copy.file_, bytes); !written)
      return fail(tool_error_with_message("io_error", "write " + copy.file_.string() + ": " + written.error().message));
    std::error_code error;
    // The replace option drops the other permission bits, which leaves mode 0400 on POSIX systems.
    fs::permissions(copy.file_, fs::perms::owner_read, fs::perm_options::replace, error);
    if (error)
      return fail(tool_error_with_message("io_error", "chmod " + copy.file_.string() + ": " + error.message()));
    return copy;
  }
  RunCopy(RunCopy&& other) noexcept : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
    // A moved-from path has no specified value, so it is cleared by hand. Without this the
    // destructor of the emptied object could delete the folder while the new owner still uses it.
    other.folder_.clear();
  }
  RunCopy(const RunCopy&) = delete;
  RunCopy& operator=(const RunCopy&) = delete;
  RunCopy& operator=(RunCopy&&) = delete;
  // An empty folder marks an object whose ownership moved away. A failed removal is ignored, since
  // a destructor has no way to report it and the run's outcome stands regardless.
  ~RunCopy() {
    if (folder_.empty()) return;
    std::uint64_t removed = 0;
    (void)platform::remove_tree(
        folder_, [] { return std::optional<Error>{}; }, removed);
  }
  const fs::path& file() const { return file_; }

 private:
  RunCopy(fs::path folder, fs::path file) : folder_(std::move(folder)), file_(std::move(file)) {}
  fs::path folder_;
  fs::path file_;
};

}  // namespace

Json authored_tool_run_outcome_json(const AuthoredToolRunOutcome& outcome) {
  Json out{{"tool", outcome.tool},
           {"contentSha256", outcome.contentSha256},
           {"timedOut", outcome.timedOut},
           {"stdout", outcome.stdout_text},
           {"stderr", outcome.stderr_text},
           {"truncated", outcome.truncated},
           {"durationMs", outcome.durationMs}};
  json_put_exit_code(out, outcome.exitCode);
  if (outcome.stdoutPath) out["stdoutPath"] = *outcome.stdoutPath;
  if (outcome.stderrPath) out["stderrPath"] = *outcome.stderrPath;
  return out;
}

Result<AuthoredInterpreter> choose_authored_interpreter(std::string_view name, std::string_view bytes) {
  // The extension is required even when a "#!" line would name the program, so a tool called
  // "report" is refused before its bytes are looked at.
  const auto extension = tool_extension(name);
  if (!extension)
    return fail(
        tool_error_new("invalid_argument", std::string(name) + " has no extension to pick an interpreter from"));
  if (auto words = shebang_words(bytes)) {
    std::size_t program_at = 0;
    // For "#!/usr/bin/env python3 -u" the program is "python3" and the fixed arguments are "-u";
    // for "#!/bin/bash -e" they are "bash" and "-e". The directory in the line is dropped, so the
    // user's PATH decides which installation runs.
    if (shebang_file_name((*words)[0]) == "env") program_at = 1;
    const std::string program = program_at < words->size() ? shebang_file_name((*words)[program_at]) : std::string();
    auto found = platform::resolve_executable_on_path(program);
    if (!found)
      return fail(
          tool_error_new("unavailable", "the tool's #! line names " + program + ", which is not on the user's PATH"));
    std::vector<std::string> fixed;
    if (program_at + 1 < words->size()) fixed.assign(words->begin() + program_at + 1, words->end());
    return AuthoredInterpreter{std::move(*found), std::move(fixed)};
  }
  const auto row =
      std::ranges::find_if(kInterpreters, [&](const InterpreterRow& r) { return r.extension == *extension; });
  if (row == kInterpreters.end())
    return fail(tool_error_new("invalid_argument", "no interpreter is known for ." + *extension +
                                                       "; start the tool with a #! line naming one"));
  // Collects the names that were tried for the error message; for a .ts tool it ends as "tsx, bun,
  // deno, node".
  std::string looked_for;
  for (const InterpreterCandidate& candidate : row->candidates) {
    if (auto found = platform::resolve_executable_on_path(candidate.program))
      return AuthoredInterpreter{std::move(*found),
                                 std::vector<std::string>(candidate.fixed_args.begin(), candidate.fixed_args.end())};
    if (!looked_for.empty()) looked_for += ", ";
    looked_for += candidate.program;
  }
  return fail(tool_error_new("unavailable",
                             "no interpreter for ." + *extension + " is on the user's PATH (looked for " + looked_for +
                                 "); install one or start the tool with a #! line naming the one to use"));
}

Result<AuthoredToolRunOutcome> run_authored_tool(std::string_view name, const std::vector<std::string>& args) {
  auto data = ZORVIK_TRY(authored_tools_data_dir());
  auto tool = ZORVIK_TRY(find_authored_tool(data, name));
  const std::string hash = sha256_hex(tool.bytes);
  after_hash(tool.path);
  auto ledger = ZORVIK_TRY(load_tool_approvals(data));
  // The switch is tested before the approval, so while it is on even an approved tool is refused
  // and check_tool_approval is not reached.
  if (ledger.executionDisabled)
    return fail(tool_error_new("execution_disabled",
                               "authored tool execution is switched off for this install; re-enable it to run tools"));
  // Only the exact bytes the owner approved, under the device key's signature, run.
  auto standing = ZORVIK_TRY(check_tool_approval(ledger, name, hash));
  if (standing != ToolApprovalStanding::approved)
    return fail(tool_error_with_message("approval_required",
                                        std::string(name) + " is not approved by the owner for its current content (" +
                                            std::string(tool_approval_standing_word(standing)) +
                                            "); ask for a review with tools.authored.review"));
  auto interpreter = ZORVIK_TRY(choose_authored_interpreter(name, tool.bytes));

  // The copy must stay in scope until run_shell_command has returned, because its destructor
  // deletes the script that the interpreter reads.
  auto copy = ZORVIK_TRY(RunCopy::make(data, name, tool.bytes));
  shell::ShellRunRequest request;
  request.command = interpreter.program.string();
  request.args = interpreter.fixed_args;
  // A "#!" line naming the tool itself runs the tool directly.
  if (interpreter.program != copy.file()) request.args.push_back(copy.file().string());
  // The caller's arguments follow the script's path so that the script receives them, not the
  // interpreter: a .py tool with the argument "a" starts as "python3 <copy> a".
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.timeout_ms = shell::kMaxTimeoutMs;
  request.end_on_approval_prompt = true;
  request.shown_private_paths = {copy.file()};
  // A steady clock keeps the duration right when the system time is changed during a run. The
  // measured span covers the shell run but not the approval check or the copying, and fractions of
  // a millisecond are cut off.
  const auto started = std::chrono::steady_clock::now();
  auto ran = ZORVIK_TRY(shell::run_shell_command(request));
  AuthoredToolRunOutcome outcome;
  outcome.tool = std::string(name);
  outcome.contentSha256 = hash;
  outcome.exitCode = ran.exit_code;
  outcome.timedOut = ran.timed_out;
  outcome.stdout_text = std::move(ran.stdout_text);
  outcome.stderr_text = std::move(ran.stderr_text);
  outcome.truncated = ran.truncated;
  if (ran.stdout_path) outcome.stdoutPath = ran.stdout_path->string();
  if (ran.stderr_path) outcome.stderrPath = ran.stderr_path->string();
  outcome.durationMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return outcome;
}

// The lambda may capture by reference because the parameters are held by value until the operation
// returns. An exit code or a timeout is part of the outcome JSON, while a refusal or a failed
// start returns as an error.
Result<Json> run_authored_tool_tool(std::string name, std::vector<std::string> args) {
  auto outcome = ZORVIK_TRY(run_self_healing_operation<AuthoredToolRunOutcome>(
      "tools.authored.run", [&] { return run_authored_tool(name, args); }));
  return authored_tool_run_outcome_json(outcome);
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_authored_tool_after_hash(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(after_hash_mutex());
  after_hash_hook() = std::move(hook);
}
}  // namespace test_seams
#endif

}  // namespace zorvik::skills
