/*
 * Tries out a configuration before the service runs with it: loads it, derives the settings each
 * section gives, reads the files they name, binds the HTTP port for a moment and, unless told to
 * stay offline, contacts the Zeebe gateway and Redis. Findings go in order into one report,
 * through a small writer that refers to the report's list. A configuration that does not load ends
 * the run; after that every section is checked, whatever the earlier ones found. The command form
 * prints the configuration to stdout and the findings to stderr, then turns the number of problems
 * into the exit status, which warnings and skipped checks leave at 0.
 */
#include "app/check.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "app/settings.h"
#include "config/config.h"
#include "config/search.h"
#include "http/engine.h"
#include "http/inspect/inspect.h"
#include "http/inspect/targets.h"
#include "kv/cluster.h"
#include "kv/server.h"
#include "log/log.h"
#include "worker/oauth.h"
#include "worker/zeebe.h"

namespace vandrel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Status = CheckLine::Status;

// Appends check lines to a list it does not own, so the list must outlive it. The order of the
// calls is the order in which the lines are printed.
class Lines {
 public:
  explicit Lines(std::vector<CheckLine>& out) : out_(out) {}
  // Returns void, which lets a check write "return out.Add(...)" to report a finding and leave in
  // one statement.
  void Add(Status status, std::string subject, std::string text) {
    out_.push_back({status, std::move(subject), std::move(text)});
  }
  // A problem when `err` is set, otherwise ok with `ok_text`.
  void Outcome(std::string subject, const Error& err, std::string ok_text) {
    // An Error converts to true when it holds a failure, so a default-built Error() takes the ok
    // branch. Callers build `ok_text` before the call, even when it is then dropped.
    if (err) {
      Add(Status::kProblem, std::move(subject), err.message());
    } else {
      Add(Status::kOk, std::move(subject), std::move(ok_text));
    }
  }

 private:
  std::vector<CheckLine>& out_;
};

