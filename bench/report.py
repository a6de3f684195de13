#!/usr/bin/env python3
"""Turns bench/run's raw figures into the side-by-side tables and the goal checks.

usage: report.py RESULTS DOCSIZES JSON_BENCH.json

RESULTS holds one line per run, "PATH-MODE:N WHO WALL_MS MAX_RSS_KB STATUS
USER_MS SYS_MS", and one line per command, "threads PATH-MODE:N WHO PEAK
CREATED STATUS" (bench/measure); DOCSIZES one line per measurement,
"PATH-MODE:N DOC_BYTES VMS"; and JSON_BENCH.json the encoder benchmark's own JSON
report. The environment names the floors' thread counts (BENCH_SHARED_THREADS,
BENCH_OWN_CONNECTIONS), the agent's workers (BENCH_WORKERS) and the link's round
trip (BENCH_RELAY_RTT_MS), as bench/run sets them. Exits 3 when a run failed or
a figure is missing, else 1 when a goal is missed, else 0.
"""

import json
import os
import statistics
import sys
from collections import defaultdict

TIME_FACTOR = 1.10      # agent time over the serial floor
PARALLEL_FACTOR = 1.25  # agent time over the best parallel floor, where the goal applies
PARALLEL_FROM = 1000    # through the daemon, the domain count from which it applies
RSS_DOC_FACTOR = 2.5    # agent peak memory beyond the floor's, over the document size
RSS_FROM = 1000         # the domain count from which the memory goal applies
ENCODER_FACTOR = 0.8    # encoder throughput over plain Base64 of the same bytes
MB = 1024 * 1024
ORDER = {"daemon-dump": 0, "daemon-deliver": 1, "inproc-dump": 2, "relay-dump": 3}
FLOORS = ("floor", "floor-shared", "floor-own")


def load_runs(path):
    # (label, who) -> [(wall_ms, rss_kb, status, cpu_ms)], in the order run;
    # (label, who) -> (peak threads, threads created, status)
    runs = defaultdict(list)
    threads = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 6 and parts[0] == "threads":
                _, label, who, peak, created, status = parts
                threads[(label, who)] = (int(peak), int(created), int(status))
                continue
            if len(parts) != 7:
                continue
            label, who, wall, rss, status, user, system = parts
            runs[(label, who)].append((float(wall), int(rss), int(status), float(user) + float(system)))
    return runs, threads


def extra_threads(n, workers):
    # What the agent may run beyond the serial floor's threads: its workers, never
    # more than the domains, and none for a single domain.
    return 0 if n <= 1 else min(workers, n)


