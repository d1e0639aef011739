/*
 * Turns paths as a user writes them into absolute, normalized ones, and gives a class word to
 * paths that lie in a sensitive place. Resolving goes from text to home folder, lexical clean-up,
 * the home's real path and last the localized folder names. Classifying tests a path as written
 * and then as it resolves against constant tables and a snapshot of home-relative locations; the
 * first rule that matches supplies the word, so the order of rows and tests matters. Name and
 * fragment rules work on lower-cased text with forward slashes, while home and workspace rules
 * compare the path's own bytes.
 */
#include "core/foundation/path_rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <system_error>

#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "platform/file_objects.h"
#include "platform/system.h"

namespace zorvik::foundation {

namespace fs = std::filesystem;

namespace {

// Ties the standard names of one home folder to its localized ones. Both are views of the constant
// arrays below, and the standard names are tried in their order.
struct AliasRow {
  std::span<const std::string_view> standard;
  std::span<const std::string_view> aliases;
};

constexpr std::array<std::string_view, 1> kDownloads{"Downloads"};
constexpr std::array<std::string_view, 1> kDesktop{"Desktop"};
constexpr std::array<std::string_view, 1> kDocuments{"Documents"};
constexpr std::array<std::string_view, 1> kPictures{"Pictures"};
constexpr std::array<std::string_view, 1> kMusic{"Music"};
// Two standard names: "Movies" is tried first, so it wins where both folders exist.
constexpr std::array<std::string_view, 2> kMovies{"Movies", "Videos"};

// Localized names, already fully lower-cased.
constexpr std::array<std::string_view, 19> kDownloadAliases{
    "descargas",          "téléchargements", "telechargements",    "transferências", "transferencias",
    "scaricati",          "download",        "hentede filer",      "nedlastinger",   "hämtade filer",
    "ladattut tiedostot", "загрузки",        "ダウンロード",       "下载",           "下載",
    "다운로드",           "pobrane",         "i\u0307ndirilenler", "indirilenler"};
constexpr std::array<std::string_view, 17> kDesktopAliases{
    "escritorio", "bureau",     "área de trabalho", "area de trabalho", "schreibtisch", "scrivania",
    "bureaublad", "skrivebord", "skrivbord",        "työpöytä",         "рабочий стол", "デスクトップ",
    "桌面",       "데스크탑",   "데스크톱",         "pulpit",           "masaüstü"};
constexpr std::array<std::string_view, 15> kDocumentAliases{
    "documentos", "documenti", "dokumente", "documenten", "dokumenter", "dokument",  "tiedostot", "документы",
    "書類",       "文档",      "文件",      "서류",       "문서",       "dokumenty", "belgeler"};
constexpr std::array<std::string_view, 16> kPictureAliases{
    "imágenes", "imagenes",    "images",   "imagens", "bilder", "immagini", "afbeeldingen", "billeder",
    "kuvat",    "изображения", "ピクチャ", "图片",    "圖片",   "사진",     "obrazy",       "resimler"};
constexpr std::array<std::string_view, 14> kMusicAliases{"música", "musica",   "musique", "musik",        "muziek",
                                                         "musikk", "musiikki", "музыка",  "ミュージック", "音乐",
                                                         "音樂",   "음악",     "muzyka",  "müzik"};
constexpr std::array<std::string_view, 18> kMovieAliases{
    "películas", "peliculas", "films", "filmes", "filme", "filmati", "filmer", "elokuvat", "фильмы",
    "ムービー",  "影片",      "电影",  "동영상", "filmy", "filmler", "vídeos", "videos",   "video"};

constexpr std::array<AliasRow, 6> kAliasRows{{
    {kDownloads, kDownloadAliases},
    {kDesktop, kDesktopAliases},
    {kDocuments, kDocumentAliases},
    {kPictures, kPictureAliases},
    {kMusic, kMusicAliases},
    {kMovies, kMovieAliases},
}};

// A text to look for and the class word it yields. The table decides how the text is compared: as
// a whole name, as a substring, or as a path below the home folder.
struct ClassRow {
  std::string_view text;
  std::string_view class_word;
};

constexpr std::string_view kAuthorityState = "quillmere_authority_state";
constexpr std::string_view kBrowserProfile = "browser_profile";

// Names matched against every component; the data folder's row is skipped inside the
// assistant's working folders.
constexpr std::array<ClassRow, 9> kComponentRows{{
    {".ssh", "ssh_credentials"},
    {".aws", "aws_credentials"},
    {".gnupg", "gpg_credentials"},
    {".kube", "kubernetes_credentials"},
    {".azure", "azure_credentials"},
    {".docker", "docker_credentials"},
    {".password-store", "password_store"},
    {".quillmere", kAuthorityState},
    {".zorvik-studio", kAuthorityState},
}};

// Plain substring tests ("/.config/gh" also matches "/.config/ghost").
constexpr std::array<ClassRow, 10> kFragmentRows{{
    {"/.config/gh", "github_credentials"},
    {"/.config/gcloud", "gcloud_credentials"},
    {"/.config/rclone", "rclone_credentials"},
    {"/library/keychains", "macos_keychain"},
    {"/application support/google/chrome", kBrowserProfile},
    {"/application support/chromium", kBrowserProfile},
    {"/application support/microsoft edge", kBrowserProfile},
    {"/application support/bravesoftware/brave-browser", kBrowserProfile},
    {"/appdata/local/google/chrome/user data", kBrowserProfile},
    {"/appdata/local/microsoft/edge/user data", kBrowserProfile},
}};
constexpr ClassRow kWindowsCredentialsFragment{"/appdata/roaming/microsoft/credentials", "windows_credentials"};

// Joined to the known home folders and compared byte for byte, so these keep their upper case,
// unlike the rows above. Rows that repeat a component row matter for links: with ~/.ssh linked to
// /data/keys, a path /data/keys/id has no telling name and is caught only through the resolved
// form of this row.
constexpr std::array<ClassRow, 57> kHomeRows{{
    {".ssh", "ssh_credentials"},
    {".aws", "aws_credentials"},
    {".gnupg", "gpg_credentials"},
    {".kube", "kubernetes_credentials"},
    {".azure", "azure_credentials"},
    {".docker", "docker_credentials"},
    {".password-store", "password_store"},
    {".config/gh", "github_credentials"},
    {".config/gcloud", "gcloud_credentials"},
    {".config/rclone", "rclone_credentials"},
    {".config/pip", "python_package_credentials"},
    {".config/pypoetry", "python_package_credentials"},
    {".local/share/pypoetry", "python_package_credentials"},
    {".cache/pypoetry", "python_package_credentials"},
    {".netrc", "netrc_credentials"},
    {".git-credentials", "git_credentials"},
    {".npmrc", "npm_credentials"},
    {".npm", "npm_credentials"},
    {".pypirc", "python_package_credentials"},
    {".zorvik-studio", kAuthorityState},
    {".quillmere", kAuthorityState},
    {".local/share/keyrings", "desktop_keyring"},
    {"Library/Keychains", "macos_keychain"},
    {"Library/Safari", kBrowserProfile},
    {"Library/Containers/com.apple.Safari", kBrowserProfile},
    {"Library/Group Containers/group.com.apple.Safari", kBrowserProfile},
    {"Library/Application Support/Google/Chrome", kBrowserProfile},
    {"Library/Application Support/Chromium", kBrowserProfile},
    {"Library/Application Support/Microsoft Edge", kBrowserProfile},
    {"Library/Application Support/BraveSoftware/Brave-Browser", kBrowserProfile},
    {"Library/Application Support/Firefox", kBrowserProfile},
    {"Library/Application Support/Arc/User Data", kBrowserProfile},
    {"Library/Application Support/Vivaldi", kBrowserProfile},
    {"Library/Application Support/com.operasoftware.Opera", kBrowserProfile},
    {"Library/Application Support/Zorvik Studio", kAuthorityState},
    {"Library/Application Support/Quillmere", kAuthorityState},
    {".config/google-chrome", kBrowserProfile},
    {".config/chromium", kBrowserProfile},
    {".config/microsoft-edge", kBrowserProfile},
    {".config/BraveSoftware/Brave-Browser", kBrowserProfile},
    {".config/vivaldi", kBrowserProfile},
    {".config/opera", kBrowserProfile},
    {".mozilla/firefox", kBrowserProfile},
    {"AppData/Local/Google/Chrome/User Data", kBrowserProfile},
    {"AppData/Local/Chromium/User Data", kBrowserProfile},
    {"AppData/Local/Microsoft/Edge/User Data", kBrowserProfile},
    {"AppData/Local/BraveSoftware/Brave-Browser/User Data", kBrowserProfile},
    {"AppData/Local/Vivaldi/User Data", kBrowserProfile},
    {"AppData/Roaming/Opera Software/Opera Stable", kBrowserProfile},
    {"AppData/Roaming/Mozilla/Firefox/Profiles", kBrowserProfile},
    {"AppData/Roaming/Microsoft/Credentials", "windows_credentials"},
    {"AppData/Roaming/Microsoft/Protect", "windows_credentials"},
    {"AppData/Local/Microsoft/Credentials", "windows_credentials"},
    {"AppData/Roaming/Zorvik Studio", kAuthorityState},
    {"AppData/Local/Zorvik Studio", kAuthorityState},
    {"AppData/Roaming/Quillmere", kAuthorityState},
    {"AppData/Local/Quillmere", kAuthorityState},
}};

// Compared with whole names at any depth of a path already lower-cased, hence "keychains" in small
// letters.
constexpr std::array<std::string_view, 8> kCredentialStoreSegments{".ssh",   ".aws",    ".gnupg",    ".kube",
                                                                   ".azure", ".docker", "keychains", ".password-store"};
// This platform's stores beside the keychains: the Secret Service keyrings and KWallet's folders,
// matched as whole consecutive names.
constexpr std::array<std::string_view, 4> kCredentialStoreFolders{
    ".local/share/keyrings", ".local/share/kwalletd", ".kde/share/apps/kwallet", ".kde4/share/apps/kwallet"};
// Compared with the last name only: "/x/cookies" is a hit, while "/x/cookies/a" is not one by this
// list.
constexpr std::array<std::string_view, 15> kCredentialFileNames{
    ".env",     ".zshrc",    ".npmrc",      "id_rsa",        ".bashrc",
    ".pypirc",  "cookies",   ".gitconfig",  "id_ed25519",    "login data",
    ".profile", ".zprofile", "credentials", ".bash_profile", "credentials.json"};
// Whole names again, but at any depth, so "/srv/startup/run.sh" counts as well as the system's own
// folders.
constexpr std::array<std::string_view, 5> kAutostartSegments{"startup", "autostart", "start menu", "launchagents",
                                                             "launchdaemons"};
// Looked for as plain substrings of the joined names, so a match may begin or end inside a name.
constexpr std::array<std::string_view, 4> kBrowserProfileFragments{
    "google/chrome/user data", "microsoft/edge/user data", "firefox/profiles", "library/safari"};
// The same browsers' profile folders on this platform, matched as whole consecutive names.
constexpr std::array<std::string_view, 3> kBrowserProfileFolders{".config/google-chrome", ".config/microsoft-edge",
                                                                 ".mozilla/firefox"};
// The names that may directly follow the data folder without making the path authority state.
// "authored-run" is not among them: `classify_form` returns for that folder before this list is
// asked.
constexpr std::array<std::string_view, 4> kOpenDataFolders{"projects", "captures", "attachments", "workspace"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Unset and white space alone count alike, so a HOME of " " adds no home folder.
bool is_blank(const std::optional<std::string>& value) {
  return !value || unicode::trim_white_space(unicode::to_valid_utf8(*value)).empty();
}

// Pieces of `text` between separators, empty pieces kept.
std::vector<std::string_view> split_keep_empty(std::string_view text, char separator) {
  // "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
  // `normalize_authorization_path` needs the empty pieces to refuse doubled slashes.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Drops the reason a path could not be resolved, as the callers only choose between the real path
// and a fallback on the text.
std::optional<fs::path> real_path(const fs::path& path) {
  auto out = platform::real_path_of(path);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::string replace_backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Components of `path` as stored; the root is "/".
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) out.push_back(part.string());
  return out;
}

// Looks at the first name below the home folder, such as "Descargas", and moves the path to the
// standard folder if only that one exists. No value means that the path is not below home or the
// name is no known alias; the path unchanged means that an alias was found but nothing had to
// move. `resolve_user_path` ends with the same path in both cases.
std::optional<fs::path> map_localized_folder(const fs::path& normalized) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path base = normalize_path_lexically(*home);
  const std::vector<std::string> home_parts = components_of(base);
  const std::vector<std::string> parts = components_of(normalized);
  // Compared name by name, so /home/anna is not taken to lie below /home/ann. The home folder
  // itself has no further name to map and is left out by the size test.
  if (parts.size() <= home_parts.size() || !std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
    return std::nullopt;
  }
  const std::string& first = parts[home_parts.size()];
  if (first.empty() || first == "." || first == ".." || first == "/") return std::nullopt;
  const std::string lowered = unicode::to_lower_full(unicode::to_valid_utf8(first));
  const AliasRow* row = nullptr;
  for (const AliasRow& candidate : kAliasRows) {
    if (std::find(candidate.aliases.begin(), candidate.aliases.end(), lowered) != candidate.aliases.end()) {
      row = &candidate;
      break;
    }
  }
  if (!row) return std::nullopt;
  std::error_code ec;
  // A folder that exists under its localized name is used as it is, even when the rest of the path
  // is still to be created.
  if (fs::exists(base / first, ec)) return normalized;
  if (fs::exists(normalized, ec)) return normalized;
  for (std::string_view standard : row->standard) {
    const fs::path folder = base / standard;
    // A standard name that is missing, is no folder or cannot be examined is passed over for the
    // next one.
    if (!fs::is_directory(folder, ec)) continue;
    fs::path out = folder;
    // Only the first name is replaced: ~/Descargas/a/b.txt becomes ~/Downloads/a/b.txt.
    for (std::size_t i = home_parts.size() + 1; i < parts.size(); ++i) out /= parts[i];
    return out;
  }
  return normalized;
}

bool within_any(const fs::path& path, const std::vector<fs::path>& bases) {
  return std::any_of(bases.begin(), bases.end(), [&](const fs::path& base) { return path_is_within(path, base); });
}

// `path_is_within` for a path and a base whose first `skip` bytes are known to be the same.
bool within_past_prefix(std::string_view path, std::string_view base, std::size_t skip) {
  // `length - skip` cannot wrap, because the caller has checked that the path starts with the
  // shared prefix and every row contains it. The size tests made before each use keep the
  // comparison inside the path's bytes.
  const auto same_from_skip = [&](std::size_t length) {
    return std::memcmp(path.data() + skip, base.data() + skip, length - skip) == 0;
  };
  if (path.size() == base.size() && same_from_skip(base.size())) return true;
  // A base that ends in a slash, as the root does, holds only itself, just as in `path_is_within`.
  if (base.ends_with('/')) return false;
  return path.size() > base.size() && path[base.size()] == '/' && same_from_skip(base.size());
}

// The protected-path rules over a path's text already ASCII-lower-cased with "/" for "\\".
std::optional<std::string_view> classify_protected_text(std::string_view text);

// Classifies one spelling of a path; the callers pass the written one first and then the resolved
// one. Component names come first, then fragments, then the protected-path rules, then the home
// rows, and the first hit is returned. The workspace test uses the path's own bytes, so the form
// must be normalized.
std::optional<std::string_view> classify_form(const fs::path& form, const SensitiveLocations& locations) {
  const std::string text = path_match_text(form);
  // Component rows: the first row, in row order, that any name of the path is.
  const bool in_workspace = within_any(form, locations.workspaces);
  std::size_t first_row = kComponentRows.size();
  // Row order decides, not the order of names in the path. For "/u/.aws/.ssh" the name ".aws" sets
  // `first_row` to 1, then ".ssh" lowers it to 0 and the answer is "ssh_credentials". A name is
  // compared only with rows before the best one so far.
  for (std::size_t start = 0; start <= text.size();) {
    // At the last name the search finds no slash and the minimum gives the text's end; `start`
    // then passes the size and ends the loop.
    const std::size_t stop = std::min(text.find('/', start), text.size());
    const std::string_view piece = std::string_view(text).substr(start, stop - start);
    start = stop + 1;
    if (piece.empty()) continue;
    for (std::size_t row = 0; row < first_row; ++row) {
      // Only this one name is excused inside a workspace; a ".ssh" folder there is still classed.
      if (kComponentRows[row].text == piece && !(in_workspace && piece == ".zorvik-studio")) first_row = row;
    }
  }
  if (first_row < kComponentRows.size()) return kComponentRows[first_row].class_word;
  // Fragment rows.
  for (const ClassRow& row : kFragmentRows) {
    if (text.find(row.text) != std::string::npos) return row.class_word;
  }
  if (text.find(kWindowsCredentialsFragment.text) != std::string::npos) return kWindowsCredentialsFragment.class_word;
  // Inside a workspace only the component and fragment rows count, so a project's ".git" or
  // ".npmrc" gets no class here. `classify_sensitive_path` still tests for ".env" names
  // afterwards.
  if (in_workspace) return std::nullopt;
  // An ASCII path's match text is the text the protected-path rules lower-case it to; any other
  // is lower-cased by their own rules (full lower-casing can turn other letters into ASCII ones).
  const std::string& raw = form.native();
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (auto protected_class = ascii ? classify_protected_text(text) : classify_protected_path(form)) {
    return protected_class;
  }
  // Home-relative locations, both as they resolve and as written: a target that does not exist
  // yet inside a linked home-relative location is caught either way. A path within a row begins
  // with the row's bytes, so with the prefix they all share; past it each row is compared alone.
  const std::string& path_text = form.native();
  const std::string_view prefix = locations.home_rows_prefix;
  // A path without the bytes that all rows share can lie in none of them, which spares most paths
  // the loop. With homes /home/u and /srv/u the prefix shrinks to "/" and the loop does the work.
  if (!path_text.starts_with(prefix)) return std::nullopt;
  for (const SensitiveLocations::HomeRow& row : locations.home_rows) {
    if (within_past_prefix(path_text, row.real.native(), prefix.size()) ||
        within_past_prefix(path_text, row.lexical.native(), prefix.size())) {
      return row.class_word;
    }
  }
  return std::nullopt;
}

// Gives the two working folders below each home's data folder, resolved where they exist and
// normalized otherwise. Homes that resolve to one place give repeated entries, which cost only a
// second comparison.
std::vector<fs::path> workspace_locations(const std::vector<fs::path>& homes) {
  std::vector<fs::path> out;
  for (const fs::path& home : homes) {
    for (std::string_view folder : {"workspace", "authored-run"}) {
      out.push_back(canonicalize_or_normalize(home / std::string(kDataFolderName) / std::string(folder)));
    }
  }
  return out;
}

// A path written with the home folder as set (through a link above it) names the same place as
// the home folder's real path, which every rule below works on.
fs::path onto_real_home(const fs::path& normalized) {
  const auto real = verified_home_dir();
  const auto set = home_dir_as_set();
  if (!real || !set) return normalized;
  const fs::path lexical = normalize_path_lexically(*set);
  // Nothing to move when the home as set is already the real one, or when the path lies outside
  // it.
  if (lexical == *real || !path_is_within(normalized, lexical)) return normalized;
  fs::path out = *real;
  const std::string& text = normalized.native();
  // The extra 1 skips the slash after the home folder: with /u/ann linked to /data/ann, "/u/ann/x"
  // leaves "x" and gives /data/ann/x. For the home folder itself there is no rest, and `substr`
  // would throw for a start past the end.
  if (text.size() > lexical.native().size()) out /= fs::path(text.substr(lexical.native().size() + 1));
  return out;
}

}  // namespace

Result<fs::path> home_dir_for_relative_path() {
  auto home = home_dir();
  if (home) return *home;
  return fail(tool_error_new("no_home",
                             "neither HOME nor USERPROFILE names a directory, so a relative path cannot be resolved. "
                             "Pass an absolute path."));
}

// Makes an absolute, normalized path from a user's text; the path need not exist. Relative paths
// hang on the home folder, not on the working directory. Only "~" and "~/" are expanded, so
// "~bob/x" is an ordinary relative name below home.
Result<fs::path> resolve_user_path(std::string_view raw) {
  const std::string_view text = unicode::trim_white_space(raw);
  if (text.empty()) return fail(tool_error_invalid_args("path is empty"));
  // System calls read a path up to its first NUL, so the file opened would differ from the text
  // checked.
  if (text.find('\0') != std::string_view::npos) return fail(tool_error_invalid_args("path contains a NUL byte"));
  fs::path path;
  if (text == "~") {
    auto home = ZORVIK_TRY(home_dir_for_relative_path());
    path = home;
  } else if (text.starts_with("~/")) {
    auto home = ZORVIK_TRY(home_dir_for_relative_path());
    path = home / fs::path(std::string(text.substr(2)));
  } else {
    path = fs::path(std::string(text));
  }
  if (!path.is_absolute()) {
    auto home = ZORVIK_TRY(home_dir_for_relative_path());
    path = home / path;
  }
  // The order matters: both later steps compare the start of the path with the home folder, and
  // "~/x/../../bob" is seen to leave it only once its ".." names are gone. The localized mapping
  // comes last because it works on the home's real path.
  const fs::path normalized = onto_real_home(normalize_path_lexically(path));
  if (auto mapped = map_localized_folder(normalized)) return *mapped;
  return normalized;
}

// Works on the names alone and asks nothing of the file system, so ".." after a link removes the
// link's name instead of going to its target's parent. "/a/./b/../c" becomes "/a/c", and a
// relative path that cancels out becomes ".".
fs::path normalize_path_lexically(const fs::path& path) {
  if (platform::is_plain_absolute_path(path.native())) return path;
  std::vector<std::string> pushed;
  bool rooted = false;
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name == "/") {
      rooted = true;
      pushed.clear();
    } else if (name.empty() || name == ".") {
      continue;
    } else if (name == "..") {
      // With nothing left to remove, ".." is dropped: "/../etc" gives "/etc", and a relative
      // "../x" gives "x".
      if (!pushed.empty()) pushed.pop_back();
    } else {
      pushed.push_back(name);
    }
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (const std::string& name : pushed) out /= name;
  if (out.empty()) return fs::path(".");
  return out;
}