const char* FormatName(config::Format format) {
  switch (format) {
    case config::Format::kJSON:
      return "JSON";
    case config::Format::kYAML:
      return "YAML";
    case config::Format::kTOML:
      return "TOML";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new format is not handled.
  return "JSON";
}

// Only the exact values "1" and "true" count; "TRUE", "yes" or an unset variable leave the network
// questions on. The switch covers the gateway and Redis only: the HTTP checks still resolve the
// host name and bind the port.
bool Offline(const EnvLookup& env) {
  const std::string v = env("VANDREL_CHECK_OFFLINE").value_or("");
  return v == "1" || v == "true";
}

void CheckScripts(const EnvLookup& env, Lines& out) {
  auto s = ScriptSettingsFrom(env);
  if (!s.ok()) return out.Add(Status::kProblem, "script limits", s.error().message());
  // The limit is kept in bytes and shown in MiB by shifting 20 bits: 67108864 >> 20 gives 64.
  out.Add(Status::kOk, "script limits",
          fmt::format("timeout {} ms, memory {} MiB, modules {}", s->timeout.count(),
                      s->memory_limit_bytes >> 20,
                      s->module_root.empty() ? "none" : "below " + s->module_root));
}

// The nearest folder of `path` that exists.
fs::path ExistingFolder(fs::path path) {
  std::error_code ec;
  // The file name is dropped first, so the walk starts at the folder meant to hold the file. For
  // /var/log/app/run with only /var/log present, it tries /var/log/app, then stops at /var/log.
  // The error codes keep a failed lookup from throwing.
  path = fs::absolute(path, ec).parent_path();
  // The root's parent is the root itself, so without the last condition a root that cannot be
  // looked up would loop for ever.
  while (!path.empty() && !fs::exists(path, ec) && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

// Every path through here adds at least one line. Destinations other than a file need no further
// look; a file destination has its settings checked first and then its folder's permissions.
void CheckLog(const config::Log& section, Lines& out) {
  const log::Settings s = LogSettingsFrom(section);
  const std::string shape =
      fmt::format("level {}, {} lines", s.level, s.format == "json" ? "JSON" : "text");
  if (s.output == "stdout" || s.output == "stderr") {
    return out.Add(Status::kOk, "log", shape + " to " + s.output);
  }
  // Any other output name, an empty or misspelt one included, is reported as going to stderr.
  if (s.output != "file") return out.Add(Status::kOk, "log", shape + " to stderr");
  if (s.output_file.empty()) {
    return out.Add(Status::kWarning, "log",
                   "Log.Output is \"file\" but Log.OutputFile is empty: lines go to stderr");
  }
  if (Error err = log::CheckSettings(s)) return out.Add(Status::kProblem, "log", err.message());
  out.Add(Status::kOk, "log", shape + " to the files " + s.output_file + ".*");
  // The log folder may not exist yet, so the test is made on the nearest existing folder above the
  // file, the place where anything missing would have to be created.
  const fs::path folder = ExistingFolder(s.output_file);
  // Creating an entry in a folder takes both write and search permission. access() judges by the
  // real user id, the one getuid() puts in the message. The result is only a warning, because the
  // service may run as another user.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    out.Add(Status::kWarning, "log",
            fmt::format("the log folder {} cannot be written by uid {} (this check's user); "
                        "the service's user must be able to",
                        folder.string(), ::getuid()));
  }
}

// The engine as the start builds it: run mode, CORS rules, the routes.
void CheckEngine(const config::Config& c, Lines& out) {
  http::Router router{http::DBClient(http::DBClientBll(ConnectLimitsFrom(c.Database)))};
  // The engine is built only to learn whether it can be, and is dropped on return. Bad run modes
  // or rules would show up as its error.
  auto engine = http::InitHTTPEngine(EngineSettingsFrom(c, nullptr), router);
  out.Outcome("HTTP engine", engine.ok() ? Error() : engine.error(),
              fmt::format("run mode {}, Swagger {}, CORS {}, GZIP {}, observability {}",
                          c.RunMode.empty() ? "debug" : c.RunMode, c.Swagger ? "on" : "off",
                          c.CORS.Enable ? "on" : "off", c.GZIP.Enable ? "on" : "off",
                          c.Observability.Enable ? "on" : "off"));
}

// The longest the command waits at its end for gRPC to shut down.
constexpr std::chrono::seconds kGrpcShutdownLimit{5};

// The most of a certificate authority file read (a system bundle is a few hundred KiB).
constexpr size_t kMaxAuthorityBytes = size_t{4} << 20;

// The certificate authority file's text, with at least one certificate in it.
Result<std::string> ReadAuthority(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // Asks for one byte more than the limit, 4194305 in all, so that a file of exactly 4 MiB
    // passes and a larger one is noticed without being read whole. The second resize cuts the
    // buffer to what was really read.
    text.resize(kMaxAuthorityBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
  }
  // A file that cannot be opened and an empty one both end here with the same message, since
  // `text` stays empty in either case.
  if (text.empty()) return Error("cannot read CA certificate file '" + path + "'");
  if (text.size() > kMaxAuthorityBytes) {
    return Error("CA certificate file '" + path + "' is larger than 4 MiB");
  }
  // The BIO reads straight from `text` without copying it, so `text` must stay unchanged until
  // parsing is over. The size fits an int because of the limit checked above.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  // Gives a null list when the PEM text cannot be parsed; the loop then does not run and the count
  // stays 0, so broken text is reported as holding no certificate.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  int certificates = 0;
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    // An entry may hold just a key or a revocation list, so the list's length would overcount;
    // only entries with an x509 part are certificates.
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++certificates;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (certificates == 0) return Error("CA certificate file '" + path + "' holds no certificate");
  return text;
}

// One topology request within `limit`, through the client the worker uses, built from the
// same settings; only its OAuth request and connection attempts are held near `limit` too. A
// connection attempt outlives the client (keeping gRPC up after the check), but one that ended
// with the request would answer for it ("connection attempt timed out") in place of the
// request's own "no answer within": it gets a second more.
Result<std::string> AskTopology(worker::ZeebeSettings s, std::chrono::milliseconds limit) {
  if (s.oauth) s.oauth->request_timeout = std::min(s.oauth->request_timeout, limit);
  // With a limit of 3 s a connection attempt may take 4 s, so the request's own deadline comes
  // first and its message is the one reported.
  s.connect_timeout = limit + std::chrono::seconds(1);
  auto client = worker::ZeebeClient::Create(s);
  if (!client.ok()) return Error(s.gateway_address + ": " + client.error().message());
  auto topology = (*client)->Topology(limit);
  // Close errs only when closed twice.
  (void)(*client)->Close();
  // The client is closed before the result is looked at, so the success and failure paths both
  // release it. `topology` is a separate object and stays usable.
  if (!topology.ok()) return Error(s.gateway_address + ": " + topology.error().message());
  return fmt::format(
      "{} answers: gateway {}, {} broker(s), {} partition(s)", s.gateway_address,
      topology->gateway_version.empty() ? "of unknown version" : topology->gateway_version,
      topology->brokers, topology->partitions);
}

// What would stop the start is a problem and ends this check; an empty job type, an empty address
// or a silent gateway is only a warning. The gateway is asked last, once the settings are known to
// resolve, so a mistake in them is reported as such and not as a failed connection.
void CheckZeebe(const config::Config& c, const CheckOptions& o, bool offline, Lines& out) {
  if (c.FlowTypeName.empty()) {
    out.Add(Status::kWarning, "Zeebe", "FlowTypeName is empty: no job type to ask the gateway for");
  }
  auto tenants = TenantIdsFrom(c.Zeebe);
  if (!tenants.ok()) return out.Add(Status::kProblem, "Zeebe", tenants.error().message());
  const worker::ZeebeGateway gateway = ZeebeGatewayFrom(c.Zeebe);
  // Building the client as the start does resolves ZEEBE_* and reads the authority file; it
  // contacts nothing.
  auto client = worker::NewZeebe(gateway, o.env);
  if (!client.ok()) return out.Add(Status::kProblem, "Zeebe", client.error().message());
  // This client served only to prove that one can be built; it is released before AskTopology
  // makes its own with shorter limits.
  client->cleanup.Run();
  auto settings = worker::ResolveZeebeSettings(gateway, o.env);
  if (!settings.ok()) return out.Add(Status::kProblem, "Zeebe", settings.error().message());
  // The authority file matters only under TLS and when a path is set; a plaintext gateway with a
  // leftover path is not held against the configuration.
  if (!settings->plaintext && !settings->ca_certificate_path.empty()) {
    auto pem = ReadAuthority(settings->ca_certificate_path);
    if (!pem.ok()) return out.Add(Status::kProblem, "Zeebe", pem.error().message());
  }
  if (settings->gateway_address.empty()) {
    out.Add(Status::kWarning, "Zeebe",
            "Zeebe.GatewayAddress is empty (and no ZEEBE_ADDRESS): no gateway to ask for jobs");
  }
  std::string oauth;
  if (settings->oauth) {
    oauth = ", OAuth client " + settings->oauth->client_id;
    // The line names the file the secret comes from, and never includes the secret itself.
    const std::string secret_file = o.env("ZEEBE_CLIENT_SECRET_FILE").value_or("");
    if (!secret_file.empty()) oauth += " (secret from file " + secret_file + ")";
  }
  std::string tenant_list;
  for (const std::string& id : *tenants) {
    // The first tenant brings the label and later ones just a comma: "a" and "b" give ", tenants
    // a, b", and an empty list adds nothing to the line.
    tenant_list += (tenant_list.empty() ? ", tenants " : ", ") + id;
  }
  out.Add(
      Status::kOk, "Zeebe",
      fmt::format("gateway {} ({}{}), job type \"{}\"{}",
                  settings->gateway_address.empty() ? "(none)" : settings->gateway_address,
                  settings->plaintext ? "plaintext" : "TLS", oauth, c.FlowTypeName, tenant_list));
  if (offline) {
    return out.Add(Status::kSkipped, "Zeebe gateway", "not asked (VANDREL_CHECK_OFFLINE)");
  }
  // A gateway that does not answer does not stop the start: the worker keeps asking it.
  auto answer = AskTopology(*settings, o.network_limit);
  if (!answer.ok()) {
    return out.Add(Status::kWarning, "Zeebe gateway",
                   answer.error().message() + " (the service would start and keep asking)");
  }
  out.Add(Status::kOk, "Zeebe gateway", *answer);
}

// "cluster" in any letter case selects the cluster client, as at the start.
bool IsCluster(const config::Redis& section) {
  std::string type = section.Type;
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char holding a non-ASCII byte can have.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return type == "CLUSTER";
}

// PING under `limit` for a single server; for a cluster its state and every master's PING.
Error AskRedis(const config::Redis& section, const std::string& password,
               std::chrono::milliseconds limit) {
  // Each of the four timeouts gets the full limit; it is not divided among them, so it bounds each
  // stage and not the whole exchange.
  kv::ConnectionOptions options;
  options.password = password;
  options.dial_timeout = limit;
  options.read_timeout = limit;
  options.write_timeout = limit;
  options.pool_timeout = limit;
  Error err;
  if (IsCluster(section)) {
    kv::Cluster cluster(section.Addrs, options, 1);
    err = cluster.Health();
    (void)cluster.Close();
  } else {
    // front() needs at least one address; CheckRedis returns before calling this when the list is
    // empty.
    kv::Server server(section.Addrs.front(), options, 1);
    auto pong = server.Do({"PING"});
    if (!pong.ok()) err = pong.error();
    (void)server.Close();
  }
  // Both branches leave their failure in `err`, so a cluster and a single server get the same
  // prefix and the connection is closed before the return.
  if (err) return Error("Redis客户端Ping错误: " + err.message());
  return {};
}

void CheckRedis(const config::Redis& section, const CheckOptions& o, bool offline, Lines& out) {
  const bool cluster = IsCluster(section);
  // Must come before the front() calls below and in AskRedis, which are undefined on an empty
  // list.
  if (section.Addrs.empty()) {
    return out.Add(Status::kProblem, "Redis",
                   "Redis客户端配置错误: Addrs为空，至少需要一个Redis地址");
  }
  std::string addrs;
  // A single server is asked at its first address only, so only that one is shown; a cluster shows
  // them all. The conditional yields a temporary vector that the range-for keeps alive for the
  // whole loop.
  for (const auto& a : cluster ? section.Addrs : std::vector<std::string>{section.Addrs.front()}) {
    addrs += (addrs.empty() ? "" : ", ") + a;
  }
  const std::string what = cluster ? "cluster " + addrs : addrs;
  // Resolved before the offline exit, so that a mistake in the settings is reported even when
  // Redis is not contacted.
  auto settings = RedisSettingsFrom(section);
  if (!settings.ok()) return out.Add(Status::kProblem, "Redis", settings.error().message());
  if (offline) {
    return out.Add(Status::kSkipped, "Redis", what + " not asked (VANDREL_CHECK_OFFLINE)");
  }
  out.Outcome("Redis", AskRedis(section, settings->password, o.network_limit),
              what + (cluster ? ": cluster_state ok, every master answers PING" : " answers PING"));
}

// Loads the certificate and key as the server does.
Error LoadCertificate(const std::string& cert_file, const std::string& key_file) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  // The certificate is loaded before the key on purpose: OpenSSL compares a key with the
  // certificate already in the context, so a key of another certificate fails at the second step.
  // In the reverse order the mismatch would not be reported, as the key is dropped silently.
  tls.use_certificate_chain_file(cert_file, ec);
  if (ec) return Error(fmt::format("open {}: {}", cert_file, ec.message()));
  tls.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Error(fmt::format("open {}: {}", key_file, ec.message()));
  return {};
}

