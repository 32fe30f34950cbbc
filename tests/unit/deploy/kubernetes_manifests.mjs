// The Kubernetes manifests of deploy/kubernetes/: every object against the Kubernetes API's
// schemas (kubernetes-models, pinned in package-lock.json), the same objects with a field of
// the wrong type refused, and what no schema can tell: that the objects fit each other, the
// image and the service's configuration.
//
// Usage: node kubernetes_manifests.mjs MANIFEST_DIR SYSTEMD_UNIT
// Exit 77 (skipped) when the npm inputs are not installed (scripts/setup installs them).
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

const [dir, unitFile] = process.argv.slice(2);
let YAML;
try {
  YAML = await import("yaml");
  await import("kubernetes-models/v1/ConfigMap");
} catch (err) {
  console.log(`npm inputs missing (scripts/setup installs them): ${err.message}`);
  process.exit(77);
}

// kubectl reads manifests as YAML 1.1, where 0440 is an octal number.
function parseYaml(text, where) {
  const objects = [];
  for (const doc of YAML.parseAllDocuments(text, { version: "1.1" })) {
    if (doc.errors.length > 0) throw new Error(`${where}: ${doc.errors[0].message}`);
    const value = doc.toJS();
    if (value !== null) objects.push(value);
  }
  return objects;
}

const files = readdirSync(dir).filter((f) => /\.ya?ml$/.test(f)).sort();
const manifests = files.map((file) => ({
  file,
  objects: parseYaml(readFileSync(join(dir, file), "utf8"), file),
}));

// The schema's complaints about `object` ([] when there are none).
async function schemaErrors(object) {
  const { apiVersion, kind } = object;
  let model;
  try {
    model = (await import(`kubernetes-models/${apiVersion}/${kind}`))[kind];
  } catch {
    return [`no schema for ${apiVersion} ${kind}`];
  }
  try {
    new model(object).validate();
    return [];
  } catch (err) {
    return [err.message];
  }
}

test("every manifest holds objects the Kubernetes schemas accept", async (t) => {
  assert.ok(files.length > 0, `no manifests in ${dir}`);
  for (const { file, objects } of manifests) {
    await t.test(file, async () => {
      assert.ok(objects.length > 0, "no object");
      for (const object of objects) {
        assert.deepEqual(await schemaErrors(object), [], `${object.kind} ${object.metadata?.name}`);
      }
    });
  }
});

const all = manifests.flatMap((m) => m.objects);
function only(kind) {
  const found = all.filter((o) => o.kind === kind);
  assert.equal(found.length, 1, `one ${kind} in ${dir}`);
  return found[0];
}

test("a field of the wrong type is refused", async (t) => {
  // Each case: the object to take, what to change in a copy of it, the path the schema names.
  const cases = [
    ["Deployment", "replicas as text", (d) => (d.spec.replicas = "two"), "/spec/replicas"],
    ["Deployment", "container port as text",
      (d) => (d.spec.template.spec.containers[0].ports[0].containerPort = "8080"),
      "/containerPort"],
    ["Deployment", "memory limit that is no quantity",
      (d) => (d.spec.template.spec.containers[0].resources.limits.memory = "512 megabytes"),
      "/resources/limits/memory"],
    ["Deployment", "probe period with a unit",
      (d) => (d.spec.template.spec.containers[0].livenessProbe.periodSeconds = "20s"),
      "/livenessProbe/periodSeconds"],
    ["Deployment", "capabilities to drop as one text",
      (d) => (d.spec.template.spec.containers[0].securityContext.capabilities.drop = "ALL"),
      "/capabilities/drop"],
    ["Service", "port as its name", (s) => (s.spec.ports[0].port = "http"), "/spec/ports/0/port"],
    ["ConfigMap", "a data value that is no text", (c) => (c.data["vandrel.yaml"] = 8080),
      "/data/vandrel.yaml"],
    ["PodDisruptionBudget", "selector as a list",
      (p) => (p.spec.selector = [{ app: "vandrel" }]), "/spec/selector"],
  ];
  for (const [kind, name, change, path] of cases) {
    await t.test(`${kind}: ${name}`, async () => {
      const copy = structuredClone(only(kind));
      change(copy);
      const errors = await schemaErrors(copy);
      assert.equal(errors.length, 1, "refused");
      assert.match(errors[0], new RegExp(path.replace(/[.]/g, "\\.")));
    });
  }
});

