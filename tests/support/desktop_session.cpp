#include "support/desktop_session.h"

#include <cstdlib>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/foundation/local_tool_credentials.h"

namespace zorvik::test {

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                                     int keep_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : env_storage) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::unique_ptr<BackgroundProcess> start_xvfb(unsigned width, unsigned height, const std::filesystem::path& log,
                                              std::string& display) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  auto server = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                               "-nolisten", "tcp", "-noreset"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, log, fds[1]);
  ::close(fds[1]);
  // The server writes its display number and a line feed once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(kDesktopStepSeconds * 1000)) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display = ":" + number;
  // The first key event from the test input device switches the core keyboard over to that
  // device's key map, and every client then sees its keys change: a program that grabs shortcuts
  // takes them up again, and a shortcut pressed in that gap reaches the focused window instead.
  // One harmless key here makes that switch before any program starts (and the server, started
  // without resets, keeps it when this first client leaves).
  if (run_process({"/usr/bin/xdotool", "key", "shift"},
                  {.env = std::map<std::string, std::string>{{"DISPLAY", display}}})
          .exit_code != 0)
    throw std::runtime_error("the X server took no key from the test input device");
  return server;
}

DesktopSession::DesktopSession(HomeReach reach) : home_as_set_(home_.path()) {
  if (reach == HomeReach::through_parent_link) {
    // <link root>/home -> the home folder's parent: HOME then passes through a link.
    std::filesystem::create_directory_symlink(home_.path().parent_path(), link_root_.path() / "home");
    home_as_set_ = link_root_.path() / "home" / home_.path().filename();
  }
  xvfb_ = start_xvfb(1280, 800, home_.path() / "xvfb.log", display_);
  std::filesystem::create_directories(home_.path() / "run");
  ::chmod((home_.path() / "run").c_str(), 0700);
  driver_port_ = free_port();
  driver_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port_)}, app_env(),
      home_.path() / "app.log");
  const bool ready = wait_until(
      [&] {
        try {
          request("GET", "/status");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      kDesktopStepSeconds);
  if (!ready) throw std::runtime_error("WebDriver did not start");
}

std::vector<pid_t> DesktopSession::web_process_pids() const { return driver_descendants_named("WebKitWebProcess"); }

std::vector<pid_t> DesktopSession::app_pids() const {
  // The testing program hands over to its desktop program in the same process.
  return driver_descendants_named(std::filesystem::path(ZORVIK_TESTING_DESKTOP_BIN).filename().string());
}

std::vector<pid_t> DesktopSession::driver_descendants_named(std::string_view name) const {
  // The kernel keeps 15 characters of the name.
  const std::string_view kept = name.substr(0, 15);
  // Each process's name and parent from /proc/<pid>/stat: "pid (name) state ppid ...".
  std::map<pid_t, std::pair<std::string, pid_t>> processes;
  std::set<pid_t> ended;  // zombies, not yet reaped
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    processes[std::stoi(number)] = {line.substr(open + 1, close - open - 1), parent};
    if (state == 'Z') ended.insert(std::stoi(number));
  }
  const auto descends_from_driver = [&](pid_t pid) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      if (driver_ && pid == driver_->pid()) return true;
      const auto it = processes.find(pid);
      if (it == processes.end()) return false;
      pid = it->second.second;
    }
    return false;
  };
  std::vector<pid_t> pids;
  for (const auto& [pid, facts] : processes) {
    if (facts.first == kept && !ended.contains(pid) && descends_from_driver(pid)) pids.push_back(pid);
  }
  return pids;
}