// A file setting as a check line shows it: the path, never contents put there by mistake.
std::string ShownFile(const std::string& value) {
  return config::LooksLikeFileContents(value) ? "(not a path: the value is not shown)" : value;
}

// libpq refuses a client key that group or others may read (owned by root: that group may
// read it); the text says so, or nothing when the key is private enough or cannot be looked at.
std::optional<std::string> KeyTooOpen(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode and owner judged are those of the key file itself and
  // not of a link to it.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const mode_t open_bits =
      st.st_uid == 0 ? (S_IWGRP | S_IXGRP | S_IRWXO) : static_cast<mode_t>(S_IRWXG | S_IRWXO);
  if ((st.st_mode & open_bits) == 0) return std::nullopt;
  // The mask 07777 drops the file type bits, so a regular file's 0100640 is shown as 0640.
  return fmt::format(
      "Database.TLS.KeyFile {} has mode {:04o}: PostgreSQL connections (libpq) refuse a key "
      "that group or others may read; make it 0600 (0640 when owned by root)",
      path, st.st_mode & 07777);
}

// The Database.TLS section as the start reads it: a Mode of the five, the CA file a verify
// mode trusts (or the system's trust store) holds certificates, the client certificate and key
// load and belong together. Settings that have no effect under the Mode are warnings.
void CheckDatabaseTls(const config::DatabaseTLS& section, Lines& out) {
  const std::string subject = "database TLS";
  auto tls = TlsSettingsFrom(section);
  if (!tls.ok()) return out.Add(Status::kProblem, subject, tls.error().message());
  const std::string mode = db::TlsModeName(tls->mode);
  const bool cert = !tls->cert_file.empty();
  const bool key = !tls->key_file.empty();
  // Returns before any file is opened: under this mode a missing or broken certificate file gives
  // no problem.
  if (tls->mode == db::TlsMode::kDisable) {
    if (!tls->ca_file.empty() || cert || key) {
      out.Add(Status::kWarning, subject,
              "Database.TLS.Mode is disable: CAFile, CertFile and KeyFile are not used");
    }
    return out.Add(Status::kOk, subject, "disable: database connections go without TLS");
  }
  // Problems are noted here and do not end the check, so one run can report both a bad authority
  // file and a bad client certificate. The closing ok line is added only while this is still
  // false.
  bool problem = false;
  std::string trusted = "certificate not checked";
  if (db::VerifiesServer(tls->mode)) {
    const std::string trust = db::TrustFile(*tls);
    auto pem = ReadAuthority(trust);
    if (!pem.ok()) {
      problem = true;
      out.Add(Status::kProblem, subject,
              pem.error().message() +
                  (tls->ca_file.empty() ? " (the system's trust store; or set Database.TLS.CAFile)"
                                        : ""));
    }
    // Also set when the file could not be read, which does no harm: the text is used only in the
    // ok line, and that is left out after a problem.
    trusted = (tls->ca_file.empty() ? "system trust store " : "CA file ") + ShownFile(trust);
    out.Add(Status::kWarning, subject,
            mode +
                " cannot be kept by SQL Server connections (the FreeTDS ODBC driver takes no "
                "CA file): nodes writing to SQL Server fail to connect");
  } else if (!tls->ca_file.empty()) {
    out.Add(Status::kWarning, subject,
            "Database.TLS.CAFile is used by verify-ca and verify-full only: under " + mode +
                " the server's certificate is not checked");
  }
  std::string client = "no client certificate";
  // True when exactly one of the two is set. With only the certificate given the text reads
  // "Database.TLS.CertFile is set without Database.TLS.KeyFile".
  if (cert != key) {
    problem = true;
    out.Add(Status::kProblem, subject,
            std::string("Database.TLS.") + (cert ? "CertFile" : "KeyFile") +
                " is set without Database.TLS." + (cert ? "KeyFile" : "CertFile") +
                ": a client certificate needs both");
  } else if (cert) {
    // Looked at before loading because LoadCertificate quotes the key setting in its error; key
    // text pasted in place of a path would otherwise be printed.
    Error err = config::LooksLikeFileContents(tls->key_file)
                    ? Error("Database.TLS.KeyFile holds what looks like a key, not a path to one")
                    : LoadCertificate(tls->cert_file, tls->key_file);
    if (err) {
      problem = true;
      out.Add(Status::kProblem, subject, "client certificate: " + err.message());
    } else if (auto open = KeyTooOpen(tls->key_file)) {
      // A warning only, so `problem` stays false and the ok line still follows it.
      out.Add(Status::kWarning, subject, *open);
    }
    client = "client certificate " + ShownFile(tls->cert_file);
  }
  if (!problem) out.Add(Status::kOk, subject, mode + ", " + trusted + ", " + client);
}

