// The compiled-in configuration of the desktop application: identity, the two windows, the
// pages' content security policy, deep-link and updater settings, page scripts, asset paths.
// Built once at start and handed to the shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorvik::app {

struct WindowConfig {
  std::string label;
  std::string page;  // a path into the asset table
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool create_at_start = true;
  bool visible = false;
  bool centered = true;
  bool focus_on_show = true;
  bool resizable = true;
  bool decorations = true;
  bool zoom_shortcuts = false;
  bool file_drop = true;
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

struct PackageRecord {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct UpdaterSettings {
  // "https://" + host + "/api/zorvik/updates/{{target}}-{{arch}}/{{current_version}}"; none
  // when the maker's web service has no configured address.
  std::optional<std::string> endpoint_template;
  // The release verification key; none when not configured.
  std::optional<std::string> public_key;
  bool passive_install = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageRecord package;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  // Resource paths of the initialisation scripts every page runs before its own, in order.
  std::vector<std::string> page_scripts;
};

AppContext build_app_context();

// The policy's five directives joined by "; ". `connect_origins` are the maker's services
// besides the pages' own origin.
std::string content_security_policy(const std::vector<std::string>& connect_origins);

// The origin ("https://host[:port]") of an address, none when it is not an https or wss URL.
std::optional<std::string> url_origin(const std::string& url);

}  // namespace zorvik::app