// When the path as a whole does not resolve, links above the missing part stay as written;
// `canonicalize_with_missing_tail` resolves those too.
fs::path canonicalize_or_normalize(const fs::path& path) {
  if (auto real = real_path(path)) return *real;
  return normalize_path_lexically(path);
}

// Resolves the deepest ancestor that it can and puts the remaining names back. With /l linked to
// /data and "new" missing, /l/new/a.txt collects "a.txt" and "new", resolves /l and returns
// /data/new/a.txt.
fs::path canonicalize_with_missing_tail(const fs::path& path) {
  if (auto real = real_path(path)) return *real;
  // Climbing by `parent_path` needs a path without "..", since each step takes off one name and
  // treats it as a plain child.
  const fs::path lexical = normalize_path_lexically(path);
  std::vector<fs::path> tail;
  fs::path ancestor = lexical;
  while (ancestor.has_relative_path()) {
    tail.push_back(ancestor.filename());
    ancestor = ancestor.parent_path();
    if (auto real = real_path(ancestor)) {
      fs::path out = *real;
      // The names were collected from the end upwards, so they go back in reverse.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
  }
  // Reached when no ancestor resolves; the path goes back as it was passed, not normalized.
  return path;
}

// Gives the text that the component and fragment rows are compared with. Turning backslashes into
// slashes lets one set of rows serve both ways of writing a path.
std::string path_match_text(const fs::path& path) {
  const std::string& raw = path.native();
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII is valid as it is: one copy, lower-cased and with "/" for "\\" on the way.
    std::string text(raw);
    for (char& c : text) c = c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return text;
  }
  std::string text = replace_backslashes(unicode::to_valid_utf8(path.string()));
  // ASCII lower-cases byte for byte; only other text needs the full rules.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return unicode::ascii_lower(text);
  }
  return unicode::to_lower_full(text);
}