// Whether the API is reachable from loopback only: Host names a loopback address, or a name
// all of whose addresses are loopback ones. Nothing when the name does not resolve (the HTTP
// server check reports that).
std::optional<bool> LoopbackOnly(const std::string& host_setting) {
  std::string host = host_setting;
  // Takes the brackets off an IPv6 literal, which the address parser and the resolver do not
  // accept with them.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;  // every interface
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  std::vector<asio::ip::address> addresses{literal};
  // The error means the text is not a literal address, so the placeholder in the list is replaced
  // by what the name resolves to. A literal is never looked up.
  if (ec) {
    auto found = http::SystemResolver::GetAddrInfo(host);
    if (!found.ok() || found->empty()) return std::nullopt;
    addresses = std::move(*found);
  }
  // One address outside loopback is enough to make the answer false. An IPv4 address mapped into
  // IPv6 is unwrapped before it is judged; the is_v4_mapped test must come first, as the
  // conversion throws on any other IPv6 address.
  return std::all_of(addresses.begin(), addresses.end(), [](const asio::ip::address& a) {
    return a.is_loopback() ||
           (a.is_v6() && a.to_v6().is_v4_mapped() &&
            asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
  });
}

// Who may call the API (HTTP.AuthTokenFile, HTTP.ClientCAFile) and what its inspections may
// reach (HTTP.AllowedDatabaseHosts, HTTP.AllowedSqliteDirs), read as the start reads them. An
// API reachable beyond loopback that asks callers for nothing, and empty lists, are warnings.
void CheckHTTPAccess(const config::HTTP& section, Lines& out) {
  const std::string subject = "HTTP access";
  std::vector<std::string> asked;
  bool problem = false;
  auto tokens = BearerTokensFrom(section);
  // Has three outcomes: an error when the token setting cannot be used, an empty pointer when no
  // token is asked for, and otherwise the accepted tokens, of which only the number is shown.
  if (!tokens.ok()) {
    problem = true;
    out.Add(Status::kProblem, subject, tokens.error().message());
  } else if (*tokens) {
    asked.push_back(fmt::format("a bearer token ({} accepted, from {})", (*tokens)->size(),
                                ShownFile(section.AuthTokenFile)));
  }
  if (!section.ClientCAFile.empty()) {
    // The section's own rules are checked before the file is read, so the first of the two
    // failures is the one reported.
    Error err = CheckClientCertificates(section);
    if (!err) {
      auto pem = ReadAuthority(section.ClientCAFile);
      if (!pem.ok()) err = Error("HTTP.ClientCAFile: " + pem.error().message());
    }
    if (err) {
      problem = true;
      out.Add(Status::kProblem, subject, err.message());
    } else {
      asked.push_back("a client certificate of the authorities in " + section.ClientCAFile);
    }
  }
  const std::string listen = fmt::format("{}:{}", section.Host, section.Port);
  // A host that does not resolve counts as loopback here, which keeps this warning out; BindOnce
  // reports that host. After a problem the warning is left out too, since what callers would be
  // asked for is then unknown.
  if (!problem && asked.empty() && !LoopbackOnly(section.Host).value_or(true)) {
    out.Add(Status::kWarning, subject,
            "the HTTP API listens on " + listen +
                ", beyond loopback, and neither HTTP.AuthTokenFile nor HTTP.ClientCAFile is "
                "set: whoever reaches the port may make the service connect to hosts and read "
                "catalogs through /vandrel/columns, /vandrel/debug and /vandrel/preview");
  }
  if (!problem) {
    std::string text = "every request under /vandrel/ needs ";
    // Joins what is asked with "and": a token and a certificate read "needs a bearer token (...)
    // and a client certificate ...".
    for (size_t i = 0; i < asked.size(); ++i) text += (i ? " and " : "") + asked[i];
    out.Add(Status::kOk, subject,
            asked.empty() ? "no token or client certificate is asked of callers" : text);
  }

  const std::string targets = "HTTP inspection";
  const http::TargetRules rules = TargetRulesFrom(section);
  // Built only to see whether the rules are accepted. The ok line below is added even after the
  // two warnings, because an empty list does not stop the start.
  auto guard = http::TargetGuard::New(
      rules, std::make_shared<const http::SystemResolver>(http::SystemResolver::Settings{}));
  if (!guard.ok()) return out.Add(Status::kProblem, targets, guard.error().message());
  if (rules.database_hosts.empty()) {
    out.Add(Status::kWarning, targets,
            "HTTP.AllowedDatabaseHosts is empty: /vandrel/columns, /vandrel/debug and the "
            "preview's catalog check connect to any host and port a caller names");
  }
  if (rules.sqlite_dirs.empty()) {
    out.Add(Status::kWarning, targets,
            "HTTP.AllowedSqliteDirs is empty: /vandrel/columns and /vandrel/debug open any SQLite "
            "file the service's user can read");
  }
  out.Add(Status::kOk, targets,
          fmt::format("database hosts: {}; SQLite files: {}",
                      rules.database_hosts.empty()
                          ? std::string("any")
                          : fmt::format("those HTTP.AllowedDatabaseHosts allows ({} entr{})",
                                        rules.database_hosts.size(),
                                        rules.database_hosts.size() == 1 ? "y" : "ies"),
                      rules.sqlite_dirs.empty()
                          ? std::string("any")
                          : fmt::format("within HTTP.AllowedSqliteDirs ({} folder{})",
                                        rules.sqlite_dirs.size(),
                                        rules.sqlite_dirs.size() == 1 ? "" : "s")));
}

// Binds Host:Port as the server does (an empty host: every interface, IPv6 with IPv4 or IPv4
// alone) and lets it go at once. Sets `in_use` when the port is taken.
Error BindOnce(const std::string& host_setting, int port, const std::string& address,
               bool& in_use) {
  // Cleared first, so that the early returns below do not leave an old value with the caller.
  in_use = false;
  // Must come before the cast to unsigned short: 65536 would wrap to 0, which means any free port,
  // and the check would pass.
  if (port < 0 || port > 65535) {
    return Error(fmt::format("listen tcp {}: address {}: invalid port", address, address));
  }
  std::string host = host_setting;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  const auto p = static_cast<unsigned short>(port);
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), p);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
      return Error(fmt::format("listen tcp {}: {}", address, ec.message()));
    // Only the first address the resolver gives is tried.
    endpoint = *results.begin();
  }
  acceptor.open(endpoint.protocol(), ec);
  // A machine without IPv6 fails to open the first socket; with no host named, IPv4 alone is then
  // tried, and `ec` holds the result of that second attempt.
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), p);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec && endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    // Failing to switch on IPv4 alongside IPv6 is not fatal. The error is cleared because the next
    // steps run only while `ec` is unset.
    ec = {};
  }
  // Set before bind, where it takes effect: connections of a stopped server still in TIME_WAIT
  // then do not make the port look taken. On Linux a socket that is still listening does.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // The socket is bound but never listens, so no caller can connect during the check. The
  // acceptor's destructor closes it on return, which frees the port.
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) {
    in_use = ec == asio::error::address_in_use;
    return Error(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
  }
  return {};
}

