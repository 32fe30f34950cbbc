/*
 * Turns typed Redis operations into argument lists and turns the replies back into C++ values. An
 * operation builds its Args, passes them to the virtual Do, and checks the reply's type before
 * reading its payload, so a reply of the wrong shape becomes an error instead of an empty or zero
 * value. Errors from Do pass through unchanged. Pipelines take another route: commands collect in
 * a Pipeliner and reach the virtual ExecPipeline only when Exec runs.
 */
#include "kv/client.h"

#include <fmt/format.h>

namespace vandrel::kv {
namespace {

// The words appear only in error texts. The return after the switch covers a value outside the
// enumerators.
const char* TypeName(Reply::Type type) {
  switch (type) {
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kStatus:
      return "status";
    case Reply::Type::kError:
      return "error";
    case Reply::Type::kInteger:
      return "integer";
    case Reply::Type::kString:
      return "string";
    case Reply::Type::kArray:
      return "array";
  }
  return "unknown";
}

// Names the reply's type and the command but leaves out the payload, as in "redis: unexpected
// array reply to GET".
Error Unexpected(const Reply& reply, std::string_view command) {
  return Error(fmt::format("redis: unexpected {} reply to {}", TypeName(reply.type), command));
}

Result<int64_t> AsInteger(Result<Reply> r, std::string_view command) {
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kInteger) return Unexpected(*r, command);
  return r->integer;
}

// GET and HGET: a nil reply is the absent-value error.
Result<std::string> AsText(Result<Reply> r, std::string_view command) {
  if (!r.ok()) return r.error();
  // Nil has to be tested before the type check below, or an absent key would be reported as an
  // unexpected reply and IsNil would not recognise it.
  if (r->type == Reply::Type::kNil) return Nil();
  if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus) {
    return Unexpected(*r, command);
  }
  // The explicit move is needed because str is a member reached through r, not a local variable,
  // and would otherwise be copied.
  return std::move(r->str);
}

Args Command(std::string_view name, std::string_view key) {
  return Args{std::string(name), std::string(key)};
}

}  // namespace

Error Nil() { return Error(std::string(kNilText)).OfKind(ErrorKind::kNotFound); }

// The test goes by kind, not by text, so any error of kind kNotFound counts. An empty Error is not
// nil.
bool IsNil(const Error& err) { return err && err.kind() == ErrorKind::kNotFound; }

// Positions are zero-based and start again after each Exec: the third command queued gets 2.
size_t Pipeliner::Queue(Args args) {
  queued_.push_back(std::move(args));
  return queued_.size() - 1;
}

std::vector<Result<Reply>> Pipeliner::Exec() {
  // The queue is emptied before sending, so a failed send leaves nothing behind to be sent twice.
  // A moved-from vector has no guaranteed content, hence the explicit clear.
  std::vector<Args> commands = std::move(queued_);
  queued_.clear();
  if (commands.empty()) return {};
  return send_(commands);
}

Error Client::Health(const Context& ctx) {
  Result<Reply> pong = Do(ctx, {"PING"});
  if (!pong.ok()) return pong.error();
  if (pong->type != Reply::Type::kStatus || pong->str != "PONG") {
    return Error(fmt::format("redis: unexpected answer to PING: {}", pong->str));
  }
  return {};
}

Result<int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  Args args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  return AsInteger(Do(ctx, args), "DEL");
}

Result<int64_t> Client::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  Args args{"EXISTS"};
  args.insert(args.end(), keys.begin(), keys.end());
  return AsInteger(Do(ctx, args), "EXISTS");
}

Result<std::string> Client::Get(const Context& ctx, std::string_view key) {
  return AsText(Do(ctx, Command("GET", key)), "GET");
}

Result<int64_t> Client::HDel(const Context& ctx, std::string_view key,
                             const std::vector<std::string>& fields) {
  Args args = Command("HDEL", key);
  args.insert(args.end(), fields.begin(), fields.end());
  return AsInteger(Do(ctx, args), "HDEL");
}

Result<std::string> Client::HGet(const Context& ctx, std::string_view key, std::string_view field) {
  Args args = Command("HGET", key);
  args.emplace_back(field);
  return AsText(Do(ctx, args), "HGET");
}

