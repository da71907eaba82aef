// The page's side of the door: one call carries a command name and its
// arguments and answers {ok} or {err}; the events arrive on one stream.

export class CommandError extends Error {}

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
  if (answer && typeof answer === "object" && "err" in answer) throw new CommandError(String(answer.err));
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
