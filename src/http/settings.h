// The settings the HTTP server, its engine and its middleware are built from. Each struct holds
// its defaults; the translation from the configuration keeps them where a setting is not given.
// A value out of range (zero or less where a positive one is needed) that reaches the server
// anyway is read as the struct's default.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vandrel::http {

inline constexpr int kDefaultRequestTimeoutSeconds = 60;
inline constexpr int kDefaultMaxConnections = 1024;
inline constexpr int64_t kDefaultMaxContentLength = 64LL << 20;
// The body bytes all requests may hold together, by default: this many times the body limit.
inline constexpr int kTotalContentLengths = 8;

// Where the server listens, its TLS files and its bounds.
struct ServerSettings {
  std::string host;  // empty: every interface
  int port = 0;
  std::string cert_file;  // TLS when both files are set
  std::string key_file;
  // With TLS: the authorities (PEM) whose certificates clients must show; empty: none asked for.
  std::string client_ca_file;
  int shutdown_timeout = 0;   // seconds the clean-up waits for requests in flight
  int max_logger_length = 0;  // body bytes shown in one access-log line
  int64_t max_content_length = kDefaultMaxContentLength;  // body bytes of one request
  int request_timeout = kDefaultRequestTimeoutSeconds;  // seconds for a whole request, its body too
  int max_connections = kDefaultMaxConnections;         // open connections
  // Request body bytes held by all requests; at least max_content_length.
  int64_t max_total_content_length = kTotalContentLengths * kDefaultMaxContentLength;
};

// Cross-origin answers; used when `enable` is on.
struct CorsSettings {
  bool enable = false;
  std::vector<std::string> allow_origins;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  bool allow_credentials = false;
  int max_age = 0;  // seconds
};

// Compressed answers; used when `enable` is on.
struct GzipSettings {
  bool enable = false;
  std::vector<std::string> excluded_extensions;  // replaces the usual image extensions
  std::vector<std::string> excluded_paths;
};

}  // namespace vandrel::http
