/*
 * Turns the text of a token file into a list of digests and judges Authorization header values
 * against that list. Parse cuts the text into lines, checks each remaining one with
 * IsBearerTokenSyntax and stores its Digest. Judge runs the presented token through the same
 * Digest, so the two sides compare equal only if both are hashed the same way. A verdict other
 * than kAdmitted is meant for AnswerUnauthorized, which turns it into the reply and the log text.
 */
#include "http/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <string>

#include "http/response.h"
#include "http/response_error.h"
#include "log/log.h"

namespace vandrel::http {
namespace {

// The line feed is absent because Parse already splits on it; the carriage return is here so that
// files with CRLF line ends give the same tokens.
bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && IsLineBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsLineBlank(line.back())) line.remove_suffix(1);
  return line;
}

TokenDigest Digest(std::string_view text) {
  TokenDigest out{};
  unsigned int size = 0;
  // SHA-256 of a short text cannot fail short of memory exhaustion; a failed digest is all
  // zeros, which no accepted token's digest is, so it admits nobody.
  if (EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) {
    out.fill(0);
  }
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Takes the longest run of token characters, then any '=' signs, and accepts only if that reaches
// the end. "ab==" passes; "a=b" stops at the 'b', and "==" fails because nothing precedes the
// padding.
bool IsBearerTokenSyntax(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
          c == '/')) {
      break;
    }
    ++i;
  }
  if (i == 0) return false;
  while (i < text.size() && text[i] == '=') ++i;
  return i == text.size();
}

Result<BearerTokens> BearerTokens::Parse(std::string_view text, std::string_view file) {
  BearerTokens tokens;
  size_t number = 0;
  while (!text.empty()) {
    // Skipped lines are counted too, so the number in an error matches the line in the file.
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = TrimLine(text.substr(0, end));
    // A final line feed leaves the text empty and ends the loop, so it adds no extra line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (!IsBearerTokenSyntax(line)) {
      return Error(std::string(file) + " line " + std::to_string(number) +
                   " is not a bearer token (letters, digits, - . _ ~ + / and then any = signs; "
                   "comments take lines of their own)");
    }
    tokens.digests_.push_back(Digest(line));
  }
  if (tokens.digests_.empty()) return Error(std::string(file) + " holds no token");
  return tokens;
}

BearerTokens::Verdict BearerTokens::Judge(std::optional<std::string_view> authorization) const {
  if (!authorization) return Verdict::kNoToken;
  constexpr std::string_view kScheme = "Bearer";
  const std::string_view value = *authorization;
  // The length test comes first: it guarantees that the character after the scheme exists before
  // it is read. "Bearer" alone stops there, and "Bearerabc" fails on the 'a'.
  if (value.size() <= kScheme.size() || !EqualsFold(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return Verdict::kNoToken;
  }
  std::string_view presented = value.substr(kScheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  if (presented.empty()) return Verdict::kNoToken;
  const TokenDigest digest = Digest(presented);
  // Every accepted token is compared, match or not.
  int matched = 0;
  for (const TokenDigest& accepted : digests_) {
    matched |= CRYPTO_memcmp(accepted.data(), digest.data(), digest.size()) == 0 ? 1 : 0;
  }
  return matched != 0 ? Verdict::kAdmitted : Verdict::kWrongToken;
}

void AnswerUnauthorized(Request& r, BearerTokens::Verdict verdict) {
  // Any verdict but kWrongToken is answered as a missing token, so callers must not pass
  // kAdmitted.
  const bool wrong = verdict == BearerTokens::Verdict::kWrongToken;
  r.ResponseHeader().set(
      bhttp::field::www_authenticate,
      wrong ? R"(Bearer realm="vandrel", error="invalid_token")" : R"(Bearer realm="vandrel")");
  // A copy, so that the ERR text set below belongs to this request alone.
  ResponseError err = wrong ? ErrInvalidToken : ErrNotToken;
  // Logged by ResError at warning level; the text says what was missing, never what came.
  const bool header = !r.header()[bhttp::field::authorization].empty();
  err.ERR = Error(fmt::format("HTTP API request refused: {} {} from {}: {}", r.Method(), r.Path(),
                              r.ClientIP(),
                              wrong    ? "the bearer token is not an accepted one"
                              : header ? "the Authorization header holds no bearer token"
                                       : "no Authorization header"));
  ResError(r, err);
}

}  // namespace vandrel::http
