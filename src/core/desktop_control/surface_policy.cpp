/*
 * Decides whether input may reach a window by comparing its process name, executable and title
 * with constant word tables. Both sides must be in one form: normalize_match_text lower-cases the
 * text and turns punctuation into single spaces, strip_executable_suffix builds on it for program
 * names, and matches_whole_words then looks for a row in the result. classify_protected_surface
 * runs these steps on a checked copy of the surface, process classes before title classes, and
 * stops at the first match. Nothing is kept between calls.
 */
#include "core/desktop_control/surface_policy.h"

#include <array>

#include "base/unicode.h"
#include "platform/process_image.h"

namespace zorvik::desktop_control {

namespace {

// Every row is in the form normalize_match_text gives and is compared byte for byte.
constexpr auto kOwnProcessNames = std::to_array<std::string_view>({
    "quillmere",
    "quillmere studio",
    "zorvik",
    "zorvik studio",
    "zorvik studio installer",
});

// A row matches only as whole words, so "keepass" does not cover "keepassxc" and each needs its
// own row. Extra words around a row do no harm: "keeper" matches "keeper password manager" but not
// "bookkeeper".
constexpr auto kCredentialManagerProcesses = std::to_array<std::string_view>({
    "1password",
    "bitwarden",
    "credential manager",
    "dashlane",
    "enpass",
    "gnome keyring",
    "keepass",
    "keepassxc",
    "keeper",
    "keychain access",
    "kwalletmanager",
    "lastpass",
    "nordpass",
    "password safe",
    "proton pass",
    "seahorse",
    "securityagent",
    "strongbox",
});

constexpr auto kElevationProcesses = std::to_array<std::string_view>({
    "authorizationhost",
    "consent",
    "user account control",
});

// These rows are tried against the whole path too, so a folder name can match:
// "/opt/console/viewer" normalises to "opt console viewer" and is refused through "console". Think
// of folder names before adding a short word.
constexpr auto kTerminalProcesses = std::to_array<std::string_view>({
    "alacritty",
    "automator",
    "bash",
    "cmd",
    "command prompt",
    "conhost",
    "console",
    "dash",
    "fish",
    "ghostty",
    "gnome terminal",
    "guake",
    "hyper",
    "iterm",
    "iterm2",
    "kitty",
    "konsole",
    "osascript",
    "powershell",
    "pwsh",
    "script editor",
    "sh",
    "shell",
    "terminal",
    "terminator",
    "tilix",
    "warp",
    "wezterm",
    "windows terminal",
    "windowsterminal",
    "wsl",
    "xterm",
    "zsh",
});

constexpr auto kFinanceProcesses = std::to_array<std::string_view>({
    "bank of america", "bloomberg",     "cash app", "chase",       "coinbase", "etrade",     "fidelity",  "finance",
    "financial",       "intuit",        "kraken",   "metamask",    "paypal",   "quickbooks", "robinhood", "square",
    "stripe",          "td ameritrade", "venmo",    "wells fargo", "wise",     "xero",       "zelle",
});

// Rows carry no punctuation because titles lose theirs first: a window titled "Step-Up Approval"
// is compared as "step up approval".
constexpr auto kApprovalTitles = std::to_array<std::string_view>({
    "approval required",
    "approve action",
    "quillmere approval",
    "quillmere review",
    "pending approval",
    "review and approve",
    "step up approval",
    "zorvik approval",
    "zorvik review",
});

constexpr auto kAuthenticationTitles = std::to_array<std::string_view>({
    "1password",
    "authentication required",
    "credential manager",
    "enter password",
    "keychain access",
    "one time code",
    "passkey",
    "password",
    "proton pass",
    "security key",
    "sign in",
    "two factor",
});

constexpr auto kElevationTitles = std::to_array<std::string_view>({
    "administrator privileges",
    "user account control",
    "wants to make changes",
    "enter your password to allow",
});

constexpr auto kShellTitles = std::to_array<std::string_view>({
    "bash",
    "cmd",
    "command prompt",
    "fish",
    "integrated terminal",
    "powershell",
    "pwsh",
    "shell",
    "terminal",
    "windows terminal",
    "wsl",
    "zsh",
});

// Singular and plural need a row each, since "payment" does not match inside "payments".
constexpr auto kFinanceTitles = std::to_array<std::string_view>({
    "account balance", "bank",          "banking",          "billing",        "brokerage", "cash app",      "checkout",
    "coinbase",        "crypto wallet", "invoice",          "online banking", "payment",   "payments",      "paypal",
    "payout",          "refund",        "stripe dashboard", "trading",        "venmo",     "wire transfer", "zelle",
});

constexpr std::string_view kOwnBoundaryLabel = "the Quillmere approval or review boundary";

// The order picks the label when several classes match. The spans point at the tables above, and
// classify_protected_surface recognises the own class by its table's address, so that row must
// keep pointing at kOwnProcessNames itself.
const std::array<ProtectedSurfaceClass, 5> kProcessClasses{{
    {kOwnProcessNames, kOwnBoundaryLabel},
    {kCredentialManagerProcesses, "a password, keychain, or credential manager"},
    {kElevationProcesses, "an operating-system elevation prompt"},
    {kTerminalProcesses, "a terminal, shell, or scripting host"},
    {kFinanceProcesses, "a financial, payment, or banking application"},
}};

const std::array<ProtectedSurfaceClass, 5> kTitleClasses{{
    {kApprovalTitles, kOwnBoundaryLabel},
    {kAuthenticationTitles, "a password, keychain, credential, or authentication window"},
    {kElevationTitles, "an operating-system elevation prompt"},
    {kShellTitles, "a terminal, shell, or scripting window"},
    {kFinanceTitles, "a financial, payment, or banking window"},
}};

bool is_ascii_alphanumeric(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::span<const ProtectedSurfaceClass> protected_process_classes() { return kProcessClasses; }
std::span<const ProtectedSurfaceClass> protected_title_classes() { return kTitleClasses; }

// A separator is only noted when met and written when the next kept character arrives, so runs
// collapse and neither end gets a space: "--KeePass  XC!" gives "keepass xc".
std::string normalize_match_text(std::string_view text) {
  std::string out;
  bool pending_separator = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t from = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    const bool ascii = is_ascii_alphanumeric(c);
    if (!ascii && (c < 0x80 || !unicode::is_alphanumeric(c))) {
      // Stays false while nothing has been written, which drops leading separators.
      pending_separator = !out.empty();
      continue;
    }
    if (pending_separator) out.push_back(' ');
    pending_separator = false;
    if (ascii) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else {
      // Each character on its own: its full lower-case mapping, which may be several characters.
      out += unicode::to_lower_full(text.substr(from, pos - from));
    }
  }
  return out;
}

// Normalising first has turned the dot into a space, so "KeePassXC.exe" becomes "keepassxc exe"
// and then "keepassxc". At most one suffix goes: "tool.app.exe" gives "tool app". A name that is
// just "exe" stays, as each suffix starts with a space.
std::string strip_executable_suffix(std::string_view name) {
  std::string normalized = normalize_match_text(name);
  for (const std::string_view suffix : {" exe", " app", " bin"}) {
    if (normalized.ends_with(suffix)) {
      normalized.resize(normalized.size() - suffix.size());
      break;
    }
  }
  return normalized;
}

bool matches_whole_words(std::string_view candidate, std::span<const std::string_view> names) {
  if (candidate.empty()) return false;
  for (const std::string_view row : names) {
    if (row.empty() || row.size() > candidate.size()) continue;
    if (candidate == row) return true;
    // Every place the row occurs, bounded by a space or an end on both sides.
    for (std::size_t at = candidate.find(row); at != std::string_view::npos; at = candidate.find(row, at + 1)) {
      // A hit inside a word is passed over and the search goes on one character later: in "bash
      // sh" the row "sh" fails at 2, after an "a", and matches at 5.
      const bool starts_word = at == 0 || candidate[at - 1] == ' ';
      const std::size_t end = at + row.size();
      const bool ends_word = end == candidate.size() || candidate[end] == ' ';
      if (starts_word && ends_word) return true;
    }
  }
  return false;
}

Error refuse_protected_surface(std::string_view label) {
  return tool_error_with_message(
      kSurfaceBlocked, "real-host desktop control is blocked while the active surface is " + std::string(label));
}

Result<void> classify_protected_surface(const ActiveSurface& surface) {
  auto validated = ZORVIK_TRY(check_active_process_identity(surface));
  const std::string process = strip_executable_suffix(validated.process_name);
  const auto file_name = path_file_name_text(validated.executable_path);
  // A path with no file name gives an empty candidate, which matches no row.
  const std::string executable = file_name ? strip_executable_suffix(*file_name) : std::string();
  const std::string path = normalize_match_text(validated.executable_path);
  const std::string title = normalize_match_text(validated.window_title);
  // This program's own windows are known by their process: this one, and the web processes it
  // started. A path proves nothing about whose window it is (a checkout named after this program
  // holds the owner's other programs too), so the own class reads no path, only the names.
  if (platform::is_self_or_own_child_named(static_cast<pid_t>(validated.process_id), "WebKit")) {
    return fail(refuse_protected_surface(kOwnBoundaryLabel));
  }
  // Classes are the outer loop, so an earlier class found through the path wins over a later one
  // found by process name: "bash" run from "/opt/keepass/bash" gets the credential manager label,
  // not the terminal one.
  for (const ProtectedSurfaceClass& cls : kProcessClasses) {
    for (const std::string* candidate : {&process, &executable, &path}) {
      if (candidate == &path && cls.names.data() == kOwnProcessNames.data()) continue;
      if (matches_whole_words(*candidate, cls.names)) return fail(refuse_protected_surface(cls.label));
    }
  }
  // Titles are reached only when no process class matched; an empty title matches nothing.
  for (const ProtectedSurfaceClass& cls : kTitleClasses) {
    if (matches_whole_words(title, cls.names)) return fail(refuse_protected_surface(cls.label));
  }
  return {};
}

}  // namespace zorvik::desktop_control
