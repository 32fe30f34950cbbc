// The settings the HTTP server, its engine and its middleware are built from. They are taken as
// written: zero, empty and out-of-range values get their defaults where they are used (see
// ServerLimitsFor, CopyBodyMiddleware, CORSMiddleware), so the defaults live in one place.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vandrel::http {

// Where the server listens, its TLS files and its bounds.
struct ServerSettings {
  std::string host;  // empty: every interface
  int port = 0;
  std::string cert_file;  // TLS when both files are set
  std::string key_file;
  // With TLS: the authorities (PEM) whose certificates clients must show; empty: none asked for.
  std::string client_ca_file;
  int shutdown_timeout = 0;              // seconds the clean-up waits for requests in flight
  int64_t max_content_length = 0;        // body bytes of one request
  int max_logger_length = 0;             // body bytes shown in one access-log line
  int request_timeout = 0;               // seconds for a whole request, body included
  int max_connections = 0;               // open connections
  int64_t max_total_content_length = 0;  // request body bytes held by all requests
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
