// The peers of the page tests, all on loopback: the program itself (started
// headless on a temporary data folder, in a home of its own), ss-server, and
// one HTTP server that serves subscriptions, a test target and an
// OpenAI-style chat stub.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const ssMethod = "aes-256-gcm";
export const ssPassword = "test-pw";

// Polls `probe` until it answers something truthy, at most `ms`.
export async function until(probe, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Where test processes claim the ports they drew; the C++ tests' support
// (koru_test::free_port) claims in the same place, the same way: a file named
// after the port holding the claiming process's id, good while it lives.
const portClaims = "/tmp/koru-test-ports";

function claimPort(port) {
  try {
    fs.mkdirSync(portClaims, { recursive: true, mode: 0o1777 });
  } catch {
    return true;
  }
  const file = path.join(portClaims, String(port));
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.writeFileSync(file, String(process.pid), { flag: "wx", mode: 0o666 });
      return true;
    } catch (e) {
      if (e.code !== "EEXIST") return true;
    }
    const owner = Number.parseInt(fs.readFileSync(file, "utf8"), 10);
    if (owner === process.pid) return false;
    if (owner > 0) {
      try {
        process.kill(owner, 0);
        return false;
      } catch (e) {
        if (e.code === "EPERM") return false;
      }
    }
    fs.rmSync(file, { force: true });
  }
  return false;
}

function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

let draws = (process.pid * 2654435761) >>> 0;

// A port for a peer or the program to listen on, drawn outside the kernel's
// range for outgoing connections: a port a bind to 0 hands out is also the
// local port the kernel gives the next outgoing connection of any process,
// so in a parallel run another test's client could hold it by the time the
// program binds it.
export async function freePort() {
  let [low, high] = [32768, 60999];
  try {
    const range = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (range.length === 2 && range[0] <= range[1]) [low, high] = range;
  } catch {}
  const below = low > 10000 ? low - 10000 : 0;
  const above = high < 65535 ? 65535 - high : 0;
  for (let i = 0; i < 200 && below + above > 0; i++) {
    draws = (draws + 1) >>> 0;
    const n = Number((BigInt(draws) * 2654435761n) % BigInt(below + above));
    const port = n < below ? 10000 + n : high + 1 + (n - below);
    if ((await bindable(port)) && claimPort(port)) return port;
  }
  throw new Error("no free port outside the kernel's range for outgoing connections");
}

function accepting(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), "pendra-page-" + name + "-"));
}

export function ssLink(port, name) {
  const user = Buffer.from(ssMethod + ":" + ssPassword).toString("base64url");
  return "ss://" + user + "@127.0.0.1:" + port + "#" + encodeURIComponent(name);
}

// A child that is ended when the test ends; every wait has a deadline.
class Child {
  constructor(argv, options) {
    this.output = "";
    this.proc = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    for (const stream of [this.proc.stdout, this.proc.stderr]) stream.on("data", (d) => (this.output += d.toString()));
  }
  async stop(ms = 20000) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), ms);
    const ended = await this.exited;
    clearTimeout(timer);
    return ended;
  }
}

export async function startSs(dir) {
  let last = "";
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const child = new Child(["/usr/bin/ss-server", "-s", "127.0.0.1", "-p", String(port), "-k", ssPassword, "-m", ssMethod], {
      cwd: dir,
    });
    try {
      await until(async () => child.proc.exitCode !== null || (await accepting(port)), 5000, "ss-server on " + port);
    } catch {
      // counted below
    }
    if (child.proc.exitCode === null && (await accepting(port))) return { port, child };
    last = child.output;
    await child.stop();
  }
  throw new Error("ss-server does not start: " + last);
}

// The HTTP peer. `files` maps a path to a body; /hold answers its headers
// and one chunk and stays open until release(); /v1/chat/completions answers
// like a chat service and records what it was asked.
export async function startWeb() {
  const files = new Map();
  const held = [];
  const chats = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/status/204") {
      res.writeHead(204).end();
    } else if (url.pathname === "/json/") {
      // The exit-IP lookup, as the program asks it.
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ status: "success", query: "127.0.0.1", country: "本机", countryCode: "ZZ", city: "回环", isp: "loopback" }));
    } else if (url.pathname === "/hold") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.write(Buffer.alloc(64 * 1024, 7));
      held.push(res);
    } else if (url.pathname === "/v1/chat/completions" && req.method === "POST") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        chats.push({ headers: req.headers, body: JSON.parse(body) });
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: "stub answer: 已为你准备好" } }], model: "stub-model" }));
      });
    } else if (files.has(url.pathname)) {
      res.writeHead(200, { "Content-Type": "text/plain" }).end(files.get(url.pathname));
    } else {
      res.writeHead(404).end("not found");
    }
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const port = server.address().port;
  return {
    port,
    url: (p) => "http://127.0.0.1:" + port + p,
    chats,
    serve(p, body) {
      files.set(p, body);
      return "http://127.0.0.1:" + port + p;
    },
    subscription(p, links) {
      return this.serve(p, Buffer.from(links.join("\n") + "\n").toString("base64"));
    },
    release() {
      for (const r of held.splice(0)) r.end();
    },
    async close() {
      this.release();
      server.closeAllConnections();
      server.close();
    },
  };
}

