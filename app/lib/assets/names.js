// Ids as the user reads them: the program's texts name nodes and
// subscriptions by their ids ("node-…", "sub-…"); the page shows their names,
// as the store holds them.
import { namesFor } from "./store.js";

// Every node's and subscription's id with its name, enough for the ids in
// `about` (a text, or any JSON value).
export function nameBook(about) {
  return namesFor(typeof about === "string" ? about : JSON.stringify(about ?? ""));
}

// `text` with each id it holds written as 「name」 (an id already in
// brackets loses them).
export function named(text, names) {
  let out = String(text);
  for (const [id, name] of names) {
    if (!id || !out.includes(id)) continue;
    out = out
      .split("（" + id + "）")
      .join("「" + name + "」")
      .split(id)
      .join("「" + name + "」");
  }
  return out;
}

// The same for every text inside a JSON value.
export function namedValue(value, names) {
  if (typeof value === "string") return named(value, names);
  if (Array.isArray(value)) return value.map((v) => namedValue(v, names));
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, namedValue(v, names)]));
  return value;
}

// `text` named, or as it is when the names cannot be read.
export async function withNames(text) {
  return named(text, await nameBook(String(text)));
}

// The same for every text inside a JSON value.
export async function withNamesIn(value) {
  return namedValue(value, await nameBook(value));
}

// The answer of a subscription add ({count, skipped: [{name, reason}]}) as
// the user reads it: how many nodes came, and each entry left out with why.
export function addedText(name, added) {
  const skipped = (added && added.skipped) || [];
  let text = "已添加订阅「" + String(name).trim() + "」，共 " + (added ? added.count : 0) + " 个节点";
  if (skipped.length)
    text += "；未导入 " + skipped.length + " 项：" + skipped.map((s) => s.name + "（" + s.reason + "）").join("、");
  return text;
}