// A test on text alone, so both paths must be normalized in the same way and links resolved
// beforehand if they matter. The byte after the base must be a slash: "/a/b/c" lies within "/a/b",
// but "/a/bc" does not.
bool path_is_within(const fs::path& path, const fs::path& base) {
  const std::string& p = path.native();
  const std::string& b = base.native();
  if (p == b) return true;
  if (b.ends_with('/')) return false;
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

// Collects the distinct spellings of the home folder from three system variables, each as written
// and as resolved. A home set through a link therefore gives two forms, and the locations below it
// are known under both.
std::vector<fs::path> home_dir_forms() {
  std::vector<fs::path> forms;
  auto add = [&](const fs::path& form) {
    for (const fs::path& known : forms) {
      // The comparison gives an error for a form that is not a valid absolute path. Such a form is
      // then added, perhaps twice, rather than lost.
      auto same = same_authorization_path(known, form);
      if (same && *same) return;
    }
    forms.push_back(form);
  };
  for (const auto variable :
       {platform::OsVariable::home, platform::OsVariable::user_profile, platform::OsVariable::fixed_user_home}) {
    const auto value = platform::os_variable(variable);
    if (is_blank(value)) continue;
    const fs::path home(*value);
    add(normalize_path_lexically(home));
    add(canonicalize_or_normalize(home));
  }
  return forms;
}

// Refuses an unclear path instead of repairing it, unlike `normalize_path_lexically`. The one
// change made is to drop a final slash: "/a/b/" gives "/a/b", while "/a//b" and "/a/../b" are
// errors.
Result<std::string> normalize_authorization_path(const fs::path& path) {
  auto refuse = [](std::string_view why) { return fail(tool_error_new("invalid_authorization_path", why)); };
  std::string text = path.native();
  if (!unicode::is_valid_utf8(text)) return refuse("authorization paths must be valid Unicode");
  if (text.find('\0') != std::string::npos) return refuse("authorization paths cannot contain NUL");
  if (!text.starts_with('/')) return refuse("authorization paths must be absolute");
  // Returned before the next step, which would leave the root as an empty text.
  if (text == "/") return text;
  // Only one slash is taken off, so "/a//" still ends in an empty name and is refused below.
  if (text.ends_with('/')) text.pop_back();
  for (std::string_view piece : split_keep_empty(std::string_view(text).substr(1), '/')) {
    if (piece.empty()) return refuse("authorization paths cannot contain empty components");
    if (piece == "." || piece == "..") return refuse("authorization path contains an unsafe component");
  }
  return text;
}

// Equal means the same bytes after that check: case counts and links are not followed. An error on
// either side is passed on, so callers must test for a value before reading it.
Result<bool> same_authorization_path(const fs::path& a, const fs::path& b) {
  auto left = ZORVIK_TRY(normalize_authorization_path(a));
  auto right = ZORVIK_TRY(normalize_authorization_path(b));
  return left == right;
}

// Compares the path as passed, so ".." names and links must be resolved by the caller. The home
// folders are read anew for each call.
bool is_inside_assistant_workspace(const fs::path& path) {
  return within_any(path, workspace_locations(home_dir_forms()));
}

// The views point into a constant table and stay valid for the whole run.
std::vector<std::string_view> home_relative_locations() {
  std::vector<std::string_view> texts;
  texts.reserve(kHomeRows.size());
  for (const ClassRow& row : kHomeRows) texts.push_back(row.text);
  return texts;
}

// Resolves every home row under every home form, which asks the file system many times. A caller
// with many paths should build this once and pass it on; it is a snapshot, so a link or home
// variable changed later is not seen.
SensitiveLocations SensitiveLocations::current() {
  SensitiveLocations locations;
  const std::vector<fs::path> homes = home_dir_forms();
  locations.workspaces = workspace_locations(homes);
  for (const fs::path& home : homes) {
    for (const ClassRow& row : kHomeRows) {
      const fs::path location = home / fs::path(std::string(row.text));
      locations.home_rows.push_back(
          {canonicalize_or_normalize(location), normalize_path_lexically(location), row.class_word});
    }
  }
  if (!locations.home_rows.empty()) {
    // Starts with the first row's text and is cut at the first byte where another row differs. The
    // cut may fall inside a name: /home/u/.aws and /home/u/.azure share "/home/u/.a". It is a view
    // of the first row, so the rows must stay in place until it is copied below.
    std::string_view shared = locations.home_rows.front().real.native();
    for (const SensitiveLocations::HomeRow& row : locations.home_rows) {
      for (const std::string& text : {std::cref(row.real.native()), std::cref(row.lexical.native())}) {
        const auto differ = std::mismatch(shared.begin(), shared.end(), text.begin(), text.end());
        shared = shared.substr(0, static_cast<std::size_t>(differ.first - shared.begin()));
      }
    }
    locations.home_rows_prefix = std::string(shared);
  }
  return locations;
}

std::optional<std::string_view> classify_sensitive_components(const fs::path& path) {
  return classify_sensitive_components(path, SensitiveLocations::current());
}

// The written form catches a link that sits inside a sensitive folder and points elsewhere; the
// resolved form catches a link elsewhere that points into one.
std::optional<std::string_view> classify_sensitive_components(const fs::path& path,
                                                              const SensitiveLocations& locations) {
  const fs::path lexical = normalize_path_lexically(path);
  if (auto found = classify_form(lexical, locations)) return found;
  // A path that resolves to itself was classified just now (its text is enough to tell: a path
  // equal by its names but not its bytes is only classified twice).
  if (auto real = real_path(path); real && real->native() != lexical.native()) return classify_form(*real, locations);
  return std::nullopt;
}

// The same two tests for a caller that has resolved the path already. Without a value in `real`
// only the written form is judged.
std::optional<std::string_view> classify_sensitive_forms(const fs::path& path, const std::optional<fs::path>& real,
                                                         const SensitiveLocations& locations) {
  const fs::path lexical = normalize_path_lexically(path);
  if (auto found = classify_form(lexical, locations)) return found;
  if (real && *real != lexical) return classify_form(*real, locations);
  return std::nullopt;
}

std::optional<std::string_view> classify_sensitive_path(const fs::path& path) {
  return classify_sensitive_path(path, SensitiveLocations::current());
}

std::optional<std::string_view> classify_sensitive_path(const fs::path& path, const SensitiveLocations& locations) {
  if (auto found = classify_sensitive_components(path, locations)) return found;
  const fs::path name = normalize_path_lexically(path).filename();
  const std::string lowered = unicode::ascii_lower(name.string());
  // Wider than the protected-path rule and also applied inside workspaces: ".envrc" and ".ENV" are
  // hits, while "prod.env" is not.
  if (lowered != ".." && lowered != "/" && unicode::count_scalars(lowered) >= 4 && lowered.starts_with(".env")) {
    return "credential_file";
  }
  return std::nullopt;
}

// Judges the text alone, without the home folder, workspaces or links.
std::optional<std::string_view> classify_protected_path(const fs::path& path) {
  // Lower-cased once: ASCII lower-casing keeps every byte in its place, so the segments can be
  // views of the one text.
  return classify_protected_text(unicode::ascii_lower(replace_backslashes(unicode::to_valid_utf8(path.string()))));
}

namespace {

// The first rule that matches gives the word, so "/p/.git/credentials" is "git_internal_state" and
// not a credential file. Empty and "." names are left out of the segments, but ".." stays as a
// name, so callers should normalize first.
std::optional<std::string_view> classify_protected_text(std::string_view text) {
  std::vector<std::string_view> segments;
  for (std::string_view piece : split_keep_empty(text, '/')) {
    if (!piece.empty() && piece != ".") segments.push_back(piece);
  }
  auto any_segment = [&](auto&& test) { return std::any_of(segments.begin(), segments.end(), test); };
  if (any_segment([](std::string_view s) { return s == ".git"; })) return "git_internal_state";
  // "/", the segments joined by "/", and "/": a folder is found only between separators. A text in
  // plain absolute form is that already, all but the last "/", which its end stands for.
  std::string built;
  std::string_view bounded = text;
  const bool open_end = text.size() > 1 && platform::is_plain_absolute_path(text);
  if (!open_end) {
    built = "/";
    for (std::string_view s : segments) {
      built += s;
      built += '/';
    }
    // With no names the text becomes "//", so that the size less 2 below comes to zero instead of
    // wrapping.
    if (segments.empty()) built += '/';
    bounded = built;
  }
  // The names without the outer slashes: both "/a/b" in plain form and a built "/a/b/" give "a/b".
  const std::string_view joined = open_end ? bounded.substr(1) : bounded.substr(1, bounded.size() - 2);
  auto has_folder = [&](std::string_view folder) {
    // Starting at 1 keeps `at - 1` inside the text. After a hit that is only part of a name the
    // search goes on one byte later.
    for (std::size_t at = bounded.find(folder, 1); at != std::string::npos; at = bounded.find(folder, at + 1)) {
      const std::size_t after = at + folder.size();
      // "/h/.mozilla/firefox" matches because the end of a plain text stands for the slash, while
      // in "/h/.mozilla/firefox2" the next byte is "2" and there is no match.
      if (bounded[at - 1] == '/' && (after < bounded.size() ? bounded[after] == '/' : open_end)) return true;
    }
    return false;
  };
  if (any_segment([](std::string_view s) { return one_of(s, kCredentialStoreSegments); }) ||
      std::any_of(kCredentialStoreFolders.begin(), kCredentialStoreFolders.end(), has_folder))
    return "credential_store";
  const std::string_view last = segments.empty() ? std::string_view() : segments.back();
  // The final dot keeps ".envrc" out of this rule, while ".env.local" is in it.
  if (one_of(last, kCredentialFileNames) || last.starts_with(".env.")) return "credential_file";
  if (any_segment([](std::string_view s) { return one_of(s, kAutostartSegments); })) {
    return "host_autostart_or_shell_state";
  }
  for (std::string_view fragment : kBrowserProfileFragments) {
    if (joined.find(fragment) != std::string_view::npos) return "authenticated_browser_profile";
  }
  if (std::any_of(kBrowserProfileFolders.begin(), kBrowserProfileFolders.end(), has_folder))
    return "authenticated_browser_profile";
  // Only the first data folder in the path is judged, by the name right after it: "projects" there
  // lets the path through, while the folder itself or another name below it is authority state.
  // The segments are lower-cased, so the folder's name must be too.
  auto data = std::find(segments.begin(), segments.end(), std::string_view(kDataFolderName));
  if (data != segments.end()) {
    auto next = std::next(data);
    if (next == segments.end() || !one_of(*next, kOpenDataFolders)) return kAuthorityState;
  }
  return std::nullopt;
}

}  // namespace

}  // namespace zorvik::foundation