void CheckServer(const config::HTTP& section, Lines& out) {
  const bool cert = !section.CertFile.empty();
  const bool key = !section.KeyFile.empty();
  // Both files set means HTTPS and they must load; just one set is a warning; with neither, no
  // HTTPS line is added.
  if (cert && key) {
    out.Outcome("HTTPS", LoadCertificate(section.CertFile, section.KeyFile),
                "certificate " + section.CertFile + " and key " + section.KeyFile + " load");
  } else if (cert || key) {
    out.Add(Status::kWarning, "HTTPS",
            std::string("only HTTP.") + (cert ? "CertFile" : "KeyFile") +
                " is set: the server serves plain HTTP");
  }
  const std::string address = fmt::format("{}:{}", section.Host, section.Port);
  bool in_use = false;
  const Error err = BindOnce(section.Host, section.Port, address, in_use);
  // A port held by the service itself is expected when the check runs beside it, so that is a
  // warning. If the holder is another program or cannot be found, control falls through and the
  // bind error becomes a problem.
  if (in_use) {
    if (const auto pid = ListeningProcess(section.Port, "vandrel")) {
      return out.Add(Status::kWarning, "HTTP server",
                     fmt::format("{} is held by a running vandrel (pid {}); it is free once that "
                                 "one stops",
                                 address, *pid));
    }
  }
  out.Outcome("HTTP server", err,
              section.Port == 0 ? address + ": any free port" : address + " is free");
}

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kWarning:
      return "warning";
    case Status::kSkipped:
      return "skipped";
    case Status::kProblem:
      return "problem";
  }
  return "problem";
}

}  // namespace