Result<std::map<std::string, std::string>> Client::HGetAll(const Context& ctx,
                                                           std::string_view key) {
  Result<Reply> r = Do(ctx, Command("HGETALL", key));
  if (!r.ok()) return r.error();
  // The reply is a flat list of field, value, field, value. The even count is what keeps the i + 1
  // below in range; an absent key gives an empty array and so an empty map.
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0) {
    return Unexpected(*r, "HGETALL");
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < r->elements.size(); i += 2) {
    out[std::move(r->elements[i].str)] = std::move(r->elements[i + 1].str);
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> Client::HMGet(
    const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  Args args = Command("HMGET", key);
  args.insert(args.end(), fields.begin(), fields.end());
  Result<Reply> r = Do(ctx, args);
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kArray) return Unexpected(*r, "HMGET");
  // Redis answers in the order of the requested fields, so out[i] belongs to fields[i].
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements.size());
  for (Reply& e : r->elements) {
    // A nil element becomes nullopt, while a stored empty string stays a present, empty value.
    if (e.type == Reply::Type::kNil) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(e.str));
    }
  }
  return out;
}

Result<bool> Client::HMSet(const Context& ctx, std::string_view key, const FieldValues& values) {
  Args args = Command("HMSET", key);
  for (const auto& [field, value] : values) {
    args.push_back(field);
    args.push_back(value);
  }
  Result<Reply> r = Do(ctx, args);
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kStatus) return Unexpected(*r, "HMSET");
  // A status other than "OK" yields false, not an error.
  return r->str == "OK";
}

Result<int64_t> Client::HSet(const Context& ctx, std::string_view key, const FieldValues& values) {
  Args args = Command("HSET", key);
  for (const auto& [field, value] : values) {
    args.push_back(field);
    args.push_back(value);
  }
  // Overwriting only existing fields gives 0, which is still a success.
  return AsInteger(Do(ctx, args), "HSET");
}

Result<bool> Client::HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                            std::string_view value) {
  Args args = Command("HSETNX", key);
  args.emplace_back(field);
  args.emplace_back(value);
  Result<int64_t> r = AsInteger(Do(ctx, args), "HSETNX");
  if (!r.ok()) return r.error();
  return *r == 1;
}

namespace {

// Appends the expiration in whole seconds when it is a whole number of seconds, else in
// milliseconds, so that the server keeps exactly what the caller asked for.
void AppendExpiration(Args& args, std::chrono::milliseconds expiration) {
  // 2000 ms is sent as EX 2, and 1500 ms as PX 1500. Both callers pass only positive durations;
  // Redis rejects an expiration of zero.
  if (expiration.count() % 1000 == 0) {
    args.emplace_back("EX");
    args.push_back(std::to_string(expiration.count() / 1000));
  } else {
    args.emplace_back("PX");
    args.push_back(std::to_string(expiration.count()));
  }
}

}  // namespace

Result<std::string> Client::Set(const Context& ctx, std::string_view key, std::string_view value,
                                std::chrono::milliseconds expiration) {
  Args args = Command("SET", key);
  args.emplace_back(value);
  // Without a positive expiration this is a plain SET, which also removes any time to live the key
  // had.
  if (expiration.count() > 0) AppendExpiration(args, expiration);
  Result<Reply> r = Do(ctx, args);
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kStatus) return Unexpected(*r, "SET");
  return std::move(r->str);
}

Result<bool> Client::SetNX(const Context& ctx, std::string_view key, std::string_view value,
                           std::chrono::milliseconds expiration) {
  // SETNX cannot carry an expiration, so a positive one needs SET with NX, which stores value and
  // expiration in one atomic step. The replies differ too: SETNX answers 1 or 0, SET answers a
  // status or nil.
  if (expiration.count() <= 0) {
    Args args = Command("SETNX", key);
    args.emplace_back(value);
    Result<int64_t> r = AsInteger(Do(ctx, args), "SETNX");
    if (!r.ok()) return r.error();
    return *r == 1;
  }
  Args args = Command("SET", key);
  args.emplace_back(value);
  AppendExpiration(args, expiration);
  args.emplace_back("NX");
  Result<Reply> r = Do(ctx, args);
  if (!r.ok()) return r.error();
  if (r->type == Reply::Type::kNil) return false;  // the key was already there
  if (r->type != Reply::Type::kStatus) return Unexpected(*r, "SET");
  return r->str == "OK";
}

// The lambda keeps a bare pointer to this client and uses it at each Exec.
std::unique_ptr<Pipeliner> Client::Pipeline() {
  return std::make_unique<Pipeliner>(
      [this](const std::vector<Args>& commands) { return ExecPipeline(commands, false); });
}

// Differs from Pipeline only in the flag. Queue sends nothing, so no transaction is open on the
// server while commands are being collected.
std::unique_ptr<Pipeliner> Client::TxPipeline() {
  return std::make_unique<Pipeliner>(
      [this](const std::vector<Args>& commands) { return ExecPipeline(commands, true); });
}

}  // namespace vandrel::kv