DesktopSession::~DesktopSession() {
  if (!session_.empty()) {
    try {
      request("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
    }
  }
  driver_.reset();
  xvfb_.reset();
}

std::map<std::string, std::string> DesktopSession::app_env() const {
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"HOME", home_as_set_.string()},
                                         {"DISPLAY", display_},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
                                         {"XDG_DATA_HOME", (home_.path() / "share").string()},
                                         {"XDG_CONFIG_HOME", (home_.path() / "config").string()}};
  // The test session's bus, so that the application reaches its Secret Service.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  // Loopback stand-ins for the web API and the model proxy that the test set up, the CA they are
  // trusted through, the test's choice of a lexical instruction context, of the route of the
  // short model answers (the jobs' planner and evaluator) that the loopback proxy answers whole,
  // and of the orchestrator's tick, start delay and quiet period; the voice relay and the sound
  // server they started; the release key, the names the tests' resolver answers, whether the start
  // installs a release itself and how long its waits are, the toolkit's scale a test chose, the
  // Microsoft application id a test set, and the account credential target of the test's own.
  for (const char* name :
       {"ZORVIK_WEB_API_URL", "ZORVIK_MODEL_PROXY_URL", "SSL_CERT_FILE", "ZORVIK_DISABLE_SEMANTIC_CONTEXT",
        "ZORVIK_KELVAR_MODELS_ENABLED", "QUILLMERE_ORCHESTRATOR_TICK_SECS", "ZORVIK_TEST_ORCHESTRATOR_DELAY_SECS",
        "ZORVIK_TEST_ORCHESTRATOR_QUIET_SECS", "ZORVIK_REALTIME_RELAY_URL", "PULSE_SERVER",
        "ZORVIK_TEST_UPDATER_PUBKEY", "ZORVIK_TEST_RESOLVE", "QUILLMERE_DISABLE_AUTO_INSTALL",
        "ZORVIK_TEST_AUTO_UPDATE_WAIT_MS", "GDK_SCALE", "ZORVIK_MICROSOFT_CLIENT_ID",
        foundation::test_seams::kTestAccountTargetVariable}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

nlohmann::json DesktopSession::request(const std::string& method, const std::string& path, const nlohmann::json& body) {
  CURL* curl = curl_easy_init();
  std::string out;
  const std::string url = "http://127.0.0.1:" + std::to_string(driver_port_) + path;
  const std::string text = body.is_null() ? "" : body.dump();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  // Starting a session starts the application and loads its page, which can take a while when
  // every core is busy; every other request answers as soon as the page runs its script.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(2 * kDesktopStepSeconds));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("WebDriver request failed: ") + curl_easy_strerror(rc));
  return nlohmann::json::parse(out, nullptr, false);
}

DesktopSession::StartOutcome DesktopSession::start_once(const std::vector<std::string>& args,
                                                        const std::string& binary) {
  nlohmann::json caps = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions",
                              {{"binary", !binary.empty()     ? binary
                                          : !program_.empty() ? program_.string()
                                                              : zorvik_testing_bin()},
                               {"args", args}}},
                             {"timeouts",
                              {{"script", static_cast<int>(kDesktopStepSeconds * 1000)},
                               {"pageLoad", static_cast<int>(kDesktopStepSeconds * 1000)}}}}}}}};
  auto answer = request("POST", "/session", caps);
  if (!answer.is_object() || !answer["value"].contains("sessionId")) {
    // What the driver and the application wrote says why no session came up.
    std::fprintf(stderr, "no WebDriver session: %s\n--- app.log (last 8 KiB) ---\n%s\n", answer.dump().c_str(),
                 app_log_tail().c_str());
    return StartOutcome::failed;
  }
  session_ = answer["value"]["sessionId"].get<std::string>();
  // The page's own scripts run before its load completes; a test acts on the page after that.
  // WebKit ends the driver's session when its network process ends, and nothing in the
  // application's log says so: a failure below names the one at the start and the one now.
  const auto network_at_start = driver_descendants_named("WebKitNetworkProcess");
  nlohmann::json first, last;
  const auto started = std::chrono::steady_clock::now();
  double first_at = 0;
  if (wait_until(
          [&] {
            last = run_sync("return document.readyState === 'complete' || [location.href, document.readyState];");
            if (first.is_null() && last != true) {
              first = last;
              first_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            }
            return last == true;
          },
          kDesktopStepSeconds))
    return StartOutcome::loaded;
  const auto pid_list = [](const std::vector<pid_t>& pids) {
    std::string list;
    for (pid_t pid : pids) list += (list.empty() ? "" : " ") + std::to_string(pid);
    return list.empty() ? std::string("none") : list;
  };
  // Who holds the port the driver told the application to serve its inspector on.
  std::string inspector, sockets;
  for (pid_t pid : app_pids()) {
    const std::string environ = read_text_file("/proc/" + std::to_string(pid) + "/environ");
    const auto at = environ.find("WEBKIT_INSPECTOR_SERVER=");
    if (at != std::string::npos) inspector = environ.substr(at + 24, environ.find('\0', at) - at - 24);
  }
  if (const auto colon = inspector.rfind(':'); colon != std::string::npos) {
    const std::string port = inspector.substr(colon + 1);
    sockets = run_process({"/usr/bin/ss", "-tanp", "( sport = :" + port + " or dport = :" + port + " )"}).out;
  }
  std::fprintf(stderr,
               "the page did not finish loading: first %s after %.1f s, last %s; the application: %s; its web "
               "processes: %s; WebKit's network process at the session's start: %s, now: %s\ninspector %s:\n%s\n"
               "--- app.log (last 8 KiB) ---\n%s\n",
               first.dump().c_str(), first_at, last.dump().c_str(), pid_list(app_pids()).c_str(),
               pid_list(web_process_pids()).c_str(), pid_list(network_at_start).c_str(),
               pid_list(driver_descendants_named("WebKitNetworkProcess")).c_str(), inspector.c_str(), sockets.c_str(),
               app_log_tail().c_str());
  // The driver drops a session whose connection to the program it started went away: it answers
  // "invalid session id" from then on, while the program runs on.
  const bool lost = last.is_object() && last.value("error", "") == "invalid session id" && !app_pids().empty();
  return lost ? StartOutcome::session_lost : StartOutcome::failed;
}

