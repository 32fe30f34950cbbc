/*
 * Builds a small set of keys and PEM certificates by running the openssl command, with all files
 * in the object's temporary folder. Make creates the two authorities first, because the later
 * signing steps read their .pem and .key files from that folder. Its steps are chained, so the
 * first failure ends the work and leaves the files made so far. GiveTo comes after Make: it
 * changes the owner of the files it finds at that moment.
 */
#include "support/test_certificates.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "support/servers.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs openssl with `args`; false with its output on standard error when it fails.
bool OpenSSL(std::vector<std::string> args) {
  // The program name goes first, so in the message below args[1] is the openssl subcommand, such
  // as req or x509.
  args.insert(args.begin(), "openssl");
  Process p(args);
  if (p.Wait(60s) == 0) return true;
  std::cerr << "openssl " << args[1] << ": " << p.Stdout() << p.Stderr() << "\n";
  return false;
}

}  // namespace

std::string TestCertificates::MissingReason() {
  return HaveProgram("openssl") ? "" : "making test certificates needs the openssl command";
}

TestCertificates::TestCertificates(std::string client_name)
    : client_name_(std::move(client_name)) {}

bool TestCertificates::Make() {
  // Used in two forms: as an -addext value for the self-signed certificate, and as the first line
  // of the extension file for the server's.
  const std::string server_names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  const auto self_signed = [&](const std::string& name, const std::string& subject,
                               std::vector<std::string> extensions) {
    // With -x509, req writes a certificate instead of a request; -nodes leaves the key
    // unencrypted, so nothing asks for a passphrase.
    std::vector<std::string> args = {"req",
                                     "-x509",
                                     "-newkey",
                                     "rsa:2048",
                                     "-nodes",
                                     "-keyout",
                                     Path(name + ".key"),
                                     "-out",
                                     Path(name + ".pem"),
                                     "-days",
                                     "1",
                                     "-subj",
                                     subject};
    for (const std::string& e : extensions) {
      args.push_back("-addext");
      args.push_back(e);
    }
    return OpenSSL(args);
  };
  // A key and a certificate of the CA `ca_name` for `subject`, with the extensions of
  // `extensions`.
  const auto signed_by = [&](const std::string& ca_name, const std::string& name,
                             const std::string& subject, const std::string& extensions) {
    // Must be written before the x509 step, which takes the certificate's extensions from this
    // file through -extfile.
    dir_.Write(name + ".ext", extensions);
    return OpenSSL({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", Path(name + ".key"), "-out",
                    Path(name + ".csr"), "-subj", subject}) &&
           OpenSSL({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca_name + ".pem"),
                    "-CAkey", Path(ca_name + ".key"), "-CAcreateserial", "-out",
                    Path(name + ".pem"), "-days", "1", "-extfile", Path(name + ".ext")});
  };
  const bool made =
      self_signed("ca", "/CN=vandrel test CA", {}) &&
      self_signed("other-ca", "/CN=another test CA", {}) &&
      self_signed("self-signed", "/CN=localhost", {server_names}) &&
      signed_by("ca", "server", "/CN=localhost",
                server_names + "\nextendedKeyUsage=serverAuth\n") &&
      signed_by("ca", "client", "/CN=" + client_name_, "extendedKeyUsage=clientAuth\n") &&
      signed_by("other-ca", "other-client", "/CN=" + client_name_,
                "extendedKeyUsage=clientAuth\n");
  // libpq refuses a client key that others may read.
  for (const char* key : {"server.key", "self-signed.key", "client.key", "other-client.key"}) {
    // Skipped after a failed step, when some of these keys may not exist. The two CA keys are not
    // in the list.
    if (made && chmod(Path(key).c_str(), 0600) != 0) return false;
  }
  return made;
}

bool TestCertificates::GiveTo(const std::string& user) const {
  // Null for an unknown user, and then nothing has been changed.
  const passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return false;
  // With `ec`, a folder that cannot be opened gives an empty loop instead of an exception, so the
  // return value has to test `ec` too.
  std::error_code ec;
  bool ok = chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) == 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
    const std::string path = entry.path().string();
    // Once `ok` is false, no further file is changed.
    ok = ok && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
    if (entry.path().extension() == ".key") ok = ok && chmod(path.c_str(), 0600) == 0;
  }
  return ok && !ec;
}

}  // namespace vandrel::testing
