#!/usr/bin/python3
"""A document with a large rule list through `koru-cli run`: the time from
the start to "ready" and the resident memory once it serves (VmRSS, and the
peak VmHWM: the most the process held at any moment of its load and
compile), median of ROUNDS fresh processes, and the highest peak against
the goal of 150 MB.

The list is mostly domain rules, as real lists are (suffixes and exact
names), with about one rule in a hundred a network, port, keyword or logic
rule, targets spread over three selectors and DIRECT, and a final MATCH.
KEYWORDS=N makes one rule in N a DOMAIN-KEYWORD rule instead.

  RULES=300000 ROUNDS=5 scripts/bench/large_rules.py [KORU_CLI]

KORU_CLI defaults to build-release/tools/koru-cli. KEEP=FILE also writes
the document there."""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KORU = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release", "tools", "koru-cli")
RULES = int(os.environ.get("RULES", "300000"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
KEYWORDS = int(os.environ.get("KEYWORDS", "0"))
PEAK_GOAL_MB = 150


def document(port, rules):
    rng = random.Random(42)
    targets = ["A", "B", "C", "DIRECT"]
    out = [f"mixed-port: {port}\nbind-address: 127.0.0.1\nmode: rule\nlog-level: warning\n",
           "proxies:\n"]
    for name in ("one", "two", "three"):
        out.append(f"  - {{name: {name}, type: socks5, server: 127.0.0.1, port: 9}}\n")
    out.append("proxy-groups:\n")
    for name in ("A", "B", "C"):
        out.append(f"  - {{name: {name}, type: select, proxies: [one, two, three, DIRECT]}}\n")
    out.append("rules:\n")
    for i in range(rules - 1):
        t = targets[rng.randrange(4)]
        k = rng.randrange(400)
        if KEYWORDS and i % KEYWORDS == 0:
            line = f"DOMAIN-KEYWORD,kw{i},{t}"
        elif k == 0:
            line = f"IP-CIDR,{1 + rng.randrange(200)}.{rng.randrange(256)}.0.0/16,{t},no-resolve"
        elif k == 1:
            line = f"DST-PORT,{1000 + rng.randrange(60000)},{t}"
        elif k == 2:
            line = f"DOMAIN-KEYWORD,kw{rng.randrange(100000)},{t}"
        elif k == 3:
            line = f"AND,((NETWORK,udp),(DST-PORT,{1000 + rng.randrange(60000)})),{t}"
        elif k < 14:
            line = f"DOMAIN,host{i}.site{rng.randrange(1000)}.org,{t}"
        else:
            line = f"DOMAIN-SUFFIX,site{i}-{rng.randrange(1000)}.com,{t}"
        out.append(f"  - '{line}'\n")
    out.append("  - MATCH,A\n")
    return "".join(out)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def one_round(path, work):
    env = dict(os.environ, XDG_CONFIG_HOME=work)
    t0 = time.perf_counter()
    p = subprocess.Popen([KORU, "run", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         text=True)
    try:
        for line in p.stdout:
            if line.strip() == "ready":
                break
        else:
            raise RuntimeError("koru-cli ended before it was ready")
        ready = time.perf_counter() - t0
        time.sleep(0.5)  # what the start left behind is given back or stays
        return ready, status_kib(p.pid, "VmRSS") / 1024, status_kib(p.pid, "VmHWM") / 1024
    finally:
        p.terminate()
        p.wait()


def main():
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "rules.yaml")
        text = document(benchlib.free_port(), RULES)
        with open(path, "w") as f:
            f.write(text)
        if os.environ.get("KEEP"):
            with open(os.environ["KEEP"], "w") as f:
                f.write(text)
        print(f"{RULES} rules{f', one in {KEYWORDS} a keyword' if KEYWORDS else ''}, "
              f"{len(text) / 1e6:.1f} MB of YAML, {KORU}")
        rounds = []
        for r in range(ROUNDS):
            ready, rss, hwm = one_round(path, work)
            rounds.append((ready, rss, hwm))
            print(f"round {r + 1}: ready after {ready:.3f} s, resident {rss:.0f} MB (peak {hwm:.0f} MB)")
        ready = [x[0] for x in rounds]
        rss = [x[1] for x in rounds]
        hwm = [x[2] for x in rounds]
        print(f"median: ready after {statistics.median(ready):.3f} s ({min(ready):.3f}-{max(ready):.3f}), "
              f"resident {statistics.median(rss):.0f} MB ({min(rss):.0f}-{max(rss):.0f}), "
              f"peak {statistics.median(hwm):.0f} MB ({min(hwm):.0f}-{max(hwm):.0f})")
        # The goal holds at every moment of the start, so the highest peak of
        # the rounds is the one that counts.
        print(f"highest peak resident size: {max(hwm):.0f} MB (goal: under {PEAK_GOAL_MB} MB, "
              f"{'met' if max(hwm) < PEAK_GOAL_MB else 'not met'})")


if __name__ == "__main__":
    main()