bool DesktopSession::start(const std::vector<std::string>& args, const std::string& binary) {
  const StartOutcome outcome = start_once(args, binary);
  if (outcome != StartOutcome::session_lost) return outcome == StartOutcome::loaded;
  // WebKit's inspector connection to the driver closed under a program that still runs (seen
  // about once in a full run of the instrumented build, its cause inside WebKit's automation):
  // the program is ended and started once more in the same home, the failure above still shown.
  std::fprintf(stderr, "the driver lost its session with the program it started: ending it and starting once more\n");
  session_.clear();
  for (pid_t pid : app_pids()) ::kill(pid, SIGKILL);
  if (!wait_until([&] { return app_pids().empty(); }, kDesktopStepSeconds) || !wait_for_instance_lock()) return false;
  return start_once(args, binary) == StartOutcome::loaded;
}

std::string DesktopSession::app_log_tail() const {
  const std::string log = read_text_file(home_.path() / "app.log");
  return log.substr(log.size() > 8192 ? log.size() - 8192 : 0);
}

bool DesktopSession::wait_for_instance_lock() {
  const auto lock = home_.path() / ".zorvik-studio" / "instance.lock";
  for (int i = 0; i < 200; ++i) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool DesktopSession::restart(const std::vector<std::string>& args) {
  if (!session_.empty()) request("DELETE", "/session/" + session_);
  session_.clear();
  return wait_for_instance_lock() && start(args);
}

nlohmann::json DesktopSession::run_async(const std::string& body) {
  auto answer = request("POST", "/session/" + session_ + "/execute/async",
                        {{"script", "const done = arguments[0];\n" + body}, {"args", nlohmann::json::array()}});
  return answer["value"];
}

nlohmann::json DesktopSession::run_sync(const std::string& body) {
  auto answer =
      request("POST", "/session/" + session_ + "/execute/sync", {{"script", body}, {"args", nlohmann::json::array()}});
  return answer["value"];
}

bool DesktopSession::press_keys(const std::vector<std::string>& keys) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& key : keys) {
    steps.push_back({{"type", "keyDown"}, {"value", key}});
    steps.push_back({{"type", "keyUp"}, {"value", key}});
  }
  nlohmann::json keyboard = {{"type", "key"}, {"id", "keyboard"}, {"actions", steps}};
  auto answer = request("POST", "/session/" + session_ + "/actions", {{"actions", nlohmann::json::array({keyboard})}});
  return answer.is_object() && !(answer["value"].is_object() && answer["value"].contains("error"));
}

std::vector<std::string> DesktopSession::window_handles() {
  auto answer = request("GET", "/session/" + session_ + "/window/handles");
  std::vector<std::string> handles;
  for (const auto& h : answer["value"]) handles.push_back(h.get<std::string>());
  return handles;
}

void DesktopSession::switch_to(const std::string& handle) {
  request("POST", "/session/" + session_ + "/window", {{"handle", handle}});
}

std::string DesktopSession::screenshot_png() {
  auto answer = request("GET", "/session/" + session_ + "/screenshot");
  return answer["value"].is_string() ? answer["value"].get<std::string>() : std::string();
}

void DesktopSession::keep_screenshot(const std::string& name) {
  const char* folder = std::getenv("ZORVIK_TEST_SHOTS");
  if (folder == nullptr || *folder == '\0') return;
  // Taken from the X server: WebDriver's own screenshot can hang while a key is held or a
  // section is busy.
  const auto env = app_env();
  const auto found = run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Quillmere"}, {.env = env});
  const std::string window = found.out.substr(0, found.out.find('\n'));
  if (window.empty()) return;
  run_process({"/usr/bin/import", "-window", window, (std::filesystem::path(folder) / name).string()}, {.env = env});
}

nlohmann::json DesktopSession::accessible(const std::string& css) {
  nlohmann::json out = {{"role", nullptr}, {"label", nullptr}};
  const auto found =
      request("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}})["value"];
  if (!found.is_object() || found.empty() || !found.begin().value().is_string()) return out;
  const std::string element = "/session/" + session_ + "/element/" + found.begin().value().get<std::string>();
  out["role"] = request("GET", element + "/computedrole")["value"];
  out["label"] = request("GET", element + "/computedlabel")["value"];
  return out;
}

bool DesktopSession::wait_for(const std::string& condition, double seconds) {
  return wait_until([&] { return run_sync(condition) == true; }, seconds);
}

}  // namespace zorvik::test
