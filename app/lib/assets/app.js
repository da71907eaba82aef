// The page's side of the door: one call carries a command name and its
// arguments and answers {ok} or {err}.
async function invoke(cmd, args) {
  const response = await fetch("/ipc", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", "X-Pendra-Ipc": "1" },
    body: JSON.stringify({ cmd, args: args || {} }),
  });
  const answer = await response.json();
  if ("err" in answer) throw new Error(answer.err);
  return answer.ok;
}

invoke("pendra_ui_boot_ok").then(
  () => { document.getElementById("status").textContent = "Pendra: ready"; },
  (e) => { document.getElementById("status").textContent = "Pendra: " + e.message; },
);
