// The key-value client: the one door through which the service talks to Redis (a single
// server or a cluster). The platform client reads the service tokens through it.
//
// Client is an interface with two implementations (RedisClient, RedisClusterClient, see
// redisdb.h); callers never learn which one they hold. Every typed operation is built on Do,
// which sends one command and hands back the server's reply. A reply that the server sends as
// an error ("ERR ...", "WRONGTYPE ...") comes back as an Error with the server's text; an
// absent key or field read with Get or HGet comes back as the error "redis: nil" (see IsNil).
//
// Thread safety: a Client is shared by every thread of the service; its operations may run
// concurrently (each takes a connection of its own from the pool). A Pipeliner belongs to the
// thread that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "log/context.h"

namespace vandrel::kv {

// The text of the absent-value error.
inline constexpr std::string_view kNilText = "redis: nil";

// The absent-value error, and the test for it. Callers tell "nothing stored" apart from a
// real failure with IsNil.
Error Nil();
bool IsNil(const Error& err);

// One command: its name and arguments, each sent as a binary-safe bulk string.
using Args = std::vector<std::string>;

// Field/value pairs of the hash-writing commands, sent in this order.
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// One reply of the server, as the protocol delivers it.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Type type = Type::kNil;
  std::string str;  // kStatus, kError, kString
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray
};

class Client;

// Pipeliner: commands queued with Queue are sent together by Exec. Made by Client::Pipeline
// (plain) or Client::TxPipeline (inside one MULTI/EXEC transaction).
// Not thread-safe; must not outlive the Client that made it.
class Pipeliner {
 public:
  using Sender = std::function<std::vector<Result<Reply>>(const std::vector<Args>&)>;
  explicit Pipeliner(Sender send) : send_(std::move(send)) {}
  Pipeliner(const Pipeliner&) = delete;
  Pipeliner& operator=(const Pipeliner&) = delete;

  // Queues one command; returns its position in Exec's answer.
  size_t Queue(Args args);
  size_t Len() const { return queued_.size(); }

  // Sends the queued commands and empties the queue. One answer per command, in order: the
  // reply, or the error of that command (a server error reply, or the failure of the
  // connection or of the transaction).
  std::vector<Result<Reply>> Exec();

 private:
  Sender send_;
  std::vector<Args> queued_;
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends one command and returns the server's reply (a nil reply is a Reply of kind kNil
  // here). Server error replies and connection failures are errors. `ctx` carries no deadline
  // of its own: the connection time-outs bound the call.
  virtual Result<Reply> Do(const Context& ctx, const Args& args) = 0;

  // Whether the deployment can serve commands now (for health reports): none when it can.
  // A single server must answer PING with PONG. A cluster must report cluster_state:ok from
  // the first node that answers CLUSTER INFO (else "redis <addr>: cluster_state:<state>"),
  // and every master must answer PING. Bounded like any command by the connection time-outs.
  virtual Error Health(const Context& ctx);

  // DEL: the number of keys removed. REQUIRES: !keys.empty()
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);
  // EXISTS: how many of the keys exist. REQUIRES: !keys.empty()
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys);
  // GET: the value; "redis: nil" when the key is absent.
  Result<std::string> Get(const Context& ctx, std::string_view key);
  // HDEL: the number of fields removed. REQUIRES: !fields.empty()
  Result<int64_t> HDel(const Context& ctx, std::string_view key,
                       const std::vector<std::string>& fields);
  // HGET: the field's value; "redis: nil" when the hash or the field is absent.
  Result<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field);
  // HGETALL: every field and value; empty when the key is absent.
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, std::string_view key);
  // HMGET: one entry per field, absent (nullopt) for a field the hash does not hold.
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, std::string_view key,
                                                        const std::vector<std::string>& fields);
  // HMSET: true on success. REQUIRES: !values.empty()
  Result<bool> HMSet(const Context& ctx, std::string_view key, const FieldValues& values);
  // HSET: the number of fields newly created. REQUIRES: !values.empty()
  Result<int64_t> HSet(const Context& ctx, std::string_view key, const FieldValues& values);
  // HSETNX: true when the field was set, false when it already existed.
  Result<bool> HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                      std::string_view value);
  // SET, with the expiration when it is positive (whole seconds as EX, otherwise PX):
  // the status text ("OK").
  Result<std::string> Set(const Context& ctx, std::string_view key, std::string_view value,
                          std::chrono::milliseconds expiration);
  // SETNX when `expiration` is not positive, else SET with the expiration and NX: true when
  // the key was set.
  Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds expiration);

  // A new pipeline for the calling thread.
  std::unique_ptr<Pipeliner> Pipeline();
  // A new pipeline whose commands are sent inside one MULTI/EXEC transaction. On a cluster
  // the commands are grouped by key slot, one transaction per slot.
  std::unique_ptr<Pipeliner> TxPipeline();

 protected:
  // Sends `commands` together (inside MULTI/EXEC when `transaction`), one answer per command.
  virtual std::vector<Result<Reply>> ExecPipeline(const std::vector<Args>& commands,
                                                  bool transaction) = 0;
};

}  // namespace vandrel::kv
