/*
 * Turns the TLS mode setting into an enum and back, picks the trust store for verifying
 * connections, and words and classifies TLS failures. TlsFailure joins the two halves:
 * TlsFailureText builds the message an operator reads, while IsTlsSettingFailure decides from the
 * client's own text whether a retry could help. Nothing here keeps state, but SystemTrustFile
 * reads the environment on each call.
 */
#include "db/tls.h"

#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace vandrel::db {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can hold for
           // non-ASCII bytes, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsFold(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

constexpr std::array<TlsMode, 5> kModes = {TlsMode::kDisable, TlsMode::kPrefer, TlsMode::kRequire,
                                           TlsMode::kVerifyCA, TlsMode::kVerifyFull};

}  // namespace

const char* TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kDisable:
      return "disable";
    case TlsMode::kPrefer:
      return "prefer";
    case TlsMode::kRequire:
      return "require";
    case TlsMode::kVerifyCA:
      return "verify-ca";
    case TlsMode::kVerifyFull:
      return "verify-full";
  }
  return "disable";
}

Result<TlsMode> ParseTlsMode(std::string_view text) {
  if (text.empty()) return TlsMode::kDisable;
  // Names come from TlsModeName, so parsing and printing share one spelling: "Verify-CA" gives
  // kVerifyCA, which prints as "verify-ca".
  for (TlsMode mode : kModes) {
    if (EqualsFold(text, TlsModeName(mode))) return mode;
  }
  return Error("Database.TLS.Mode \"" + std::string(text) +
               "\" is not one of disable, prefer, require, verify-ca, verify-full");
}

std::string SystemTrustFile() {
  // A variable that is set but empty counts as unset and falls through to the OpenSSL default.
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env) {
    return env;
  }
  return X509_get_default_cert_file();
}

std::string TrustFile(const TlsSettings& tls) {
  return tls.ca_file.empty() ? SystemTrustFile() : tls.ca_file;
}

std::string TlsFailureText(const TlsSettings& tls, std::string_view text) {
  std::string out = "TLS ";
  out += TlsModeName(tls.mode);
  if (VerifiesServer(tls.mode)) {
    out += tls.ca_file.empty() ? " (system trust store " + SystemTrustFile() + ")"
                               : " (CA file " + tls.ca_file + ")";
  }
  out += ": ";
  out += text;
  return out;
}

bool IsTlsSettingFailure(std::string_view text) {
  // The size must equal the number of entries: a spare slot would be an empty string, which
  // ContainsFold finds in any non-empty text, making every failure permanent.
  constexpr std::array<std::string_view, 12> kSetting = {
      "certificate",           // verify failed, host name, self-signed, root certificate file
      "does not match host",   // libpq
      "validation of ssl",     // Connector/C: host name
      "does not support ssl",  // libpq, Connector/C: a server without TLS
      "does not offer tls",    // ours (mysql_conn)
      "private key",           // a key that does not load
      "no such file",          // a CA, certificate or key file that is missing
      "could not load",        // libpq: a file that does not load
      "could not read",        // libpq
      "unknown ca",            // alerts
      "bad certificate",       // alerts: a client certificate the server refused
      "ssl is required",       // Connector/C: a server without TLS
  };
  return std::any_of(kSetting.begin(), kSetting.end(),
                     [text](std::string_view part) { return ContainsFold(text, part); });
}

Error TlsFailure(const TlsSettings& tls, std::string_view text) {
  std::string out = TlsFailureText(tls, text);
  // Classifies the raw text, not `out`: a CA path such as /etc/certificates/ca.pem in the prefix
  // would match "certificate" and turn a network failure permanent.
  if (IsTlsSettingFailure(text)) return Error(std::move(out));
  return Error::Transient(std::move(out));
}

std::string TlsOffHint(std::string_view why) {
  return " (TLS is off: Database.TLS.Mode is disable; " + std::string(why) + ")";
}

}  // namespace vandrel::db
