'use strict';
// A Zeebe gateway emulator for tests and benchmarks. It speaks the official gateway protocol
// (the .proto of the pinned zeebe-node package) on 127.0.0.1 and keeps jobs in memory:
//   ActivateJobs  long polling: answers as soon as a job of the type is available, or ends
//                 the stream empty after requestTimeout (10 s when 0, at once when < 0)
//   StreamActivatedJobs  job push: while a stream of the type is open and ready to take more
//                 (its flow control says so), jobs are pushed to it as they become
//                 available, round robin over the open streams, before any long poll
//                 Both hand out only jobs of the tenants the request names in tenantIds, and a
//                 request that names none gets the default tenant's ("<default>"), as a
//                 multi-tenant gateway does.
//   CompleteJob   records the job's variables text as received
//   FailJob       records the command; the job is queued again while retries > 0, after
//                 its retryBackOff when it has one
//   Topology      one broker, one partition
// An activated job that is neither completed nor failed within its activation timeout is
// queued again and counted as redelivered when it is handed out again.
//
// Control surface (HTTP, 127.0.0.1 only):
//   POST /jobs          {"jobs":[job...]} or one job, or {"count":n,"job":job}; a job is
//                       {type, bpmnProcessId, elementId, customHeaders, variables, retries,
//                       tenantId}; customHeaders and variables are JSON texts or values;
//                       tenantId is "<default>" when not given.
//                       Answers {"keys":[...]} (keys are decimal texts).
//   GET  /state         completed, failed, activations, timedOut, pending and active counts
//                       (plus jobsActivated: jobs handed out in all; redelivered: hand-outs of
//                       jobs whose earlier activation timed out)
//   GET  /stats         the counts only
//   GET  /latency       {"count","activated":{"p50","p99"},"created":{"p50","p99"}}:
//                       milliseconds to completion of the completed jobs, from their last
//                       activation and from their creation
//   POST /faults        {"method":"CompleteJob","code":14,"details":"...","times":1}: the
//                       next calls of the method fail with that status
//   POST /hold          {"method":"CompleteJob"}: calls of the method (CompleteJob, FailJob)
//                       get no answer until released, as from a gateway that is slow to
//                       answer; GET /stats counts them as "held"
//   POST /release       {"method":"CompleteJob"}: answers the held calls in order and stops
//                       holding
//   POST /reset         forgets every job and record
//   POST /oauth/token   OAuth client-credentials token endpoint (with --client-id/-secret)
//   POST /oauth/revoke  invalidates every token issued so far
//
// Usage: node emulator.js [--grpc-port N] [--http-port N] [--client-id ID --client-secret S]
//                         [--activation-timeout-ms N] [--state-file PATH]
// Port 0 (the default) takes any free port. The chosen ports are printed as one JSON line
// on standard output: {"grpcPort":N,"httpPort":N}. With client credentials, every gRPC call
// must carry "authorization: Bearer <token>" with a token issued and not revoked.
// --activation-timeout-ms caps the activation timeout a worker asks for (the activations
// record keeps the asked value), so a job held by a killed worker comes back in seconds.
// --state-file keeps the jobs and records across a restart, as a broker keeps them while its
// gateway restarts: the state is written there on SIGTERM and read back at start; active
// jobs keep their deadlines.
// The emulator exits when its parent process ends, so it never outlives its test.

const fs = require('fs');
const path = require('path');
const http = require('http');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const args = parseArgs(process.argv.slice(2));
const protoPath = path.join(path.dirname(require.resolve('zeebe-node/package.json')),
                            'proto', 'zeebe.proto');
const definition = protoLoader.loadSync(protoPath, {
  keepCase: true, longs: String, enums: String, defaults: true, oneofs: true,
});
const gateway = grpc.loadPackageDefinition(definition).gateway_protocol;