// The exit status rests on this count alone.
int CheckReport::problems() const {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [](const CheckLine& l) { return l.status == Status::kProblem; }));
}

// Never stops at a problem once the configuration has loaded. On a failed load the report holds
// one line and an empty `config_json`, by which RunCheckCommand knows there is nothing to print on
// stdout.
CheckReport RunChecks(const CheckOptions& o) {
  CheckReport report;
  Lines out(report.lines);
  const std::vector<std::string> paths = {o.config_file};
  auto loaded = config::Load(paths, o.env, o.cwd);
  if (!loaded.ok()) {
    out.Add(Status::kProblem, "configuration", loaded.error().message());
    return report;
  }
  auto found = config::FindConfigFile(paths, o.cwd);  // found, since the load found it
  out.Add(Status::kOk, "configuration",
          found.ok() ? found->path + " read as " + FormatName(found->format) : o.config_file);
  const config::Config& c = *loaded;
  report.config_json = config::RenderJSON(c);

  // Read once and handed to both network checks, so they cannot disagree.
  const bool offline = Offline(o.env);
  CheckScripts(o.env, out);
  CheckLog(c.Log, out);
  CheckDatabaseTls(c.Database.TLS, out);
  CheckEngine(c, out);
  CheckHTTPAccess(c.HTTP, out);
  CheckZeebe(c, o, offline, out);
  CheckRedis(c.Redis, o, offline, out);
  CheckServer(c.HTTP, out);
  return report;
}