def main():
    results, docsizes, json_bench = sys.argv[1:4]
    shared_k = int(os.environ.get("BENCH_SHARED_THREADS", 8))
    own_k = int(os.environ.get("BENCH_OWN_CONNECTIONS", 4))
    workers = int(os.environ.get("BENCH_WORKERS", 8))
    rtt = os.environ.get("BENCH_RELAY_RTT_MS", "10")
    runs, threads = load_runs(results)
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
    for key, (_, _, status) in threads.items():
        if status != 0:
            failures.append(f"{key[0]} {key[1]}: exit status {status} in the run that counted threads")

    # Through the daemon and in-process by domain count, then across the link.
    order = lambda l: (l.startswith("relay-"), int(l.split(":")[1]), ORDER.get(l.split(":")[0], 9))
    labels = []
    for label in sorted({k[0] for k in runs}, key=order):
        if all(runs.get((label, who)) for who in ("agent",) + FLOORS):
            labels.append(label)
        else:
            failures.append(f"{label}: missing runs")
    med = lambda rows, i=0: statistics.median(r[i] for r in rows)
    peak = lambda rows: max(r[1] for r in rows) / 1024
    goals = []

    print(f"Machine: {len(os.sched_getaffinity(0))} cores (nproc). Paths: daemon, libvirtd's unix socket; relay, the same")
    print(f"daemon behind a loopback relay of {rtt} ms round trip (test+tcp); inproc, libvirt's test driver in the process.")
    print(f"Floors: serial, one call at a time with keepalive; shared, {shared_k} threads on one connection; own, {own_k} "
          "threads")
    print("with a connection each. Medians of the runs, taken in turns. x serial, x best: the agent's median over the")
    print("serial floor's and over the lesser of the two parallel floors'; per round: the least and most of the ratios")
    print("to the serial floor run by run.")
    header = (f"{'mode':<15}{'N':>6}{'runs':>5} | {'agent ms':>9}{'serial':>9}{'shared':>9}{'own':>9}"
              f" | {'x serial':>8}{'per round':>12}{'x best':>8}")
    print(header)
    print("-" * len(header))
    for label in labels:
        mode, n = label.split(":")
        agent = runs[(label, "agent")]
        a = med(agent)
        f, sh, ow = (med(runs[(label, who)]) for who in FLOORS)
        per_round = [x[0] / y[0] for x, y in zip(agent, runs[(label, "floor")])]
        best = min(sh, ow)
        print(f"{mode:<15}{n:>6}{len(agent):>5} | {a:>9.1f}{f:>9.1f}{sh:>9.1f}{ow:>9.1f}"
              f" | {a / f:>8.2f}{min(per_round):>6.2f}-{max(per_round):<5.2f}{a / best:>8.2f}")
        goals.append((f"{mode} N={n}: agent <= {TIME_FACTOR:.2f} x serial floor", a / f, a / f <= TIME_FACTOR))
        if (mode.startswith("daemon-") and int(n) >= PARALLEL_FROM) or mode.startswith("relay-"):
            which = "shared" if sh <= ow else "own"
            goals.append((f"{mode} N={n}: agent <= {PARALLEL_FACTOR:.2f} x best parallel floor ({which}, "
                          f"{best:.1f} ms)", a / best, a / best <= PARALLEL_FACTOR))

    print()
    print("Processor time: median user + system ms of the process alone (the daemon's and the collector's work,")
    print("which all share, left out). Memory: the largest peak RSS in MB; beyond: the agent's peak beyond the serial")
    print(f"floor's (same mode); limit: {RSS_DOC_FACTOR} x the document, a goal from {RSS_FROM} domains. Threads: the most "
          "at")
    print("once, main included, in a run of its own under strace; limit: the serial floor's (main, libvirt's event")
    print(f"loop and whatever libvirt starts) plus the agent's workers, at most {workers} and never more than the "
          "domains.")
    header = (f"{'mode':<15}{'N':>6} | {'agent cpu':>10}{'floor cpu':>10}{'ratio':>7} | {'agent MB':>9}{'serial':>7}"
              f"{'shared':>7}{'own':>7}{'beyond':>8}{'limit':>7} | {'threads':>7}{'serial':>7}{'shared':>7}{'own':>5}"
              f"{'limit':>6}")
    print(header)
    print("-" * len(header))
    for label in labels:
        mode, n = label.split(":")
        agent = runs[(label, "agent")]
        floor = runs[(label, "floor")]
        doc_bytes, vms = docs.get(label, (0, -1))
        if vms != int(n):
            failures.append(f"{label}: the agent's document holds {vms} domains, not {n}")
        a_rss = peak(agent)
        own = a_rss - peak(floor)
        limit = RSS_DOC_FACTOR * doc_bytes / MB
        t = {who: threads.get((label, who)) for who in ("agent",) + FLOORS}
        if any(v is None for v in t.values()):
            failures.append(f"{label}: thread counts missing")
            tline = ""
        else:
            t_limit = t["floor"][0] + extra_threads(int(n), workers)
            tline = (f"{t['agent'][0]:>7}{t['floor'][0]:>7}{t['floor-shared'][0]:>7}{t['floor-own'][0]:>5}"
                     f"{t_limit:>6}")
            goals.append((f"{mode} N={n}: agent's threads <= serial floor's + workers ({t['agent'][0]} of {t_limit})",
                          t["agent"][0] / t_limit, t["agent"][0] <= t_limit))
        print(f"{mode:<15}{n:>6} | {med(agent, 3):>10.1f}{med(floor, 3):>10.1f}{med(agent, 3) / med(floor, 3):>7.2f} | "
              f"{a_rss:>9.1f}{peak(floor):>7.1f}{peak(runs[(label, 'floor-shared')]):>7.1f}"
              f"{peak(runs[(label, 'floor-own')]):>7.1f}{own:>8.1f}{limit:>7.1f} | {tline}")
        # Any process that links libvirt and OpenSSL starts at the floor's peak
        # (shared libraries, their own set-up, the threads' stacks; in-process
        # also the test hypervisor and its domains; in delivery the body), so the
        # agent's own memory is what lies beyond it. Below some thousand domains
        # the document is smaller than what threads of their own cost in any
        # program (stacks, malloc's arenas), which holds no part of it, so the
        # goal starts there.
        if int(n) >= RSS_FROM:
            goals.append((f"{mode} N={n}: agent peak RSS beyond the serial floor's <= {RSS_DOC_FACTOR} x document "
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