function parseArgs(argv) {
  const out = {grpcPort: 0, httpPort: 0, clientId: '', clientSecret: '', timeoutCap: 0,
               stateFile: ''};
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--grpc-port': out.grpcPort = Number(value); break;
      case '--http-port': out.httpPort = Number(value); break;
      case '--client-id': out.clientId = value; break;
      case '--client-secret': out.clientSecret = value; break;
      case '--activation-timeout-ms': out.timeoutCap = Number(value); break;
      case '--state-file': out.stateFile = value; break;
      default:
        process.stderr.write(`unknown argument ${argv[i]}\n`);
        process.exit(2);
    }
  }
  return out;
}

// ---- State ------------------------------------------------------------------------------------

let nextKey = 2251799813685249n;
let pending = [];             // jobs ready to be activated, in arrival order
let active = new Map();       // key -> {job, timer}
let waiters = [];             // parked long polls: {call, request, timer}
let created = new Map();      // key -> when the job was enqueued (performance.now())
let streams = [];             // open job streams: {call, request, ready}
let streamsOpened = 0;
let completed = [];           // {key, variables, elementId, tenantId}
let failed = [];              // {key, retries, errorMessage, retryBackOff}
let backingOff = new Set();   // failed jobs waiting out their retryBackOff
let activations = [];         // {type, worker, timeout, maxJobsToActivate, requestTimeout,
                              //  tenantIds, ...}
let timedOut = 0;
let jobsActivated = 0;
let redelivered = 0;
let timedOutKeys = new Set(); // jobs queued again by a timeout and not handed out since
let faults = new Map();       // method -> {code, details, times}
let held = new Map();         // method -> calls waiting for their answer until released
const tokens = new Set();
let tokenRequests = 0;
let unauthenticated = 0;

const kDefaultTenant = '<default>';

function asText(v, fallback) {
  if (v === undefined || v === null) return fallback;
  return typeof v === 'string' ? v : JSON.stringify(v);
}

function newJob(fields) {
  const key = (nextKey++).toString();
  return {
    key,
    type: fields.type ?? '',
    processInstanceKey: key,
    bpmnProcessId: fields.bpmnProcessId ?? 'process',
    processDefinitionVersion: 1,
    processDefinitionKey: '1',
    elementId: fields.elementId ?? 'Task_1',
    elementInstanceKey: key,
    customHeaders: asText(fields.customHeaders, '{}'),
    worker: '',
    retries: fields.retries ?? 3,
    deadline: '0',
    variables: asText(fields.variables, '{}'),
    tenantId: fields.tenantId ?? kDefaultTenant,
  };
}

// Whether `job` is one a request of `type` for the tenants `tenantIds` may be handed.
function wanted(job, type, tenantIds) {
  const tenants = tenantIds && tenantIds.length > 0 ? tenantIds : [kDefaultTenant];
  return job.type === type && tenants.includes(job.tenantId);
}

function takeFault(method) {
  const f = faults.get(method);
  if (!f) return null;
  if (--f.times <= 0) faults.delete(method);
  return {code: f.code, details: f.details};
}

function authorized(call) {
  if (!args.clientId) return true;
  const header = call.metadata.get('authorization')[0] || '';
  const ok = header.startsWith('Bearer ') && tokens.has(header.slice(7));
  if (!ok) unauthenticated++;
  return ok;
}

const kUnauthenticated = {code: grpc.status.UNAUTHENTICATED, details: 'invalid or missing token'};

// Moves up to `max` pending jobs of `type` and the tenants `tenantIds` to the active set.
function take(type, tenantIds, max, worker, timeout) {
  const out = [];
  const rest = [];
  for (const job of pending) {
    if (out.length < max && wanted(job, type, tenantIds)) out.push(job);
    else rest.push(job);
  }
  pending = rest;
  if (args.timeoutCap > 0) timeout = Math.min(timeout, args.timeoutCap);
  for (const job of out) {
    job.worker = worker;
    job.deadline = String(Date.now() + timeout);
    jobsActivated++;
    if (timedOutKeys.delete(job.key)) redelivered++;
    arm(job);
  }
  return out;
}

// Queues the active job again when its deadline passes first.
function arm(job) {
  const timer = setTimeout(() => {
    if (active.get(job.key)?.job === job) {
      active.delete(job.key);
      timedOut++;
      timedOutKeys.add(job.key);
      enqueue(job);
    }
  }, Math.max(0, Number(job.deadline) - Date.now()));
  timer.unref();
  active.set(job.key, {job, timer, at: performance.now()});
}

