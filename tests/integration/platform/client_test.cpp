// The platform client against the fake platform server (tests/support/fake-platform), with the
// tokens in an in-memory store (and, in the last case, in a private redis-server), and a clock
// the test sets.
#include "platform/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/redisdb.h"
#include "support/fake-platform/fake_platform.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::platform {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The client NewClient builds (it never fails; its clean-up is empty).
std::unique_ptr<Client> Build(kv::Client& store, Config cfg, Options options = {}) {
  // NewClient's result is unwrapped without a check, and only its object is kept. The client works
  // on the store passed by reference, so callers here keep the store alive for as long as the
  // client.
  return std::move(NewClient(store, std::move(cfg), std::move(options)).value().object);
}

// Base of the test clock, in seconds. Expiries are written as offsets from it, so whether a cached
// token still counts depends on the clock the test sets and not on the time of day of the run.
constexpr int64_t kNow = 1'700'000'000;

// Builds a token record as the store holds it under a project's field. The expiry is an absolute
// second on the same scale as kNow, not a lifetime, so callers pass for example kNow + 3600.
std::string TokenJSON(std::string_view access, int64_t expires_at,
                      std::string_view type = "Bearer") {
  return json::Marshal(
             Value{{"tokenType", type}, {"expiresAt", expires_at}, {"accessToken", access}})
      .value();
}

// The "authToken" hash in memory: counts its reads and can be made to fail.
class FakeStore : public kv::Client {
 public:
  // Answers exactly one command, HGET authToken <field>. Any other is turned into an error, so a
  // client that began to read its tokens another way would fail the tests instead of passing by
  // accident.
  Result<kv::Reply> Do(const Context&, const kv::Args& args) override {
    // The lock is needed because the cache test calls the client from eight threads at once.
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the failure and command checks, so a read that ends in an error counts as
    // well.
    ++reads_;
    // Remembers which field was asked for; a command too short to name one records an empty
    // string.
    last_field_ = args.size() > 2 ? args[2] : "";
    if (!failure_.empty()) return Error(failure_);
    if (args.size() != 3 || args[0] != "HGET" || args[1] != "authToken") {
      return Error("unexpected command " + args[0]);
    }
    // An unknown field leaves this reply as constructed, without type or text set. The client
    // reports that as "redis: nil", the same message a real server's missing field produces in the
    // Redis test below.
    kv::Reply reply;
    const auto it = fields_.find(args[2]);
    if (it != fields_.end()) {
      reply.type = kv::Reply::Type::kString;
      reply.str = it->second;
    }
    return reply;
  }

  void Put(const std::string& field, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    fields_[field] = value;
  }
  // Makes later commands fail with this text until it is called again with "", which switches the
  // failure off.
  void Fail(std::string failure) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(failure);
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  std::string last_field() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_field_;
  }

 protected:
  // Returns one error per command, so the result has the length the caller expects while a token
  // read through a pipeline would still fail visibly.
  std::vector<Result<kv::Reply>> ExecPipeline(const std::vector<kv::Args>& commands,
                                              bool) override {
    return std::vector<Result<kv::Reply>>(commands.size(), Error("no pipelines here"));
  }

 private:
  // Guards the four members below, which the test thread and the client's callers may touch at the
  // same time.
  std::mutex mu_;
  std::map<std::string, std::string> fields_;
  std::string failure_;
  std::string last_field_;
  int reads_ = 0;
};

// Looks a header up in the fake's "headers" object, whose names the tests give in lower case.
// "<absent>" keeps a header that was not sent apart from one sent with an empty value.
std::string HeaderOf(const Value& request, const std::string& lower_name) {
  const Value& headers = request["headers"];
  return headers.contains(lower_name) ? headers[lower_name].get<std::string>() : "<absent>";
}

// Collects the names from the raw header pairs, so their spelling is compared as sent
// ("Content-Type", but "x-request-project"). Being a set, it ignores order, and a repeated name
// appears once.
std::set<std::string> HeaderNames(const Value& request) {
  std::set<std::string> names;
  for (const Value& pair : request["rawHeaders"]) names.insert(pair[0].get<std::string>());
  return names;
}

// Fixture tying a client to three things the test controls: the fake platform that records
// requests, the store that supplies tokens, and the clock that decides when a cached token is too
// old. Tests build the client as a local, so it is destroyed before the members it refers to.
class PlatformClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok()) << fake_.error();
    // Both tokens are valid for an hour of test time, so tests that are not about tokens find one
    // for the default project and for "p1".
    store_.Put("default", TokenJSON("tok-default", kNow + 3600));
    store_.Put("p1", TokenJSON("tok-p1", kNow + 3600));
  }

  // A client sending everything to the fake, with the test's clock.
  std::unique_ptr<Client> NewFor(Config cfg = {}) {
    // With an empty host the client would address each service by its own default name, such as
    // core:9000, and miss the fake. A host the test has set is kept.
    if (cfg.host.empty()) cfg.host = fake_.address();
    Options options;
    // Reads the atomic at each call, so a test can move the clock after the client is built. It
    // captures the fixture, which the client must therefore not outlive.
    options.now = [this] { return now_.load(); };
    return Build(store_, cfg, options);
  }

  // The assertion sits in a helper, so on failure it returns from here only: the test is marked
  // failed but continues with its next line.
  void Routes(const Value& routes) { ASSERT_TRUE(fake_.SetRoutes(routes)); }

  // The one request the fake received since the last call.
  Value OnlyRequest() {
    // Takes the recorded requests out of the fake, so the next call starts from an empty list. A
    // wrong count is a non-fatal failure; with no request a null value is returned rather than
    // indexing an empty array.
    Value all = fake_.TakeRequests();
    EXPECT_EQ(all.size(), 1u) << all.dump();
    return all.empty() ? Value() : all[0];
  }

  std::string URLOf(std::string_view path) {
    return "http://" + fake_.address() + "/" + std::string(path);
  }

  // Two listeners, so that a test can tell by port which of two services a request was meant for.
  // The other tests use the first one.
  testing::FakePlatform fake_{2};
  FakeStore store_;
  // Atomic because the client may read the clock from several threads at once.
  std::atomic<int64_t> now_{kNow};
};

