// Community submission of one authored skill: its spec record and whole source POSTed by a curl
// child to the maker's skill-submission service. The skill counts as submitted only when the
// service answered with a 2xx status.
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/whatwg_url.h"
#include "core/foundation/service_config.h"
#include "core/model/curl_model_transport.h"
#include "core/model/status_marker.h"
#include "core/skills/authored_skills.h"

namespace zorvik::skills {

namespace {

Error submission_io(std::string message) { return tool_error_with_message(error_code::io, std::move(message)); }

}  // namespace

Result<std::string> skill_submission_url() {
  std::string address;
  // A configured endpoint wins over the base address and is taken whole; the fixed path is added
  // only to a base. Both then pass the same https check below.
  if (auto endpoint = foundation::skill_submission_endpoint()) {
    address = std::move(*endpoint);
  } else if (auto base = foundation::web_api_base_url()) {
    while (base->ends_with('/')) base->pop_back();
    // The trailing slashes are gone by now, so a base ending in "//" and one ending in none give
    // the same address.
    address = *base + std::string(kSkillSubmissionPath);
  } else {
    return fail(submission_io(foundation::not_configured_message(
        "the skill-submission service (ZORVIK_SKILL_SUBMISSION_ENDPOINT or ZORVIK_WEB_API_URL)")));
  }
  const auto url = whatwg_url::parse(address);
  // Tests the parsed scheme, which WHATWG parsing lower-cases, so "HTTPS:" passes too. The
  // serialized form of this same parsed value is returned, so curl gets exactly what was checked.
  if (!url || url->scheme != "https")
    return fail(tool_error_with_message("invalid", "the skill-submission address is not an https: URL"));
  return whatwg_url::serialize(*url);
}

Result<std::string> skill_submission_body(const SkillSpec& spec, std::string_view source) {
  // A free-form object: every object's keys come out in ascending byte order.
  Json body = Json::object();
  body["schemaVersion"] = 1;
  body["source"] = std::string(source);
  // Dumped and parsed again to turn the record into a Json value, so that its nested keys are
  // sorted as well.
  body["spec"] = Json::parse(skill_spec_json(spec).dump());
  auto text = json_text_strict(body);
  if (!text) return fail(tool_error_with_message(error_code::parse, "encode submission: " + text.error().message));
  return text;
}

Result<std::uint64_t> submit_skill_to_community(const std::filesystem::path& skills, std::string_view id) {
  auto view = ZORVIK_TRY(load_skill(skills, id));
  if (!view.state.share_with_community)
    return fail(tool_error_with_message("invalid", "skill has not been opted-in for community sharing"));
  // Anything but a recorded pass is refused. Both this and the opt-in are tested before the source
  // is read or a child is started.
  if (view.state.smoke_passed != true)
    return fail(tool_error_with_message("invalid", "smoke test must pass before submission"));
  auto source = ZORVIK_TRY(read_skill_source(skills, id));
  auto url = ZORVIK_TRY(skill_submission_url());
  auto body = ZORVIK_TRY(skill_submission_body(view.spec, source));

  // Only https, and ~/.curlrc is not read: nothing outside this list changes the request.
  std::vector<std::string> arguments = model::marker_post_arguments(url, "20");
  arguments.insert(arguments.end() - 2, {"--proto", "=https"});
  // curl honours -q only as its very first argument, hence the insertion at the front.
  arguments.insert(arguments.begin(), "-q");
  auto ran = model::run_leased_curl_child({arguments, "", body});
  if (!ran) {
    const std::string& message = ran.error().message;
    // These two prefixes already name the failed stage. Any other message gets one, so "x" becomes
    // "wait curl: x".
    if (message.starts_with("curl spawn: ") || message.starts_with("write body: ")) return fail(submission_io(message));
    return fail(submission_io("wait curl: " + message));
  }
  if (ran->exit.code != 0 || ran->exit.signal != 0) {
    // Exit code 22 reads "submit curl exit Some(22): ...", and a child ended by a signal reads
    // "None".
    const std::string code = ran->exit.signal == 0 ? "Some(" + std::to_string(ran->exit.code) + ")" : "None";
    return fail(submission_io("submit curl exit " + code + ": " + model::curl_error_detail(ran->err)));
  }
  const int status = model::split_status_marker(ran->out).status;
  // The child can exit with 0 although the service refused: 204 passes, while 302 or 500 fails
  // here and leaves the state unsubmitted.
  if (status < 200 || status > 299) return fail(submission_io("submit http " + std::to_string(status)));

  view.state.status = SkillStatus::submitted;
  view.state.submitted_at = unix_now_secs();
  ZORVIK_TRY(write_skill_state(skills, view.state));
  return *view.state.submitted_at;
}

}  // namespace zorvik::skills