function enqueue(job) {
  pending.push(job);
  serveWaiters();
}

// Pushes pending jobs to the open streams of their type that can take more, one job per
// stream in turn.
function serveStreams() {
  let pushed = true;
  while (pushed) {
    pushed = false;
    for (const st of streams) {
      if (!st.ready || st.call.cancelled) continue;
      const r = st.request;
      const [job] = take(r.type, r.tenantIds, 1, r.worker, Number(r.timeout));
      if (!job) continue;
      pushed = true;
      st.ready = st.call.write(job);
    }
  }
}

function serveWaiters() {
  serveStreams();
  const still = [];
  for (const w of waiters) {
    if (w.call.cancelled) continue;
    const r = w.request;
    const jobs = pending.some((j) => wanted(j, r.type, r.tenantIds))
        ? take(r.type, r.tenantIds, r.maxJobsToActivate, r.worker, Number(r.timeout)) : [];
    if (jobs.length > 0) {
      clearTimeout(w.timer);
      w.call.write({jobs});
      w.call.end();
    } else {
      still.push(w);
    }
  }
  waiters = still;
}

// ---- gRPC service -----------------------------------------------------------------------------

const service = {
  ActivateJobs(call) {
    const r = call.request;
    activations.push({
      type: r.type, worker: r.worker, timeout: Number(r.timeout),
      maxJobsToActivate: r.maxJobsToActivate, requestTimeout: Number(r.requestTimeout),
      fetchVariable: r.fetchVariable, tenantIds: r.tenantIds, at: Date.now(),
    });
    if (!authorized(call)) return call.emit('error', kUnauthenticated);
    const fault = takeFault('ActivateJobs');
    if (fault) return call.emit('error', fault);
    if (!r.type) {
      return call.emit('error', {code: grpc.status.INVALID_ARGUMENT,
                                 details: 'expected a job type, got an empty one'});
    }
    if (r.maxJobsToActivate < 1) {
      return call.emit('error', {code: grpc.status.INVALID_ARGUMENT,
                                 details: `maxJobsToActivate must be at least 1, got ${r.maxJobsToActivate}`});
    }
    const jobs = take(r.type, r.tenantIds, r.maxJobsToActivate, r.worker, Number(r.timeout));
    if (jobs.length > 0) {
      call.write({jobs});
      call.end();
      return;
    }
    let wait = Number(r.requestTimeout);
    if (wait < 0) return call.end();
    if (wait === 0) wait = 10000;
    const waiter = {call, request: r, timer: null};
    waiter.timer = setTimeout(() => {
      waiters = waiters.filter((w) => w !== waiter);
      call.end();
    }, wait);
    call.on('cancelled', () => {
      clearTimeout(waiter.timer);
      waiters = waiters.filter((w) => w !== waiter);
    });
    waiters.push(waiter);
  },

  StreamActivatedJobs(call) {
    const r = call.request;
    if (!authorized(call)) return call.emit('error', kUnauthenticated);
    const fault = takeFault('StreamActivatedJobs');
    if (fault) return call.emit('error', fault);
    if (!r.type) {
      return call.emit('error', {code: grpc.status.INVALID_ARGUMENT,
                                 details: 'expected a job type, got an empty one'});
    }
    streamsOpened++;
    const st = {call, request: r, ready: true};
    streams.push(st);
    const close = () => { streams = streams.filter((x) => x !== st); };
    call.on('cancelled', close);
    call.on('error', close);
    call.on('drain', () => { st.ready = true; serveWaiters(); });
    serveWaiters();
  },

  CompleteJob(call, callback) {
    if (!authorized(call)) return callback(kUnauthenticated);
    const fault = takeFault('CompleteJob');
    if (fault) return callback(fault);
    const {jobKey, variables} = call.request;
    const entry = active.get(jobKey);
    if (!entry) {
      return callback({code: grpc.status.NOT_FOUND, details: `job ${jobKey} is not activated`});
    }
    if (variables !== '') {
      let parsed;
      try { parsed = JSON.parse(variables); } catch (e) { parsed = undefined; }
      if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
        return callback({code: grpc.status.INVALID_ARGUMENT,
                         details: 'variables must be a JSON object'});
      }
    }
    clearTimeout(entry.timer);
    active.delete(jobKey);
    // Latencies in milliseconds of the monotonic clock, with fractions.
    const now = performance.now();
    completed.push({key: jobKey, variables, elementId: entry.job.elementId,
                    tenantId: entry.job.tenantId, at: Date.now(),
                    fromActivation: now - entry.at, fromCreation: now - created.get(jobKey)});
    callback(null, {});
  },

  FailJob(call, callback) {
    if (!authorized(call)) return callback(kUnauthenticated);
    const fault = takeFault('FailJob');
    if (fault) return callback(fault);
    const {jobKey, retries, errorMessage, retryBackOff} = call.request;
    const entry = active.get(jobKey);
    if (!entry) {
      return callback({code: grpc.status.NOT_FOUND, details: `job ${jobKey} is not activated`});
    }
    clearTimeout(entry.timer);
    active.delete(jobKey);
    const backOff = Number(retryBackOff || 0);
    failed.push({key: jobKey, retries, errorMessage, retryBackOff: backOff, at: Date.now()});
    if (retries > 0) {
      entry.job.retries = retries;
      if (backOff > 0) {
        // Held back as the broker does: counted as pending, handed out after the back-off.
        backingOff.add(entry.job);
        setTimeout(() => {
          if (!backingOff.delete(entry.job)) return;
          enqueue(entry.job);
        }, backOff);
      } else {
        enqueue(entry.job);
      }
    }
    callback(null, {});
  },

  Topology(call, callback) {
    if (!authorized(call)) return callback(kUnauthenticated);
    callback(null, {
      brokers: [{nodeId: 0, host: '127.0.0.1', port: boundGrpcPort, version: 'emulator',
                 partitions: [{partitionId: 1, role: 'LEADER', health: 'HEALTHY'}]}],
      clusterSize: 1, partitionsCount: 1, replicationFactor: 1, gatewayVersion: 'emulator',
    });
  },
};