// Get completes the Headers map it is given in place. The test therefore looks at both the map
// after the call and the request the fake received, which can differ: Host, Accept and User-Agent
// are on the wire but never in the caller's map.
TEST_F(PlatformClientTest, CompletesTheCallersHeaderSet) {
  auto client = NewFor();
  Routes(Value::array({{{"path", "/core/node"}, {"json", Value::object()}}}));
  Value result;

  // Nothing given: the project defaults to "default", whose token is read.
  Headers headers;
  // An Error converts to true when there is one, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(client->Get(URLOf("core/node"), headers, result));
  EXPECT_EQ(store_.last_field(), "default");
  EXPECT_EQ(headers, (Headers{{"x-request-project", "default"},
                              {"Content-Type", "application/json"},
                              {"Request-Type", "service"},
                              {"Authorization", "Bearer tok-default"}}));
  Value sent = OnlyRequest();
  // Compared as a complete set, so an additional header would fail the test just as a missing one
  // would.
  EXPECT_EQ(HeaderNames(sent),
            (std::set<std::string>{"Host", "x-request-project", "Content-Type", "Request-Type",
                                   "Authorization", "Accept", "User-Agent"}));
  EXPECT_EQ(HeaderOf(sent, "accept"), "application/json");  // follows the JSON Content-Type
  EXPECT_EQ(HeaderOf(sent, "authorization"), "Bearer tok-default");

  // The caller's values win over the defaults; its Authorization is replaced by the token.
  headers = {{"x-request-project", "p1"},
             {"Content-Type", "text/plain"},
             {"Request-Type", "flow"},
             {"Authorization", "Basic c2VjcmV0"}};
  ASSERT_FALSE(client->Get(URLOf("core/node"), headers, result));
  EXPECT_EQ(headers["Authorization"], "Bearer tok-p1");
  sent = OnlyRequest();
  EXPECT_EQ(HeaderOf(sent, "content-type"), "text/plain");
  EXPECT_EQ(HeaderOf(sent, "request-type"), "flow");
  EXPECT_EQ(HeaderOf(sent, "authorization"), "Bearer tok-p1");
  EXPECT_EQ(HeaderOf(sent, "x-request-project"), "p1");
  EXPECT_EQ(HeaderOf(sent, "accept"), "<absent>");  // not a JSON type: no Accept of ours

  // A project id that would split the header block is refused before sending.
  headers = {{"x-request-project", "p1\r\nX-Injected: 1"}};
  // The token is stored under the id with the line break in it, so the token lookup succeeds and
  // the refusal can only come from the check of the header value.
  store_.Put("p1\r\nX-Injected: 1", TokenJSON("t", kNow + 3600));
  Error err = client->Get(URLOf("core/node"), headers, result);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("invalid header field value for \"x-request-project\""),
            std::string::npos)
      << err.message();
  EXPECT_TRUE(fake_.Requests().empty());
}

// Uses the store's read counter to tell a cached token from a fetched one, and changes the stored
// token between calls so that the Authorization header shows which was used.
TEST_F(PlatformClientTest, TokensAreCachedUntilFiveSecondsBeforeExpiry) {
  auto client = NewFor();
  // Sends one request for the project and returns the Authorization the fake saw. The header map
  // is new for each call, and the 204 answer leaves nothing to decode.
  auto sent_token = [&](const std::string& project) {
    Headers headers{{"x-request-project", project}};
    Value result;
    Routes(Value::array({{{"path", "/core/user"}, {"status", 204}}}));
    EXPECT_FALSE(client->Get(URLOf("core/user"), headers, result));
    return HeaderOf(OnlyRequest(), "authorization");
  };

  // Expires 5 s after the current test time, which is the last moment at which it still counts as
  // usable from the cache.
  store_.Put("p5", TokenJSON("first", kNow + 5));
  EXPECT_EQ(sent_token("p5"), "Bearer first");
  EXPECT_EQ(store_.reads(), 1);
  store_.Put("p5", TokenJSON("second", kNow + 3600));
  EXPECT_EQ(sent_token("p5"), "Bearer first");  // expires exactly 5 s ahead: still cached
  EXPECT_EQ(store_.reads(), 1);
  now_ += 1;  // now 4 s ahead: read again
  EXPECT_EQ(sent_token("p5"), "Bearer second");
  EXPECT_EQ(store_.reads(), 2);

  // A token that is already expired when read is used once and read again next time.
  store_.Put("old", TokenJSON("stale", kNow - 100));
  EXPECT_EQ(sent_token("old"), "Bearer stale");
  store_.Put("old", TokenJSON("fresh", kNow + 3600));
  EXPECT_EQ(sent_token("old"), "Bearer fresh");
  // Two reads for "p5" and two for "old": the expired token was sent but not served again from the
  // cache.
  EXPECT_EQ(store_.reads(), 4);

  // Threads asking at once for a new project share one read of the store.
  store_.Put("busy", TokenJSON("b", kNow + 3600));
  // The project has not been asked for before, so no thread can start with a cached token. Without
  // sharing, eight threads could raise the count from 4 to as much as 12.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(client->FindToken("busy").ok()); });
  }
  for (std::thread& t : threads) t.join();
  // One read for all eight, whether a thread waited for the read in flight or came after it and
  // found the token cached.
  EXPECT_EQ(store_.reads(), 5);
}

