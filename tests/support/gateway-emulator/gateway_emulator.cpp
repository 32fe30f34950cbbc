#include "support/gateway-emulator/gateway_emulator.h"

#include <curl/curl.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace vandrel::testing {
namespace {

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

json::Value Exchange(const std::string& url, const std::string* body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return nullptr;
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) return nullptr;
  auto v = json::Unmarshal(out);
  return v.ok() ? *v : json::Value(nullptr);
}

}  // namespace

GatewayEmulator::GatewayEmulator(const Options& options)
    : options_(options), grpc_port_(options.grpc_port), http_port_(options.http_port) {
  Launch();
}

bool GatewayEmulator::Launch() {
  std::vector<std::string> argv = {
      "node",         SourcePath("tests/support/gateway-emulator/emulator.js"),
      "--grpc-port",  std::to_string(grpc_port_),
      "--http-port",  std::to_string(http_port_),
      "--state-file", state_dir_.path() + "/state.json"};
  if (!options_.client_id.empty()) {
    argv.insert(argv.end(),
                {"--client-id", options_.client_id, "--client-secret", options_.client_secret});
  }
  if (options_.activation_timeout_ms > 0) {
    argv.insert(argv.end(),
                {"--activation-timeout-ms", std::to_string(options_.activation_timeout_ms)});
  }
  process_ = std::make_unique<Process>(argv);
  if (!process_->WaitForStdout("}\n", std::chrono::seconds(20))) {
    error_ = "the emulator did not start; stderr: " + process_->Stderr();
    process_.reset();
    return false;
  }
  auto ports = json::Unmarshal(process_->Stdout());
  if (!ports.ok() || !ports->is_object()) {
    error_ = "unexpected emulator output: " + process_->Stdout();
    process_.reset();
    return false;
  }
  http_port_ = static_cast<int>(ports->value("httpPort", 0.0));
  grpc_port_ = static_cast<int>(ports->value("grpcPort", 0.0));
  return true;
}

void GatewayEmulator::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(20));
  process_.reset();  // kills it if it is still there
}

bool GatewayEmulator::Start() {
  Stop();
  return Launch();
}

GatewayEmulator::~GatewayEmulator() = default;  // Process kills the child

std::string GatewayEmulator::TokenURL() const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + "/oauth/token";
}

json::Value GatewayEmulator::Get(const std::string& path) {
  return Exchange("http://127.0.0.1:" + std::to_string(http_port_) + path, nullptr);
}

json::Value GatewayEmulator::Post(const std::string& path, const json::Value& body) {
  const std::string text = body.dump();
  return Exchange("http://127.0.0.1:" + std::to_string(http_port_) + path, &text);
}

std::vector<std::string> GatewayEmulator::Enqueue(const json::Value& jobs) {
  const json::Value answer = Post("/jobs", jobs.is_array() ? json::Value{{"jobs", jobs}} : jobs);
  std::vector<std::string> keys;
  if (answer.is_object() && answer.contains("keys")) {
    for (const auto& k : answer["keys"]) keys.push_back(k.get<std::string>());
  }
  return keys;
}

bool GatewayEmulator::WaitFor(const std::function<bool(const json::Value& state)>& done,
                              std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const json::Value state = State();
    if (state.is_object() && done(state)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vandrel::testing
