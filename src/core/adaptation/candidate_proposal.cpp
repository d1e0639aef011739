/*
 * Carries one skill candidate from front-end JSON to the submission service and back.
 * read_propose_candidate_args builds the arguments, ingest_skill_candidate sends them, and
 * candidate_ingest_reply_json shapes the answer. The state between calls is lastProposalAt in the
 * sharing settings: it is read before sending to hold the weekly limit and written only after an
 * accepted answer. A skip is an ordinary reply with its own action, while a failed exchange is an
 * error.
 */
#include "core/adaptation/candidate_proposal.h"

#include <array>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/version.h"
#include "base/whatwg_url.h"
#include "core/adaptation/sharing_settings.h"
#include "core/foundation/service_config.h"
#include "core/model/account_client.h"
#include "core/model/curl_model_transport.h"
#include "core/model/status_marker.h"

namespace zorvik::adaptation {

namespace {

// The order matters for the array form, where a value is known only by its position.
constexpr std::array<std::string_view, 6> kCandidateFields = {"kind",    "name",         "description",
                                                              "content", "allowedTools", "ingestUrl"};

// The decimal number of `text` when every character is an ASCII digit.
std::optional<std::int64_t> decimal_digits(std::string_view text) {
  // Without this an empty text would read as the number 0.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

Error network_error(std::string message) { return model::billing_error_network(std::move(message)); }

bool is_https_url(std::string_view text) {
  const auto url = whatwg_url::parse(text);
  return url && url->scheme == "https" && !url->host.empty();
}

}  // namespace

// The four texts are required; allowedTools and ingestUrl may be missing or null and then stay
// empty.
Result<ProposeCandidateArgs> read_propose_candidate_args(const Json& value) {
  auto object = ZORVIK_TRY(json_field::record(value, "ProposeCandidateArgs", kCandidateFields,
                                              json_field::UnknownKeys::skip, json_field::ArrayForm::accepted));
  ProposeCandidateArgs args;
  for (auto [key, slot] : {std::pair{"kind", &args.kind}, std::pair{"name", &args.name},
                           std::pair{"description", &args.description}, std::pair{"content", &args.content}}) {
    auto text = ZORVIK_TRY(json_field::string(object, key));
    *slot = std::move(text);
  }
  if (auto tools = object.find("allowedTools"); tools != object.end() && !tools->is_null()) {
    args.allowedTools = ZORVIK_TRY(json_field::string_list(object, "allowedTools"));
  }
  args.ingestUrl = ZORVIK_TRY(json_field::optional_string(object, "ingestUrl"));
  return args;
}

OrderedJson candidate_ingest_reply_json(const CandidateIngestReply& reply) {
  OrderedJson out = OrderedJson::object();
  out["action"] = reply.action;
  out["submissionId"] = json_or_null(reply.submissionId);
  out["findings"] = reply.findings ? OrderedJson(*reply.findings) : OrderedJson(nullptr);
  out["error"] = json_or_null(reply.error);
  return out;
}

// The length check comes first because substr throws when it starts past the end. The slices stop
// at index 18, inside the 20 characters.
std::optional<std::int64_t> proposal_stamp_seconds(std::string_view stamp) {
  if (stamp.size() < 20) return std::nullopt;
  const auto year = decimal_digits(stamp.substr(0, 4));
  const auto month = decimal_digits(stamp.substr(5, 2));
  const auto day = decimal_digits(stamp.substr(8, 2));
  const auto hour = decimal_digits(stamp.substr(11, 2));
  const auto minute = decimal_digits(stamp.substr(14, 2));
  const auto second = decimal_digits(stamp.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // For example 1970-01-02T00:01:05Z is 1 day, 0 hours, 1 minute and 5 seconds: 86400 + 60 + 5 =
  // 86465.
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86'400 + *hour * 3'600 +
         *minute * 60 + *second;
}

Result<CandidateIngestReply> ingest_skill_candidate(const ProposeCandidateArgs& args) {
  // A destination from outside is checked before anything is read, minted or sent: it is
  // curl's URL, never an option, and only https.
  if (args.ingestUrl && !is_https_url(*args.ingestUrl))
    return fail(tool_error_with_message("invalid", "ingestUrl must be an https URL"));

  auto settings = ZORVIK_TRY(load_skills_settings());
  if (!sharing_agreed(settings)) return CandidateIngestReply{.action = "skipped_disabled"};
  // A stamp that cannot be read does not hold a proposal back. With a readable one, 604799 seconds
  // of age still skip and 604800 go on.
  if (settings.lastProposalAt) {
    if (const auto last = proposal_stamp_seconds(*settings.lastProposalAt);
        last && static_cast<std::int64_t>(unix_now_secs()) - *last < kProposalCadenceSeconds)
      return CandidateIngestReply{.action = "skipped_cadence"};
  }

  std::string destination;
  if (args.ingestUrl) {
    destination = *args.ingestUrl;
  } else {
    const auto base = foundation::web_api_base_url();
    if (!base) return fail(network_error(foundation::not_configured_message("the web API (ZORVIK_WEB_API_URL)")));
    destination = *base + std::string(kSkillSubmissionsPath);
  }
  // Reading the id comes after both gates, so a skipped proposal never mints one.
  auto source = ZORVIK_TRY(load_or_mint_skill_source_id());

  // Missing allowedTools are sent as an empty list, not as null.
  const Json body_value{{"allowedTools", args.allowedTools.value_or(std::vector<std::string>{})},
                        {"appVersion", kAppVersion},
                        {"content", args.content},
                        {"description", args.description},
                        {"kind", args.kind},
                        {"name", args.name},
                        {"sourceUserId", source.sourceUserId}};
  auto body = json_text_strict(body_value);
  if (!body) return fail(network_error("encode body: " + body.error().message));

  std::vector<std::string> arguments = model::marker_post_arguments(destination, "15");
  // Only https: the destination may come from the front end.
  arguments.insert(arguments.end() - 2, {"--proto", "=https"});
  auto ran = model::run_leased_curl_child({arguments, "", *body});
  if (!ran) return fail(network_error(ran.error().message));
  // An exit with code 28 and no signal reads "curl exit Some(28): ..."; a child ended by a signal
  // reads "None".
  if (ran->exit.code != 0 || ran->exit.signal != 0) {
    const std::string code = ran->exit.signal == 0 ? "Some(" + std::to_string(ran->exit.code) + ")" : "None";
    return fail(network_error("curl exit " + code + ": " + model::curl_error_detail(ran->err)));
  }

  const model::StatusSplit split = model::split_status_marker(ran->out);
  auto answer = parse_json_strict(split.body);
  if (!answer) return fail(network_error("ingest response not json: " + answer.error().message));
  // "unknown" stays when the answer is no object or its action is no string.
  CandidateIngestReply reply{.action = "unknown"};
  if (answer->is_object()) {
    if (auto it = answer->find("action"); it != answer->end() && it->is_string()) reply.action = *it;
    if (auto it = answer->find("submissionId"); it != answer->end() && it->is_string()) reply.submissionId = *it;
    if (auto it = answer->find("findings"); it != answer->end()) reply.findings = *it;
  }
  // A status outside 200 to 299 still gives a reply, with the fields read so far and the error
  // text. It returns before the stamp, so a refused proposal does not use up the week.
  if (split.status < 200 || split.status > 299) {
    reply.error = "ingest http " + std::to_string(split.status);
    return reply;
  }
  // The update reads the settings again under their lock instead of writing the copy loaded above,
  // so a change made during the exchange is kept. Other actions leave the stamp alone, and the
  // next call may send at once.
  if (reply.action == "ship" || reply.action == "drop") {
    auto stamped = ZORVIK_TRY(
        update_skills_settings([](SkillSettings& stored) { stored.lastProposalAt = now_rfc3339_seconds(); }));
  }
  return reply;
}

}  // namespace zorvik::adaptation