// Calls of a held method wait (see POST /hold) before they are handled.
function holdable(method, handle) {
  return (call, callback) => {
    const queue = held.get(method);
    if (queue) queue.push(() => handle(call, callback));
    else handle(call, callback);
  };
}
service.CompleteJob = holdable('CompleteJob', service.CompleteJob);
service.FailJob = holdable('FailJob', service.FailJob);

// ---- Control surface --------------------------------------------------------------------------

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {'Content-Type': 'application/json'});
  res.end(text);
}

function counts() {
  return {
    pending: pending.length + backingOff.size, active: active.size, completedCount: completed.length,
    failedCount: failed.length, activationCount: activations.length, timedOut,
    held: [...held.values()].reduce((n, q) => n + q.length, 0),
    streamsOpened, streamsOpen: streams.length,
    jobsActivated, redelivered, tokenRequests, unauthenticated,
  };
}

function handleControl(req, res, body) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const route = `${req.method} ${url.pathname}`;
  if (route === 'POST /oauth/token') {
    tokenRequests++;
    const form = new URLSearchParams(body);
    if (form.get('grant_type') !== 'client_credentials' ||
        form.get('client_id') !== args.clientId || form.get('client_secret') !== args.clientSecret) {
      return reply(res, 401, {error: 'invalid_client'});
    }
    const token = `token-${tokenRequests}`;
    tokens.add(token);
    return reply(res, 200, {access_token: token, token_type: 'Bearer', expires_in: 3600,
                            audience: form.get('audience')});
  }
  let input = {};
  if (body.length > 0) {
    try { input = JSON.parse(body); } catch (e) { return reply(res, 400, {error: e.message}); }
  }
  switch (route) {
    case 'POST /jobs': {
      let requested;
      if (Array.isArray(input.jobs)) requested = input.jobs;
      else if (input.count !== undefined) requested = Array.from({length: input.count}, () => input.job);
      else requested = [input];
      const jobs = requested.map(newJob);
      const now = performance.now();
      for (const j of jobs) created.set(j.key, now);
      pending.push(...jobs);
      serveWaiters();
      return reply(res, 200, {keys: jobs.map((j) => j.key)});
    }
    case 'GET /state':
      return reply(res, 200, {...counts(), completed, failed, activations});
    case 'GET /stats':
      return reply(res, 200, counts());
    case 'GET /latency': {
      const percentiles = (ms) => {
        ms.sort((a, b) => a - b);
        const at = (p) => (ms.length ? ms[Math.min(ms.length - 1, Math.floor(p * ms.length))] : 0);
        return {p50: at(0.5), p99: at(0.99)};
      };
      return reply(res, 200, {
        count: completed.length,
        activated: percentiles(completed.map((c) => c.fromActivation)),
        created: percentiles(completed.map((c) => c.fromCreation)),
      });
    }
    case 'POST /faults':
      faults.set(input.method, {code: input.code, details: input.details ?? 'injected fault',
                                times: input.times ?? 1});
      return reply(res, 200, {});
    case 'POST /hold':
      if (!held.has(input.method)) held.set(input.method, []);
      return reply(res, 200, {});
    case 'POST /release': {
      const queue = held.get(input.method) ?? [];
      held.delete(input.method);
      for (const answer of queue) answer();
      return reply(res, 200, {released: queue.length});
    }
    case 'POST /oauth/revoke':
      tokens.clear();
      return reply(res, 200, {});
    case 'POST /reset':
      for (const {timer} of active.values()) clearTimeout(timer);
      pending = []; active = new Map(); completed = []; failed = []; activations = [];
      backingOff = new Set();
      for (const queue of held.values()) for (const answer of queue) answer();
      held = new Map();
      timedOut = 0; faults = new Map(); tokenRequests = 0; unauthenticated = 0;
      jobsActivated = 0; redelivered = 0; timedOutKeys = new Set(); streamsOpened = 0;
      created = new Map();
      return reply(res, 200, {});
    default:
      return reply(res, 404, {error: `no route ${route}`});
  }
}

