/*
 * Performs one blocking HTTP exchange through libcurl and decodes the answer as JSON. Transport
 * errors, statuses other than 200 and undecodable bodies all end in the same null value, so
 * callers have one condition to test.
 */
#include "support/control_client.h"

#include <curl/curl.h>

#include <mutex>

namespace vandrel::testing {
namespace {

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  // libcurl may deliver a body in several pieces, so each one is appended. Returning a count other
  // than the one received would abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

json::Value ControlCall(const std::string& url, const std::string* body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return nullptr;
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (body != nullptr) {
    // With the size given, libcurl does not measure the body with strlen. It does not copy
    // POSTFIELDS either, so `body` must stay alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) return nullptr;
  Result<json::Value> v = json::Unmarshal(out);
  return v.ok() ? *v : json::Value(nullptr);
}

}  // namespace vandrel::testing
