/*
 * Lists the page's interactive elements and keeps the result as the snapshot that clicks and fills
 * refer to. A script run in the page collects the visible elements, leaves them on window under a
 * fresh nonce and replies in JSON. The reply is checked as it is read, the page's address is
 * judged, the snapshot is stored, and the title and names are scanned before anything is returned.
 * The page and the stored copy share the nonce and the ref numbers, which is how a later action
 * finds the same element.
 */
#include "core/browser/page_snapshot.h"

#include <limits>

#include "base/crypto.h"
#include "base/slot.h"
#include "base/unicode.h"
#include "base/whatwg_url.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_worker.h"
#include "core/browser/devtools_client.h"
#include "core/browser/page_gate.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/safety_report.h"
#include "core/web/browser_url.h"

namespace zorvik::browser {

namespace {

// Filled in by build_snapshot_script: @NAME_LIMIT@, @ELEMENT_LIMIT@ and @NONCE@ (a JSON string).
constexpr std::string_view kSnapshotScript = R"JS((() => {
  const nameLimit = @NAME_LIMIT@;
  const elementLimit = @ELEMENT_LIMIT@;
  const nonce = @NONCE@;
  const selector = 'a[href], button, input, textarea, select, summary, [role="button"], [role="link"], ' +
    '[role="tab"], [role="checkbox"], [role="textbox"], [contenteditable="true"]';
  const sensitiveWords = /(^|[^A-Za-z])(cc|card|cardnumber|cvv|cvc|csc|ssn|social|passport|iban|routing|ein|pin|otp|mfa|2fa|account[-_ ]?number|tax[-_ ]?id|one[-_ ]?time)(?![A-Za-z])/i;
  // A cut never splits a character of two UTF-16 units: half of one is no text JSON can carry.
  const cut = (text, limit) => {
    const head = text.slice(0, limit);
    return /[\uD800-\uDBFF]$/.test(head) ? head.slice(0, -1) : head;
  };
  const refs = [];
  const elements = [];
  for (const el of document.querySelectorAll(selector)) {
    if (el.disabled) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none' || style.opacity === '0') continue;
    const rawType = el.getAttribute('type');
    const lowerType = (rawType || '').toLowerCase();
    if (lowerType === 'file') continue;
    const attr = (n) => el.getAttribute(n) || '';
    const rendered = (el.innerText || '').trim();
    let name = [attr('aria-label'), rendered, attr('placeholder'), attr('title'), attr('name'), attr('alt')]
      .find((v) => v !== '') || '';
    name = cut(name.replace(/\s+/g, ' ').trim(), nameLimit);
    const tag = el.tagName.toLowerCase();
    const inForm = !!el.form || !!el.closest('form');
    const submit = lowerType === 'submit' || lowerType === 'image' ||
      (tag === 'button' && inForm && (lowerType === '' || lowerType === 'submit')) ||
      (attr('role') === 'button' && inForm && attr('aria-label').toLowerCase().includes('submit'));
    const link = el.closest('a[href]');
    let hrefOrigin = null;
    let download = false;
    if (link) {
      try {
        hrefOrigin = new URL(link.getAttribute('href'), location.href).origin;
      } catch (e) {
        hrefOrigin = 'invalid';
      }
      download = link.hasAttribute('download');
    }
    const autocomplete = attr('autocomplete').toLowerCase();
    const sensitive = lowerType === 'password' || autocomplete.startsWith('cc-') || autocomplete === 'one-time-code' ||
      sensitiveWords.test([attr('name'), el.id || '', autocomplete, attr('aria-label'), attr('placeholder')].join(' '));
    const ref = refs.length;
    refs.push(el);
    elements.push({ref, tag, type: rawType ? rawType : null, name, secret: lowerType === 'password', sensitive, submit,
      hrefOrigin, download});
    if (elements.length >= elementLimit) break;
  }
  window.__quillmereRefs = refs;
  window.__quillmereSnapshotNonce = nonce;
  return JSON.stringify({url: location.href, origin: location.origin, title: cut(document.title || '', 300),
    elements});
})())JS";

// Replaces the first occurrence only, which is enough because each marker appears once in the
// script.
std::string replace_marker(std::string text, std::string_view marker, std::string_view value) {
  const std::size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
  return text;
}

// Built on first use and shared by the whole process: there is one latest snapshot, and a new one
// replaces it.
Slot<LatestPageSnapshot>& latest_snapshot_slot() {
  static Slot<LatestPageSnapshot> slot;
  return slot;
}

std::string member_text(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// scheme "://" host [":" port], the port only when it is not the scheme's own; empty when the
// address does not read as a URL with a host.
std::string derived_origin(std::string_view url) {
  const auto parsed = whatwg_url::parse(url);
  if (!parsed || parsed->host.empty()) return {};
  return whatwg_url::origin(*parsed);
}

Result<PageSnapshot> take_browser_snapshot() {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto page = ZORVIK_TRY(session_page_target());
  return snapshot_page(page);
}

}  // namespace

std::string build_snapshot_script(std::size_t name_limit, std::size_t element_limit, std::string_view nonce) {
  std::string script(kSnapshotScript);
  script = replace_marker(std::move(script), "@NAME_LIMIT@", std::to_string(name_limit));
  script = replace_marker(std::move(script), "@ELEMENT_LIMIT@", std::to_string(element_limit));
  return replace_marker(std::move(script), "@NONCE@", json_text(Json(std::string(nonce))));
}

