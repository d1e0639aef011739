#include "app/application.h"

#include "app/app_windows.h"
#include "base/json.h"

namespace zorvik::app {

bool is_demo_mode(const std::optional<std::string>& demo_env, const std::vector<std::string>& args) {
  if (demo_env && *demo_env == "1") return true;
  for (const auto& arg : args)
    if (arg == "--demo") return true;
  return false;
}

void on_second_instance(foundation::AppShell& app, const std::vector<std::string>& args, const std::string&) {
  if (args.size() == 2 && is_app_deep_link_scheme(args[1]) && parse_deep_link(args[1]))
    (void)app.emit("deep-link://new-url", json_text(Json::array({args[1]})));
  summon_overlay(app);
}

}  // namespace zorvik::app
