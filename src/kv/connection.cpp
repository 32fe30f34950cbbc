/*
 * Carries out commands on one hiredis connection: Open splits the address, dials, sets the socket
 * time-outs and sends AUTH before a caller sees the connection. An exchange then runs in a fixed
 * order: Append queues commands in hiredis's output buffer, Flush writes that buffer out, and Read
 * takes one reply per command in sending order. The hiredis error state in the context is what
 * both broken() and Failure() look at. Server error replies stay ordinary replies until
 * ServerErrorAsError turns them into errors, and RunTransaction builds on Pipeline and that
 * conversion.
 */
#include "kv/connection.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vandrel::kv {
namespace {

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and
// tv_usec 500000. As a socket time-out, a zero timeval means waiting without limit.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies a hiredis reply tree into a Reply that owns its data, so the caller can free the original
// at once. Strings are copied by length, which keeps embedded NUL bytes. Arrays recurse, so nested
// replies keep their shape, and a type without a case here becomes kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

// hiredis reports an expired socket time-out (SO_RCVTIMEO, SO_SNDTIMEO, or its own poll
// while connecting) only through the errno text it copied; callers should see that the
// peer did not answer in time, not "Resource temporarily unavailable".
std::string Why(int err, const char* errstr) {
  if (err == REDIS_ERR_EOF) return "connection closed";
  if (err == REDIS_ERR_IO) {
    const std::string_view text(errstr);
    if (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK) ||
        text == std::strerror(ETIMEDOUT)) {
      return "i/o timeout";
    }
  }
  return errstr;
}

}  // namespace

Result<HostPort> SplitAddress(const std::string& addr) {
  // The last colon separates the port, because an IPv6 host has colons of its own.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return Error(fmt::format("redis: address {} lacks a port", addr));
  }
  HostPort out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "127.0.0.1";  // ":6379" means this machine
  const char* first = addr.data() + colon + 1;
  const char* last = addr.data() + addr.size();
  auto [end, ec] = std::from_chars(first, last, out.port);
  // Requiring `end == last` rejects trailing text: "host:63x" parses 63 but stops before the x. A
  // number too large for the port's type is reported through `ec`.
  if (ec != std::errc() || end != last || out.port <= 0 || out.port > 65535) {
    return Error(fmt::format("redis: address {} has an invalid port", addr));
  }
  return out;
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& addr,
                                                     const ConnectionOptions& options) {
  Result<HostPort> hp = SplitAddress(addr);
  if (!hp.ok()) return hp.error();
  redisContext* c =
      redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(options.dial_timeout));
  if (c == nullptr) return Error(fmt::format("redis {}: dial: out of memory", addr));
  if (c->err != 0) {
    Error err = Error::Transient(fmt::format("redis {}: dial: {}", addr, Why(c->err, c->errstr)));
    // No Connection owns the context yet, so it must be freed by hand, and only after its error
    // text has been used.
    redisFree(c);
    return err;
  }
  // Separate time-outs for reading and writing, set on the socket itself.
  const timeval rtv = ToTimeval(options.read_timeout);
  const timeval wtv = ToTimeval(options.write_timeout);
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
  setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);

  // From here the Connection owns the context, so an early return on a failed AUTH also closes the
  // socket. The time-outs are set already and thus bound the AUTH exchange too.
  std::unique_ptr<Connection> conn(new Connection(addr, c));
  if (!options.password.empty()) {
    Result<Reply> auth = ServerErrorAsError(conn->Command({"AUTH", options.password}));
    if (!auth.ok()) return auth.error();
  }
  return conn;
}

Connection::~Connection() { redisFree(c_); }

bool Connection::broken() const { return c_->err != 0; }

Error Connection::Failure(std::string_view step) const {
  return Error::Transient(fmt::format("redis {}: {}: {}", addr_, step, Why(c_->err, c_->errstr)));
}

Error Connection::Flush() {
  // Written here rather than inside redisGetReply, so that a failure says it was the write.
  for (int done = 0; !done;) {
    if (redisBufferWrite(c_, &done) != REDIS_OK) return Failure("write");
  }
  return {};
}

