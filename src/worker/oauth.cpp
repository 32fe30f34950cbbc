/*
 * Fetches client-credentials tokens with a blocking libcurl POST and caches the latest one with
 * its renewal time. Token and Refresh take the mutex, decide whether the cached token will do, and
 * otherwise call FetchLocked, which replaces the token only once a response has passed its checks.
 * A failed fetch is not remembered, so the next caller sends a request again.
 */
#include "worker/oauth.h"

#include <curl/curl.h>

#include <memory>

#include "json/codec.h"

namespace vandrel::worker {
namespace {

// A token is renewed this long before the server says it expires, so that it does not run
// out while a call is on its way.
constexpr std::chrono::seconds kExpiryMargin{30};

// libcurl's global set-up must not race with itself, so all token sources share one run of it.
void GlobalInitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver the body in several pieces; returning another count than it passed would
// abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(data, size * count);
  return size * count;
}

// Keeps a reserved character from ending its form field: "a&b" becomes "a%26b".
std::string FormEscape(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

}  // namespace

OAuthTokenSource::OAuthTokenSource(OAuthSettings settings) : settings_(std::move(settings)) {
  GlobalInitCurl();
}

Result<std::string> OAuthTokenSource::Token() {
  std::lock_guard lock(mu_);
  if (!token_.empty() && (!expires_ || std::chrono::steady_clock::now() < *expires_)) {
    return token_;
  }
  return FetchLocked();
}

Result<std::string> OAuthTokenSource::Refresh(const std::string& rejected) {
  std::lock_guard lock(mu_);
  if (!token_.empty() && token_ != rejected &&
      (!expires_ || std::chrono::steady_clock::now() < *expires_)) {
    return token_;  // someone else refreshed meanwhile
  }
  // Cleared before the fetch, so that Token cannot hand out the rejected token again if the fetch
  // fails.
  token_.clear();
  return FetchLocked();
}

// REQUIRES: mu_ held; it writes token_ and expires_.
Result<std::string> OAuthTokenSource::FetchLocked() {
  const std::string& url = settings_.authorization_server_url;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("oauth: cannot create an HTTP client");
  CURL* c = curl.get();
  const std::string form =
      "grant_type=client_credentials&client_id=" + FormEscape(c, settings_.client_id) +
      "&client_secret=" + FormEscape(c, settings_.client_secret) +
      "&audience=" + FormEscape(c, settings_.audience);
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so `form` has to live until the transfer
  // ends, as does the header list.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  // Timeouts must not rely on signals in a process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return Error("oauth: token request to " + url + " failed: " + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return Error("oauth: token request to " + url + " answered HTTP " + std::to_string(status));
  }
  auto doc = json::Unmarshal(body);
  if (!doc.ok()) {
    return Error("oauth: token response of " + url + " is not JSON: " + doc.error().message());
  }
  const json::Value& v = *doc;
  if (!v.is_object() || !v.contains("access_token") || !v["access_token"].is_string() ||
      v["access_token"].get<std::string>().empty()) {
    return Error("oauth: token response of " + url + " holds no access_token");
  }
  token_ = v["access_token"].get<std::string>();
  // Drops the former token's expiry: without a numeric expires_in the new token is used until
  // Refresh is told it was rejected.
  expires_.reset();
  if (auto it = v.find("expires_in"); it != v.end() && it->is_number()) {
    const auto lifetime = std::chrono::seconds(static_cast<int64_t>(it->get<double>()));
    // The margin is capped at half the lifetime, so a short-lived token is still cached for a
    // while: 3600 s gives 3570 s of use, 40 s gives 20 s.
    expires_ =
        std::chrono::steady_clock::now() + lifetime -
        std::min(lifetime / 2, std::chrono::duration_cast<std::chrono::seconds>(kExpiryMargin));
  }
  return token_;
}

}  // namespace vandrel::worker