// ---- State across restarts --------------------------------------------------------------------

function saveState() {
  const state = {
    nextKey: nextKey.toString(), pending: [...pending, ...backingOff], active: [...active.values()].map((e) => e.job),
    completed, failed, activations, timedOut, jobsActivated, redelivered,
    timedOutKeys: [...timedOutKeys],
  };
  fs.writeFileSync(args.stateFile, JSON.stringify(state));
}

function loadState() {
  if (!args.stateFile || !fs.existsSync(args.stateFile)) return;
  const state = JSON.parse(fs.readFileSync(args.stateFile, 'utf8'));
  nextKey = BigInt(state.nextKey);
  pending = state.pending;
  completed = state.completed;
  failed = state.failed;
  activations = state.activations;
  timedOut = state.timedOut;
  jobsActivated = state.jobsActivated;
  redelivered = state.redelivered;
  timedOutKeys = new Set(state.timedOutKeys);
  for (const job of state.active) arm(job);
}

// ---- Start ------------------------------------------------------------------------------------

loadState();

let boundGrpcPort = 0;
// A broker configured for large messages: jobs and completions above gRPC's 4 MiB default.
const server = new grpc.Server({'grpc.max_receive_message_length': 64 << 20});
server.addService(gateway.Gateway.service, service);
server.bindAsync(`127.0.0.1:${args.grpcPort}`, grpc.ServerCredentials.createInsecure(),
                 (err, port) => {
  if (err) {
    process.stderr.write(`cannot bind the gRPC port: ${err.message}\n`);
    process.exit(1);
  }
  boundGrpcPort = port;
  const control = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => handleControl(req, res, Buffer.concat(chunks).toString('utf8')));
  });
  control.listen(args.httpPort, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({grpcPort: port, httpPort: control.address().port}) + '\n');
  });
});

// Ends with its parent (the test), even when the parent dies without stopping it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500);
process.on('SIGTERM', () => {
  if (args.stateFile) saveState();
  process.exit(0);
});
