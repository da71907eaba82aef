/*
 * Answers a question by looking for trigger words, without asking a model. rule_answer works out
 * all its flags first and then tests them in a fixed order, so a question that fits several
 * branches gets the first one. The chosen branch supplies the answer, the details and at most one
 * proposed action; evidence and metrics are then added from the facts alone. Actions are described
 * as JSON and not carried out here. No state is kept between calls.
 */
#include "pendra_service/assistant.hpp"

#include <algorithm>
#include <initializer_list>
#include <numeric>

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>

namespace pendra_service {
namespace {

using json = nlohmann::json;

// The ratio as a percentage with one decimal: 0.987 gives "98.7".
std::string percent(double ratio) { return fmt::format("{:.1f}", ratio * 100.0); }

json card(std::string_view k, std::string v, std::string_view u, bool hot) {
  return json{{"k", k}, {"v", std::move(v)}, {"u", u}, {"hot", hot}};
}

// A null `arg` marks an action that needs no parameter, such as "switch_fastest".
json proposal(std::string_view action, json arg, std::string label) {
  return json{{"action", action}, {"arg", std::move(arg)}, {"label", std::move(label)}};
}

// Plain substring search without word boundaries, which suits Chinese text written without spaces.
// The words must be lower case, since the callers pass the lowered question.
bool any_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes of non-ASCII characters fail all these tests, so Chinese text directly before or after a
// host ends the run.
bool host_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '.' || c == '-'; }

// Four decimal parts of 0 to 255, no leading zero in a part of two digits or more.
bool dotted_quad(std::string_view s) {
  int parts = 0;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // The limit of three characters also keeps std::stoi below from overflowing, and the digit
    // check keeps it from throwing. "1.2.3." fails here, because the part behind the last dot is
    // empty.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (!std::all_of(part.begin(), part.end(), ascii_digit)) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == s.npos) break;
    s.remove_prefix(dot + 1);
  }
  // The loop accepts any number of valid parts, so "1.2.3" is turned down only here.
  return parts == 4;
}

// The last label must be 2 to 8 letters and something before it must hold a letter. "example.com"
// passes; "1.2.3" fails on its last label, and "1.com" fails because "1" has no letter.
bool domain_name(std::string_view s) {
  const auto dot = s.rfind('.');
  if (dot == s.npos) return false;
  const std::string_view tld = s.substr(dot + 1), before = s.substr(0, dot);
  return tld.size() >= 2 && tld.size() <= 8 && std::all_of(tld.begin(), tld.end(), ascii_letter) &&
         std::any_of(before.begin(), before.end(), ascii_letter) &&
         std::all_of(s.begin(), s.end(), host_char);
}

struct Branch {
  std::string answer;
  std::string details;
  // A default-constructed json is null, so a branch that never sets this proposes nothing.
  json proposed;  // null: nothing proposed
};

// The node the question names: the longest name it holds, else an id.
const AssistantNode* named_node(std::string_view question, const std::vector<AssistantNode>& nodes) {
  // The longest name wins because one name may be the start of another: with nodes "日本 1" and "日本
  // 12", a question about "日本 12" holds both. Equal lengths keep the earlier node. The match is
  // case-sensitive.
  const AssistantNode* best = nullptr;
  for (const AssistantNode& n : nodes)
    if (!n.name.empty() && question.find(n.name) != question.npos && (!best || n.name.size() > best->name.size()))
      best = &n;
  if (best) return best;
  for (const AssistantNode& n : nodes)
    if (!n.id.empty() && question.find(n.id) != question.npos) return &n;
  return nullptr;
}

// What the engine counted of a node the user says does not work. The node
// stands by its id; the answer names it.
Branch node_trouble(const AssistantNode& n) {
  // `proposed` stays null here; rule_answer sets it after the call.
  Branch b;
  b.details = fmt::format("节点={}, 连续失败={}, 结果={}", n.id, n.consecutive_failures, n.results);
  // The answer is for the user: the node's name, its row id only without one.
  const std::string who = fmt::format("「{}」", n.name.empty() ? n.id : n.name);
  if (n.consecutive_failures > 0) {
    // success_rate is printed as it stands, already on the percent scale, unlike
    // health.success_rate, which goes through percent().
    const std::string rate = n.success_rate ? fmt::format("，成功率 {:.1f}%", *n.success_rate) : std::string();
    b.answer = fmt::format(
        "{} 最近连续失败 {} 次（共 {} 次结果{}），它的服务器可能已不可用。可以对全部节点测速并切到最快的可用节点。",
        who, n.consecutive_failures, n.results, rate);
  } else if (n.results > 0) {
    b.answer = fmt::format(
        "{} 最近一次结果是成功的（共 {} 次结果）。如果现在连不上，可以对全部节点测速并切到最快的可用节点。", who,
        n.results);
  } else {
    b.answer = fmt::format(
        "{} 还没有连接记录。可以对全部节点测速并切到最快的可用节点；也可以在「节点」里单独给它测速，看它是否可达。",
        who);
  }
  return b;
}

}  // namespace

