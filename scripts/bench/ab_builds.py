#!/usr/bin/python3
"""Two release builds against each other in the same run: the relay,
disguise, Shadowsocks, VMess and subscription-download benchmarks of build A
(the one before a change) and build B (after it), taking turns for ROUNDS
rounds (A first in odd rounds, B first in even ones), so that a change of
the machine's load falls on both. Each case prints every figure's median
and spread for both builds and the per-round ratio B / A with its spread.

    scripts/bench/ab_builds.py BUILD_A BUILD_B     (two build-release folders)
    ROUNDS=5 CASES=relay,disguise,ss,vmess,download MIB=256

The figures: the relay's and the plain copy's rate (relay_throughput_bench);
each disguise's write rate into a sink (disguise_records_bench); the
Shadowsocks client's CPU per GiB up and down (outbound_cpu_bench, MIB per
direction; lower is better); the core's CPU per GiB through a VMess node
(vmess_cpu.py with build's koru-cli, one download per round; lower is better);
the application's HTTP client reading 10 MiB, as the subscription update
does (http_download_bench).
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
CASES = os.environ.get("CASES", "relay,disguise,ss,vmess,download").split(",")
MIB = os.environ.get("MIB", "256")


def gbench(build, rel, *args):
    """A Google Benchmark program's rates in bytes per second, by name."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run([os.path.join(build, rel), f"--benchmark_out={f.name}", "--benchmark_out_format=json", *args],
                       capture_output=True, check=True)
        out = f.read()
    def short(name):
        keep = [p for p in name.split("/") if not re.match(r"(min_time|iterations):|(real|manual)_time$", p)]
        return "/".join(keep)
    return {short(b["name"]): b["bytes_per_second"] / 1e6 for b in json.loads(out)["benchmarks"]
            if "bytes_per_second" in b}


def relay(build):
    r = gbench(build, "koru-tunnel/relay_throughput_bench")
    return {"relay MB/s": r["BM_Relay"], "plain copy MB/s": r["BM_PlainCopy"]}


def disguise(build):
    return {k + " MB/s": v for k, v in
            gbench(build, "koru-transport/disguise_records_bench").items()}


def ss(build):
    out = subprocess.run([os.path.join(build, "koru-proxy/outbound_cpu_bench"), MIB, "ss"], capture_output=True,
                         text=True, check=True).stdout
    figures = {}
    for line in out.splitlines():
        m = re.match(r"(socks5|ss \S+) -> \S+\s+up ([\d.]+) s/GiB\s+down ([\d.]+) s/GiB", line)
        if m:
            name = m.group(1).removeprefix("ss ")
            figures[f"{name} up CPU s/GiB"] = float(m.group(2))
            figures[f"{name} down CPU s/GiB"] = float(m.group(3))
    return figures


def vmess(build):
    out = subprocess.run([sys.executable, os.path.join(HERE, "vmess_cpu.py"), os.path.join(build, "tools/koru-cli")],
                         capture_output=True, text=True, check=True, env=dict(os.environ, ROUNDS="1")).stdout
    figures = {}
    for line in out.splitlines():
        m = re.match(r"(vmess|socks5): ([\d.]+) CPU s per GiB .*, (\d+) MB/s", line)
        if m:
            figures[f"{m.group(1)} CPU s/GiB"] = float(m.group(2))
            figures[f"{m.group(1)} MB/s"] = float(m.group(3))
    return figures


def download(build):
    r = gbench(build, "tarvo-runtime/http_download_bench")
    return {"HTTP client MB/s": r["ClientDownload"],
            "curl MB/s": r["CurlDownload"]}


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    a, b = sys.argv[1:]
    for case in CASES:
        run = globals()[case]
        got = {"A": [], "B": []}
        for i in range(ROUNDS):
            order = ("A", "B") if i % 2 == 0 else ("B", "A")
            for side in order:
                got[side].append(run(a if side == "A" else b))
        print(f"== {case}: {ROUNDS} rounds, A = {a}, B = {b}")
        for key in got["A"][0]:
            va = [r[key] for r in got["A"]]
            vb = [r[key] for r in got["B"]]
            ratios = [y / x for x, y in zip(va, vb)]
            print(f"  {key}: A {spread(va)}  B {spread(vb)}  B/A {spread(ratios)}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
