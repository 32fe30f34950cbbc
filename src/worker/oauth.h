// OAuthTokenSource: the OAuth client-credentials token that gateway calls carry when the
// Zeebe client is given a client id and secret. The token is fetched from the authorization
// server on first use and cached until it expires; a call the gateway rejects as
// unauthenticated asks for a fresh one with Refresh.
//
// Thread safety: safe for concurrent use. One mutex guards the cache and is held during a
// fetch, so that callers arriving together wait for one token request instead of each
// sending their own. Neither the secret nor a token is ever part of an error text.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "worker/zeebe_settings.h"

namespace vandrel::worker {

class OAuthTokenSource {
 public:
  explicit OAuthTokenSource(OAuthSettings settings);
  OAuthTokenSource(const OAuthTokenSource&) = delete;
  OAuthTokenSource& operator=(const OAuthTokenSource&) = delete;

  // The cached access token, fetching a new one when none is cached or it has expired.
  Result<std::string> Token();

  // Called after the gateway rejected `rejected`: drops it from the cache (unless another
  // caller already replaced it) and returns the current token, fetching a new one if needed.
  Result<std::string> Refresh(const std::string& rejected);

 private:
  Result<std::string> FetchLocked();

  const OAuthSettings settings_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_; empty when none is cached
  std::optional<std::chrono::steady_clock::time_point> expires_;  // guarded by mu_
};

}  // namespace vandrel::worker