std::string FormatCheckLine(const CheckLine& line) {
  return fmt::format("{}: {}: {}", StatusName(line.status), line.subject, line.text);
}

int RunCheckCommand(const std::string& config_file) {
  CheckOptions options;
  options.config_file = config_file;
  options.env = ProcessEnv();
  std::error_code ec;
  // If the working directory cannot be read, the error code form gives an empty path instead of
  // throwing.
  options.cwd = fs::current_path(ec).string();
  const CheckReport report = RunChecks(options);
  if (!report.config_json.empty()) {
    std::fwrite(report.config_json.data(), 1, report.config_json.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed before anything goes to stderr, so the configuration comes first when both streams
    // end in the same terminal or file.
    std::fflush(stdout);
  }
  // The lines are gathered and written in one call, followed by the summary.
  std::string text;
  for (const CheckLine& line : report.lines) text += FormatCheckLine(line) + "\n";
  const int problems = report.problems();
  const auto warnings =
      std::count_if(report.lines.begin(), report.lines.end(),
                    [](const CheckLine& l) { return l.status == Status::kWarning; });
  if (problems > 0) {
    text += fmt::format("check failed: {} problem(s), {} warning(s)\n", problems, warnings);
  } else {
    text += fmt::format(
        "check passed: the start would get past the configuration ({} warning(s))\n", warnings);
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // The gateway's channels are gone, but gRPC may still be winding down on its own threads
  // (about a second after a refused connection): the exit waits for it.
  worker::AwaitGrpcShutdown(std::chrono::steady_clock::now() + kGrpcShutdownLimit);
  return problems == 0 ? 0 : 1;
}

// Works in two steps: collects the inodes of the sockets listening on `port`, then looks for a
// process called `name` with one of them open. Gives nothing when either step finds no match. The
// kernel cuts the names in comm to 15 characters, so a longer `name` never matches.
std::optional<int> ListeningProcess(int port, std::string_view name) {
  // Sockets listening on the port: "socket:[<inode>]" as /proc/<pid>/fd links name them.
  std::set<std::string> sockets;
  // Both tables are needed: a socket that listens on IPv6 and takes IPv4 as well appears only in
  // tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // The inode is the tenth field, so the nine before it are read just to reach it. A short
      // line leaves it empty and is skipped below.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || inode.empty()) continue;  // 0A: LISTEN
      // The port follows the last colon in hexadecimal: 8080 is written 1F90, and strtol with base
      // 16 turns that back into 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    // Process folders have names made of digits only; the others under /proc are passed over. This
    // process is left out as well, since the check command may run under the same name as the
    // service.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::string comm;
    std::getline(std::ifstream(process.path() / "comm"), comm);
    if (comm != name) continue;
    std::error_code fd_ec;
    // The descriptors of another user's process are usually not readable. The error code then
    // gives an empty walk, so that process is passed over and the search goes on.
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      // A link that can no longer be read, such as one to a descriptor closed meanwhile, gives an
      // empty path, which is never in the set.
      if (sockets.count(fs::read_symlink(fd.path(), link_ec).string()) != 0) {
        return std::stoi(pid);
      }
    }
  }
  return std::nullopt;
}

}  // namespace vandrel::app
