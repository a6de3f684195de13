#!/usr/bin/env python3
"""Turns bench/run's raw figures into the side-by-side table and the goal checks.

usage: report.py RESULTS DOCSIZES JSON_BENCH.json

RESULTS holds one line per run, "PATH-MODE:N WHO WALL_MS MAX_RSS_KB STATUS
USER_MS SYS_MS" (bench/measure); DOCSIZES one line per measurement,
"PATH-MODE:N DOC_BYTES VMS"; and JSON_BENCH.json the encoder benchmark's own JSON
report. Exits 3 when a run failed or a figure is missing, else 1 when a goal is
missed, else 0.
"""

import json
import statistics
import sys
from collections import defaultdict

TIME_FACTOR = 1.10      # agent time over the floor it is held to
RSS_DOC_FACTOR = 2.5    # agent peak memory beyond the floor's, over the document size
ENCODER_FACTOR = 0.8    # encoder throughput over plain Base64 of the same bytes
MB = 1024 * 1024
ORDER = {"daemon-dump": 0, "daemon-deliver": 1, "inproc-dump": 2}


def load_runs(path):
    # (label, who) -> [(wall_ms, rss_kb, status, cpu_ms)], in the order run
    runs = defaultdict(list)
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 7:
                continue
            label, who, wall, rss, status, user, system = parts
            runs[(label, who)].append((float(wall), int(rss), int(status), float(user) + float(system)))
    return runs


def main():
    results, docsizes, json_bench = sys.argv[1:4]
    runs = load_runs(results)
    docs = {}
    with open(docsizes) as f:
        for line in f:
            label, size, vms = line.split()
            docs[label] = (int(size), int(vms))

    failures = []
    for key, rows in runs.items():
        bad = [s for _, _, s, _ in rows if s != 0]
        if bad:
            failures.append(f"{key[0]} {key[1]}: exit status {bad[0]} in {len(bad)} of {len(rows)} runs")

    labels = sorted({k[0] for k in runs}, key=lambda l: (int(l.split(":")[1]), ORDER.get(l.split(":")[0], 9)))
    goals = []
    header = (f"{'mode':<15}{'N':>6}{'runs':>5} | {'agent ms':>9}{'floor ms':>9}{'ratio':>7}{'per round':>12}"
              f" | {'agent cpu':>10}{'floor cpu':>10}{'ratio':>7} | {'agent MB':>9}{'beyond':>8}{'limit':>7}")
    print("Medians of the runs, taken in turns with the floor, which makes the agent's calls one at a time as")
    print("the agent does. ratio: agent median over floor median; per round: the least and most of the ratios")
    print("run by run. cpu: median user + system ms of the process alone (the daemon's and the collector's")
    print("work, which both share, left out). Memory: the largest peak RSS; beyond: the agent's peak beyond")
    print(f"the floor's (same mode); limit: {RSS_DOC_FACTOR} x the document.")
    print(header)
    print("-" * len(header))
    for label in labels:
        mode, n = label.split(":")
        agent = runs.get((label, "agent"), [])
        floor = runs.get((label, "floor"), [])
        if not agent or not floor:
            failures.append(f"{label}: missing runs")
            continue
        med = lambda rows, i=0: statistics.median(r[i] for r in rows)
        peak = lambda rows: max(r[1] for r in rows) / 1024
        a = med(agent)
        f = med(floor)
        per_round = [x[0] / y[0] for x, y in zip(agent, floor)]
        doc_bytes, vms = docs.get(label, (0, -1))
        if vms != int(n):
            failures.append(f"{label}: the agent's document holds {vms} domains, not {n}")
        a_rss = peak(agent)
        own = a_rss - peak(floor)
        limit = RSS_DOC_FACTOR * doc_bytes / MB
        print(f"{mode:<15}{n:>6}{len(agent):>5} | {a:>9.1f}{f:>9.1f}{a / f:>7.2f}"
              f"{min(per_round):>6.2f}-{max(per_round):<5.2f}"
              f" | {med(agent, 3):>10.1f}{med(floor, 3):>10.1f}{med(agent, 3) / med(floor, 3):>7.2f} | "
              f"{a_rss:>9.1f}{own:>8.1f}{limit:>7.1f}")
        goals.append((f"{mode} N={n}: agent <= {TIME_FACTOR:.2f} x floor", a / f, a / f <= TIME_FACTOR))
        # Any process that links libvirt and OpenSSL starts at the floor's peak
        # (shared libraries, their own set-up, the threads' stacks; in-process
        # also the test hypervisor and its domains; in delivery the body), so the
        # agent's own memory is what lies beyond it.
        goals.append((f"{mode} N={n}: agent peak RSS beyond the floor's <= {RSS_DOC_FACTOR} x document "
                      f"({own:.1f} of {limit:.1f} MB; {a_rss:.1f} MB in all)", own / limit if limit else 0,
                      own <= limit))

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
