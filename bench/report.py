#!/usr/bin/env python3
"""Turns bench/run's raw figures into the side-by-side table and the goal checks.

usage: report.py RESULTS DOCSIZES JSON_BENCH.json AGENT_THREADS

RESULTS holds one line per run, "MODE:N WHO THREADS WALL_MS MAX_RSS_KB STATUS"
(bench/measure); DOCSIZES one line per measurement, "MODE:N DOC_BYTES VMS"; and
JSON_BENCH.json the encoder benchmark's own JSON report. Exits 3 when a run
failed or a figure is missing, else 1 when a goal is missed, else 0.
"""

import json
import statistics
import sys
from collections import defaultdict

TIME_FACTOR = 1.10      # agent time over the floor it is held to
RSS_DOC_FACTOR = 2      # agent peak memory over the document size ...
RSS_ALLOWANCE_MB = 16   # ... plus this allowance
ENCODER_FACTOR = 0.8    # encoder throughput over plain Base64 of the same bytes
MB = 1024 * 1024


def load_runs(path):
    runs = defaultdict(list)  # (label, who, threads) -> [(wall_ms, rss_kb, status)]
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 6:
                continue
            label, who, threads, wall, rss, status = parts
            runs[(label, who, int(threads))].append((float(wall), int(rss), int(status)))
    return runs


def main():
    results, docsizes, json_bench, agent_threads = sys.argv[1:5]
    agent_threads = int(agent_threads)
    runs = load_runs(results)
    docs = {}
    with open(docsizes) as f:
        for line in f:
            label, size, vms = line.split()
            docs[label] = (int(size), int(vms))

    failures = []
    for key, rows in runs.items():
        bad = [s for _, _, s in rows if s != 0]
        if bad:
            failures.append(f"{key[0]} {key[1]} T={key[2]}: exit status {bad[0]} in {len(bad)} of {len(rows)} runs")

    labels = sorted({k[0] for k in runs}, key=lambda l: (l.split(":")[0], int(l.split(":")[1])))
    goals = []
    header = (f"{'path':<8}{'N':>6}{'runs':>5} | {'agent ms':>9}{'serial':>9}{f'T={agent_threads}':>9}"
              f"{'best(T)':>13} | {'a/serial':>9}{f'a/T{agent_threads}':>8}{'a/best':>8}{'a-goal ms':>10} | "
              f"{'agent MB':>9}{'floor MB':>9}{'doc MB':>8}{'limit MB':>9}")
    print("Wall time: median of the runs, in ms; memory: the largest peak RSS of the runs.")
    print("a-goal: the agent's time beyond the floor of its goal (best threaded through the daemon,")
    print("serial in-process), which on small hosts is mostly the fixed cost of the agent's own work.")
    print(header)
    print("-" * len(header))
    for label in labels:
        mode, n = label.split(":")
        agent = runs.get((label, "agent", agent_threads), [])
        floors = {t: rows for (l, who, t), rows in runs.items() if l == label and who == "floor"}
        if not agent or 1 not in floors:
            failures.append(f"{label}: missing runs")
            continue
        med = lambda rows: statistics.median(w for w, _, _ in rows)
        peak = lambda rows: max(r for _, r, _ in rows) / 1024
        a = med(agent)
        serial = med(floors[1])
        at_agent = med(floors[agent_threads]) if agent_threads in floors else float("nan")
        threaded = {t: med(rows) for t, rows in floors.items() if t > 1}
        best_t = min(threaded, key=threaded.get) if threaded else 1
        best = threaded.get(best_t, serial)
        doc_bytes, vms = docs.get(label, (0, -1))
        if vms != int(n):
            failures.append(f"{label}: the agent's document holds {vms} domains, not {n}")
        a_rss = peak(agent)
        f_rss = peak(floors[1])
        limit = RSS_DOC_FACTOR * doc_bytes / MB + RSS_ALLOWANCE_MB
        # The time goal's floor: the best threaded one through the daemon, the
        # serial one in-process.
        if mode == "daemon":
            goal_floor = best
            goal_text = f"daemon N={n}: agent <= {TIME_FACTOR:.2f} x best threaded floor (T={best_t})"
        else:
            goal_floor = serial
            goal_text = f"in-process N={n}: agent <= {TIME_FACTOR:.2f} x serial floor"
        print(f"{mode:<8}{n:>6}{len(agent):>5} | {a:>9.1f}{serial:>9.1f}{at_agent:>9.1f}"
              f"{best:>9.1f}({best_t:>2}) | {a / serial:>9.2f}{a / at_agent:>8.2f}{a / best:>8.2f}"
              f"{a - goal_floor:>10.1f} | "
              f"{a_rss:>9.1f}{f_rss:>9.1f}{doc_bytes / MB:>8.2f}{limit:>9.1f}")
        # Any process that links libvirt starts at the floor's peak (shared
        # libraries, libvirt's own set-up; in-process also the test hypervisor
        # and its domains), so the agent's own memory is what lies beyond it.
        own = a_rss - f_rss
        goals.append((goal_text, a / goal_floor, a / goal_floor <= TIME_FACTOR))
        goals.append((f"{mode} N={n}: agent peak RSS beyond the floor's <= 2 x document + 16 MB "
                      f"({own:.1f} of {limit:.1f} MB; {a_rss:.1f} MB in all)", own / limit, own <= limit))

    with open(json_bench) as f:
        bench = json.load(f)["benchmarks"]
    rate = {}
    for b in bench:
        if b.get("aggregate_name", "median") != "median":
            continue
        rate[b["run_name"]] = b["bytes_per_second"]
    print()
    print("JSON encoder against plain Base64 of the same domain XML (median throughput):")
    for size in sorted({name.split("/")[1] for name in rate}, key=int):
        enc = rate.get(f"BM_EncodeJson/{size}")
        b64 = rate.get(f"BM_PlainBase64/{size}")
        if enc is None or b64 is None:
            continue
        print(f"  {size:>5} domains: encoder {enc / MB:8.1f} MB/s, Base64 {b64 / MB:8.1f} MB/s, ratio {enc / b64:.2f}")
        goals.append((f"encoder with {size} domains >= {ENCODER_FACTOR} x plain Base64", enc / b64,
                      enc / b64 >= ENCODER_FACTOR))

    print()
    print("Goals:")
    for text, value, met in goals:
        print(f"  {'met   ' if met else 'MISSED'} {text}: {value:.2f}")
    for text in failures:
        print(f"  FAILED {text}")
    if failures:
        sys.exit(3)
    sys.exit(0 if all(m for _, _, m in goals) else 1)


if __name__ == "__main__":
    main()
