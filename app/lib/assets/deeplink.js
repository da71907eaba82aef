// pendra:// links handed over by the program. Understood forms:
//   pendra://subscribe?url=URL[&name=NAME]   add a subscription
//   pendra://connect?node=ID                 connect to a node
// Nothing runs before the user confirms; any other form is only shown.
import { confirmDialog } from "./dom.js";
import { cmd } from "./commands.js";
import { invoke } from "./ipc.js";
import { addedText, nameBook } from "./names.js";
import { load } from "./store.js";

export function parseLink(link) {
  const text = String(link);
  if (text.slice(0, 9).toLowerCase() !== "pendra://") return { kind: "unknown", link: text };
  const rest = text.slice(9);
  const q = rest.indexOf("?");
  const verb = (q < 0 ? rest : rest.slice(0, q)).replace(/\/+$/, "").toLowerCase();
  const params = new URLSearchParams(q < 0 ? "" : rest.slice(q + 1));
  if (verb === "subscribe") {
    const url = (params.get("url") || "").trim();
    if (/^https?:\/\//i.test(url)) {
      return { kind: "subscribe", link: text, url, name: (params.get("name") || "").trim() || "导入的订阅" };
    }
  }
  if (verb === "connect") {
    const node = (params.get("node") || "").trim();
    if (node) return { kind: "connect", link: text, node };
  }
  return { kind: "unknown", link: text };
}

// Asks, then acts; answers the outcome text for the page to show.
export async function handleLink(link) {
  const parsed = parseLink(link);
  if (parsed.kind === "subscribe") {
    const yes = await confirmDialog("添加订阅？", ["收到链接：" + parsed.link, "名称：" + parsed.name, "地址：" + parsed.url], "添加");
    if (!yes) return "已取消：" + parsed.link;
    const added = await invoke(cmd.subscriptionAdd, { name: parsed.name, url: parsed.url });
    await load("nodes", "subscriptions").catch(() => {});
    return addedText(parsed.name, added);
  }
  if (parsed.kind === "connect") {
    const names = await nameBook(parsed.node);
    const lines = ["收到链接：" + parsed.link, "节点：" + parsed.node];
    if (names.has(parsed.node)) lines.push("名称：" + names.get(parsed.node));
    const yes = await confirmDialog("连接节点？", lines, "连接");
    if (!yes) return "已取消：" + parsed.link;
    const addr = await invoke(cmd.connect, { nodeId: parsed.node });
    return "已连接，代理地址 " + addr;
  }
  await confirmDialog("无法识别的链接", ["收到链接：" + parsed.link, "Pendra 不会处理这个链接。"], "知道了");
  return "未处理的链接：" + parsed.link;
}
