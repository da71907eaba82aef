// Building the page's elements. Text from outside (node names, titles, log
// lines, answers) only ever becomes textContent or an attribute value; no
// markup is parsed from data anywhere on the page.

export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = String(value);
    else if (key === "on") for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn);
    else if (key in node && typeof value !== "string") node[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

// Children may come in arrays nested to any depth (a row of cells, a list
// of [term, definition] pairs); each becomes one child, in order.
function append(node, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// A table of rows: `columns` is [[heading, row => cell]], a cell being text
// or an element.
export function table(columns, rows, props) {
  return el(
    "table",
    props,
    el("thead", {}, el("tr", {}, columns.map(([h]) => el("th", { text: h })))),
    el(
      "tbody",
      {},
      rows.map((r) => el("tr", {}, columns.map(([, cell]) => el("td", {}, cell(r))))),
    ),
  );
}

// Any JSON value as nested lists, for the answers shown as they come
// (diagnostics, statistics, versions).
export function tree(value) {
  if (value === null || value === undefined) return el("span", { class: "muted", text: "—" });
  if (Array.isArray(value)) {
    if (value.length === 0) return el("span", { class: "muted", text: "（空）" });
    return el("ol", { class: "tree" }, value.map((v) => el("li", {}, tree(v))));
  }
  if (typeof value === "object") {
    return el(
      "dl",
      { class: "tree" },
      Object.entries(value).map(([k, v]) => [el("dt", { text: k }), el("dd", {}, tree(v))]),
    );
  }
  return el("span", { text: String(value) });
}

export function bytes(n) {
  const v = Number(n) || 0;
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  let x = v;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i++;
  }
  return (i === 0 ? String(x) : x.toFixed(1)) + " " + units[i];
}

// A line that shows the last outcome of an action: a command's error text
// verbatim, or a note of success.
export function outcome(props) {
  const line = el("p", { class: "outcome", role: "status", ...(props || {}) });
  line.fail = (e) => {
    line.className = "outcome error";
    line.textContent = e && e.message !== undefined ? e.message : String(e);
  };
  line.done = (text) => {
    line.className = "outcome ok";
    line.textContent = text;
  };
  line.reset = () => {
    line.className = "outcome";
    line.textContent = "";
  };
  return line;
}

// A button whose action runs once at a time; its failure goes to `line`.
export function action(label, run, line, props) {
  const button = el("button", { type: "button", text: label, ...(props || {}) });
  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    if (line) line.reset();
    try {
      await run();
    } catch (e) {
      if (line) line.fail(e);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// A yes/no question in the page's own dialog; resolves true on confirm.
export function confirmDialog(title, lines, confirmLabel) {
  return new Promise((resolve) => {
    const dialog = el("dialog", { class: "confirm", "aria-label": title });
    const finish = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    dialog.append(
      el("h3", { text: title }),
      ...lines.map((l) => el("p", { class: "confirm-line", text: l })),
      el(
        "div",
        { class: "row" },
        el("button", { type: "button", class: "primary", text: confirmLabel || "确认", on: { click: () => finish(true) } }),
        el("button", { type: "button", text: "取消", on: { click: () => finish(false) } }),
      ),
    );
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      finish(false);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

// A table of text cells that is refreshed in place: rows are kept and only
// the cells whose text changed are written, so a large live table costs
// little per refresh. `columns` is [[heading, row => text]]; a missing
// value shows as "—".
export function liveTable(columns, props) {
  const body = el("tbody");
  const node = el("table", props, el("thead", {}, el("tr", {}, columns.map(([h]) => el("th", { text: h })))), body);
  node.update = (rows) => {
    while (body.rows.length > rows.length) body.lastElementChild.remove();
    while (body.rows.length < rows.length) body.append(el("tr", {}, columns.map(() => el("td"))));
    rows.forEach((r, i) => {
      const cells = body.rows[i].cells;
      columns.forEach(([, text], j) => {
        const v = text(r);
        const value = v === null || v === undefined ? "—" : String(v);
        if (cells[j].textContent !== value) cells[j].textContent = value;
      });
    });
  };
  return node;
}
