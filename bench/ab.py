#!/usr/bin/env python3
"""Runs bench.py for servedir binary A and binary B in interleaved rounds and
prints each load's medians and the ratio B/A (started by bench/ab.sh)."""
import json
import os
import statistics
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))


def run_once(out, label, round_no, binary, loads):
    run_out = os.path.join(out, "%s-%d" % (label, round_no))
    os.makedirs(run_out, exist_ok=True)
    tree = os.path.join(run_out, "tree")
    if not os.path.exists(tree):
        os.symlink(os.path.join(out, "tree"), tree)
    subprocess.run([sys.executable, os.path.join(BENCH, "bench.py"), "--out", run_out, "--servers", "servedir",
                    "--servedir", binary, "--only", loads], check=True, timeout=1800)
    with open(os.path.join(run_out, "results.json")) as f:
        return json.load(f)["servers"]["servedir"]["workloads"]


def main():
    out, a, b, rounds, loads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    seen = {"A": {}, "B": {}}
    for r in range(rounds):
        for label, binary in (("A", a), ("B", b)):
            print("== round %d, %s: %s" % (r + 1, label, binary), flush=True)
            for name, w in run_once(out, label, r, binary, loads).items():
                if "error" not in w:
                    seen[label].setdefault(name, []).append(w)
    print("\nA: %s\nB: %s\n%d rounds, medians\n" % (a, b, rounds))
    print("| load | A cpu us/req | B cpu us/req | B/A | A req/s | B req/s | A rounds (cpu) | B rounds (cpu) |")
    print("|---|---:|---:|---:|---:|---:|---|---|")
    for name in loads.split(","):
        ra, rb = seen["A"].get(name, []), seen["B"].get(name, [])
        if not ra or not rb:
            print("| %s | n/a | n/a | | | | | |" % name)
            continue
        ca = statistics.median(w["cpu_us_per_req"] for w in ra)
        cb = statistics.median(w["cpu_us_per_req"] for w in rb)
        qa = statistics.median(w["rps"] for w in ra)
        qb = statistics.median(w["rps"] for w in rb)
        print("| %s | %.1f | %.1f | %.2f | %.0f | %.0f | %s | %s |" % (
            name, ca, cb, cb / ca, qa, qb, " ".join("%.1f" % w["cpu_us_per_req"] for w in ra),
            " ".join("%.1f" % w["cpu_us_per_req"] for w in rb)))


if __name__ == "__main__":
    main()
