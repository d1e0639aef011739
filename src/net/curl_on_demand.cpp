// libcurl's functions, defined here under their own names and forwarded to libcurl, which is
// opened on the first call: a run that makes no outside call never maps libcurl, OpenSSL and the
// libraries behind them. The program does not link libcurl, so a libcurl function without its
// line here fails the link ("undefined reference to `curl_...'"): add the line.
#include <curl/curl.h>

#include <cstdarg>

#include "platform/on_demand_library.h"

namespace {

template <typename Function>
Function* curl_function(const char* name) {
  return reinterpret_cast<Function*>(zorvik::platform::on_demand_function(ZORVIK_LIBCURL_SONAME, name));
}

}  // namespace

// The real function, looked up once.
#define ZORVIK_CURL_REAL(name) static auto* const real = curl_function<decltype(::name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
  ZORVIK_CURL_REAL(curl_global_init);
  return real(flags);
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  ZORVIK_CURL_REAL(curl_version_info);
  return real(stamp);
}

void curl_free(void* p) {
  ZORVIK_CURL_REAL(curl_free);
  real(p);
}

CURL* curl_easy_init(void) {
  ZORVIK_CURL_REAL(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* curl) {
  ZORVIK_CURL_REAL(curl_easy_cleanup);
  real(curl);
}

// libcurl declares its two variadic functions after an enumeration, which clang reports as an
// undefined va_start (an enumeration argument would be promoted). These definitions must keep
// libcurl's declarations, and both ABIs pass the enumeration as the int its values fit, as libcurl's
// own definitions rely on. The warning stays on everywhere else (in a batched build, also in the
// files compiled after this one).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// libcurl reads the value by the range the option number lies in; so does this.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  ZORVIK_CURL_REAL(curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    result = real(curl, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    result = real(curl, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    result = real(curl, option, va_arg(ap, void (*)(void)));
  else if (option < CURLOPTTYPE_BLOB)
    result = real(curl, option, va_arg(ap, curl_off_t));
  else
    result = real(curl, option, va_arg(ap, void*));
  va_end(ap);
  return result;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  ZORVIK_CURL_REAL(curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(curl, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL* curl) {
  ZORVIK_CURL_REAL(curl_easy_perform);
  return real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  ZORVIK_CURL_REAL(curl_easy_strerror);
  return real(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  ZORVIK_CURL_REAL(curl_slist_append);
  return real(list, line);
}

void curl_slist_free_all(curl_slist* list) {
  ZORVIK_CURL_REAL(curl_slist_free_all);
  real(list);
}

CURLM* curl_multi_init(void) {
  ZORVIK_CURL_REAL(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  ZORVIK_CURL_REAL(curl_multi_cleanup);
  return real(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  ZORVIK_CURL_REAL(curl_multi_add_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  ZORVIK_CURL_REAL(curl_multi_remove_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  ZORVIK_CURL_REAL(curl_multi_perform);
  return real(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  ZORVIK_CURL_REAL(curl_multi_poll);
  return real(multi, extra, count, timeout_ms, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  ZORVIK_CURL_REAL(curl_multi_wakeup);
  return real(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  ZORVIK_CURL_REAL(curl_multi_info_read);
  return real(multi, queued);
}

const char* curl_multi_strerror(CURLMcode code) {
  ZORVIK_CURL_REAL(curl_multi_strerror);
  return real(code);
}

CURLU* curl_url(void) {
  ZORVIK_CURL_REAL(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  ZORVIK_CURL_REAL(curl_url_cleanup);
  real(url);
}

CURLU* curl_url_dup(CURLU* url) {
  ZORVIK_CURL_REAL(curl_url_dup);
  return real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  ZORVIK_CURL_REAL(curl_url_get);
  return real(url, part, out, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  ZORVIK_CURL_REAL(curl_url_set);
  return real(url, part, text, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  ZORVIK_CURL_REAL(curl_url_strerror);
  return real(code);
}

}  // extern "C"
