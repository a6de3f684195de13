#!/usr/bin/env python3
"""Runs one command under strace and reports the most threads its process had at once.

usage: thread_peak.py COMMAND [ARG ...]
prints: PEAK CREATED STATUS

strace follows every new thread (-f) and is asked to stop the program only at
the calls that create one and at the ends of threads, so that the program runs
at nearly its own speed. Each thread is counted from the call that created it
(or the first report about it, should that come first) until strace reports its
end, so no thread is missed, however short its life: a thread that ends before
its creation is reported still counts for that moment. PEAK is the largest
number of threads of the command's process alive together, its main thread
included; CREATED all the threads it ever had, the main one included. Child
processes (a fork without CLONE_THREAD) are not threads of the process and are
left out. STATUS is the command's exit status. The command's standard output
goes to /dev/null. Not for timing: the stops at those calls cost time.
"""

import os
import re
import subprocess
import sys
import tempfile

LINE = re.compile(r"^(\d+)\s+(.*)$")
RESULT = re.compile(r"\)\s*=\s*(\d+)\s*$")
STARTS = ("clone(", "clone3(")
RESUMES = ("<... clone resumed>", "<... clone3 resumed>")


def peak_threads(trace, root):
    alive = {root}
    members = {root}
    ended = set()        # threads whose end was reported before their creation
    pending = {}         # pid -> flags of a creation call not finished yet
    created = 1
    peak = 1
    for raw in trace:
        m = LINE.match(raw.rstrip("\n"))
        if not m:
            continue
        pid, rest = int(m.group(1)), m.group(2)
        if rest.startswith("+++ exited with") or rest.startswith("+++ killed by"):
            if pid in alive:
                alive.discard(pid)
            else:
                ended.add(pid)
            continue
        if rest.startswith(STARTS):
            flags = rest
            if rest.endswith("<unfinished ...>"):
                pending[pid] = flags
                continue
        elif rest.startswith(RESUMES):
            flags = pending.pop(pid, "")
        else:
            continue
        r = RESULT.search(rest)
        if pid not in members or "CLONE_THREAD" not in flags or not r:
            continue
        tid = int(r.group(1))
        members.add(tid)
        created += 1
        alive.add(tid)
        peak = max(peak, len(alive))
        if tid in ended:
            alive.discard(tid)
    return peak, created


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    with tempfile.NamedTemporaryFile("r", prefix="quorl-threads-", suffix=".txt") as out:
        with open(os.devnull, "wb") as null:
            status = subprocess.call(
                ["strace", "-f", "--seccomp-bpf", "-q", "-e", "trace=clone,clone3", "-e", "signal=none",
                 "-o", out.name, "--"] + sys.argv[1:], stdout=null)
        trace = out.readlines()
    # The first line names the command's own process: strace reports nothing
    # before the command has started, and only it runs until then.
    root = next((int(LINE.match(t).group(1)) for t in trace if LINE.match(t)), 0)
    peak, created = peak_threads(trace, root) if root else (1, 1)
    print(peak, created, status)


if __name__ == "__main__":
    main()
