// Bearer tokens (RFC 6750) that admit callers to the HTTP API's routes under the registrar's
// prefixes. The engine asks BearerTokens::Judge before it routes such a request (see
// Engine::RequireTokens); a request that is not admitted never reaches its route.
//
// The token file holds one token a line. Leading and trailing blanks (space, tab, carriage
// return, vertical tab, form feed) of a line are not part of its token; a line that is then
// empty, or whose first character is '#', is skipped. Every other line must be a token as RFC
// 6750 writes one (b64token: letters, digits, "-", ".", "_", "~", "+", "/", then any number of
// "="), so a line holding a blank inside, or a comment after a token, is an error rather than a
// token no caller could ever send.
//
// Only SHA-256 digests of the tokens are kept. A presented token is compared, digest against
// digest with CRYPTO_memcmp, with every accepted token, without stopping at a match: the time a
// comparison takes tells nothing about which bytes, or which token, matched. The presented
// token is compared exactly as it stands in the header after "Bearer" and its blanks: nothing
// is trimmed from it (HTTP parsers drop the blanks that end a header line before the value
// reaches us, as RFC 9110 has them do).
//
// Thread safety: immutable after Parse; Judge may run on any number of threads at once.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/request.h"

namespace vandrel::http {

using TokenDigest = std::array<unsigned char, 32>;  // SHA-256

class BearerTokens {
 public:
  // The tokens of a token file's text (see above). `file` names the file in errors, which
  // never quote a line: "<file> line <n> is not a bearer token (...)", "<file> holds no token".
  static Result<BearerTokens> Parse(std::string_view text, std::string_view file);

  // How many tokens are accepted (duplicates counted once each time they are written).
  size_t size() const { return digests_.size(); }

  enum class Verdict {
    kAdmitted,
    kNoToken,     // no Authorization header, another scheme than Bearer, or no token after it
    kWrongToken,  // a bearer token that is not one of the accepted ones
  };
  // Judges a request's Authorization header value (nothing: the request has none). The scheme
  // "Bearer" is matched in any letter case and followed by one or more spaces.
  Verdict Judge(std::optional<std::string_view> authorization) const;

 private:
  std::vector<TokenDigest> digests_;
};

// Answers a request that `verdict` did not admit: 401 in the API's error envelope (ErrNotToken
// for kNoToken, ErrInvalidToken for kWrongToken) with "WWW-Authenticate: Bearer realm="vandrel""
// (and error="invalid_token" for a wrong token), and stops the chain. The refusal is logged at
// warning level with the method, path and client address, never with what the caller sent.
void AnswerUnauthorized(Request& r, BearerTokens::Verdict verdict);

// Whether `text` is a b64token (RFC 6750 section 2.1).
bool IsBearerTokenSyntax(std::string_view text);

}  // namespace vandrel::http