test("the objects fit each other, the image and the configuration", () => {
  const deployment = only("Deployment");
  const service = only("Service");
  const budget = only("PodDisruptionBudget");
  const configMap = only("ConfigMap");
  const pod = deployment.spec.template;
  const [container] = pod.spec.containers;
  const selects = (selector) =>
    Object.entries(selector).every(([k, v]) => pod.metadata.labels[k] === v);
  assert.ok(selects(deployment.spec.selector.matchLabels), "Deployment selector");
  assert.ok(selects(service.spec.selector), "Service selector");
  assert.ok(selects(budget.spec.selector.matchLabels), "PodDisruptionBudget selector");

  // Ports by name, and the port the configuration listens on.
  const ports = new Map(container.ports.map((p) => [p.name, p.containerPort]));
  const port = (ref) => (typeof ref === "number" ? ref : ports.get(ref));
  const config = parseYaml(configMap.data["vandrel.yaml"], "vandrel.yaml")[0];
  assert.equal(port("http"), config.HTTP.Port, "the configuration's HTTP.Port");
  assert.equal(config.HTTP.Host, "0.0.0.0", "listening where the kubelet's probes reach it");
  assert.equal(config.Observability.Enable, true, "/metrics served");
  assert.equal(port(service.spec.ports[0].targetPort), config.HTTP.Port, "Service targetPort");
  assert.equal(Number(service.metadata.annotations["prometheus.io/port"]), config.HTTP.Port);

  // Liveness and the start never depend on a peer; readiness does.
  const probes = {
    startupProbe: "/livez",
    livenessProbe: "/livez",
    readinessProbe: "/readyz",
  };
  for (const [probe, path] of Object.entries(probes)) {
    assert.equal(container[probe].httpGet.path, path, probe);
    assert.equal(port(container[probe].httpGet.port), config.HTTP.Port, `${probe} port`);
  }

  // The image's command reads /etc/vandrel/vandrel.yaml.
  const volumes = new Map(pod.spec.volumes.map((v) => [v.name, v]));
  const mounts = container.volumeMounts.map((m) => ({ ...m, volume: volumes.get(m.name) }));
  const configMount = mounts.find((m) => m.mountPath === "/etc/vandrel");
  assert.equal(configMount?.volume?.configMap?.name, configMap.metadata.name);
  assert.ok("vandrel.yaml" in configMap.data);

  // Files with secrets lie in a mounted Secret; no secret is in the environment.
  const secretFiles = [config.Redis.PasswordFile];
  for (const env of container.env ?? []) {
    if (env.name.endsWith("_FILE")) secretFiles.push(env.value);
    assert.ok(!env.valueFrom?.secretKeyRef, `${env.name} takes a secret into the environment`);
    assert.ok(!/SECRET|PASSWORD|TOKEN$/.test(env.name) || env.name.endsWith("_FILE"), env.name);
  }
  for (const file of secretFiles) {
    const mount = mounts.find((m) => file.startsWith(m.mountPath + "/"));
    assert.ok(mount?.volume?.secret, `${file} is in a mounted Secret`);
    assert.equal(mount.readOnly, true);
  }

  // The stop's budget: what the systemd unit allows for it, and the kubelet more.
  const stopBudget = Number(/^TimeoutStopSec=(\d+)$/m.exec(readFileSync(unitFile, "utf8"))[1]);
  assert.ok(pod.spec.terminationGracePeriodSeconds > stopBudget,
    `terminationGracePeriodSeconds ${pod.spec.terminationGracePeriodSeconds} <= ${stopBudget}`);
});
