// TLS of the database connections: one service-wide setting (the configuration's Database.TLS
// section) that every connection the service opens follows, the write pools', the catalog
// reader's and the preview's alike. Each client library maps it to its own options (pg_conn,
// mysql_conn, odbc_conn); what is common lives here: the modes, the trust store a verifying
// connection uses when no CA file is given, and the texts of TLS failures.
//
// Thread safety: plain values and pure functions (SystemTrustFile reads the environment).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vandrel::db {

// The modes, named and meant as libpq's sslmode:
//   disable      no TLS: each client library as before the setting existed (the default)
//   prefer       TLS when the server offers it, otherwise without; the certificate unchecked
//   require      TLS or no connection; the certificate unchecked
//   verify-ca    TLS, the server's certificate signed by the CA file (or the system's trust
//                store)
//   verify-full  as verify-ca, and the certificate names the host connected to (Host)
enum class TlsMode { kDisable, kPrefer, kRequire, kVerifyCA, kVerifyFull };

struct TlsSettings {
  TlsMode mode = TlsMode::kDisable;
  std::string ca_file;    // PEM; verify modes only; empty: the system's trust store
  std::string cert_file;  // client certificate (PEM), with key_file; for every mode but disable
  std::string key_file;
};

// The mode named by `text`: one of the five names in any letter case, "" meaning disable.
// Fails with "Database.TLS.Mode "<text>" is not one of disable, prefer, require, verify-ca,
// verify-full".
Result<TlsMode> ParseTlsMode(std::string_view text);
// "disable", "prefer", "require", "verify-ca", "verify-full".
const char* TlsModeName(TlsMode mode);

// Whether the mode checks the server's certificate (verify-ca, verify-full).
inline bool VerifiesServer(TlsMode mode) {
  return mode == TlsMode::kVerifyCA || mode == TlsMode::kVerifyFull;
}

// The system's trust store as one PEM file: $SSL_CERT_FILE when set, else OpenSSL's default
// (/usr/lib/ssl/cert.pem on Debian, the ca-certificates bundle).
std::string SystemTrustFile();
// The CA file a verifying connection trusts: ca_file, or the system's trust store.
std::string TrustFile(const TlsSettings& tls);

// The text of a connection that failed in its TLS part: "TLS <mode>[ (CA file <path>)]: <text>",
// so that the operator sees at once that TLS, and which setting, is in question.
std::string TlsFailureText(const TlsSettings& tls, std::string_view text);
// The error of an opening that failed in its TLS part: the text above. A certificate the
// client refused, a server without TLS under a mode that needs it, a CA, certificate or key
// file that does not load are permanent (waiting does not mend a setting); a handshake the
// network broke stays transient.
Error TlsFailure(const TlsSettings& tls, std::string_view text);

// Whether a connect failure's text is about TLS settings rather than the network: a refused
// certificate, a host name the certificate does not give, a server without TLS, a file that
// does not load.
bool IsTlsSettingFailure(std::string_view text);

// What a refused connection without TLS adds, so that a server accepting TLS connections only
// is recognised: " (TLS is off: Database.TLS.Mode is disable; <why>)".
std::string TlsOffHint(std::string_view why);

}  // namespace vandrel::db
