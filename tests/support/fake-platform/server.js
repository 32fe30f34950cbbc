'use strict';
// A fake of the platform's HTTP services for tests: it records every request it receives and
// answers from a table of canned responses that the test sets.
//
// Usage: node server.js [--listeners N]
// Listens on N (default 1) free ports of 127.0.0.1 and prints them as one JSON line on
// standard output: {"ports":[p1,...]}. Every port serves the same table and record; each
// recorded request says on which port it arrived.
//
// Control surface (on any port):
//   POST /__fake/routes    {"routes":[route...]} replaces the table. A route is
//                          {method, path, status, headers, body, json, delayMs}: it answers
//                          requests whose method is `method` (or any method when absent or "*")
//                          and whose raw path (before "?") is `path`; the answer has `status`
//                          (200 when absent), the `headers`, and `body` as text, or `json`
//                          written as JSON under "Content-Type: application/json"; the answer
//                          is sent after `delayMs` milliseconds. With `streamBytes` the body is
//                          that many bytes of "a", streamed in 64 KiB chunks as the client
//                          reads them (chunked, no Content-Length), until the client leaves.
//                          A route with `url` instead of
//                          `path` answers only that raw request target, query included. The
//                          first route that matches answers.
//   GET  /__fake/requests  {"requests":[{port, method, url, path, query, headers, rawHeaders,
//                          body, bodyHex}]}: what was received, oldest first; `url` is the raw
//                          request target, `query` the decoded parameters in the order sent,
//                          `body` the body read as UTF-8 and `bodyHex` its bytes in hex.
//   POST /__fake/take      the same as GET /__fake/requests, and forgets the record.
//   POST /__fake/reset     forgets the table and the record.
// A request that matches no route is answered 404 "no route for <method> <path>".
// The server exits when its parent process ends, so it never outlives its test.

const http = require('http');

let routes = [];
let requests = [];

function listeners() {
  const i = process.argv.indexOf('--listeners');
  return i >= 0 ? Number(process.argv[i + 1]) : 1;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function send(res, status, headers, body) {
  res.writeHead(status, headers);
  res.end(body);
}

function stream(res, status, headers, bytes) {
  res.writeHead(status, headers);
  const chunk = Buffer.alloc(65536, 'a');
  let left = bytes;
  const pump = () => {
    while (left > 0 && !res.destroyed) {
      const n = Math.min(left, chunk.length);
      left -= n;
      if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return res.once('drain', pump);
    }
    if (!res.destroyed) res.end();
  };
  pump();
}

function control(req, res, path, body) {
  if (req.method === 'POST' && path === '/__fake/routes') {
    routes = JSON.parse(body).routes || [];
    return send(res, 200, {'Content-Type': 'application/json'}, '{}');
  }
  if (req.method === 'GET' && path === '/__fake/requests') {
    return send(res, 200, {'Content-Type': 'application/json'}, JSON.stringify({requests}));
  }
  if (req.method === 'POST' && path === '/__fake/take') {
    const taken = requests;
    requests = [];
    return send(res, 200, {'Content-Type': 'application/json'}, JSON.stringify({requests: taken}));
  }
  if (req.method === 'POST' && path === '/__fake/reset') {
    routes = [];
    requests = [];
    return send(res, 200, {'Content-Type': 'application/json'}, '{}');
  }
  return send(res, 404, {}, 'unknown control call');
}

async function handle(req, res, port) {
  const bytes = await readBody(req);
  const body = bytes.toString('utf8');
  const q = req.url.indexOf('?');
  const path = q >= 0 ? req.url.slice(0, q) : req.url;
  if (path.startsWith('/__fake/')) return control(req, res, path, body);

  const query = [];
  if (q >= 0) {
    for (const [name, value] of new URLSearchParams(req.url.slice(q + 1))) query.push([name, value]);
  }
  const rawHeaders = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  requests.push({port, method: req.method, url: req.url, path, query, headers: req.headers,
                 rawHeaders, body, bodyHex: bytes.toString('hex')});

  const route = routes.find((r) => (!r.method || r.method === '*' || r.method === req.method) &&
                                   (r.url !== undefined ? r.url === req.url : r.path === path));
  if (!route) return send(res, 404, {'Content-Type': 'text/plain'}, `no route for ${req.method} ${path}`);
  const headers = Object.assign({}, route.headers || {});
  let text = route.body || '';
  if (route.json !== undefined) {
    text = JSON.stringify(route.json);
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
      headers['Content-Type'] = 'application/json';
    }
  }
  if (route.streamBytes !== undefined) return stream(res, route.status || 200, headers, route.streamBytes);
  const answer = () => send(res, route.status || 200, headers, text);
  if (route.delayMs) setTimeout(answer, route.delayMs); else answer();
}

const servers = [];
const ports = [];
let pending = listeners();
for (let i = 0; i < listeners(); i++) {
  const server = http.createServer((req, res) => {
    handle(req, res, server.address().port).catch((e) => send(res, 500, {}, String(e)));
  });
  servers.push(server);
  server.listen(0, '127.0.0.1', () => {
    ports[i] = server.address().port;
    if (--pending === 0) process.stdout.write(JSON.stringify({ports}) + '\n');
  });
}

// Ends with its parent (the test), even when the parent dies without stopping it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();
