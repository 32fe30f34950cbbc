// The job worker and the envelope against the gateway emulator, with the worker in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <semaphore>
#include <set>
#include <thread>

#include "support/free_port.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/grpc_process.h"
#include "worker/db_client.h"
#include "worker/zeebe.h"

namespace vandrel::worker {
namespace {

using flow::AsyncHandler;
using flow::Asynchronous;
using flow::Handler;
using flow::HandlerDone;
using job::Job;
using job::JobClient;
using job::JobHold;

using std::chrono::milliseconds;
using testing::GatewayEmulator;

// Every lookup reports the variable as unset, so Connect hands NewZeebe nothing from the
// environment of the machine that runs the tests.
EnvLookup NoEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// The client closes when the test's Started goes out of scope, after the DBClient using it.
Started<ZeebeClient> Connect(const std::string& address) {
  auto r = NewZeebe({address, true}, NoEnv());
  // The ASSERT macros need a function returning void, so a failure here is only recorded, and the
  // caller gets an empty Started.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : Started<ZeebeClient>{};
}

// A missing member counts as 0, so the WaitFor predicates can run before the emulator reports
// anything. The value is read as a double and then truncated to int.
int Count(const json::Value& state, const char* member) {
  return static_cast<int>(state.value(member, 0.0));
}

// Redirects this process's standard error to a file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    // Text still buffered has to go out before descriptor 2 changes, or it would land in the
    // capture file.
    std::fflush(stderr);
    // The saved descriptor is also the flag for a running capture: Stop sets it to -1 once
    // standard error is restored.
    saved_ = dup(2);
    char name[] = "/tmp/vandrel-stderr-XXXXXX";
    // mkstemp replaces the X's in place, so the name has to be a writable array and path_ is
    // copied only afterwards.
    fd_ = mkstemp(name);
    path_ = name;
    dup2(fd_, 2);
  }
  // Restores standard error even when a failed ASSERT leaves the test before it calls Stop.
  ~StderrCapture() { Stop(); }
  // The first call restores standard error, reads the file back and deletes it; later calls, the
  // destructor's included, return the text kept in text_.
  std::string Stop() {
    if (saved_ >= 0) {
      // Flushed while descriptor 2 still points at the file, so the last buffered lines are part
      // of the captured text.
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      std::string out;
      char buf[4096];
      // After dup2, descriptor 2 and fd_ share one file offset, which the writes have moved to the
      // end; without the rewind the loop would read nothing.
      lseek(fd_, 0, SEEK_SET);
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, n);
      close(fd_);
      unlink(path_.c_str());
      text_ = out;
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
  std::string path_;
  std::string text_;
};

// A handler for tests that enqueue no jobs and only need a worker that can start.
Result<json::Value> NoResult(const Context&, const job::Job&, const std::string&,
                             const json::Value&) {
  return json::Value();
}

// Builds one job description for Enqueue. The variables are passed as JSON text rather than a
// value, so a test controls key order and number spelling exactly. This function hides the class
// name brought in by the using-declaration above, which is why handlers write job::Job.
json::Value Job(const std::string& type, json::Value headers, std::string variables,
                int retries = 3, std::string element_id = "Task_1") {
  return {{"type", type},
          {"bpmnProcessId", "proc_1"},
          {"elementId", element_id},
          {"customHeaders", headers},
          {"variables", variables},
          {"retries", retries}};
}

// The least a job needs in its headers to reach the handler: the config header must be present,
// though its settings may be an empty object.
const json::Value kConfigOnly = {{"config", "{}"}};

// Nine jobs go through one worker, and each is matched by key with the complete or fail command it
// caused. The handler records what it was given under the tag in the settings, so the input side
// can be checked after the worker has stopped.
TEST(JobWorker, RunsJobsThroughTheEnvelope) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  // A case sets either completed, or retries together with message; whether completed is set
  // decides which of the emulator's lists is searched.
  struct Case {
    const char* name;
    json::Value job;
    std::optional<std::string> completed;       // variables sent with the complete command
    std::optional<int> retries = std::nullopt;  // or: retries and message of the first fail
    std::string message = {};
  };
  // The settings travel as JSON text inside the header, not as a nested object.
  auto config = [](const char* settings) { return json::Value{{"config", settings}}; };
  const std::string type = "vandrel-road";
  // Expected retries are one less than the job came with: 3 gives 2, 2 gives 1 and 1 gives 0. The
  // integer case uses 2^53 + 1, which a double cannot hold, so 9007199254740993 comes back as
  // 9007199254740992. In the first case the keys are sorted at both levels, while the array keeps
  // its order.
  const Case cases[] = {
      {"variables come back sorted and otherwise as received",
       Job(type, config(R"({"tag":"exact"})"),
           R"({"b":[1,"x"],"#project":"p1","a":{"z":1.5,"y":"<&>"}})"),
       R"({"#project":"p1","a":{"y":"\u003c\u0026\u003e","z":1.5},"b":[1,"x"]})"},
      {"integers beyond 53 bits come back rounded",
       Job(type, config(R"({"tag":"big"})"), R"({"#project":"p","n":9007199254740993})"),
       R"({"#project":"p","n":9007199254740992})"},
      {"null project", Job(type, config(R"({"tag":"null"})"), R"({"#project":null})"),
       R"({"#project":null})"},
      {"result under the element id",
       Job(type, config(R"({"tag":"res","result":true})"), R"({"#project":"p"})", 3, "Task_7"),
       R"({"#project":"p","Task_7":{"rows":1}})"},
      {"templates resolved for the handler",
       Job(type, config(R"({"tag":"tmpl","value":"${name}"})"), R"({"#project":"p","name":"box"})"),
       R"({"#project":"p","name":"box"})"},
      {"handler error, 3 retries",
       Job(type, config(R"({"tag":"f3","fail":true})"), R"({"#project":"p"})", 3), std::nullopt, 2,
       "处理结果错误,100% broken: %d {} %s"},
      {"handler error, 1 retry",
       Job(type, config(R"({"tag":"f1","fail":true})"), R"({"#project":"p"})", 1), std::nullopt, 0,
       "处理结果错误,100% broken: %d {} %s"},
      {"no config header", Job(type, {{"other", "x"}}, R"({"#project":"p"})", 2), std::nullopt, 1,
       "未找到配置字段"},
      {"no project", Job(type, config(R"({"tag":"np"})"), R"({"a":1})", 3), std::nullopt, 2,
       "未找到项目ID"},
  };
  json::Value jobs = json::Value::array();
  for (const Case& c : cases) jobs.push_back(c.job);
  const std::vector<std::string> keys = emu.Enqueue(jobs);
  // From here on keys[i] belongs to cases[i], so the two must have the same length.
  ASSERT_EQ(keys.size(), std::size(cases));

  std::mutex mu;
  std::map<std::string, std::string> projects;
  std::map<std::string, json::Value> settings_seen;
  // Runs on the worker's threads, so the maps are written under mu. The settings flags choose the
  // outcome: fail gives an error, result gives an object that is sent back under the element id,
  // and otherwise a null value leaves the variables as they were.
  Handler handler = [&](const Context&, const job::Job&, const std::string& project,
                        const json::Value& settings) -> Result<json::Value> {
    const std::string tag = settings.value("tag", "");
    {
      std::lock_guard lock(mu);
      projects[tag] = project;
      settings_seen[tag] = settings;
    }
    // The percent signs and braces must arrive in the fail command unchanged, which shows that the
    // message is not used as a format string on the way.
    if (settings.value("fail", false)) return Error("100% broken: %d {} %s");
    if (settings.value("result", false)) return json::Value{{"rows", 1}};
    return json::Value();
  };
  auto zbc = Connect(emu.address());
  DBClient db(*zbc.object, type, Asynchronous(handler));
  Cleanup stop = db.Start();

  // Returns a pointer into the list, so the list must outlive it. A failed job with retries left
  // may be handed out again and fail again, hence the first entry for the key is the one compared.
  auto first = [](const json::Value& list, const std::string& key) -> const json::Value* {
    for (const auto& e : list) {
      if (e["key"] == key) return &e;
    }
    return nullptr;
  };
  // The result is kept instead of asserted at once, so that the worker is stopped before a failure
  // can leave the test.
  const bool all_done = emu.WaitFor(
      [&](const json::Value& state) {
        for (size_t i = 0; i < std::size(cases); ++i) {
          const json::Value& list = cases[i].completed ? state["completed"] : state["failed"];
          if (!first(list, keys[i])) return false;
        }
        return true;
      },
      milliseconds(20000));
  stop();
  ASSERT_TRUE(all_done);

  const json::Value state = emu.State();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.completed) {
      EXPECT_EQ((*first(state["completed"], keys[i]))["variables"], *c.completed);
      EXPECT_FALSE(first(state["failed"], keys[i]));
    } else {
      const json::Value& f = *first(state["failed"], keys[i]);
      EXPECT_EQ(f["retries"], *c.retries);
      EXPECT_EQ(f["errorMessage"], c.message);
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(projects["exact"], "p1");
  // A null project still reaches the handler, as an empty string, while a missing one fails the
  // job before the handler is called.
  EXPECT_EQ(projects["null"], "");
  EXPECT_EQ(projects.count("np"), 0u);
  // The template is resolved in the settings the handler sees; the variables sent back by the same
  // job are unchanged.
  EXPECT_EQ(settings_seen["tmpl"]["value"], "box");
}

// Forty jobs wait while the handlers are blocked on permits, so the test decides how many jobs the
// worker holds at each moment and can watch when it asks for more.
TEST(JobWorker, NoActivationWhileMoreThanTenJobsAreHeld) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  const std::string type = "vandrel-held";
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 40; ++i) jobs.push_back(Job(type, kConfigOnly, R"({"#project":"p"})"));
  ASSERT_EQ(emu.Enqueue(jobs).size(), 40u);

  // Each handler call uses up one permit, so releasing n permits lets exactly n jobs complete.
  std::counting_semaphore<1024> permits(0);
  std::atomic<int> running{0};
  auto zbc = Connect(emu.address());
  DBClient db(*zbc.object, type,
              Asynchronous([&](const Context&, const job::Job&, const std::string&,
                               const json::Value&) -> Result<json::Value> {
                ++running;
                permits.acquire();
                return json::Value();
              }));
  Cleanup stop = db.Start();
  // Declared after db and stop, hence destroyed before them: blocked handlers are freed before the
  // worker is torn down, even after a failed ASSERT. With every release counted, 21 + 1 + 200 +
  // 200 = 422 permits stay under the semaphore's 1024.
  struct Release {
    std::counting_semaphore<1024>& p;
    ~Release() { p.release(200); }  // lets the worker close whatever happens
  } release{permits};

  // One activation takes 32 of the 40 jobs, so eight are left on the gateway for a second request.
  ASSERT_TRUE(emu.WaitFor([](const json::Value& s) { return Count(s, "active") == 32; },
                          milliseconds(10000)));
  json::Value state = emu.State();
  ASSERT_EQ(state["activations"].size(), 1u);
  const json::Value& request = state["activations"][0];
  EXPECT_EQ(request["type"], type);
  EXPECT_EQ(request["worker"], "default");
  EXPECT_EQ(request["timeout"], 300000);
  EXPECT_EQ(request["maxJobsToActivate"], 32);
  EXPECT_EQ(request["requestTimeout"], 10000);
  EXPECT_TRUE(request["fetchVariable"].empty());

  // 32 held, then 11: the poller keeps waking every 100 ms but must not ask for more.
  std::this_thread::sleep_for(milliseconds(400));
  // Four handlers run at once by default; the other 28 held jobs are queued inside the worker.
  EXPECT_EQ(running.load(), 4);
  permits.release(21);
  ASSERT_TRUE(emu.WaitFor([](const json::Value& s) { return Count(s, "completedCount") == 21; },
                          milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(Count(emu.Stats(), "activationCount"), 1);

  // 10 held: the next wake-up asks for 32 - 10.
  permits.release(1);
  ASSERT_TRUE(emu.WaitFor([](const json::Value& s) { return Count(s, "activationCount") >= 2; },
                          milliseconds(3000)));
  EXPECT_EQ(emu.State()["activations"][1]["maxJobsToActivate"], 22);
  // Stopping waits for running handlers, so they need permits first; 200 is more than the 18 jobs
  // that can remain.
  permits.release(200);
  stop();
}

// Checks the order of a stop: running handlers finish first, queued jobs are not started, and the
// close_connections hook runs last.
TEST(JobWorker, CloseWaitsForRunningJobsThenClosesConnections) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  const std::string type = "vandrel-close";
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 10; ++i) jobs.push_back(Job(type, kConfigOnly, R"({"#project":"p"})"));
  ASSERT_EQ(emu.Enqueue(jobs).size(), 10u);

  std::mutex mu;
  std::condition_variable cv;
  // The gate, the counter and the event list are all guarded by mu, because handlers, the hook and
  // the test thread share them.
  bool open_gate = false;
  int running = 0;
  std::vector<std::string> events;
  auto zbc = Connect(emu.address());
  DBClient db(*zbc.object, type,
              Asynchronous([&](const Context&, const job::Job&, const std::string&,
                               const json::Value&) -> Result<json::Value> {
                std::unique_lock lock(mu);
                ++running;
                cv.notify_all();
                // The wait gives up mu, so all four handlers can be parked here together and the
                // test can take the lock to look at events.
                cv.wait(lock, [&] { return open_gate; });
                events.push_back("job finished");
                return json::Value();
              }),
              {.close_connections = [&] {
                std::lock_guard lock(mu);
                events.push_back("connections closed");
              }});
  Cleanup stop = db.Start();
  {
    std::unique_lock lock(mu);
    // Stopping before all four handlers are inside would make the number of finished jobs depend
    // on timing.
    ASSERT_TRUE(cv.wait_for(lock, milliseconds(10000), [&] { return running == 4; }));
  }
  std::atomic<bool> stopped{false};
  // The stop blocks until the gate opens, so it runs on its own thread while this one checks that
  // it is still waiting.
  std::thread closer([&] {
    stop();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(events.empty());
    // Set under mu, so a handler cannot miss the change between testing the gate and going to
    // sleep.
    open_gate = true;
  }
  cv.notify_all();
  closer.join();

  // Exactly the four running jobs finished; the six queued ones were dropped.
  EXPECT_EQ(events, (std::vector<std::string>{"job finished", "job finished", "job finished",
                                              "job finished", "connections closed"}));
  EXPECT_EQ(running, 4);
  const json::Value state = emu.State();
  EXPECT_EQ(Count(state, "completedCount"), 4);
  EXPECT_EQ(Count(state, "active"), 6);  // handed out again after the activation timeout
}

// A DBClient with `concurrency` whose node handler only counts the jobs it ran in `ran`.
std::unique_ptr<DBClient> CountingClient(ZeebeClient& zbc, const std::string& type,
                                         const JobWorkerOptions& concurrency,
                                         std::atomic<int>& ran) {
  // The handler keeps a reference to ran, so the counter has to outlive the client; callers
  // declare it first.
  return std::make_unique<DBClient>(
      zbc, type,
      Asynchronous([&ran](const Context&, const job::Job&, const std::string&,
                          const json::Value&) -> Result<json::Value> {
        ++ran;
        return json::Value();
      }),
      DBClientOptions{.concurrency = concurrency});
}

// Complete commands go out without waiting: one handler runs every job while the gateway has
// answered none of them, the capacity bounds how many are held meanwhile, and the stop waits
// until each has been answered.
TEST(JobWorker, HandlersMoveOnWhileCompletionsAreUnansweredAndTheStopWaitsForThem) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  const std::string type = "vandrel-async";
  json::Value jobs = json::Value::array();
  for (int i = 0; i < 8; ++i) jobs.push_back(Job(type, kConfigOnly, R"({"#project":"p"})"));
  ASSERT_EQ(emu.Enqueue(jobs).size(), 8u);
  // Posted before the worker starts, so not even the first completion can be answered early.
  emu.Post("/hold", {{"method", "CompleteJob"}});

  std::atomic<int> ran{0};
  JobWorkerOptions concurrency;
  // With a single handler, a second job can run only if the first one's unanswered command does
  // not block it. Five held jobs are above the threshold of 2, so no further request is due.
  concurrency.handlers = 1;
  concurrency.capacity = 5;
  concurrency.poll_threshold = 2;
  auto zbc = Connect(emu.address());
  auto db = CountingClient(*zbc.object, type, concurrency, ran);
  Cleanup stop = db->Start();
  // Five held and unanswered: no more are asked for.
  ASSERT_TRUE(
      emu.WaitFor([](const json::Value& s) { return Count(s, "held") == 5; }, milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ran.load(), 5);
  json::Value state = emu.State();
  EXPECT_EQ(Count(state, "completedCount"), 0);
  EXPECT_EQ(Count(state, "active"), 5);
  ASSERT_EQ(state["activations"].size(), 1u);
  EXPECT_EQ(state["activations"][0]["maxJobsToActivate"], 5);

  std::atomic<bool> stopped{false};
  std::thread closer([&] {
    stop();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(stopped.load());  // five commands still unanswered
  // The reply gives the number of commands let go, which must be the five that kept the stop
  // waiting.
  EXPECT_EQ(emu.Post("/release", {{"method", "CompleteJob"}})["released"], 5);
  closer.join();
  state = emu.State();
  EXPECT_EQ(Count(state, "completedCount"), 5);
  // 8 enqueued less 5 taken: freeing the capacity during a stop does not make the worker fetch the
  // rest.
  EXPECT_EQ(Count(state, "pending"), 3);
}

// Job push: jobs that become available while the stream is open are pushed to it rather than
// to the long poll, and no more are taken off the stream than the capacity allows.
TEST(JobWorker, PushedJobsRunAndTheStreamHonoursTheCapacity) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  const std::string type = "vandrel-push";
  std::atomic<int> ran{0};
  JobWorkerOptions concurrency;
  concurrency.capacity = 3;
  concurrency.poll_threshold = 1;
  concurrency.stream = true;
  auto zbc = Connect(emu.address());
  auto db = CountingClient(*zbc.object, type, concurrency, ran);
  Cleanup stop = db->Start();
  // Both the stream and the first long poll must be open before jobs are enqueued, or the route
  // the jobs take would depend on timing.
  ASSERT_TRUE(emu.WaitFor(
      [](const json::Value& s) {
        return Count(s, "streamsOpen") == 1 && Count(s, "activationCount") == 1;
      },
      milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(200));  // the long poll is parked on the gateway

  json::Value jobs = json::Value::array();
  for (int i = 0; i < 6; ++i) jobs.push_back(Job(type, kConfigOnly, R"({"#project":"p"})"));
  // Unanswered completions keep their jobs counted against the capacity of 3, so the other three
  // of the six jobs have to wait.
  emu.Post("/hold", {{"method", "CompleteJob"}});
  ASSERT_EQ(emu.Enqueue(jobs).size(), 6u);
  ASSERT_TRUE(
      emu.WaitFor([](const json::Value& s) { return Count(s, "held") == 3; }, milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ran.load(), 3);  // the stream is not read past the capacity
  // Releasing also ends the hold: the later three jobs complete without a second release.
  emu.Post("/release", {{"method", "CompleteJob"}});
  ASSERT_TRUE(emu.WaitFor([](const json::Value& s) { return Count(s, "completedCount") == 6; },
                          milliseconds(10000)));
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(Count(emu.Stats(), "activationCount"), 1);  // none went to the long poll
  stop();
}

// A multi-tenant gateway hands out only the jobs of the tenants the worker names, by the long
// poll and by the stream alike, and only the default tenant's to a worker that names none; the
// job's tenant reaches the handler.
TEST(JobWorker, OnlyTheTenantsAskedForAreHandedOut) {
  // The taken tenants are a multiset because handler threads finish in no fixed order, while the
  // two jobs of tenant a must both be counted.
  struct Case {
    const char* name;
    bool stream;
    std::vector<std::string> tenants;  // Zeebe.TenantIds
    std::multiset<std::string> taken;  // the tenants of the jobs the handler ran
  } cases[] = {
      {"long poll, two tenants", false, {"a", "b"}, {"a", "a", "b"}},
      {"stream, two tenants", true, {"a", "b"}, {"a", "a", "b"}},
      {"long poll, none named", false, {}, {"<default>"}},
      {"stream, none named", true, {}, {"<default>"}},
      {"the default tenant named with another", false, {"<default>", "c"}, {"<default>", "c"}},
  };
  // Each case has its own emulator, so the counters start from zero and no job is left over from
  // the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayEmulator emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    const std::string type = "vandrel-tenants";
    std::mutex mu;
    std::multiset<std::string> taken;
    JobWorkerOptions options;
    options.stream = c.stream;
    options.tenant_ids = c.tenants;
    auto zbc = Connect(emu.address());
    DBClient db(*zbc.object, type,
                Asynchronous([&](const Context&, const job::Job& job, const std::string&,
                                 const json::Value&) -> Result<json::Value> {
                  std::lock_guard lock(mu);
                  taken.insert(job.TenantId);
                  return json::Value();
                }),
                {.concurrency = options});
    Cleanup stop = db.Start();
    // Jobs arriving while the stream is open go to it rather than to the long poll.
    ASSERT_TRUE(emu.WaitFor(
        [&](const json::Value& s) {
          return Count(s, "activationCount") == 1 && (!c.stream || Count(s, "streamsOpen") == 1);
        },
        milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(200));
    json::Value jobs = json::Value::array();
    // Five jobs: two for a, one each for b and c, and one for the default tenant. A worker naming
    // a and b takes three and leaves two pending.
    for (const char* tenant : {"a", "b", "c", "a", ""}) {
      json::Value job = Job(type, kConfigOnly, R"({"#project":"p"})");
      if (*tenant != '\0') job["tenantId"] = tenant;  // none given: the default tenant
      jobs.push_back(job);
    }
    ASSERT_EQ(emu.Enqueue(jobs).size(), 5u);
    const size_t wanted = c.taken.size();
    ASSERT_TRUE(
        emu.WaitFor([&](const json::Value& s) { return Count(s, "completedCount") == int(wanted); },
                    milliseconds(10000)))
        << emu.State().dump();
    std::this_thread::sleep_for(milliseconds(300));  // nothing else comes
    const json::Value state = emu.State();
    stop();
    EXPECT_EQ(Count(state, "pending"), int(5 - wanted));
    // With the stream, the one long poll is still parked: every job went to the stream.
    if (c.stream) {
      EXPECT_EQ(Count(state, "activationCount"), 1);
    }
    // Every request must carry the configured tenants in the same order. A worker that names none
    // sends an empty list, so the default tenant is not filled in on the worker's side.
    for (const auto& activation : state["activations"]) {
      std::vector<std::string> asked;
      for (const auto& id : activation["tenantIds"]) asked.push_back(id);
      EXPECT_EQ(asked, c.tenants);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(taken, c.taken);
  }
}

// A gateway that takes a complete command and never answers costs the job the command's
// deadline: the job is then failed with the sending error, and the stop waits no longer.
TEST(JobWorker, AnUnansweredCompletionEndsAtItsDeadline) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  // The client is created directly here, not through Connect, because the test needs its own
  // command deadline.
  ZeebeSettings settings;
  settings.gateway_address = emu.address();
  settings.plaintext = true;
  settings.command_deadline = milliseconds(500);
  auto zbc = ZeebeClient::Create(settings);
  ASSERT_TRUE(zbc.ok()) << zbc.error().message();
  const std::string type = "vandrel-deadline";
  emu.Post("/hold", {{"method", "CompleteJob"}});
  ASSERT_EQ(emu.Enqueue(json::Value::array({Job(type, kConfigOnly, R"({"#project":"p"})")})).size(),
            1u);
  std::atomic<int> ran{0};
  auto db = CountingClient(**zbc, type, JobWorkerOptions(), ran);
  Cleanup stop = db->Start();
  // The command has to be at the gateway before the stop begins, so that the stop meets it
  // unanswered.
  ASSERT_TRUE(
      emu.WaitFor([](const json::Value& s) { return Count(s, "held") == 1; }, milliseconds(10000)));
  const auto begin = std::chrono::steady_clock::now();
  stop();
  // The bound is ten times the 500 ms deadline, leaving room for the fail command that follows it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(5000));
  const json::Value state = emu.State();
  ASSERT_EQ(state["failed"].size(), 1u);
  const std::string message = state["failed"][0]["errorMessage"];
  EXPECT_TRUE(message.starts_with("发请求错误,rpc error: code = DeadlineExceeded")) << message;
  // A completion that could not be sent costs one retry, 3 to 2, just as a handler error does.
  EXPECT_EQ(state["failed"][0]["retries"], 2);
  // Released only after the checks, so the deadline, not a late answer, is what ended the command.
  emu.Post("/release", {{"method", "CompleteJob"}});
  (void)(*zbc)->Close();
}

// No job is enqueued, so the poll would stay parked for its request timeout of 10 s by default;
// stopping within 3 s shows that the stop does not sit it out.
TEST(JobWorker, CloseDoesNotWaitForTheLongPoll) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  auto zbc = Connect(emu.address());
  DBClient db(*zbc.object, "vandrel-idle", Asynchronous(NoResult));
  Cleanup stop = db.Start();
  ASSERT_TRUE(emu.WaitFor([](const json::Value& s) { return Count(s, "activationCount") == 1; },
                          milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(200));  // the request is parked on the gateway
  const auto begin = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(3000));
}

// Activation failures: one standard-error line per attempt, about every 100 ms, with the
// date-time prefix; the worker starts anyway.
TEST(JobWorker, FailedActivationsGoToStandardError) {
  GatewayEmulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  struct Case {
    const char* name;
    std::string address;
    std::string type;
    std::string line;
  };
  // The first address is a free port with nothing listening, so the connection itself fails. The
  // second reaches the emulator, which refuses the empty type. The two failures are logged with
  // different wording.
  const Case cases[] = {
      {"unreachable gateway", "127.0.0.1:" + std::to_string(testing::FreePort()), "vandrel-t",
       "worker 'default' failed to open job stream: rpc error: code = Unavailable desc = "},
      {"empty job type rejected", emu.address(), "",
       "Failed to activate jobs for worker 'default': rpc error: code = InvalidArgument desc = "},
  };
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating the client succeeds even for the unreachable address; the failure shows up only
    // once the worker makes a call.
    auto zbc = Connect(c.address);
    DBClient db(*zbc.object, c.type, Asynchronous(NoResult));
    StderrCapture capture;
    const auto begin = std::chrono::steady_clock::now();
    Cleanup stop = db.Start();
    // Start only starts threads; it never waits for the gateway (an activation call may
    // wait 20 s). The bound leaves room for slow sanitizer builds.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(2000));
    std::this_thread::sleep_for(milliseconds(1000));
    // The worker is stopped before the capture, so its threads have written their last line before
    // standard error is restored.
    stop();
    const std::string text = capture.Stop();
    int lines = 0;
    size_t pos = 0;
    // Takes complete lines only and skips those without the expected text, since other output may
    // share standard error.
    for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      const std::string line = text.substr(pos, end - pos);
      if (line.find(c.line) == std::string::npos) continue;
      ++lines;
      EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      // The date takes 10 characters, the time 8 and the two spaces 2, so the message has to begin
      // at offset 20.
      EXPECT_EQ(line.find(c.line), 20u) << line;
    }
    // One second at about 100 ms an attempt gives around ten lines; 6 to 13 allows for slow or
    // uneven scheduling, yet still catches a worker that retries without pausing or gives up.
    EXPECT_GE(lines, 6) << text;
    EXPECT_LE(lines, 13) << text;
  }
}

}  // namespace
}  // namespace vandrel::worker
