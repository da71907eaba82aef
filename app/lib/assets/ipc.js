// The page's side of the door: one call carries a command name and its
// arguments and answers {ok} or {err} (with "kind" beside it for the
// refusals the page acts on); the events arrive on one stream.

// `kind` names the refusal the page acts on ("NO_WINDOW", ...); "" when the
// text is only shown.
export class CommandError extends Error {
  constructor(message, kind) {
    super(message);
    this.kind = kind || "";
  }
}

function refusal(answer) {
  return new CommandError(String(answer.err), typeof answer.kind === "string" ? answer.kind : "");
}

export async function invoke(cmd, args) {
  let response;
  try {
    response = await fetch("/ipc", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Pendra-Ipc": "1" },
      body: JSON.stringify({ cmd, args: args || {} }),
    });
  } catch (e) {
    throw new CommandError("无法连接 Pendra：" + e.message);
  }
  let answer;
  try {
    answer = await response.json();
  } catch {
    throw new CommandError("Pendra 的回答无法解析（HTTP " + response.status + "）");
  }
  if (answer && typeof answer === "object" && "err" in answer) throw refusal(answer);
  return answer ? answer.ok : null;
}

// `handlers` maps an event name to a function of its parsed data.
export function listen(handlers) {
  const source = new EventSource("/events", { withCredentials: true });
  for (const [name, handle] of Object.entries(handlers)) {
    source.addEventListener(name, (e) => {
      let data = e.data;
      try {
        data = JSON.parse(e.data);
      } catch {
        // A text that is no JSON is handed over as it came.
      }
      handle(data);
    });
  }
  return source;
}

// Several calls in one request, run by the program all at once: `onAnswer`
// gets (index, value, error) for each as it ends, in the order they end.
// Resolves when every call has answered; a call the program never answered
// gets the error of the broken exchange.
export async function invokeEach(calls, onAnswer) {
  const answered = new Set();
  const settle = (i, value, error) => {
    if (answered.has(i) || i < 0 || i >= calls.length) return;
    answered.add(i);
    onAnswer(i, value, error);
  };
  let broken = null;
  try {
    const response = await fetch("/ipc", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Pendra-Ipc": "1" },
      body: JSON.stringify({ calls: calls.map(([cmd, args]) => ({ cmd, args: args || {} })) }),
    });
    if (!response.ok || !response.body) throw new CommandError("Pendra 拒绝了这组调用（HTTP " + response.status + "）：" + (await response.text()));
    // One JSON line per answer: {"i", "ok"} or {"i", "err"}.
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += value;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const text = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (text.trim() === "") continue;
        const answer = JSON.parse(text);
        if ("err" in answer) settle(answer.i, null, refusal(answer));
        else settle(answer.i, answer.ok, null);
      }
    }
  } catch (e) {
    broken = e instanceof CommandError ? e : new CommandError("无法连接 Pendra：" + e.message);
  }
  for (let i = 0; i < calls.length; i++) if (!answered.has(i)) settle(i, null, broken || new CommandError("Pendra 没有回答这次调用"));
}
