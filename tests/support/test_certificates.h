// TestCertificates: the certificates of one test's TLS servers, made with the openssl command
// in a folder of their own (removed with the object):
//   - a CA, and another CA that signed nothing the servers use (a client trusting it must
//     refuse them) and only a client certificate (a server trusting the first CA must refuse
//     it);
//   - a server certificate of the CA for the host name "localhost" and the address 127.0.0.1
//     (and no other), and a self-signed one for the same names;
//   - a client certificate of the CA whose common name is `client_name` (PostgreSQL's "cert"
//     authentication takes the user name from it), and one of the other CA for the same name.
// Keys are RSA 2048 without a passphrase, every file PEM; the certificates are valid for a day.
// Not thread-safe: one test thread makes them.
#pragma once

#include <string>

#include "support/process.h"

namespace vandrel::testing {

class TestCertificates {
 public:
  // Why they cannot be made here ("" when they can): the openssl command is missing.
  static std::string MissingReason();

  explicit TestCertificates(std::string client_name = "vandrel");
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // Makes every file; false (with openssl's output on standard error) when one fails.
  bool Make();
  // Gives the folder and its files to `user` (a server that runs as another user than the test
  // must read its own key), keys readable by their owner only.
  bool GiveTo(const std::string& user) const;

  std::string ca() const { return Path("ca.pem"); }
  std::string other_ca() const { return Path("other-ca.pem"); }
  std::string server_cert() const { return Path("server.pem"); }
  std::string server_key() const { return Path("server.key"); }
  std::string self_signed_cert() const { return Path("self-signed.pem"); }
  std::string self_signed_key() const { return Path("self-signed.key"); }
  std::string client_cert() const { return Path("client.pem"); }
  std::string client_key() const { return Path("client.key"); }
  std::string other_client_cert() const { return Path("other-client.pem"); }
  std::string other_client_key() const { return Path("other-client.key"); }
  const std::string& folder() const { return dir_.path(); }

 private:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
  const std::string client_name_;
};

}  // namespace vandrel::testing