// When no token can be had, the call returns the reason and the request is not sent without
// Authorization. The causes covered are a missing record, a failing store, broken JSON and a
// member of the wrong type.
TEST_F(PlatformClientTest, TokenFailuresSendNothing) {
  auto client = NewFor();
  store_.Put("bad", "{\"expiresAt\":");
  store_.Put("wrong", R"({"expiresAt":"soon"})");
  struct Case {
    std::string project;
    std::string store_failure;
    std::string want;
  };
  // The message shows where it failed: a missing token is passed on as plain "redis: nil", while a
  // store failure and a decoding failure each get their own prefix before the underlying text.
  const Case cases[] = {
      {"nobody", "", "redis: nil"},
      {"p1", "redis 127.0.0.1:6379: dial: Connection refused",
       "token查询错误: redis 127.0.0.1:6379: dial: Connection refused"},
      {"bad", "", "token解析错误: unexpected end of JSON input"},
      {"wrong", "",
       "token解析错误: json: cannot unmarshal string into Go struct field AuthToken.expiresAt of "
       "type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    // Set for each row, also when empty, because the failure of the "p1" row would otherwise still
    // be active for the rows after it.
    store_.Fail(c.store_failure);
    Headers headers{{"x-request-project", c.project}};
    Value result;
    Error err = client->Get(URLOf("core/node"), headers, result);
    EXPECT_EQ(err.message(), c.want);
    // Only the missing record may be recognised by IsNil; a caller that treats nil as "no token
    // configured" must not mistake a store or decoding failure for it.
    EXPECT_TRUE(kv::IsNil(err) == (c.want == "redis: nil"));
  }
  EXPECT_TRUE(fake_.Requests().empty());

  // A failed re-read leaves the cached token in place; the next good read replaces it.
  store_.Fail("");
  // With 1 s left the token is inside the five-second margin from the start, so each FindToken
  // below goes back to the store.
  store_.Put("p9", TokenJSON("kept", kNow + 1));
  ASSERT_TRUE(client->FindToken("p9").ok());
  store_.Put("p9", "not json");
  // The broken record is reported even though a token was read before it; the old one is not
  // handed out in its place.
  EXPECT_FALSE(client->FindToken("p9").ok());
  store_.Put("p9", TokenJSON("new", kNow + 3600));
  EXPECT_EQ((*client->FindToken("p9"))->AccessToken, "new");
}

// Runs each answer through Get, which judges the status, and then through GetResp, which does not.
// The result starts as "untouched", so a row shows whether decoding wrote to it.
TEST_F(PlatformClientTest, StatusAndDecodingRules) {
  auto client = NewFor();
  struct Case {
    std::string name;
    Value route;
    std::string error;  // "" for success
    Value result;       // the result after the call (it starts as "untouched")
  };
  const Value json_ct = {{"Content-Type", "application/json; charset=utf-8"}};
  // Decoding follows the Content-Type and not the status. The 205 and 299 rows fill the result and
  // are errors all the same, while the 201 text row succeeds and leaves it alone. Without a
  // decoding error, the body with its outer blanks trimmed becomes the error text. Numbers are
  // decoded as doubles, so 7 is expected as 7.0.
  const Case cases[] = {
      {"200 JSON",
       {{"status", 200}, {"json", {{"n", 7}, {"a", {1, 2}}}}},
       "",
       {{"n", 7.0}, {"a", {1.0, 2.0}}}},
      {"200 problem+json",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/problem+json"}}},
        {"body", "[1]"}},
       "",
       {1.0}},
      {"201 text", {{"status", 201}, {"body", "{\"n\":1}"}}, "", "untouched"},
      {"204", {{"status", 204}, {"headers", json_ct}}, "", "untouched"},
      {"205 JSON", {{"status", 205}, {"json", {{"n", 1}}}}, "{\"n\":1}", {{"n", 1.0}}},
      {"299 JSON", {{"status", 299}, {"json", "x"}}, "\"x\"", "x"},
      {"404 text", {{"status", 404}, {"body", "  not here \n"}}, "not here", "untouched"},
      {"500 empty", {{"status", 500}}, "", "untouched"},
      {"200 bad JSON",
       {{"status", 200}, {"headers", json_ct}, {"body", "{"}},
       "unexpected end of JSON input",
       "untouched"},
      {"200 empty JSON",
       {{"status", 200}, {"headers", json_ct}},
       "unexpected end of JSON input",
       "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value route = c.route;
    route["path"] = "/core/x";
    Routes(Value::array({route}));
    Headers headers;
    Value result = "untouched";
    Error err = client->Get(URLOf("core/x"), headers, result);
    const int status = c.route["status"].get<int>();
    // The 500 row has an empty body and so an error with an empty message. The text alone cannot
    // tell it from success, hence the extra test of the status.
    const bool fails = !c.error.empty() || status == 500;
    EXPECT_EQ(static_cast<bool>(err), fails);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(result, c.result);

    // The raw-response form judges no status: only the exchange and the decoding fail it.
    Value raw_result = "untouched";
    // Sends a second request to the same route, with the headers the first call has already
    // completed.
    Exchange ex = client->GetResp(URLOf("core/x"), headers, raw_result);
    ASSERT_TRUE(ex.response.has_value());
    EXPECT_EQ(ex.response->status, status);
    // The rows expected to fail here are picked by their names, "200 bad JSON" and "200 empty
    // JSON". A renamed row, or a new one containing these words, changes what is expected.
    EXPECT_EQ(static_cast<bool>(ex.error), c.name.find("bad") != std::string::npos ||
                                               c.name.find("empty JSON") != std::string::npos);
    // The result is the same as with Get, error statuses included, so decoding does not depend on
    // which form is called.
    EXPECT_EQ(raw_result, c.result);
  }
}

// The same call decodes into a typed list instead of a generic value. The extra member "x" in the
// answer has no counterpart in the record and is passed over without an error.
TEST_F(PlatformClientTest, DecodesIntoRecords) {
  auto client = NewFor();
  Routes(Value::array(
      {{{"path", "/core/systemVariable"},
        {"json", Value::array({{{"UID", "limit"}, {"type", "number"}, {"value", 30}, {"x", 1}}})}},
       {{"path", "/core/user/u1"}, {"json", {{"uid", "u1"}}}}}));
  std::vector<SystemVariable> list;
  Headers headers;
  ASSERT_FALSE(client->FindSystemVariableQuery(headers, QueryOption{}, list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Uid, "limit");  // member names match without regard to case
  EXPECT_EQ(list[0].Value, Value(30.0));

  // An object where a list is expected is the decoder's error.
  list.clear();
  // Emptied because the first call filled it; the second call starts again from no headers, as the
  // first did.
  headers.clear();
  Routes(Value::array({{{"path", "/core/systemVariable"}, {"json", {{"uid", "x"}}}}}));
  EXPECT_EQ(client->FindSystemVariableQuery(headers, QueryOption{}, list).message(),
            "json: cannot unmarshal object into Go value of type []SystemVariable");
}

// Shows how a body's kind and the Content-Type together decide what is sent: text and bytes go out
// unchanged, records, maps and lists are encoded as JSON, and scalars are refused.
TEST_F(PlatformClientTest, BodiesAreSentAsGivenOrAsJSON) {
  auto client = NewFor();
  Routes(Value::array({{{"path", "/core/b"}, {"status", 204}}}));
  QueryOption record;
  record.Limit = 3;
  record.Filter["name"] = "<a&b>";
  struct Case {
    std::string name;
    Headers headers;
    Body body;
    std::string sent;          // body as received, or the error when `refused`
    std::string content_type;  // as received
    bool refused = false;
  };
  const Case cases[] = {
      {"text", {}, Body("not {json"), "not {json", "application/json"},
      {"text, caller's type",
       {{"Content-Type", "text/csv"}},
       Body("a,b\n1,2"),
       "a,b\n1,2",
       "text/csv"},
      {"bytes", {}, Body::Bytes({0x01, 0xff, 0x00, 0x41}), "hex:01ff0041", "application/json"},
      {"record",
       {},
       Body(record),
       R"({"limit":3,"filter":{"name":"\u003ca\u0026b\u003e"}})",
       "application/json"},
      {"map",
       {},
       Body(std::map<std::string, int>{{"b", 2}, {"a", 1}}),
       R"({"a":1,"b":2})",
       "application/json"},
      {"generic list",
       {},
       Body(Value::array({1, "x", nullptr})),
       R"([1,"x",null])",
       "application/json"},
      {"null", {}, Body(Value()), "", "application/json"},
      {"number", {}, Body(Value(5)), "unsupported 'Body' type/value: a number", "", true},
      {"boolean", {}, Body(true), "unsupported 'Body' type/value: a boolean", "", true},
      {"record as text/plain",
       {{"Content-Type", "text/plain"}},
       Body(record),
       "unsupported 'Body' type/value: a record, map or list needs a JSON Content-Type, not "
       "\"text/plain\"",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.headers;
    Value result;
    Error err = client->Post(URLOf("core/b"), headers, c.body, result);
    if (c.refused) {
      EXPECT_EQ(err.message(), c.sent);
      // A refused body must be caught before the exchange starts, so the fake has seen nothing.
      EXPECT_TRUE(fake_.Requests().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    Value sent = OnlyRequest();
    EXPECT_EQ(sent["method"], "POST");
    // The bytes row contains a zero and 0xff, which are compared as hex digits through the fake's
    // bodyHex; its expected value carries the prefix "hex:" to select this branch.
    if (c.sent.rfind("hex:", 0) == 0) {
      EXPECT_EQ(sent["bodyHex"].get<std::string>(), c.sent.substr(4));
    } else {
      EXPECT_EQ(sent["body"].get<std::string>(), c.sent);
    }
    EXPECT_EQ(HeaderOf(sent, "content-type"), c.content_type);
  }
}

// The fake answers after 4 s and the limit is 1 s. The 3 s bound lies between them, so a client
// that waited for the answer would fail the test even if it then reported an error.
TEST_F(PlatformClientTest, TimeoutBoundsTheWholeExchange) {
  Config cfg;
  cfg.timeout = 1;
  auto client = NewFor(cfg);
  Routes(Value::array({{{"path", "/core/slow"}, {"delayMs", 4000}, {"json", Value::object()}}}));
  Headers headers;
  Value result;
  const auto start = std::chrono::steady_clock::now();
  Error err = client->Get(URLOf("core/slow"), headers, result);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  // The message has to start with the method and the quoted URL, so that a log line shows which
  // call failed.
  EXPECT_EQ(err.message().rfind("Get \"" + URLOf("core/slow") + "\": ", 0), 0u) << err.message();
  // Leaves out the first letter, so that "Timed out" and "timed out" both match.
  EXPECT_NE(err.message().find("imed out"), std::string::npos) << err.message();
  EXPECT_LT(took, 3s);
}

// Covers both ways of passing the cap: a body found too long while it is read, and a
// Content-Length that already announces too much.
TEST_F(PlatformClientTest, AnswersLongerThanTheCapFailWithoutBeingHeld) {
  // 1 << 20 is 1048576, the number that appears in the expected message.
  constexpr int64_t kCap = 1 << 20;
  Config cfg;
  cfg.max_response_size = kCap;
  auto client = NewFor(cfg);
  const std::string too_long = "platform answer exceeds 1048576 bytes";
  struct Case {
    std::string name;
    Value route;       // without its path
    std::string want;  // the error after `Get "<url>": `, "" for success
  };
  const std::vector<Case> cases = {
      {"exactly the cap", {{"streamBytes", kCap}}, ""},
      {"one byte more", {{"streamBytes", kCap + 1}}, too_long},
      // Streamed for as long as the client reads: only the cap stops it.
      {"endless", {{"streamBytes", int64_t{1} << 40}}, too_long},
      // Announced but never sent: refused on the header alone, not after the time limit.
      {"announced", {{"headers", {{"Content-Length", "1073741824"}}}, {"body", ""}}, too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value route = c.route;
    route["path"] = "/core/big";
    // A text type keeps JSON decoding out of the test, since the streamed filler need not be JSON.
    // The assignment adds to the headers a row already has, such as the announced length.
    route["headers"]["Content-Type"] = "text/plain";
    Routes(Value::array({route}));
    Headers headers;
    Value result;
    const auto start = std::chrono::steady_clock::now();
    Exchange ex = client->GetResp(URLOf("core/big"), headers, result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // well below the 60 s limit
    if (c.want.empty()) {
      ASSERT_FALSE(ex.error) << ex.error.message();
      EXPECT_EQ(ex.response->body.size(), static_cast<size_t>(kCap));
    } else {
      EXPECT_EQ(ex.error.message(), "Get \"" + URLOf("core/big") + "\": " + c.want);
      // No part of an answer that is too long is handed over: the response is absent, not cut off
      // at the cap.
      EXPECT_FALSE(ex.response.has_value());
    }
    // Clears the record of this row's request before the next one.
    fake_.TakeRequests();
  }
}

// Checks where a request goes, first by the URLs the client builds and then by the listener that
// really received it.
TEST_F(PlatformClientTest, HostOrTheDefaultAddressOfEachService) {
  // Defaults: each service on its own host, port 9000; the Schema and Timeout defaults.
  kv::Client& store = store_;
  // No request is sent through this client, so the default host names need not resolve here.
  auto defaults = Build(store, Config{});
  EXPECT_EQ(defaults->config().schema, "http");
  EXPECT_EQ(defaults->config().max_response_size, 16 << 20);
  EXPECT_EQ(defaults->config().timeout, 60);
  EXPECT_EQ(defaults->default_headers(),
            (Headers{{"Content-Type", "application/json"}, {"Request-Type", "service"}}));
  // The host is not always the name of the enumerator: the data source service is "ds" and the
  // project service "spm".
  const std::pair<Service, std::string> services[] = {
      {Service::kCore, "core:9000"},       {Service::kFlow, "flow:9000"},
      {Service::kEvent, "event:9000"},     {Service::kWarning, "warning:9000"},
      {Service::kExt, "ext:9000"},         {Service::kDriver, "driver:9000"},
      {Service::kGateway, "gateway:9000"}, {Service::kDataSource, "ds:9000"},
      {Service::kProject, "spm:9000"}};
  for (const auto& [service, host] : services) {
    // The parameters are given as b, a and come out sorted by name; a blank in a value becomes a
    // plus sign, so "1 2" is written as 1+2.
    EXPECT_EQ(defaults->URL(service, "x/y", {{"b", "2"}, {"a", "1 2"}}),
              "http://" + host + "/x/y?a=1+2&b=2");
  }
  // A configured host takes the place of name and port together, and the schema is put before it
  // as given.
  Config https;
  https.schema = "https";
  https.host = "platform:8443";
  EXPECT_EQ(Build(store, https)->URL(Service::kFlow, "flow/flow"),
            "https://platform:8443/flow/flow");

  // Host set: every service goes to it. Host empty: each service to its own address (here
  // two listeners of the fake stand in for the core and the flow services).
  Routes(Value::array({{{"path", "/core/node/_id/n1"}, {"json", Value::object()}},
                       {{"path", "/flow/flow/f1"}, {"json", Value::object()}}}));
  Value result;
  Headers h1, h2;
  // Both calls must arrive on the first listener although they belong to different services.
  auto one_host = NewFor();
  ASSERT_FALSE(one_host->FindNodeById(h1, "n1", result));
  ASSERT_FALSE(one_host->FindFlowById(h2, "f1", result));
  // Requests leaves the list as it is, unlike TakeRequests, so the list is emptied below before
  // the second half counts again.
  Value got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["port"], fake_.port(0));
  EXPECT_EQ(got[1]["port"], fake_.port(0));
  fake_.TakeRequests();

  // Built directly and not through NewFor, which would fill in the host and so send both services
  // to one address, making service_hosts pointless.
  Options options;
  options.service_hosts = {{Service::kCore, fake_.address(0)}, {Service::kFlow, fake_.address(1)}};
  auto per_service = Build(store_, Config{}, options);
  h1.clear();
  h2.clear();
  ASSERT_FALSE(per_service->FindNodeById(h1, "n1", result));
  ASSERT_FALSE(per_service->FindFlowById(h2, "f1", result));
  got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["port"], fake_.port(0));
  EXPECT_EQ(got[1]["port"], fake_.port(1));
  // The Host header follows the address chosen for the service, not the first listener's.
  EXPECT_EQ(HeaderOf(got[1], "host"), fake_.address(1));
}

// One row per operation, each comparing method, raw target and body with what the fake received.
// It guards against a swapped path part or a wrong verb, which a matching route could hide.
TEST_F(PlatformClientTest, ResourceOperationsBuildTheirRequests) {
  auto client = NewFor();
  Routes(Value::array());  // every request answered 404; only what was sent matters here
  QueryOption q;
  q.Limit = 1;
  const Body data(Value{{"k", "v"}});
  Value r;
  struct Case {
    std::string name;
    // The lambdas capture the client, the query, the data and the result by reference, so these
    // have to be declared before the table and outlive the loop over it. The headers are a
    // parameter, so that each row starts with an empty map.
    std::function<Error(Headers&)> call;
    std::string method;
    std::string url;  // the raw request target
    std::string body;
  };
  // The percent-encoded form of query={"limit":1}, shared by the operations that carry a query in
  // the URL. PostLatest sends the same record as its body instead.
  const std::string kQ = "query=%7B%22limit%22%3A1%7D";
  // Targets are compared undecoded, so the escaping itself is tested. In a path a blank is %20 ("t
  // 2" gives t%202), not the plus sign used in query values. The archive flag is written in both
  // states and stands before the query where both occur. DelExtAll takes its id as a number or as
  // text.
  const Case cases[] = {
      {"FindNodeById", [&](Headers& h) { return client->FindNodeById(h, "A1", r); }, "GET",
       "/core/node/_id/A1", ""},
      {"DelNodeById", [&](Headers& h) { return client->DelNodeById(h, "A1", r); }, "DELETE",
       "/core/node/A1", ""},
      {"FindNodeQuery", [&](Headers& h) { return client->FindNodeQuery(h, q, r); }, "GET",
       "/core/node?" + kQ, ""},
      {"FindTagsById", [&](Headers& h) { return client->FindTagsById(h, "A1", r); }, "GET",
       "/core/node/tag/A1", ""},
      {"UpdateSettingById", [&](Headers& h) { return client->UpdateSettingById(h, data, r); },
       "PATCH", "/core/setting", R"({"k":"v"})"},
      {"ReplaceSettingById", [&](Headers& h) { return client->ReplaceSettingById(h, data, r); },
       "PUT", "/core/setting", R"({"k":"v"})"},
      {"UpdateUserById", [&](Headers& h) { return client->UpdateUserById(h, "u1", data, r); },
       "PATCH", "/core/user/u1", R"({"k":"v"})"},
      {"SaveEvent", [&](Headers& h) { return client->SaveEvent(h, data, r); }, "POST",
       "/event/event", R"({"k":"v"})"},
      {"ReplaceHandlerById",
       [&](Headers& h) { return client->ReplaceHandlerById(h, "h1", data, r); }, "PUT",
       "/event/eventHandler/h1", R"({"k":"v"})"},
      {"FindWarnQuery", [&](Headers& h) { return client->FindWarnQuery(h, false, q, r); }, "GET",
       "/warning/warning?archive=false&" + kQ, ""},
      {"UpdateWarnById", [&](Headers& h) { return client->UpdateWarnById(h, "w1", true, data, r); },
       "PATCH", "/warning/warning/w1?archive=true", R"({"k":"v"})"},
      {"SaveWarn", [&](Headers& h) { return client->SaveWarn(h, data, false, r); }, "POST",
       "/warning/warning?archive=false", R"({"k":"v"})"},
      {"FindGatewayByType", [&](Headers& h) { return client->FindGatewayByType(h, "modbus", r); },
       "GET", "/gateway/gateway/type/modbus", ""},
      {"FindDepartmentById", [&](Headers& h) { return client->FindDepartmentById(h, "d1", r); },
       "GET", "/core/department/d1", ""},
      {"PostLatest", [&](Headers& h) { return client->PostLatest(h, q, r); }, "POST",
       "/core/data/latest", R"({"limit":1})"},
      {"GetQuery", [&](Headers& h) { return client->GetQuery(h, q, r); }, "GET",
       "/core/data/query?" + kQ, ""},
      {"ChangeCommand", [&](Headers& h) { return client->ChangeCommand(h, "dr1", data, r); },
       "POST", "/driver/driver/dr1/command", R"({"k":"v"})"},
      {"BatchCommand", [&](Headers& h) { return client->BatchCommand(h, data, r); }, "POST",
       "/driver/driver/batchRun", R"({"k":"v"})"},
      {"FindExtById", [&](Headers& h) { return client->FindExtById(h, "t1", "r1", r); }, "GET",
       "/ext/ext/t1/r1", ""},
      {"SaveManyExt", [&](Headers& h) { return client->SaveManyExt(h, "t1", data, r); }, "POST",
       "/ext/ext/t1/many", R"({"k":"v"})"},
      {"UpdateManyExt", [&](Headers& h) { return client->UpdateManyExt(h, "t1", q, data, r); },
       "PATCH", "/ext/ext/many/t1?" + kQ, R"({"k":"v"})"},
      {"DelManyExt", [&](Headers& h) { return client->DelManyExt(h, "t1", q, r); }, "DELETE",
       "/ext/ext/many/t1?" + kQ, ""},
      {"DelExtAll number", [&](Headers& h) { return client->DelExtAll(h, Value(12), r); }, "DELETE",
       "/ext/ext/12", ""},
      {"DelExtAll text", [&](Headers& h) { return client->DelExtAll(h, Value("t 2"), r); },
       "DELETE", "/ext/ext/t%202", ""},
      {"FindFlowTaskQuery", [&](Headers& h) { return client->FindFlowTaskQuery(h, q, r); }, "GET",
       "/flow/flowTask?" + kQ, ""},
      {"ReplaceSystemVariableById",
       [&](Headers& h) { return client->ReplaceSystemVariableById(h, "s1", data, r); }, "PUT",
       "/core/systemVariable/s1", R"({"k":"v"})"},
      // Identifiers are escaped as one path segment each.
      {"id with a blank", [&](Headers& h) { return client->FindUserById(h, "a b", r); }, "GET",
       "/core/user/a%20b", ""},
      {"id with ?", [&](Headers& h) { return client->FindUserById(h, "a?b=1", r); }, "GET",
       "/core/user/a%3Fb=1", ""},
      {"id with #", [&](Headers& h) { return client->FindModelById(h, "m#1", r); }, "GET",
       "/core/model/m%231", ""},
      {"id with /", [&](Headers& h) { return client->FindNodeById(h, "../../user/u7", r); }, "GET",
       "/core/node/_id/..%2F..%2Fuser%2Fu7", ""},
      {"id in Chinese", [&](Headers& h) { return client->FindUserById(h, "用户", r); }, "GET",
       "/core/user/%E7%94%A8%E6%88%B7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    Error err = c.call(headers);
    // The text comes from the fake's 404 answer, which shows that the request reached it and that
    // the error is not one of the client's own.
    EXPECT_NE(err.message().find("no route for"), std::string::npos) << err.message();
    Value sent = OnlyRequest();
    EXPECT_EQ(sent["method"], c.method);
    EXPECT_EQ(sent["url"], c.url);
    EXPECT_EQ(sent["body"], c.body);
  }

  // A dot segment would be resolved by the server into another resource: refused.
  Headers headers;
  // Escaping cannot help here. In "../../user/u7" the slashes become %2F and the whole stays one
  // segment, but a bare ".." has no character that would be escaped.
  EXPECT_EQ(client->FindUserById(headers, "..", r).message(),
            "platform: \"..\" cannot be used as a path segment");
  // A query value that cannot be encoded is the encoder's error; nothing is sent.
  EXPECT_EQ(client->FindNodeQuery(headers, Value(std::nan("")), r).message(),
            "json: unsupported value: NaN");
  // The loop took its requests out one by one, so anything left would stem from the two refused
  // calls above.
  EXPECT_TRUE(fake_.Requests().empty());
}

// Compares one typical query down to the byte, both as the encoded target and as the text decoded
// from it, together with the headers of a named project.
TEST_F(PlatformClientTest, SystemVariableQueryIsSentExactly) {
  auto client = NewFor();
  Routes(Value::array(
      {{{"path", "/core/systemVariable"},
        {"json", Value::array({{{"uid", "limit"}, {"type", "number"}, {"value", 30}}})}}}));
  QueryOption query;
  query.Filter = {{"uid", "limit"}};
  // Given as uid, type, value but sent as type, uid, value: object members are written in name
  // order, so the target does not depend on how the caller lists them.
  query.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  Headers headers{{"x-request-project", "p1"}};
  std::vector<SystemVariable> list;
  ASSERT_FALSE(client->FindSystemVariableQuery(headers, query, list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Value, Value(30.0));

  Value sent = OnlyRequest();
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_EQ(sent["url"],
            "/core/systemVariable?query=%7B%22filter%22%3A%7B%22uid%22%3A%22limit%22%7D%2C%22"
            "project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22value%22%3A1%7D%7D");
  // The fake lists the query as name and value pairs; [0][1] is the decoded value of the first
  // one.
  EXPECT_EQ(sent["query"][0][1],
            R"({"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}})");
  EXPECT_EQ(HeaderNames(sent),
            (std::set<std::string>{"Host", "x-request-project", "Content-Type", "Request-Type",
                                   "Authorization", "Accept", "User-Agent"}));
  EXPECT_EQ(HeaderOf(sent, "x-request-project"), "p1");
  EXPECT_EQ(HeaderOf(sent, "authorization"), "Bearer tok-p1");
}

// A member that was never set is left out, while one set to zero or false is written. A limit of 0
// and no limit are therefore different requests.
TEST(QueryOptionTest, LeavesEmptyMembersOut) {
  QueryOption all;
  all.Limit = 0;  // present, so written even though it is zero
  all.Skip = 5;
  all.Sort = {{"time", -1}};
  all.Filter = {{"a", Value{{"$gt", 1.5}}}};
  all.WithCount = false;
  all.Project = {{"b", 1}};
  all.QueryLookupList = {Value("x")};
  // Each stage of the pipeline is itself a list of pairs. The second stage has two, one of them
  // with a null value, which is written as null and not dropped.
  all.Pipeline = {{{"$match", Value{{"a", 1}}}}, {{"$limit", Value(2)}, {"$skip", Value()}}};
  struct Case {
    QueryOption query;
    std::string want;
  };
  // The two extremes: nothing set gives an empty object, everything set gives the members in a
  // fixed order.
  const Case cases[] = {
      {QueryOption{}, "{}"},
      {all,
       R"({"limit":0,"skip":5,"sort":{"time":-1},"filter":{"a":{"$gt":1.5}},"withCount":false,)"
       R"("project":{"b":1},"queryLookupList":["x"],)"
       R"("pipeline":[[{"Key":"$match","Value":{"a":1}}],[{"Key":"$limit","Value":2},{"Key":"$skip","Value":null}]]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*Query(c.query).Encode(), c.want);
}

// FindProjectQuery reads its token from the field "baseToken" and not from a project's, takes its
// time limit per call, and reports a status beside the error. The steps follow its outcomes in
// turn: no token, success, unexpected status, timeout, query not encodable.
TEST_F(PlatformClientTest, FindProjectQueryUsesTheBaseToken) {
  auto client = NewFor();
  QueryOption q;
  q.Limit = 1;
  Value result = "untouched";

  // No base token: an empty success, nothing sent.
  Headers headers{{"X-Caller", "c"}};
  // Status 200 without an error here does not mean that an answer came in; a caller can only
  // notice by the result, which keeps its former value.
  StatusResult r = client->FindProjectQuery(headers, 2s, q, result);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(result, "untouched");
  EXPECT_TRUE(fake_.Requests().empty());
  // The lookup did take place. Its miss is not remembered, since the token stored next is found by
  // the following call.
  EXPECT_EQ(store_.last_field(), "baseToken");

  // With it: the caller's headers plus Authorization, nothing else of ours (no Content-Type,
  // so no Accept either).
  store_.Put("baseToken", TokenJSON("base", kNow + 3600));
  Routes(Value::array({{{"path", "/spm/project"}, {"json", Value::array({{{"id", "p1"}}})}}}));
  r = client->FindProjectQuery(headers, 2s, q, result);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(result, Value::array({{{"id", "p1"}}}));
  Value sent = OnlyRequest();
  EXPECT_EQ(sent["url"], "/spm/project?query=%7B%22limit%22%3A1%7D");
  EXPECT_EQ(HeaderNames(sent),
            (std::set<std::string>{"Host", "X-Caller", "Authorization", "User-Agent"}));
  EXPECT_EQ(HeaderOf(sent, "authorization"), "Bearer base");

  // Any status but 200 is an error with the body; a failed exchange is 500.
  Routes(Value::array({{{"path", "/spm/project"}, {"status", 201}, {"body", " made "}}}));
  // Stricter than Get, for which a 201 is a success. The body is trimmed before it becomes the
  // message, " made " to "made".
  r = client->FindProjectQuery(headers, 2s, q, result);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.error.message(), "made");
  Routes(Value::array({{{"path", "/spm/project"}, {"delayMs", 3000}, {"json", 1}}}));
  // The limit of this call is 300 ms against an answer after 3 s, so the timeout comes from the
  // argument and not from the client's configuration, which allows 60 s.
  r = client->FindProjectQuery(headers, 300ms, q, result);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.error.message().find("imed out"), std::string::npos) << r.error.message();

  // A query that cannot be encoded: 400.
  r = client->FindProjectQuery(headers, 2s, Value(std::nan("")), result);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error.message(), "json: unsupported value: NaN");
}

// Three operations that judge the answer differently from Get: the flow task returns the status
// with the error, DriverConfig accepts 200 alone, and DataSourceProxy accepts whatever is below
// 400.
TEST_F(PlatformClientTest, OperationsWithTheirOwnStatusRules) {
  auto client = NewFor();
  // The statuses sit on the borders of these rules: 201 is already an error for DriverConfig, and
  // 399 and 400 lie on either side of the proxy's limit.
  Routes(Value::array({
      {{"path", "/flow/flowTask/t404"}, {"status", 404}, {"body", "task not found\n"}},
      {{"path", "/flow/flowTask/t1"}, {"json", {{"id", "t1"}}}},
      {{"path", "/driver/driver/d1/s1/config"}, {"status", 200}, {"body", "raw \x01 config"}},
      {{"path", "/driver/driver/d1/s2/config"}, {"status", 201}, {"body", " created "}},
      {{"path", "/ds/p/op399"}, {"status", 399}, {"body", "odd but fine"}},
      {{"path", "/ds/p/op400"}, {"status", 400}, {"body", " bad request "}},
  }));

  Value result;
  Headers headers;
  StatusResult task = client->FindFlowTaskById(headers, "t404", result);
  EXPECT_EQ(task.status, 404);
  EXPECT_EQ(task.error.message(), "task not found");
  task = client->FindFlowTaskById(headers, "t1", result);
  EXPECT_EQ(task.status, 200);
  EXPECT_FALSE(task.error);
  EXPECT_EQ(result, Value({{"id", "t1"}}));
  // The token lookup fails before anything is sent, so there is no status from the platform; the
  // call reports 400 with the lookup's own message.
  Headers unknown{{"x-request-project", "nobody"}};
  task = client->FindFlowTaskById(unknown, "t1", result);
  EXPECT_EQ(task.status, 400);
  EXPECT_EQ(task.error.message(), "redis: nil");
  // Drops the flow task requests, so that OnlyRequest below counts the DriverConfig call alone.
  fake_.TakeRequests();

  // DriverConfig: the raw body for 200 only; the default headers replace the caller's.
  headers = {{"Content-Type", "text/plain"}, {"Request-Type", "flow"}};
  Result<std::string> config = client->DriverConfig(headers, "d1", "s1");
  ASSERT_TRUE(config.ok()) << config.error().message();
  // The control character arrives unchanged: the body is returned as it came, neither decoded nor
  // trimmed.
  EXPECT_EQ(*config, "raw \x01 config");
  Value sent = OnlyRequest();
  EXPECT_EQ(HeaderOf(sent, "content-type"), "application/json");
  EXPECT_EQ(HeaderOf(sent, "request-type"), "service");
  EXPECT_EQ(HeaderOf(sent, "x-request-project"), "default");
  config = client->DriverConfig(headers, "d1", "s2");
  // The message holds the status and the trimmed body, so " created " appears without its blanks.
  EXPECT_EQ(config.error().message(), "请求状态:201,响应:created");
  fake_.TakeRequests();

  // DataSourceProxy: success below 400, the body as error from 400 on; the caller's values win.
  headers = {{"Content-Type", "text/plain"}};
  Exchange ex = client->DataSourceProxy(headers, "op399", Body("x=1"));
  EXPECT_FALSE(ex.error);
  ASSERT_TRUE(ex.response.has_value());
  EXPECT_EQ(ex.response->status, 399);
  EXPECT_EQ(ex.response->body, "odd but fine");
  sent = OnlyRequest();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["url"], "/ds/p/op399");
  EXPECT_EQ(sent["body"], "x=1");
  EXPECT_EQ(HeaderOf(sent, "content-type"), "text/plain");
  // The response comes back along with the error, so a caller can still pass on the status and
  // body of a refused request.
  ex = client->DataSourceProxy(headers, "op400", Body("x=1"));
  EXPECT_EQ(ex.error.message(), "bad request");
  ASSERT_TRUE(ex.response.has_value());
  EXPECT_EQ(ex.response->status, 400);
}

// The token store through the real key-value client, on a private redis-server (the shared
// one's "authToken" hash is left alone).
TEST(PlatformClientRedisTest, ReadsTokensFromRedis) {
  const int port = vandrel::testing::FreePort();
  // Both forms of persistence are switched off, so the server writes no data files and starts
  // empty.
  vandrel::testing::Process redis({"redis-server", "--bind", "127.0.0.1", "--port",
                                   std::to_string(port), "--save", "", "--appendonly", "no"});
  kv::RedisSettings cfg;
  cfg.addrs = {"127.0.0.1:" + std::to_string(port)};
  // Declared outside the loop, because the attempt that succeeds hands over both the client and
  // its clean-up, and both are needed until the end of the test.
  std::unique_ptr<kv::Client> kv;
  ScopedCleanup cleanup;
  // The server needs a moment before it accepts connections. Up to 100 attempts 50 ms apart give
  // it at least five seconds, and the loop ends as soon as a client has been made.
  for (int i = 0; i < 100 && !kv; ++i) {
    auto made = kv::NewRedisDB(cfg);
    if (!made.ok()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    kv = std::move(made->object);
    cleanup = std::move(made->cleanup);
  }
  ASSERT_NE(kv, nullptr);
  // Writes the record as a field of the hash that FindToken reads, one field per project.
  ASSERT_TRUE(kv->HSet(Context(), "authToken", {{"p1", TokenJSON("from-redis", kNow + 60)}}).ok());

  Options options;
  // Fixes the clock at kNow, so the expiry 60 s later lies ahead whenever the test is run.
  options.now = [] { return kNow; };
  auto client = Build(*kv, Config{}, options);
  Result<std::shared_ptr<const AuthToken>> token = client->FindToken("p1");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ((*token)->AccessToken, "from-redis");
  EXPECT_EQ((*token)->ExpiresAt, kNow + 60);
  EXPECT_EQ((*token)->TokenType, "Bearer");
  // Confirms against a real server what the in-memory store imitates: a field that does not exist
  // gives "redis: nil".
  Result<std::shared_ptr<const AuthToken>> absent = client->FindToken("p2");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "redis: nil");
  // The client's clean-up runs while the server is still up; the server is told to stop after
  // that.
  cleanup.Run();
  redis.Signal(SIGTERM);
  redis.Wait(10s);
}

// A stalled Redis costs each caller its own time limit: token reads of different jobs are not
// queued behind the one in flight.
TEST(PlatformClientRedisTest, TokenReadsFromAStalledRedisFailSideBySide) {
  using testing::PrivateRedis;
  if (auto why = PrivateRedis::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  constexpr std::chrono::milliseconds kLimit = 2s;
  // One limit for dialling, reading and writing, so whichever step the stalled server holds up,
  // the caller waits about 2 s.
  kv::ConnectionOptions small;
  small.dial_timeout = small.read_timeout = small.write_timeout = kLimit;
  kv::RedisClient store(
      std::make_shared<kv::Server>(redis.address(), small, kv::DefaultPoolSize()));
  Options options;
  options.now = [] { return kNow; };
  auto client = Build(store, Config{}, options);

  // Frozen only after the client has been built. The expected message speaks of a read, so it is
  // the answer that fails to come and not the connection.
  redis.Freeze();
  // Each job asks for a project of its own. Jobs with the same project would share one read and
  // end together even if different reads were queued.
  constexpr int kJobs = 4;
  // Sized beforehand so that each thread writes its own element and no lock is needed; the values
  // are read after the threads have been joined.
  std::vector<std::string> errors(kJobs);
  std::vector<std::chrono::steady_clock::duration> took(kJobs);
  std::vector<std::thread> jobs;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kJobs; ++i) {
    // The index is captured by value, since the loop changes it while the threads are running.
    jobs.emplace_back([&, i] {
      Result<std::shared_ptr<const AuthToken>> token = client->FindToken("p" + std::to_string(i));
      errors[i] = token.ok() ? "no error" : token.error().message();
      // Measured from the common start and not from the thread's own, so time spent waiting behind
      // another job's read would show.
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (std::thread& job : jobs) job.join();
  for (int i = 0; i < kJobs; ++i) {
    // The bound below is 3.5 s: room above the 2 s limit for a busy machine, yet short of the 4 s
    // at which a second read in a queue would end.
    EXPECT_EQ(errors[i], "token查询错误: redis " + redis.address() + ": read: i/o timeout");
    // One after another they would end at 2, 4, 6 and 8 s.
    EXPECT_LT(took[i], kLimit + 1500ms);
  }

  // After the stall the same store and client go on working. The failed read of "p0" left nothing
  // behind that would keep the new token from being fetched.
  redis.Thaw();
  ASSERT_TRUE(store.HSet(Context(), "authToken", {{"p0", TokenJSON("after", kNow + 60)}}).ok());
  Result<std::shared_ptr<const AuthToken>> token = client->FindToken("p0");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ((*token)->AccessToken, "after");
}

}  // namespace
}  // namespace vandrel::platform
