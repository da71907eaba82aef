// The page's one store: what the program last told it of the connection,
// its nodes and its subscriptions. The connection's pushed facts
// ("pendra-state") keep it current; the screen on show subscribes and
// redraws from it when a part it shows changes.
//
//   const stop = subscribe((part) => { if (part === "nodes") draw(get("nodes")); });
//   await load("nodes");          // read it again, e.g. after a change of our own
//   update(facts);                // a pushed "pendra-state"
//
// The parts: "state" (the whole state as pendra_state answers it),
// "nodes", "subscriptions", and "facts" (the latest pushed facts, which
// carry the traffic counters and say which facts moved).
import { cmd } from "./commands.js";
import { invoke } from "./ipc.js";

const readers = { state: cmd.state, nodes: cmd.nodes, subscriptions: cmd.subscriptions };
const held = { state: null, nodes: null, subscriptions: null, facts: null };
// Whether the facts pushed after the last state read was asked for moved
// something other than the counters: the state read then is out of date.
let stale = false;
let factsKey = null;
// Whether facts came after the last state read landed.
let factsNewer = false;
// The node last met in the facts but not in the list, which was read again.
let sought = null;

const listeners = new Set();

// `listener(part)` after each change of a part; answers the unsubscribe.
export function subscribe(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function changed(part) {
  for (const listener of [...listeners]) listener(part);
}

export function get(part) {
  return held[part];
}

// The connection as last known: the state read, with the facts pushed since
// over it; null before either came.
export function connection() {
  if (!held.facts) return held.state;
  if (!held.state) return held.facts;
  return factsNewer ? { ...held.state, ...held.facts } : held.state;
}

// Whether the state read is behind the pushed facts.
export function stateStale() {
  return stale;
}

// One read of a part runs at a time. A read asked while one is under way is
// answered by one more read after it, shared by all who asked meanwhile: its
// answer is at least as new as the ask.
const runs = {};
function read(part) {
  const run = (runs[part] ??= { busy: null, queued: null });
  if (run.queued) return run.queued;
  const start = () => {
    if (part === "state") stale = false;
    const p = invoke(readers[part]).then((value) => {
      put(part, value);
      return value;
    });
    run.busy = p;
    const done = () => {
      if (run.busy === p) run.busy = null;
    };
    p.then(done, done);
    return p;
  };
  if (!run.busy) return start();
  const after = () => {
    run.queued = null;
    return start();
  };
  run.queued = run.busy.then(after, after);
  return run.queued;
}

function put(part, value) {
  if (part === "state") {
    held.state = value && typeof value === "object" ? value : null;
    factsNewer = false;
  } else {
    held[part] = Array.isArray(value) ? value : [];
    unnamed.clear();
  }
  changed(part);
}

// Reads the parts again; resolves with their values in order.
export function load(...parts) {
  return Promise.all(parts.map(read));
}

// The facts of a state event that the counters do not move.
function keyOf(e) {
  return JSON.stringify([e.state, e.mode, e.node_id, e.group, e.group_member, e.tun_enabled, e.lan_enabled, e.system_proxy_enabled, e.listen_addr, e.egress_ok]);
}

// A pushed "pendra-state".
export function update(e) {
  if (!e || typeof e !== "object") return;
  held.facts = e;
  factsNewer = true;
  const key = keyOf(e);
  if (key !== factsKey) {
    factsKey = key;
    stale = true;
  }
  // A node this store does not hold: the list changed outside this page.
  // It is read again once for that node, however many facts name it.
  const node = e.node_id ? String(e.node_id) : null;
  if (held.nodes && node && node !== sought && !held.nodes.some((n) => String(n.id) === node)) {
    sought = node;
    read("nodes").catch(() => {});
  }
  changed("facts");
}

// Every node's and subscription's id with its name, as the store holds them.
function nameMap() {
  const names = new Map();
  for (const n of held.nodes || []) names.set(String(n.id), String(n.name));
  for (const s of held.subscriptions || []) names.set(String(s.id), String(s.name));
  return names;
}

// The program's ids as its texts carry them: a node's ("node-" and 16 hex
// digits, after its subscription's id and "/" where it has one), or a
// subscription's ("sub-" and a number).
const idPattern = /\b(?:(?:sub-\d+\/)?node-[0-9a-f]{16}|sub-\d+)\b/g;
// Ids that were not in the lists read after they were first met (a node
// since deleted): met again, they are no reason to read the lists again.
const unnamed = new Set();

// The names for the ids in `text`: read once, then from the store; the
// lists are read again only when the text holds an id they lack. Never
// fails: what cannot be read stays unnamed.
export async function namesFor(text) {
  let names = nameMap();
  const unknown = [...new Set(String(text).match(idPattern) || [])].filter((id) => !names.has(id) && !unnamed.has(id));
  const lists = ["nodes", "subscriptions"].filter((part) => unknown.length > 0 || held[part] === null);
  if (lists.length > 0) {
    try {
      await load(...lists);
    } catch {
      return nameMap();
    }
    names = nameMap();
    for (const id of unknown) if (!names.has(id)) unnamed.add(id);
  }
  return names;
}