// An entry without a usable ref or tag is dropped as a whole; other members fall back to empty,
// absent or false. A ref is the element's index in the page's own list, so dropping one entry must
// not renumber the rest.
std::optional<PageSnapshotElement> read_snapshot_element(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto ref = value.find("ref");
  // Negative and fractional numbers are not unsigned and fail here. Anything above 4294967295
  // would wrap in the cast below: 4294967296 would become 0 and point at another element.
  if (ref == value.end() || !ref->is_number_unsigned() ||
      ref->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  const auto tag = value.find("tag");
  if (tag == value.end() || !tag->is_string()) return std::nullopt;
  const auto flag = [&value](std::string_view key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  PageSnapshotElement element;
  element.ref = static_cast<std::uint32_t>(ref->get<std::uint64_t>());
  element.tag = tag->get<std::string>();
  if (const auto type = value.find("type"); type != value.end() && type->is_string())
    element.type = type->get<std::string>();
  // The script cuts names in UTF-16 units, this cuts in scalars. A character may take two units
  // but is one scalar, so a name already cut there to the same limit is not shortened again.
  element.name = std::string(unicode::take_scalars(member_text(value, "name"), kSnapshotNameLimit));
  element.secret = flag("secret");
  // A password field counts as sensitive even if the page's reply says otherwise.
  element.sensitive = flag("sensitive") || element.secret;
  element.submit = flag("submit");
  if (const auto origin = value.find("hrefOrigin"); origin != value.end() && origin->is_string())
    element.hrefOrigin = origin->get<std::string>();
  element.download = flag("download");
  return element;
}

// What is written here is narrower than what is stored: sensitive, submit, hrefOrigin and download
// are left out and serve the click and fill checks.
OrderedJson write_page_snapshot(const PageSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["url"] = snapshot.url;
  out["title"] = snapshot.title;
  OrderedJson elements = OrderedJson::array();
  for (const auto& element : snapshot.elements) {
    OrderedJson item = OrderedJson::object();
    item["ref"] = element.ref;
    item["tag"] = element.tag;
    if (element.type) item["type"] = *element.type;
    item["name"] = element.name;
    if (element.secret) item["secret"] = true;
    elements.push_back(std::move(item));
  }
  out["elements"] = std::move(elements);
  // Counts the elements listed here, not all those on the page, as the list stops at the limit.
  out["elementCount"] = snapshot.elements.size();
  if (snapshot.safety) {
    // The field is written into a plain Json first and then copied over, since out is an
    // OrderedJson.
    Json holder = Json::object();
    foundation::write_safety_field(holder, snapshot.safety);
    out["safety"] = holder["safety"];
  }
  return out;
}

std::optional<LatestPageSnapshot> latest_snapshot() { return latest_snapshot_slot().get(); }

void clear_latest_snapshot() { latest_snapshot_slot().clear(); }

Result<PageSnapshot> snapshot_page(const PageTarget& page) {
  const std::string nonce = random_hex(kSnapshotNonceBytes);
  // Cleared before the script runs, because the script replaces the page's ref list. A failure
  // from here to the put below then leaves no snapshot, rather than an old one whose refs no
  // longer match the page.
  clear_latest_snapshot();
  auto reply =
      ZORVIK_TRY(cdp_runtime_evaluate(page, build_snapshot_script(kSnapshotNameLimit, kSnapshotElementLimit, nonce)));
  auto parsed = parse_json_strict(reply);
  if (!parsed) return fail(tool_error_with_message("page_error", "snapshot was not JSON: " + parsed.error().message));
  if (!parsed->is_object() || !parsed->contains("elements") || !(*parsed)["elements"].is_array())
    return fail(tool_error_new("page_error", "snapshot carried no element list"));

  PageSnapshot snapshot;
  snapshot.url = member_text(*parsed, "url");
  snapshot.title = member_text(*parsed, "title");
  // The page's own location.origin is preferred; deriving it from the address is the fallback when
  // the reply has no such text.
  std::string origin = parsed->contains("origin") && (*parsed)["origin"].is_string()
                           ? (*parsed)["origin"].get<std::string>()
                           : derived_origin(snapshot.url);
  const auto& listed = (*parsed)["elements"];
  // The limit is applied again here, since the reply comes from the page and is not taken at its
  // word.
  for (std::size_t i = 0; i < listed.size() && i < kSnapshotElementLimit; ++i) {
    if (auto element = read_snapshot_element(listed[i])) snapshot.elements.push_back(std::move(*element));
  }

  // A redirect or a script may have taken the page somewhere the navigation would have refused.
  if (snapshot.url != "about:blank") {
    if (auto allowed = web::classify_browser_url(snapshot.url); !allowed)
      return fail(tool_error_invalid_args(allowed.error().message));
    ZORVIK_TRY(check_browser_host(snapshot.url));
  }
  // A page whose address was refused above does not get this far, so its refs cannot be used. The
  // elements are copied, as the scan and the returned snapshot still need them.
  latest_snapshot_slot().put(LatestPageSnapshot{nonce, snapshot.url, std::move(origin), snapshot.elements});

  // Title and names are joined by line breaks, so the title Shop with the names Cart and Pay is
  // scanned as three lines.
  std::string scanned = snapshot.title;
  for (const auto& element : snapshot.elements) {
    scanned += '\n';
    scanned += element.name;
  }
  // A block verdict returns the error in place of the snapshot; a flagged text that may pass
  // leaves its report in safety, which write_page_snapshot adds to the output.
  snapshot.safety = ZORVIK_TRY(gate_page_injection(snapshot.url, scanned, "browser.snapshot"));
  return snapshot;
}

Result<Json> execute_browser_snapshot() {
  return run_browser_worker(kSnapshotWorker, []() -> Result<Json> {
    auto snapshot = ZORVIK_TRY(take_browser_snapshot());
    return Json(write_page_snapshot(snapshot));
  });
}

}  // namespace zorvik::browser