// Returns the first run of host characters that is an IPv4 address or a domain name. In "打开
// example.com/a", the Chinese bytes and the space are skipped, "/" ends the run, and "example.com"
// is returned. Runs that are neither, such as "v2", are passed over and the scan goes on.
std::optional<std::string> extract_host(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!ascii_letter(text[i]) && !ascii_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && host_char(text[i])) ++i;
    // A full stop or hyphen that closes a sentence belongs to the run but not to the host:
    // "example.com." gives "example.com".
    std::string_view word = text.substr(start, i - start);
    while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.remove_suffix(1);
    if (word.empty()) continue;
    if (word.size() <= 15 && dotted_quad(word)) return std::string(word);
    if (domain_name(word)) return std::string(word);
  }
  return std::nullopt;
}

// The general branch is the one no trigger word picks.
json general_answer(const AssistantFacts& facts) { return rule_answer({}, facts); }

json rule_answer(std::string_view question, const AssistantFacts& facts) {
  const auto& h = facts.health;
  const std::string node = facts.current_node.value_or("未选择节点");
  const std::string latency = h.avg_latency_ms ? fmt::format("{}ms", *h.avg_latency_ms) : "无样本";
  const std::string rate = percent(h.success_rate) + "%";
  const std::string_view level = tarvo_stability::to_string(h.level);
  // Whether there is a latency sample; it decides "confidence" and the first card, independently
  // of the number of probes.
  const bool measured = h.avg_latency_ms.has_value();

  // Lower case lets "TUN" match "tun". Node names and hosts are still looked up in the original
  // question.
  const std::string q = koru_common::unicode_text::to_lower_full(question);
  const bool slow = any_of(q, {"慢", "卡", "延迟"});
  // A complaint about slowness alone is no request to switch; it needs a word such as 帮 or 换
  // beside it. "延迟高" goes to the quality branch, "延迟高，帮我处理" to the switch.
  const bool want_switch =
      any_of(q, {"切换", "换节点", "切节点", "最快的", "换个"}) || (slow && any_of(q, {"帮", "切", "换"}));
  const bool want_global = any_of(q, {"全局"});
  // 分流 alone is too weak a sign and needs 模式 or 切回 beside it, as 直连 below needs 模式 or 切.
  const bool want_rule = (any_of(q, {"分流"}) && any_of(q, {"模式", "切回"})) || any_of(q, {"规则模式"});
  const bool want_direct = any_of(q, {"直连"}) && any_of(q, {"模式", "切"});
  const bool want_tun = any_of(q, {"tun", "虚拟网卡"});
  const bool want_rule_add = !want_global && !want_rule && !want_direct &&
                             any_of(q, {"规则", "打不开", "上不去", "访问不了", "连不上", "泄漏"});
  const bool about_quality = slow || any_of(q, {"速度", "抖动", "掉线", "不稳定"});
  // Nodes are searched only when the question is about trouble or quality, so merely mentioning a
  // name does not pick the node branch. That branch is tested before the rule branch: "日本 01 连不上"
  // is answered about the node and does not propose a routing rule.
  const AssistantNode* named = about_quality || any_of(q, {"打不开", "上不去", "访问不了", "连不上", "用不了",
                                                            "不能用", "不通", "失败"})
                                   ? named_node(question, facts.nodes)
                                   : nullptr;

  const json fastest = proposal("switch_fastest", nullptr, "测速并切换到最快节点");
  Branch b;
  // A mode named in the question is what it asks for, also when it says 切换.
  if (want_global) {
    b = {"执行后将把运行模式切换为「全局代理」。", "请求类型=mode:global",
         proposal("set_mode", "global", "切换为全局代理")};
  } else if (want_rule) {
    b = {"执行后将把运行模式切换为「分流规则」。", "请求类型=mode:rule",
         proposal("set_mode", "rule", "切换为分流规则模式")};
  } else if (want_direct) {
    b = {"执行后将把运行模式切换为「直连模式」。", "请求类型=mode:direct",
         proposal("set_mode", "direct", "切换为直连模式")};
  } else if (want_switch) {
    b.answer = fmt::format("可以。会对全部节点测速并切到最快的可用节点；当前是 {}（{}）。", node, latency);
    b.details = fmt::format("最近延迟={}, 失败={}, 判定={}", latency, h.failure_count, h.reason);
    b.proposed = fastest;
  } else if (want_tun) {
    // Without one of these words the request counts as switching on.
    const bool off = any_of(q, {"关", "停", "禁用"});
    b.answer = "执行后将修改 TUN 虚拟网卡状态（系统代理会被关闭）。";
    b.details = off ? "请求类型=tun:off" : "请求类型=tun:on";
    b.proposed = off ? proposal("tun_disable", nullptr, "关闭 TUN 虚拟网卡")
                     : proposal("tun_enable", nullptr, "开启 TUN 虚拟网卡");
  } else if (named) {
    b = node_trouble(*named);
    b.proposed = fastest;
  } else if (want_rule_add) {
    // A host in the question comes first. direct_leak is called only when there is none, and it
    // may be unset, which counts as no leak.
    if (auto host = extract_host(question)) {
      b.answer = fmt::format("会把 {} 加入「走代理」自定义规则，添加后重新连接生效。", *host);
      b.details = fmt::format("识别目标: {}", *host);
      b.proposed = proposal("add_rule", *host, fmt::format("把 {} 加入走代理规则", *host));
    } else if (auto leak = facts.direct_leak ? facts.direct_leak() : std::nullopt) {
      b.answer = fmt::format("发现 {} 走了直连，可以把它加回代理。", *leak);
      b.details = fmt::format("泄漏样本: {}", *leak);
      b.proposed = proposal("add_rule", *leak, fmt::format("把 {} 加入走代理规则", *leak));
    } else {
      b.answer = fmt::format(
          "告诉我具体是哪个网站或 IP（例如 example.com 或 1.2.3.4），我直接把它加进规则。当前 {}，延迟 {}。",
          node, latency);
      b.details = "未从问题中识别到域名/IP";
    }
  } else if (about_quality) {
    b.answer = fmt::format(
        "{} 当前延迟 {}，成功率 {}，失败 {} "
        "次（{}）。延迟升高通常来自线路出口拥塞；如果持续偏高，我可以直接切到"
        "最快节点。",
        node, latency, rate, h.failure_count, h.reason);
    b.details = fmt::format("健康={}, 成功率={}, 稳定分={}, 延迟={}, 失败={}", level, rate, h.score, latency,
                            h.failure_count);
    // The answer offers the switch; the button carries it.
    b.proposed = fastest;
  } else {
    b.answer = fmt::format(
        "当前 {}，延迟 {}，成功率 "
        "{}。你可以问得更具体一点：为什么变慢、该不该换节点，或者直接告诉我哪个网站打不开。",
        node, latency, rate);
    b.details = fmt::format("健康={}, 稳定分={}, 样本={}", level, h.score, measured ? "有" : "无");
  }

  const std::size_t n = facts.probe_latencies.size();
  std::string average = "—";
  if (n > 0) {
    // The mean covers the last ten samples at most, so `take` never reaches before the first one.
    // The division drops the fraction: 10, 11 and 11 give 32 / 3 = 10.
    const std::size_t take = std::min<std::size_t>(n, 10);
    const std::uint64_t sum = std::accumulate(facts.probe_latencies.end() - static_cast<std::ptrdiff_t>(take),
                                              facts.probe_latencies.end(), std::uint64_t{0});
    average = std::to_string(sum / take);
  }
  // Below five samples the text calls them few and leaves out the stability score; the success
  // rate card below uses the same limit with n > 4.
  std::string evidence;
  if (n == 0)
    evidence = "暂无探活样本 · 数据不足时只讲现状，不做判断";
  else if (n < 5)
    evidence = fmt::format("{} 次探活样本（偏少，仅供参考）· 失败 {} 次 · 来源：稳定性引擎实时统计", n,
                           h.failure_count);
  else
    evidence = fmt::format("{} 次探活样本 · 失败 {} 次 · 稳定分 {} · 来源：稳定性引擎实时统计", n,
                           h.failure_count, h.score);

  // The metrics array has the same three cards in the same order in every case; a value that
  // cannot be given becomes "—" instead of dropping its card.
  return json{
      {"answer", std::move(b.answer)},
      {"details", std::move(b.details)},
      {"evidence", std::move(evidence)},
      {"confidence", measured ? "measured" : "insufficient_data"},
      {"metrics",
       json::array({card("当前延迟", measured ? std::to_string(*h.avg_latency_ms) : "—", "ms", measured),
                    card("最近均值", average, "ms", false),
                    card("成功率", n > 4 ? percent(h.success_rate) : "—", "%", false)})},
      {"proposed", std::move(b.proposed)},
      {"source", "rule"},
  };
}

// The local class has no members and forwards to rule_answer, so one instance can serve several
// callers.
std::shared_ptr<const Assistant> rule_assistant() {
  class RuleAssistant final : public Assistant {
   public:
    json answer(std::string_view question, const AssistantFacts& facts) const override {
      return rule_answer(question, facts);
    }
  };
  return std::make_shared<const RuleAssistant>();
}

}  // namespace pendra_service