// One GET through an HTTP proxy at `proxy` ("127.0.0.1:PORT"). With `hold`
// it resolves once the first bytes came, leaving the response open.
export function getThrough(proxy, target, { hold = false, ms = 20000 } = {}) {
  const [host, port] = [proxy.slice(0, proxy.lastIndexOf(":")), Number(proxy.slice(proxy.lastIndexOf(":") + 1))];
  return new Promise((resolve, reject) => {
    const req = http.get({ host, port, path: target, headers: { Host: new URL(target).host }, timeout: ms }, (res) => {
      if (hold) {
        // Held open: no time limit from here on, and an abort is expected.
        req.setTimeout(0);
        res.on("error", () => {});
        res.once("data", () => resolve({ status: res.statusCode, response: res, request: req }));
        return;
      }
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("timeout", () => req.destroy(new Error("no answer through " + proxy)));
    req.on("error", reject);
  });
}

// The folders one program (or a first and a second start) sees.
export class Home {
  constructor() {
    this.root = tempDir("home");
    this.data = path.join(this.root, "data");
    this.home = path.join(this.root, "home");
    this.runtime = path.join(this.root, "run");
    for (const d of [this.data, this.home, this.runtime]) fs.mkdirSync(d, { recursive: true });
    fs.chmodSync(this.runtime, 0o700);
  }
  // Every remote endpoint of the program points at a closed loopback port.
  env() {
    const env = { ...process.env };
    for (const k of ["APPDATA", "DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"])
      delete env[k];
    return {
      ...env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, ".config"),
      XDG_DATA_HOME: path.join(this.home, ".local/share"),
      XDG_STATE_HOME: path.join(this.home, ".local/state"),
      XDG_CACHE_HOME: path.join(this.home, ".cache"),
      XDG_RUNTIME_DIR: this.runtime,
      GSETTINGS_BACKEND: "memory",
      TARVO_STATS_BASE: "http://127.0.0.1:1",
      TARVO_DIAGNOSTICS_BASE: "http://127.0.0.1:1",
      TARVO_EGRESS_CHECK: "127.0.0.1:1",
    };
  }
  settings(values) {
    fs.writeFileSync(path.join(this.data, "app_settings.json"), JSON.stringify(values));
  }
  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export const pendraBin = process.env.PENDRA_BIN || path.resolve(import.meta.dirname, "../../../../build/app/pendra");
// The stand-in Xray program (tarvo-engine's fake_xray), for a node only Xray serves.
export const fakeXray = process.env.PENDRA_FAKE_XRAY || path.resolve(import.meta.dirname, "../../../../build/tarvo-engine/fake_xray");

// `pendra --headless --data-dir DATA ARGS` with `env` over the home's,
// resolved once it printed its boot address.
export async function startPendra(home, args = [], env = {}) {
  const child = new Child([pendraBin, "--headless", "--data-dir", home.data, ...args], { env: { ...home.env(), ...env } });
  const boot = await until(
    () => {
      if (child.proc.exitCode !== null) throw new Error("pendra ended early: " + child.output);
      const m = /^boot (http:\/\/127\.0\.0\.1:\d+\/boot\?t=[0-9a-f]+)$/m.exec(child.output);
      return m && m[1];
    },
    60000,
    "the boot address",
  );
  child.boot = boot;
  child.origin = new URL(boot).origin;
  return child;
}

// A second start on the same folders, as the desktop starts it for a link.
export async function secondStart(home, args) {
  const child = new Child([pendraBin, "--data-dir", home.data, ...args], { env: home.env() });
  const timer = setTimeout(() => child.proc.kill("SIGKILL"), 60000);
  const ended = await child.exited;
  clearTimeout(timer);
  return { ...ended, output: child.output };
}

// An X server of the test's own (Xvfb picks a free display number), for the
// clipboard.
export async function startXvfb() {
  const child = new Child(["/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"], {
    stdio: ["ignore", "pipe", "pipe", "pipe"],
  });
  let number = "";
  child.proc.stdio[3].on("data", (d) => (number += d.toString()));
  await until(() => {
    if (child.proc.exitCode !== null) throw new Error("Xvfb ended: " + child.output);
    return /\n/.test(number);
  }, 20000, "Xvfb's display number");
  return { display: ":" + number.trim(), stop: () => child.stop() };
}

// A program on `display` that owns the clipboard with `text`, as a user's
// copy leaves it; resolved once it does.
export async function ownClipboard(display, text) {
  const script = [
    "import sys, gi",
    "gi.require_version('Gtk', '3.0')",
    "from gi.repository import Gtk, Gdk, GLib",
    "c = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)",
    "c.set_text(sys.argv[1], -1)",
    "GLib.idle_add(lambda: print('owned', flush=True))",
    "Gtk.main()",
  ].join("\n");
  const child = new Child(["/usr/bin/python3", "-c", script, text], { env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1" } });
  await until(() => {
    if (child.proc.exitCode !== null) throw new Error("the clipboard owner ended: " + child.output);
    return child.output.includes("owned");
  }, 20000, "the clipboard's owner");
  return { stop: () => child.stop() };
}

// `n` loopback ports whose listeners never accept and whose accept queues
// are full: a connect to one hangs (its SYNs are dropped) until the
// caller's own time limit.
export async function startStalled(n) {
  const script = [
    "import socket, sys",
    "held = []",
    "for _ in range(int(sys.argv[1])):",
    "    s = socket.socket()",
    "    s.bind(('127.0.0.1', 0))",
    "    s.listen(0)",
    "    c = socket.create_connection(s.getsockname())",  // fills the queue of one
    "    held += [s, c]",
    "    print(s.getsockname()[1], flush=True)",
    "print('ready', flush=True)",
    "sys.stdin.read()",
  ].join("\n");
  const child = new Child(["/usr/bin/python3", "-c", script, String(n)], { stdio: ["pipe", "pipe", "pipe"] });
  await until(() => {
    if (child.proc.exitCode !== null) throw new Error("the stalled ports ended: " + child.output);
    return child.output.includes("ready");
  }, 20000, "the stalled ports");
  const ports = child.output.split("\n").filter((l) => /^\d+$/.test(l)).map(Number);
  return { ports, stop: () => child.stop() };
}

// A TCP relay on a loopback port of its own to `port`, counting the
// connections it carried: which of several nodes in front of one server a
// connection went through.
export async function startRelay(port) {
  const sockets = new Set();
  const relay = { carried: 0 };
  const server = net.createServer((inbound) => {
    relay.carried++;
    const outbound = net.connect(port, "127.0.0.1");
    for (const s of [inbound, outbound]) {
      sockets.add(s);
      s.on("error", () => {});
      s.on("close", () => {
        sockets.delete(s);
        inbound.destroy();
        outbound.destroy();
      });
    }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  relay.port = server.address().port;
  relay.close = () => {
    for (const s of sockets) s.destroy();
    server.close();
  };
  return relay;
}

// A session bus of the home's own whose dconf keeps the desktop's proxy
// settings, as a desktop session has; `gsettings` reads them from outside.
export async function startSessionBus(home) {
  const env = { ...home.env() };
  const child = new Child(["/usr/bin/dbus-daemon", "--session", "--print-address=1", "--nofork"], { env });
  const address = await until(() => {
    if (child.proc.exitCode !== null) throw new Error("dbus-daemon ended: " + child.output);
    const line = child.output.split("\n")[0];
    return child.output.includes("\n") && line;
  }, 20000, "the session bus's address");
  const busEnv = { DBUS_SESSION_BUS_ADDRESS: address, GSETTINGS_BACKEND: "dconf" };
  const { execFileSync } = await import("node:child_process");
  return {
    env: busEnv,
    gsettings(...args) {
      return execFileSync("/usr/bin/gsettings", args, { env: { ...env, ...busEnv }, timeout: 10000 }).toString().trim();
    },
    stop: () => child.stop(),
  };
}

// The program's log file in the home's data folder.
export function logText(home) {
  const file = path.join(home.data, "logs", "tarvo-runtime.log");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
}