// Passes arguments with explicit lengths, so spaces and NUL bytes in them need no quoting. The
// pointers borrow from `args`, which suffices because hiredis formats the command into its own
// buffer before returning.
Error Connection::Append(const Args& args) {
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  argv.reserve(args.size());
  argvlen.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), argvlen.data()) !=
      REDIS_OK) {
    return Failure("write");
  }
  return {};
}

// Expects Flush to have run, so that a failure here really belongs to reading. The reply is freed
// once Convert has copied it.
Result<Reply> Connection::Read() {
  void* raw = nullptr;
  if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) {
    if (raw != nullptr) freeReplyObject(raw);
    return Failure("read");
  }
  Reply reply = Convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

Result<Reply> Connection::Command(const Args& args) {
  if (broken()) return Failure("write");
  if (Error err = Append(args)) return err;
  if (Error err = Flush()) return err;
  return Read();
}

// The result has one entry per command, also on failure; RunTransaction indexes it on that
// promise. `failed` keeps the first error and stops further steps: if the second of three reads
// fails, entry 0 holds its reply and entries 1 and 2 hold that error.
std::vector<Result<Reply>> Connection::Pipeline(const std::vector<Args>& commands) {
  std::vector<Result<Reply>> out;
  out.reserve(commands.size());
  Error failed = broken() ? Failure("write") : Error();
  for (const Args& args : commands) {
    if (failed) break;
    failed = Append(args);
  }
  if (!failed) failed = Flush();
  for (size_t i = 0; i < commands.size(); ++i) {
    if (failed) {
      out.emplace_back(failed);
      continue;
    }
    Result<Reply> r = Read();
    if (!r.ok()) failed = r.error();
    out.push_back(std::move(r));
  }
  return out;
}

Result<Reply> ServerErrorAsError(Result<Reply> reply) {
  if (!reply.ok() || reply->type != Reply::Type::kError) return reply;
  // Answers of a server that is loading its data, failing over or busy with a script: the
  // same command succeeds a little later.
  static constexpr std::string_view kWait[] = {"LOADING", "CLUSTERDOWN", "TRYAGAIN",
                                               "MASTERDOWN", "READONLY", "BUSY"};
  const std::string_view text = reply->str;
  for (std::string_view prefix : kWait) {
    // The prefix must be a whole word: "BUSY ..." is transient, while "BUSYGROUP ..." is not, as a
    // G follows the four letters.
    if (text.substr(0, prefix.size()) == prefix &&
        (text.size() == prefix.size() || text[prefix.size()] == ' ')) {
      return Error::Transient(reply->str);
    }
  }
  return Error(reply->str);
}

// For n commands the wire carries n + 2: replies[0] answers MULTI, replies[i + 1] is the queueing
// answer of command i, and the last answers EXEC. With two commands, EXEC's answer is replies[3].
std::vector<Result<Reply>> RunTransaction(Connection& conn, const std::vector<Args>& commands) {
  std::vector<Args> wire;
  wire.reserve(commands.size() + 2);
  wire.push_back({"MULTI"});
  wire.insert(wire.end(), commands.begin(), commands.end());
  wire.push_back({"EXEC"});
  std::vector<Result<Reply>> replies = conn.Pipeline(wire);

  std::vector<Result<Reply>> out;
  out.reserve(commands.size());
  Result<Reply> exec = ServerErrorAsError(std::move(replies.back()));
  if (exec.ok() && exec->type == Reply::Type::kNil) exec = Error("redis: transaction failed");
  if (exec.ok() &&
      (exec->type != Reply::Type::kArray || exec->elements.size() != commands.size())) {
    exec = Error("redis: unexpected reply to EXEC");
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    // A command the server refused to queue keeps its own error; the others share EXEC's.
    Result<Reply> queued = ServerErrorAsError(std::move(replies[i + 1]));
    if (!queued.ok()) {
      out.push_back(std::move(queued));
    } else if (!exec.ok()) {
      out.emplace_back(exec.error());
    } else {
      // A command that failed while EXEC ran turns only its own entry into an error; the others
      // keep their results.
      out.push_back(ServerErrorAsError(std::move(exec->elements[i])));
    }
  }
  return out;
}

}  // namespace vandrel::kv
