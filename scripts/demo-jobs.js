'use strict';
// The demo's sample jobs: submits them to the gateway emulator's control surface, waits
// until each has been completed or failed, and prints every outcome.
// Usage: node scripts/demo-jobs.js <emulator-http-port> <job-type> <pg-port> <mysql-port> <password>
const http = require('http');

const [port, type, pgPort, mysqlPort, password] = process.argv.slice(2);

function call(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port: Number(port), method, path,
                              headers: {'Content-Type': 'application/json'}}, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Node settings as the flow designer writes them: templates in the values. "insert" writes
// the mapped columns; "update" finds the row by the key mapping's column (insert-or-update),
// so the device column is a plain mapping for an insert and the key for an update. Every kind
// of template is used: paths (${...} and {{...}}), scripts ({#...#} and <js>...</js> with
// moment.js and Lodash), and platform-backed references: a system variable of the project,
// a user record named by the "#$inspector" reference object, and the time.
function settings(kind, table, sendType) {
  return {
    driverName: kind,
    host: '127.0.0.1',
    port: Number(kind === 'postgres' ? pgPort : mysqlPort),
    username: kind === 'postgres' ? 'postgres' : 'root',
    password,
    dbName: 'vandrel',
    tableName: table,
    sendType,
    tags: [
      {srcField: '${device.id}', destField: 'device', isPrimaryKey: sendType === 'update'},
      {srcField: '{{temperature}}', destField: 'temperature'},
      {srcField: '{#${temperature} > ${#$systemVariable.limit} ? "hot" : "normal"#}',
       destField: 'state'},
      {srcField: '<js>moment(${ts}).utc().format("YYYY-MM-DD HH:mm")</js>', destField: 'seen_at'},
      {srcField: '<js>_.upperFirst("reading of " + ${device.name})</js>', destField: 'note'},
      {srcField: '${#$inspector.name}', destField: 'checked_by'},
      {srcField: '${#$time}', destField: 'checked_at'},
    ],
  };
}

function job(title, config, variables) {
  return {title, type, bpmnProcessId: 'demo-flow', elementId: 'Write_Reading', retries: 3,
          customHeaders: {config: JSON.stringify(config)},
          variables: {'#project': 'demo', '#$inspector': {id: 'u7', _tableName: 'user'},
                      ...variables}};
}

const jobs = [
  job('PostgreSQL insert', settings('postgres', 'demo_readings', 'insert'),
      {device: {id: 'dev-1', name: '锅炉 1'}, temperature: 21.5, ts: 1765785600000}),
  job('PostgreSQL update by key (same device)', settings('postgres', 'demo_readings', 'update'),
      {device: {id: 'dev-1', name: '锅炉 1'}, temperature: 35, ts: 1765789200000}),
  job('MariaDB insert', settings('mysql', 'demo_readings', 'insert'),
      {device: {id: 'dev-2', name: 'pump "A"'}, temperature: 18.25, ts: 1765785600000}),
  job('a table that does not exist (fails)', settings('postgres', 'no_such_table', 'insert'),
      {device: {id: 'dev-3', name: 'x'}, temperature: 1, ts: 0}),
  job('a variable the flow does not have (fails)', settings('postgres', 'demo_readings', 'insert'),
      {temperature: 1, ts: 0}),
];

(async () => {
  const {keys} = await call('POST', '/jobs', {jobs});
  const deadline = Date.now() + 30000;
  let state;
  for (;;) {
    state = await call('GET', '/state');
    const done = new Set([...state.completed, ...state.failed].map((r) => String(r.key)));
    if (keys.every((k) => done.has(String(k)))) break;
    if (Date.now() > deadline) {
      console.log('jobs still open after 30 s');
      process.exit(1);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  keys.forEach((key, i) => {
    const ok = state.completed.find((r) => String(r.key) === String(key));
    const failed = state.failed.filter((r) => String(r.key) === String(key)).pop();
    console.log(`- ${jobs[i].title}: ` +
                (ok ? 'completed' : `failed (retries left ${failed.retries}): ${failed.errorMessage}`));
  });
})().catch((e) => { console.error(e); process.exit(1); });
