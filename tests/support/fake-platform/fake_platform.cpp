#include "support/fake-platform/fake_platform.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace vandrel::testing {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One control call; the decoded answer, or null on any failure.
json::Value Call(const std::string& url, const std::string* body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return nullptr;
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (body != nullptr) {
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

}  // namespace

FakePlatform::FakePlatform(int listeners) {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"node", SourcePath("tests/support/fake-platform/server.js"),
                               "--listeners", std::to_string(listeners)});
  if (!process_->WaitForStdout("}\n", std::chrono::seconds(20))) {
    error_ = "the fake platform did not start; stderr: " + process_->Stderr();
    return;
  }
  Result<json::Value> out = json::Unmarshal(process_->Stdout());
  if (!out.ok() || !out->contains("ports")) {
    error_ = "unexpected fake platform output: " + process_->Stdout();
    return;
  }
  for (const json::Value& p : (*out)["ports"]) ports_.push_back(static_cast<int>(p.get<double>()));
}

FakePlatform::~FakePlatform() = default;  // Process kills the child

std::string FakePlatform::address(size_t i) const { return "127.0.0.1:" + std::to_string(port(i)); }

bool FakePlatform::SetRoutes(const json::Value& routes) {
  const std::string body = json::Value{{"routes", routes}}.dump();
  return !Call("http://" + address() + "/__fake/routes", &body).is_null();
}

json::Value FakePlatform::Requests() {
  json::Value v = Call("http://" + address() + "/__fake/requests", nullptr);
  return v.is_object() ? v["requests"] : json::Value::array();
}

json::Value FakePlatform::TakeRequests() {
  const std::string body = "{}";
  json::Value v = Call("http://" + address() + "/__fake/take", &body);
  return v.is_object() ? v["requests"] : json::Value::array();
}

bool FakePlatform::Reset() {
  const std::string body = "{}";
  return !Call("http://" + address() + "/__fake/reset", &body).is_null();
}

}  // namespace vandrel::testing
