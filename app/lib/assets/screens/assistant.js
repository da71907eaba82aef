// The assistant and the AI provider.
import { action, clear, el, outcome, confirmDialog } from "../dom.js";
import { cmd } from "../commands.js";
import { invoke } from "../ipc.js";
import { withNames, withNamesIn } from "../names.js";
import { actionDetail, confidenceText, sourceText } from "../words.js";

export const assistant = {
  id: "assistant",
  title: "助手",
  render(root) {
    const line = outcome({ id: "assistant-outcome" });
    const question = el("textarea", { id: "question", rows: 3, placeholder: "例如：为什么变慢了？切换到全局模式", "aria-label": "问题" });
    const reply = el("div", { id: "assistant-reply" });
    function draw(a) {
      const children = [
        el("p", { class: "answer", id: "assistant-answer", text: a.answer || "" }),
        el("p", { class: "muted", id: "assistant-source", text: "来源：" + sourceText(a.source) + (a.confidence ? " · " + confidenceText(a.confidence) : "") }),
      ];
      if (a.evidence) children.push(el("p", { class: "muted", text: a.evidence }));
      if (Array.isArray(a.metrics) && a.metrics.length > 0) {
        children.push(
          el(
            "div",
            { class: "cards" },
            a.metrics.map((m) =>
              el("div", { class: m.hot ? "card metric hot" : "card metric" }, el("span", { text: m.k ?? "" }), el("strong", { text: String(m.v ?? "—") + " " + (m.u ?? "") })),
            ),
          ),
        );
      }
      if (a.ai_error) children.push(el("p", { class: "error", id: "assistant-ai-error", text: "AI：" + a.ai_error }));
      const p = a.proposed;
      if (p && typeof p === "object" && typeof p.label === "string") {
        children.push(
          action(
            "执行：" + p.label,
            async () => {
              const yes = await confirmDialog("执行这个操作？", [p.label], "执行");
              if (!yes) {
                line.done("已取消");
                return;
              }
              const r = await invoke(cmd.assistantExec, { action: String(p.action), arg: p.arg ?? null });
              line.done(actionDetail(await withNames(r.detail)));
            },
            line,
            { id: "assistant-exec", class: "primary" },
          ),
        );
      }
      clear(reply, children);
    }
    clear(
      root,
      el("h2", { text: "AI 助手" }),
      question,
      el(
        "div",
        { class: "row" },
        action(
          "提问",
          async () => {
            clear(reply, el("p", { class: "muted", text: "思考中…" }));
            try {
              const answer = await invoke(cmd.assistant, { question: question.value });
              // Its texts name the node by its id.
              draw(await withNamesIn(answer));
            } catch (e) {
              clear(reply);
              throw e;
            }
          },
          line,
          { id: "ask", class: "primary" },
        ),
      ),
      reply,
      line,
    );
    return {};
  },
};

export const ai = {
  id: "ai",
  title: "AI 服务",
  render(root) {
    const line = outcome({ id: "ai-outcome" });
    const status = el("div", { id: "ai-status" });
    const provider = el("input", { id: "ai-provider", list: "ai-providers", placeholder: "openai / deepseek / zhigpu / 其他", "aria-label": "提供商" });
    const presets = el("datalist", { id: "ai-providers" }, ["openai", "deepseek", "zhigpu"].map((p) => el("option", { value: p })));
    const baseUrl = el("input", { id: "ai-base-url", placeholder: "接口地址（可留空用默认）", "aria-label": "接口地址", class: "wide" });
    const key = el("input", { id: "ai-key", type: "password", placeholder: "API Key", "aria-label": "API Key" });
    const model = el("input", { id: "ai-model", placeholder: "模型（可留空用默认）", "aria-label": "模型" });
    // Which service answers the assistant's questions.
    const modes = {
      custom: (s) => "使用自己的服务：" + s.provider,
      builtin: () => "使用内置 AI 服务",
      local: () => "未配置 AI 服务：问题只由本地规则回答（可在下面填写自己的服务商和 Key）",
    };
    function draw(s) {
      clear(
        status,
        el("p", { id: "ai-mode", text: (modes[s.mode] || (() => "AI 服务：" + s.mode))(s) }),
        s.mode === "custom" ? el("p", { class: "muted", text: s.base_url + " · " + s.model + " · " + s.key_masked }) : null,
      );
    }
    clear(
      root,
      el("h2", { text: "AI 服务" }),
      status,
      el("div", { class: "form" },
        el("label", { class: "field" }, el("span", { text: "提供商" }), provider, presets),
        el("label", { class: "field" }, el("span", { text: "接口地址" }), baseUrl),
        el("label", { class: "field" }, el("span", { text: "API Key" }), key),
        el("label", { class: "field" }, el("span", { text: "模型" }), model),
      ),
      el(
        "div",
        { class: "row" },
        action(
          "保存",
          async () => {
            const args = { provider: provider.value, key: key.value };
            if (baseUrl.value.trim()) args.baseUrl = baseUrl.value;
            if (model.value.trim()) args.model = model.value;
            draw(await invoke(cmd.aiSet, args));
            key.value = "";
            line.done("AI 服务已保存");
          },
          line,
          { id: "ai-save", class: "primary" },
        ),
        action(
          "恢复内置",
          async () => {
            const s = await invoke(cmd.aiClear);
            draw(s);
            line.done(s.mode === "local" ? "已清除自己的服务：问题只由本地规则回答" : "已恢复内置 AI 服务");
          },
          line,
        ),
      ),
      line,
    );
    async function refresh() {
      draw(await invoke(cmd.aiStatus));
    }
    return { refresh };
  },
};
