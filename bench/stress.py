#!/usr/bin/env python3
"""Freezes and kills libvirt daemons in the middle of the agent's collections.

Driven by bench/stress, which builds the programs and writes the node file and
the agent's configuration. Several daemons (bench/with-libvirtd, each holding
the node file's domains) serve several agents each, every agent a run of its
own: its own process, connection and collection of all the domains, in dump
mode. A round starts the agents of every daemon at random moments, waits until
each of them has logged the end of the listing, and then, at a random moment
per daemon, freezes that daemon (SIGSTOP) or kills it (SIGKILL). So each run
meets the fault at a point of its collection of its own, and the points differ
in what the agent was waiting for (a small reply, a large definition half
read, the next request). The agents of a round press on the daemon together,
which also spreads those points; what is judged is each run by itself:

  - it ends with status 2, never by a signal;
  - it ends within the agent's answer limit plus 5 s (35 s) of a freeze, and
    within 5 s of a kill (the daemon's sockets close with it, so the agent
    hears of it at once; 5 s leaves room for a loaded machine);
  - a run still going 60 s after the signal is a hang: it is killed by its pid
    and counted as a failure.

A run that had ended its collection before the signal landed does not count
towards the runs asked for, and is reported as such; one that logged the end
of its collection but was still running (closing the connection) is judged
like the others but may also end with status 0. Before the fault rounds, one
undisturbed collection alone and one undisturbed round with every agent
started at once are measured: the second gives the length of a crowded
collection, over a share of which the starts of a fault round spread, and the
bytes a whole collection reads from the daemon (from /proc/PID/io), against
which each run's point is given as a share of its collection. A daemon's fault
lands at a random moment soon after its last agent's listing, and no later
than when its first agent has read nearly all of its collection, so that the
points cover whole collections and few runs end before the fault. A frozen
daemon is continued and serves the next round; killed daemons are started
again, with their domains, for the next.

Exit status: 0 when every run kept the rules, 1 when one broke them, 3 when the
stress could not be carried out (a daemon did not start, an undisturbed run
failed, or too few runs met the fault in their collection).
"""

import argparse
import os
import random
import re
import select
import signal
import statistics
import subprocess
import sys
import time

# How long the agent waits for libvirt without any call coming back.
ANSWER_LIMIT_S = 30.0
FREEZE_BOUND_S = ANSWER_LIMIT_S + 5.0
KILL_BOUND_S = 5.0
HANG_S = 60.0
# Longest an undisturbed round may take before the stress gives up on it.
ROUND_LIMIT_S = 300.0
POLL_S = 0.01
# The starts of a fault round's agents spread over this share of a collection
# among as many others, and the faults land within the next share of it after
# the last listing.
STAGGER_SHARE = 0.35
WINDOW_SHARE = 0.3
# The latest a fault lands: when the first of the daemon's runs has read this
# share of a collection's bytes.
LEADER_SHARE = 0.97

# The agent in a private mount namespace with an empty /run and without the
# host's syslog socket: it then logs to quorl_agent.log in its run directory,
# where the stress reads how far it got, and the host's logs stay clean. unshare
# and sh exec, so the pid started is the agent's own and its exit status is the
# agent's.
AGENT_SCRIPT = (
    'mount -t tmpfs tmpfs /run && { [ ! -S /dev/log ] || mount --bind "$4" /dev/log; } && '
    'exec "$1" -D -d -c "$2" --libvirt-uri="$3"'
)
# The daemon's command under bench/with-libvirtd: tells where the daemon is
# and stays until its standard input closes.
DAEMON_SCRIPT = 'echo "$BENCH_DAEMON_URI $BENCH_DAEMON_PID"; read -r _ || :'

FOUND_RE = re.compile(r"getVMs: Found (\d+) VMs")
FINISHED_TEXT = "getVMs: Finished fetching"


class HarnessError(Exception):
    """The stress could not be carried out as asked."""


def now():
    return time.monotonic()


def alive(pid):
    """Whether the process runs; one that ended but is not yet reaped does not."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Daemon:
    """One bench/with-libvirtd instance: a daemon and the holder of its domains."""

    def __init__(self, index, args):
        self.index = index
        self.args = args
        self.dir = os.path.join(args.work, f"daemon-{index}")
        self.proc = None
        self.uri = None
        self.pid = None
        self.starts = 0

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.starts += 1
        with open(os.path.join(self.dir, "with-libvirtd.err"), "wb") as err:
            self.proc = subprocess.Popen(
                [self.args.with_libvirtd, self.dir, self.args.holder, self.args.node, "--", "sh", "-c", DAEMON_SCRIPT],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)

    def await_ready(self, deadline):
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - now()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise HarnessError(f"daemon {self.index} did not take its domains in time")
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                with open(os.path.join(self.dir, "with-libvirtd.err"), errors="replace") as err:
                    raise HarnessError(f"daemon {self.index} did not start: {err.read().strip()}")
            line += chunk
        self.uri, pid = line.decode().split()
        self.pid = int(pid)

    def signal(self, sig):
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            raise HarnessError(f"daemon {self.index} ended by itself") from None

    def stop(self):
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        if self.pid is not None and proc.poll() is None and alive(self.pid):
            os.kill(self.pid, signal.SIGCONT)
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                # Its cleanup did not run: the daemon is ended here by its pid.
                if self.pid is not None and alive(self.pid):
                    os.kill(self.pid, signal.SIGKILL)
        proc.stdout.close()
        self.pid = None


class Run:
    """One agent: one collection of all the domains."""

    def __init__(self, kind, round_no, daemon, index, args):
        self.kind = kind
        self.daemon = daemon
        self.args = args
        self.dir = os.path.join(args.work, f"{kind}-{round_no}", f"d{daemon.index}-{index}")
        self.proc = None
        self.pidfd = None
        self.started = None
        self.found_at = None
        self.found = None
        self.ended = None
        self.status = None
        self.rchar = 0
        self.log_size = 0
        self.phase = None  # at the signal: "before-listing", "collecting", "after-collection", "ended"
        self.share = None  # of the collection's reads done at the signal
        self.hung = False

    def start(self):
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "stderr"), "wb") as err:
            self.proc = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", AGENT_SCRIPT, "-",
                 self.args.agent, self.args.config, self.daemon.uri, self.args.empty],
                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.pidfd = os.pidfd_open(self.proc.pid)
        self.started = now()

    def running(self):
        return self.proc is not None and self.status is None

    def log(self):
        try:
            with open(os.path.join(self.dir, "quorl_agent.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def watch(self):
        """Notes the end of the listing, and the bytes read from the daemon so far."""
        if self.found is None:
            try:
                size = os.stat(os.path.join(self.dir, "quorl_agent.log")).st_size
            except FileNotFoundError:
                size = 0
            if size != self.log_size:
                self.log_size = size
                m = FOUND_RE.search(self.log())
                if m:
                    self.found = int(m.group(1))
                    self.found_at = now()
        self.read_rchar()

    def read_rchar(self):
        try:
            with open(f"/proc/{self.proc.pid}/io") as f:
                for line in f:
                    if line.startswith("rchar:"):
                        self.rchar = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass

    def reap(self):
        self.status = self.proc.wait()
        self.ended = now()
        os.close(self.pidfd)
        self.pidfd = None

    def kill(self):
        if self.running():
            self.proc.kill()
            self.reap()

    def first_error(self):
        """The first line on standard error, without its time stamp, and how many lines there are."""
        try:
            with open(os.path.join(self.dir, "stderr"), errors="replace") as f:
                lines = [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            lines = []
        if not lines:
            return "(nothing)", 0
        return re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", lines[0])[:200], len(lines)


def wait_events(runs, timeout):
    """Reaps every run that ended, waiting at most `timeout` for one to."""
    live = [r for r in runs if r.running()]
    if not live:
        if timeout > 0:
            time.sleep(timeout)
        return
    poller = select.poll()
    for r in live:
        poller.register(r.pidfd, select.POLLIN)
    by_fd = {r.pidfd: r for r in live}
    for fd, _ in poller.poll(timeout * 1000):
        by_fd[fd].reap()


def play_round(kind, round_no, daemons, args, stagger, window, total_rchar=0):
    """Runs args.agents agents per daemon; for a fault kind, signals each daemon once."""
    sig = {"freeze": signal.SIGSTOP, "kill": signal.SIGKILL}.get(kind)
    plan = []
    for d in daemons:
        for j in range(args.agents):
            plan.append((random.uniform(0, stagger), Run(kind, round_no, d, j, args)))
    plan.sort(key=lambda p: p[0])
    runs = [r for _, r in plan]
    signal_at = {}
    signalled = {}
    t0 = now()
    todo = list(plan)
    try:
        while True:
            t = now()
            while todo and t - t0 >= todo[0][0]:
                todo.pop(0)[1].start()
            for r in runs:
                if r.running():
                    r.watch()
            if sig is not None:
                for d in daemons:
                    if d.index in signalled:
                        continue
                    mine = [r for r in runs if r.daemon is d]
                    if not all(r.proc is not None for r in mine):
                        continue
                    if d.index not in signal_at:
                        if all(r.found is not None or not r.running() for r in mine):
                            signal_at[d.index] = now() + random.uniform(0, window)
                    # No later than when the first of them nears its end, so
                    # that few finish before the fault.
                    leader = any(r.running() and r.rchar >= LEADER_SHARE * total_rchar for r in mine)
                    if leader or (d.index in signal_at and now() >= signal_at[d.index]):
                        # Those that have just ended are seen as ended.
                        wait_events(mine, 0)
                        for r in mine:
                            r.read_rchar()
                            if not r.running():
                                r.phase = "ended"
                            elif r.found is None:
                                r.phase = "before-listing"
                            elif FINISHED_TEXT in r.log():
                                r.phase = "after-collection"
                            else:
                                r.phase = "collecting"
                        d.signal(sig)
                        signalled[d.index] = now()
                for d in daemons:
                    if d.index in signalled:
                        for r in runs:
                            if r.daemon is d and r.running() and now() - signalled[d.index] > HANG_S:
                                r.hung = True
                                r.kill()
            if not todo and all(not r.running() for r in runs) and (sig is None or len(signalled) == len(daemons)):
                break
            if now() - t0 > ROUND_LIMIT_S + (HANG_S if signalled else 0):
                raise HarnessError(f"the {kind} round {round_no} did not end within {ROUND_LIMIT_S:.0f} s")
            wait_events(runs, POLL_S)
    finally:
        for r in runs:
            r.kill()
        if kind == "freeze":
            for d in daemons:
                if d.index in signalled:
                    d.signal(signal.SIGCONT)
    return runs, signalled, now() - t0


def judge(kind, runs, signalled, total_rchar):
    """Sorts the runs of a fault round and lists the broken rules."""
    bound = FREEZE_BOUND_S if kind == "freeze" else KILL_BOUND_S
    broken = []
    for r in runs:
        name = os.path.relpath(r.dir, r.args.work)
        if r.phase == "ended":
            if r.status != 0:
                broken.append(f"{name}: ended with status {r.status} before the signal")
            continue
        # Its last reply had come before the fault, which it did not meet.
        if r.phase == "collecting" and r.status == 0 and FINISHED_TEXT in r.log():
            r.phase = "after-collection"
        r.share = r.rchar / total_rchar if total_rchar else None
        r.after = r.ended - signalled[r.daemon.index]
        if r.phase == "collecting" and r.found != r.args.domains:
            raise HarnessError(f"{name}: the daemon listed {r.found} domains, not {r.args.domains}")
        allowed = (0, 2) if r.phase == "after-collection" else (2,)
        if r.hung:
            broken.append(f"{name}: still running {HANG_S:.0f} s after the signal (killed)")
        elif r.status < 0:
            broken.append(f"{name}: ended by signal {-r.status}")
        elif r.status not in allowed:
            broken.append(f"{name}: ended with status {r.status}")
        if not r.hung and r.after > bound:
            broken.append(f"{name}: ended {r.after:.1f} s after the signal (bound {bound:.0f} s)")
    return broken


def summary(kind, runs, wanted):
    bound = FREEZE_BOUND_S if kind == "freeze" else KILL_BOUND_S
    hit = [r for r in runs if r.phase != "ended"]
    counted = [r for r in runs if r.phase == "collecting"]
    status2 = sum(1 for r in hit if r.status == 2)
    afters = [r.after for r in hit if not r.hung] or [0.0]
    shares = sorted(r.share for r in counted if r.share is not None)
    points = ""
    if shares:
        points = (f"; the signal landed at {100 * shares[0]:.0f}%..{100 * shares[-1]:.0f}% of the collection"
                  f" (median {100 * statistics.median(shares):.0f}%)")
    return (f"stress {kind}: {len(runs)} runs, {len(counted)} met the signal in their collection"
            f" ({wanted} asked), {status2} of {len(hit)} signalled ended with status 2,"
            f" exits {min(afters):.2f}..{max(afters):.2f} s after the signal (bound {bound:.0f} s),"
            f" {sum(r.hung for r in runs)} hung, {sum(1 for r in hit if r.status is not None and r.status < 0 and not r.hung)}"
            f" ended by a signal, {sum(1 for r in runs if r.phase == 'ended')} finished before the signal,"
            f" {sum(1 for r in runs if r.phase == 'after-collection')} after their collection,"
            f" {sum(1 for r in runs if r.phase == 'before-listing')} before the listing{points}")


def messages(runs):
    """The failed runs' first lines on standard error, with numbers and paths made alike, counted."""
    counts = {}
    for r in runs:
        if r.phase == "ended" or r.status == 0:
            continue
        first, lines = r.first_error()
        text = re.sub(r"\d+(\.\d+)?", "N", first.replace(r.args.work, "WORK"))
        text += {0: "", 1: " (one line)"}.get(lines, " (and more lines)")
        counts[text] = counts.get(text, 0) + 1
    return sorted(counts.items(), key=lambda kv: -kv[1])


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", required=True)
    p.add_argument("--holder", required=True)
    p.add_argument("--with-libvirtd", required=True)
    p.add_argument("--node", required=True)
    p.add_argument("--domains", type=int, required=True)
    p.add_argument("--config", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--daemons", type=int, default=4)
    p.add_argument("--agents", type=int, default=18, help="agents per daemon and round")
    p.add_argument("--runs", type=int, default=50, help="runs per kind that meet the fault in their collection")
    p.add_argument("--rounds", type=int, default=3, help="most rounds per kind")
    p.add_argument("--kinds", default="freeze kill")
    p.add_argument("--seed", type=int, default=None)
    return p.parse_args()


def main():
    args = parse_args()
    args.empty = os.path.join(args.work, "empty")
    open(args.empty, "w").close()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    random.seed(seed)
    print(f"stress: seed {seed}, {args.daemons} daemons of {args.domains} domains, {args.agents} agents per daemon"
          f" and round, {os.cpu_count()} processors, {len(os.sched_getaffinity(0))} usable", flush=True)
    started = now()
    daemons = [Daemon(i, args) for i in range(args.daemons)]
    failed = False

    def start_daemons(which):
        t = now()
        for d in which:
            d.start()
        for d in which:
            d.await_ready(now() + 300)
        print(f"stress: {len(which)} daemons took their domains in {now() - t:.1f} s", flush=True)

    try:
        start_daemons(daemons)
        one, _, took = play_round("alone", 0, daemons[:1], argparse.Namespace(**{**vars(args), "agents": 1}), 0, 0)
        if one[0].status != 0 or one[0].found != args.domains:
            raise HarnessError(f"an undisturbed collection failed: status {one[0].status}, {one[0].first_error()[0]}")
        alone = one[0].ended - one[0].started
        # All at once: the most crowded round, and the length of a collection
        # among the others.
        calm, _, took = play_round("calm", 0, daemons, args, 0, 0)
        bad = [r for r in calm if r.status != 0 or r.found != args.domains]
        if bad:
            raise HarnessError(f"{len(bad)} undisturbed collections failed, as {bad[0].first_error()[0]}")
        total_rchar = statistics.median(r.rchar for r in calm)
        crowded = statistics.median(r.ended - r.started for r in calm)
        # The starts spread over most of a crowded collection and the fault
        # lands soon after the last listing: the runs in flight are then at
        # points spread over their whole collection, the first ones near its
        # end (some past it), the last ones near its start.
        stagger = STAGGER_SHARE * crowded
        window = WINDOW_SHARE * crowded
        print(f"stress: one undisturbed collection alone: {alone:.2f} s; all at once: {took:.1f} s,"
              f" collections of {crowded:.2f} s (median), {total_rchar / 1e6:.1f} MB read from the daemon each;"
              f" starts spread over {stagger:.2f} s, faults within {window:.2f} s of the last listing", flush=True)

        lines = []
        for kind in args.kinds.split():
            all_runs = []
            counted = 0
            for round_no in range(1, args.rounds + 1):
                # Killed daemons are started again, with their domains.
                dead = [d for d in daemons if not alive(d.pid)]
                for d in dead:
                    d.stop()
                if dead:
                    start_daemons(dead)
                runs, signalled, took = play_round(kind, round_no, daemons, args, stagger, window, total_rchar)
                broken = judge(kind, runs, signalled, total_rchar)
                for b in broken:
                    print(f"stress {kind}: BROKEN {b}", flush=True)
                failed = failed or bool(broken)
                all_runs += runs
                counted += sum(1 for r in runs if r.phase == "collecting")
                print(f"stress {kind}: round {round_no} took {took:.1f} s", flush=True)
                if counted >= args.runs:
                    break
            lines.append(summary(kind, all_runs, args.runs))
            print(lines[-1], flush=True)
            for text, n in messages(all_runs)[:4]:
                print(f"stress {kind}:   {n} x {text}", flush=True)
            if counted < args.runs:
                raise HarnessError(f"only {counted} {kind} runs met the signal in their collection, {args.runs} asked")
    except HarnessError as e:
        print(f"stress: cannot carry out the stress: {e}", file=sys.stderr, flush=True)
        return 3
    finally:
        for d in daemons:
            d.stop()
    print(f"stress: {'FAILED' if failed else 'passed'} in {now() - started:.0f} s", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    # SIGTERM and SIGINT end the stress through the same way out as an error,
    # so that every agent and daemon it started is ended.
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: sys.exit(130))
    sys.exit(main())
