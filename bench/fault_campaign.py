#!/usr/bin/env python3
"""The rounds of the fault campaign on a cluster that fault_campaign.sh has booted.

Each round: every compute node back at the older release, faults drawn from the seeded
schedule, one whole `kt-upgrade --skip-download --yes` run on the server node (text and JSON
mode by turns) with each fault injected at its moment, the checks from the nodes themselves,
then the faults removed, a second plain run and a dry run. See bench/README.md.
"""
import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
RUN_SH = os.path.join(SOURCE, "tests/fixtures/sysns/run.sh")
RESET_SH = os.path.join(SOURCE, "tests/fixtures/cluster/reset.sh")
STATE = os.environ.get("KTSIM_STATE_DIR", "/run/ktsim")
TOOL = "/usr/sbin/kt-upgrade"
PACKAGES = ("kestrune", "kestrune-client")

NODE_KINDS = ["sshd-killed", "link-dropped", "disk-full", "dnf-lock-held", "tool-killed",
              "clientd-fails"]
SERVER_KINDS = ["server-sigint", "server-sigkill"]
KINDS = NODE_KINDS + SERVER_KINDS

# The faults that must land while the node's DNF runs (seen in its process list).
DURING_DNF = {"sshd-killed", "link-dropped", "tool-killed", "clientd-fails"}

with open(os.path.join(SOURCE, "tests/fixtures/cluster/hold_dnf_lock.py")) as f:
    DNF_LOCK_HOLDER = f.read()

LINK_DOWN = """table inet ktfault {
  chain in { type filter hook input priority -300; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority -300; policy accept; oifname "eth0" drop; }
}
"""


def log(text=""):
    print(text, flush=True)


# ---- host lists ----------------------------------------------------------------------------

def expand_hostlist(text):
    """node[01-03,05],head -> node01 node02 node03 node05 head."""
    names, depth, item = [], 0, ""
    items = []
    for c in text.strip():
        if c == "," and depth == 0:
            items.append(item)
            item = ""
            continue
        depth += c == "["
        depth -= c == "]"
        item += c
    if item:
        items.append(item)
    for item in items:
        m = re.fullmatch(r"([^\[]*)\[([^\]]*)\](.*)", item)
        if not m:
            names.append(item)
            continue
        prefix, ranges, suffix = m.groups()
        for part in ranges.split(","):
            lo, _, hi = part.partition("-")
            hi = hi or lo
            for i in range(int(lo), int(hi) + 1):
                names.append(f"{prefix}{i:0{len(lo)}d}{suffix}")
    return names


# ---- the cluster -----------------------------------------------------------------------------

class Cluster:
    def __init__(self, name, count):
        self.name = name
        self.nodes = [f"node{i:02d}" for i in range(1, count + 1)]
        self.pidns = {}
        for node in ["head"] + self.nodes:
            with open(os.path.join(STATE, f"{name}-{node}", "pid")) as f:
                self.pidns[os.readlink(f"/proc/{f.read().strip()}/ns/pid")] = node

    def run(self, node, argv, timeout=300, check=False, stdin=None):
        try:
            done = subprocess.run(["bash", RUN_SH, f"{self.name}-{node}"] + argv, input=stdin,
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            done = subprocess.CompletedProcess(e.cmd, None, "", f"timed out after {timeout} s")
        if check and done.returncode != 0:
            raise RuntimeError(f"{node}: {argv} failed: {done.stderr.strip()}")
        return done

    def sh(self, node, script, timeout=300, check=False):
        return self.run(node, ["sh", "-c", script], timeout=timeout, check=check)

    def on_all(self, script, timeout=300):
        """The script on every compute node at once; {node: completed process}."""
        results = {}

        def one(node):
            results[node] = self.sh(node, script, timeout=timeout)
        threads = [threading.Thread(target=one, args=(n,)) for n in self.nodes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def processes(self):
        """Every node's process list, read from the machine's /proc through each node's PID
        namespace: {node: [(pid, argv, comm)]}."""
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                node = self.pidns.get(os.readlink(f"/proc/{entry}/ns/pid"))
                if node is None:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
                with open(f"/proc/{entry}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if argv:
                found.setdefault(node, []).append((int(entry), argv, comm))
        return found


def is_dnf_upgrade(argv):
    return any(os.path.basename(a) == "dnf" for a in argv[:2]) and "upgrade" in argv


def is_node_tool(argv):
    return argv[0].endswith("kt-upgrade") and "--upgrade-client" in argv


def is_server_run(argv):
    return argv[0] == TOOL


def node_state(cluster, release):
    """From the nodes themselves: {node: (packages done, kt-clientd state, rpm lines)}."""
    script = ("rpm -q --qf '%{NAME} %{VERSION}-%{RELEASE}\\n' " + " ".join(PACKAGES) +
              "; echo \"clientd $(systemctl is-active kt-clientd)\"")
    states = {}
    for node, done in cluster.on_all(script, timeout=60).items():
        lines = done.stdout.splitlines()
        versions = {}
        clientd = "unknown"
        for line in lines:
            words = line.split()
            if len(words) == 2 and words[0] == "clientd":
                clientd = words[1]
            elif len(words) == 2 and words[0] in PACKAGES:
                versions.setdefault(words[0], []).append(words[1].split(".el")[0])
        # Each package installed once, at the release; two instances of one package are what
        # a broken transaction leaves.
        packages_done = all(versions.get(p) == [release] for p in PACKAGES)
        states[node] = (packages_done, clientd, [l for l in lines if not l.startswith("clientd")])
    return states


# ---- a run's own account ---------------------------------------------------------------------

@dataclass
class Verdict:
    chosen: set = field(default_factory=set)
    upgraded: set = field(default_factory=set)
    failed: set = field(default_factory=set)
    reasons: dict = field(default_factory=dict)
    complete: bool = False   # the client step reported its end


def text_verdict(stdout, stderr, nodes):
    v = Verdict()
    for line in stdout.splitlines():
        if m := re.fullmatch(r"Attempting to upgrade: (.*)\.\.\.", line):
            v.chosen = set(expand_hostlist(m.group(1)))
        elif m := re.fullmatch(r"Finished with upgrading nodes ?(.*)", line):
            v.upgraded = set(expand_hostlist(m.group(1)))
            v.complete = True
    for line in stderr.splitlines():
        if m := re.fullmatch(r"Could not upgrade '(.*)'", line):
            v.failed = set(n for n in expand_hostlist(m.group(1)) if n in nodes)
        elif m := re.match(r"\[(node\d+)\] (.+)", line):
            v.reasons.setdefault(m.group(1), []).append(m.group(2))
    return v


def json_events(stdout):
    for line in stdout.splitlines():
        if not line.startswith("{"):
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict):
            yield event


def json_verdict(stdout, nodes):
    v = Verdict()
    for event in json_events(stdout):
        stage, node = event.get("stage"), event.get("node")
        if stage == "server-dry-run-report":
            clients = event["report"]["_meta"].get("clients", {})
            v.chosen = {n for n, differs in clients.items() if differs is True}
        elif stage == "clients-upgrade-complete":
            v.upgraded = set(event.get("upgraded", []))
            v.complete = True
        elif stage == "client-error" and node:
            v.reasons.setdefault(node, []).append(event.get("stderr", ""))
        elif stage == "from-node" and node and "Package 'stage' at version client-error" in (
                event.get("stdout", "") + event.get("stderr", "")):
            v.reasons.setdefault(node, []).append(event.get("stdout", "") or event.get("stderr", ""))
    if v.complete:
        v.failed = v.chosen - v.upgraded
    return v


# ---- faults ----------------------------------------------------------------------------------

@dataclass
class Fault:
    kind: str
    node: str            # "head" for the server's run
    delay: float         # fraction of DNF's usual run after its trigger (-1: at the run's start)
    restore_after: float = 0.0
    injected_at: float = None
    seconds_after: float = None
    when: str = ""
    note: str = ""


class Round:
    def __init__(self, cluster, args, index, faults, json_mode, out_dir, dnf_usual):
        self.cluster, self.args, self.index = cluster, args, index
        self.dnf_usual = dnf_usual  # seconds a node's DNF upgrade usually runs
        self.faults, self.json_mode, self.out_dir = faults, json_mode, out_dir
        self.procs = {}
        self.procs_lock = threading.Lock()
        self.run_over = threading.Event()
        self.watch_over = threading.Event()
        self.give_up = None
        self.dnf_seen = {}  # node -> [first, last] moment its DNF upgrade was seen
        self.started = None
        self.restorers = []

    # The nodes' process lists, kept fresh while faults may still land.
    def watch(self):
        while not self.watch_over.is_set():
            snapshot = self.cluster.processes()
            now = time.monotonic()
            with self.procs_lock:
                self.procs = snapshot
                for node, procs in snapshot.items():
                    if any(is_dnf_upgrade(a) for _, a, _ in procs):
                        self.dnf_seen.setdefault(node, [now, now])[1] = now
            time.sleep(0.1)

    def dnf_seconds(self, nodes):
        """How long DNF ran on each of `nodes` where it was seen."""
        with self.procs_lock:
            return [last - first for n, (first, last) in self.dnf_seen.items() if n in nodes]

    def node_procs(self, node):
        with self.procs_lock:
            return list(self.procs.get(node, []))

    def dnf_running(self, node):
        return any(is_dnf_upgrade(a) for _, a, _ in self.node_procs(node))

    def any_dnf_running(self):
        return any(self.dnf_running(n) for n in self.cluster.nodes)

    def tool_running(self, node):
        return any(is_node_tool(a) for _, a, _ in self.node_procs(node))

    def can_land(self, fault):
        """While the server's run lasts; a node's fault also while the node's own run goes on
        after the server's has ended (for a while)."""
        if not self.run_over.is_set():
            return True
        if fault.node == "head" or time.monotonic() > self.give_up:
            return False
        return self.tool_running(fault.node) or self.dnf_running(fault.node)

    def wait_for(self, fault, predicate):
        while self.can_land(fault):
            if predicate():
                return True
            time.sleep(0.05)
        return False

    def pause(self, fault, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not self.can_land(fault):
                return False
            time.sleep(0.05)
        return True

    def inject(self, fault):
        try:
            self.land(fault)
        except Exception as e:  # the round goes on; the fault counts as not injected
            fault.injected_at = None
            fault.note = f"injection failed: {e}"

    def land(self, fault):
        c = self.cluster
        if fault.kind in SERVER_KINDS:
            trigger = self.any_dnf_running
        elif fault.kind in DURING_DNF:
            trigger = lambda: self.dnf_running(fault.node)  # noqa: E731
        elif fault.delay >= 0:
            # Before the node's DNF: when the node's own run begins (or, delay -1, at once).
            trigger = lambda: self.tool_running(fault.node)  # noqa: E731
        else:
            trigger = lambda: True  # noqa: E731
        if not self.wait_for(fault, trigger):
            fault.note = "its moment never came"
            return
        seconds = max(fault.delay, 0) * self.dnf_usual if fault.kind in DURING_DNF | set(SERVER_KINDS) else 0
        fault.seconds_after = seconds
        if not self.pause(fault, seconds):
            fault.note = "the run ended first"
            return
        if fault.kind == "sshd-killed":
            pids = [p for p, _, comm in self.node_procs(fault.node) if comm == "sshd"]
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            fault.note = f"{len(pids)} sshd processes"
        elif fault.kind == "link-dropped":
            c.run(fault.node, ["nft", "-f", "-"], stdin=LINK_DOWN, check=True)
            t = threading.Timer(fault.restore_after, self.restore_link, args=(fault,))
            t.start()
            self.restorers.append(t)
        elif fault.kind == "disk-full":
            c.sh(fault.node, "mount -t tmpfs -o size=256k ktfull /var/cache/dnf && "
                             "dd if=/dev/zero of=/var/cache/dnf/.fill bs=4k 2>/dev/null; true", check=True)
        elif fault.kind == "dnf-lock-held":
            c.run(fault.node, ["systemd-run", "--quiet", "--collect", "--unit=kt-fault-dnf-lock",
                               "python3", "-c", DNF_LOCK_HOLDER], check=True)
        elif fault.kind == "tool-killed":
            pids = [p for p, a, _ in self.node_procs(fault.node) if is_node_tool(a)]
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if not pids:
                fault.note = "the node's run had ended"
                return
        elif fault.kind == "clientd-fails":
            c.sh(fault.node, "mkdir -p /run/systemd/system/kt-clientd.service.d && "
                             "printf '[Service]\\nExecStartPre=/bin/false\\n' "
                             ">/run/systemd/system/kt-clientd.service.d/ktfault.conf && "
                             "systemctl daemon-reload", check=True)
        elif fault.kind in SERVER_KINDS:
            pids = [p for p, a, _ in self.node_procs("head") if is_server_run(a)]
            sig = signal.SIGINT if fault.kind == "server-sigint" else signal.SIGKILL
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            if not pids:
                fault.note = "the server's run had ended"
                return
        fault.injected_at = time.monotonic() - self.started
        if fault.node != "head":
            running = self.dnf_running(fault.node)
            with self.procs_lock:
                seen = fault.node in self.dnf_seen
            fault.when = "during DNF" if running else ("after DNF" if seen else "before DNF")
        else:
            fault.when = "during DNF" if self.any_dnf_running() else "after DNF"

    def restore_link(self, fault):
        self.cluster.sh(fault.node, "nft delete table inet ktfault 2>/dev/null; true")

    def remove_faults(self):
        for t in self.restorers:
            t.cancel()
        script = """
          nft delete table inet ktfault 2>/dev/null
          umount -l /var/cache/dnf 2>/dev/null
          systemctl stop kt-fault-dnf-lock 2>/dev/null
          if [ -e /run/systemd/system/kt-clientd.service.d/ktfault.conf ]; then
            rm /run/systemd/system/kt-clientd.service.d/ktfault.conf
            systemctl daemon-reload
          fi
          systemctl reset-failed kt-clientd kt-test-sshd 2>/dev/null
          systemctl is-active -q kt-test-sshd || systemctl start kt-test-sshd
          true"""
        self.cluster.on_all(script, timeout=60)

    def settle(self, nodes, limit):
        """Until no node-side run or DNF is left on `nodes`; the nodes still busy at the limit."""
        deadline = time.monotonic() + limit
        while True:
            busy = {n for n, ps in self.cluster.processes().items()
                    if n in nodes and any(is_node_tool(a) or is_dnf_upgrade(a) for _, a, _ in ps)}
            if not busy or time.monotonic() > deadline:
                return busy
            time.sleep(0.5)

    def kt_upgrade(self, words, name, limit):
        """One run on the server node: (exit status or None when it had to be stopped, stdout,
        stderr, seconds)."""
        start = time.monotonic()
        proc = subprocess.Popen(["bash", RUN_SH, f"{self.cluster.name}-head", TOOL] + words,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=limit)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            # The run did not end by itself: stop it in the server node.
            for pid, argv, _ in self.cluster.processes().get("head", []):
                if is_server_run(argv):
                    os.kill(pid, signal.SIGKILL)
            out, err = proc.communicate()
            status = None
        seconds = time.monotonic() - start
        with open(os.path.join(self.out_dir, f"{name}.out"), "w") as f:
            f.write(out)
        with open(os.path.join(self.out_dir, f"{name}.err"), "w") as f:
            f.write(err)
        return status, out, err, seconds


def draw_schedule(rng, rounds, per_round, nodes, server_share):
    """Node faults dealt from a shuffled deck of their kinds, refilled when empty, so that every
    kind comes as often as the others, each on a node of its own; a fault of the server's run
    (interrupt and kill by turns) in a share of the rounds spread evenly over them, taking the
    place of one node fault there."""
    deck = []
    schedule = []
    server_faults = 0
    for index in range(1, rounds + 1):
        kinds = []
        if int(index * server_share) > int((index - 1) * server_share):
            kinds.append(SERVER_KINDS[server_faults % 2])
            server_faults += 1
        while len(kinds) < min(per_round, len(nodes) + len(kinds[:1])):
            if not deck:
                deck = NODE_KINDS[:]
                rng.shuffle(deck)
            kinds.append(deck.pop())
        targets = rng.sample(nodes, len([k for k in kinds if k in NODE_KINDS]))
        faults = []
        for kind in kinds:
            node = "head" if kind in SERVER_KINDS else targets.pop()
            if kind in DURING_DNF or kind in SERVER_KINDS:
                delay = rng.uniform(0, 1)
            else:
                # Before the node's DNF: at the run's start (-1) or when the node's run begins.
                delay = rng.choice([-1, 0])
            restore = rng.uniform(10, 75) if kind == "link-dropped" else 0
            faults.append(Fault(kind, node, delay, restore))
        schedule.append(faults)
    return schedule


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cluster", required=True)
    p.add_argument("--nodes", type=int, required=True)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--rounds", type=int, required=True)
    p.add_argument("--faults", type=int, required=True)
    p.add_argument("--release", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--run-limit", type=float, default=300)
    p.add_argument("--repo-delay", type=float, default=0.3)
    p.add_argument("--server-share", type=float, default=0.35)
    args = p.parse_args()
    # Started in the background by the script, this process has the interrupt ignored, and so
    # would every kt-upgrade it starts: they get it back as a terminal gives it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

    cluster = Cluster(args.cluster, args.nodes)
    rng = random.Random(args.seed)
    schedule = draw_schedule(rng, args.rounds, args.faults, cluster.nodes, args.server_share)
    dnf_runs = [4.0]  # seconds DNF ran on nodes without a fault; a first guess

    # Every file of the node repository comes a little late: DNF's download takes a moment.
    cluster.run("head", ["sh", "-c", "cat >/etc/kestrune/kt-test-scenario.json"],
                stdin=json.dumps({"faults": {"repo": {"delay": args.repo_delay}}}), check=True)
    # The server first, so that every round is about the nodes.
    prep = cluster.run("head", [TOOL, "--skip-download", "--yes", "--server-only"], timeout=600)
    if prep.returncode != 0:
        log(prep.stdout + prep.stderr)
        raise SystemExit("the server's own upgrade failed")

    stats = {k: {"injected": 0, "true": 0, "misreported": 0, "converged": 0} for k in KINDS + ["none"]}
    totals = {"rounds": 0, "faults": 0, "true": 0, "misreported": 0, "converged": 0, "endless": 0,
              "left_stopped": 0}

    for index, faults in enumerate(schedule, 1):
        out_dir = os.path.join(args.out, f"round-{index:03d}")
        os.makedirs(out_dir, exist_ok=True)
        json_mode = index % 2 == 0
        reset = subprocess.run(["bash", RESET_SH, cluster.name], capture_output=True, text=True)
        if reset.returncode != 0:
            raise SystemExit(f"round {index}: the reset failed: {reset.stderr}")
        dnf_usual = sorted(dnf_runs[-50:])[len(dnf_runs[-50:]) // 2]
        rnd = Round(cluster, args, index, faults, json_mode, out_dir, dnf_usual)
        rnd.started = time.monotonic()
        watcher = threading.Thread(target=rnd.watch, daemon=True)
        watcher.start()
        injectors = []
        for f in faults:
            t = threading.Thread(target=rnd.inject, args=(f,), daemon=True)
            t.start()
            injectors.append(t)
        words = ["--skip-download", "--yes"] + (["--json"] if json_mode else [])
        status, out, err, seconds = rnd.kt_upgrade(words, "run", args.run_limit)
        rnd.give_up = time.monotonic() + 120
        rnd.run_over.set()
        for t in injectors:
            t.join()
        rnd.watch_over.set()
        watcher.join()
        if not any(f.node == "head" for f in faults):
            dnf_runs += rnd.dnf_seconds(set(cluster.nodes) - {f.node for f in faults})
        verdict = json_verdict(out, cluster.nodes) if json_mode else text_verdict(out, err, cluster.nodes)
        injected = [f for f in faults if f.injected_at is not None]
        interrupted = any(f.kind in SERVER_KINDS for f in injected)
        ended = status is not None
        # Links come back at their time; then the nodes' own runs end by themselves, except
        # where a held lock outlasts the run.
        for t in rnd.restorers:
            t.join()
        held = {f.node for f in injected if f.kind == "dnf-lock-held"}
        busy = rnd.settle(set(cluster.nodes) - held, 240)
        states = node_state(cluster, args.release)

        misreported = {}
        for node in cluster.nodes:
            done_pkgs, clientd, _ = states[node]
            done = done_pkgs and clientd == "active"
            why = []
            if node in verdict.upgraded and not done:
                why.append("counted as upgraded but is not")
            if node in verdict.upgraded and node in verdict.failed:
                why.append("counted as upgraded and as failed")
            if not interrupted and ended:
                if not done and node not in verdict.failed:
                    why.append("not upgraded and not named as failed")
                elif not done and not verdict.reasons.get(node):
                    why.append("named as failed without a reason")
                if clientd != "active" and node not in verdict.failed:
                    why.append(f"kt-clientd {clientd} and not named as failed")
            if why:
                misreported[node] = why

        # The faults go; the nodes' own runs that they held finish by themselves.
        rnd.remove_faults()
        busy |= rnd.settle(set(cluster.nodes), 240)
        before = node_state(cluster, args.release)
        # A node is done only at the release with kt-clientd active: the second run must choose
        # every other one (a daemon the faulted run stopped included).
        behind = {n for n, (pkgs, clientd, _) in before.items() if not pkgs or clientd != "active"}
        s2, out2, err2, sec2 = rnd.kt_upgrade(["--skip-download", "--yes"], "second", args.run_limit)
        second = text_verdict(out2, err2, cluster.nodes)
        s3, out3, err3, sec3 = rnd.kt_upgrade(["--skip-download", "--yes", "--dry-run", "--json"], "third",
                                              args.run_limit)
        after = node_state(cluster, args.release)
        problems = []
        if s2 != 0:
            problems.append(f"second run exit {s2}")
        if second.chosen != behind:
            problems.append(f"second run chose {sorted(second.chosen)}, behind were {sorted(behind)}")
        if second.upgraded != behind or second.failed:
            problems.append(f"second run upgraded {sorted(second.upgraded)}, failed {sorted(second.failed)}")
        not_done = [n for n, (pkgs, clientd, _) in after.items() if not pkgs or clientd != "active"]
        if not_done:
            problems.append("not upgraded after the second run: " +
                            ", ".join(f"{n} ({' / '.join(after[n][2])}, kt-clientd {after[n][1]})" for n in not_done))
        # At the release with kt-clientd not running after one more run (also in not_done).
        left_stopped = sorted(n for n, (pkgs, clientd, _) in after.items() if pkgs and clientd != "active")
        third_meta = {}
        for event in json_events(out3):
            if event.get("stage") == "server-dry-run-report":
                third_meta = event["report"]["_meta"]
        if s3 != 0 or third_meta.get("any-clients") is not False or third_meta.get("server") is not False or \
                any(v is not False for v in third_meta.get("clients", {}).values()):
            problems.append("the third run found something to do")
        converged = not problems and ended

        # The round's figures.
        totals["rounds"] += 1
        totals["converged"] += converged
        totals["endless"] += not ended
        totals["left_stopped"] += len(left_stopped)
        totals["misreported"] += len(misreported)
        for f in injected:
            st = stats[f.kind]
            st["injected"] += 1
            st["true"] += not misreported and ended
            st["converged"] += converged
            totals["faults"] += 1
            totals["true"] += not misreported and ended
        # A misreported node counts for its own faults, else for the round's server fault.
        server_kind = [f.kind for f in injected if f.node == "head"]
        for node in misreported:
            kinds = [f.kind for f in injected if f.node == node] or server_kind or ["none"]
            for kind in kinds:
                stats[kind]["misreported"] += 1

        mode = "json" if json_mode else "text"
        status_text = "did not end (stopped)" if status is None else f"exit {status}"
        log(f"round {index} ({mode}): run {seconds:.1f} s, {status_text}; second run {sec2:.1f} s; "
            f"DNF's usual run taken as {dnf_usual:.1f} s")
        for f in faults:
            at = f"at {f.injected_at:.1f} s" if f.injected_at is not None else f"not injected ({f.note})"
            if f.injected_at is not None and f.seconds_after:
                at += f" ({f.seconds_after:.1f} s after its trigger)"
            where = f" {f.when}" if f.when else ""
            restore = f", link back after {f.restore_after:.0f} s" if f.kind == "link-dropped" else ""
            log(f"  {f.node} {f.kind}: {at}{where}{restore}")
        for node, why in sorted(misreported.items()):
            log(f"  MISREPORTED {node}: {'; '.join(why)}")
        if busy:
            log(f"  still busy at the limit: {', '.join(sorted(busy))}")
        for problem in problems:
            log(f"  NOT CONVERGED: {problem}")
        if left_stopped:
            log(f"  kt-clientd left stopped after the second run: {', '.join(left_stopped)}")
        with open(os.path.join(out_dir, "faults.json"), "w") as fjson:
            json.dump([f.__dict__ for f in faults], fjson, indent=1)

    log()
    log(f"Seed {args.seed}, {totals['rounds']} rounds, {args.nodes} compute nodes")
    log()
    log("| fault | injected | runs whose report was true | nodes misreported | converged in one more run |")
    log("|---|---:|---:|---:|---:|")
    for kind in KINDS + ["none"]:
        st = stats[kind]
        if kind == "none" and not st["misreported"]:
            continue
        log(f"| {kind} | {st['injected']} | {st['true']} | {st['misreported']} | {st['converged']} |")
    log(f"| total | {totals['faults']} | {totals['true']} | {totals['misreported']} | "
        f"{totals['converged']} of {totals['rounds']} rounds |")
    log(f"Runs that did not end by themselves: {totals['endless']}")
    log(f"Nodes at the release whose kt-clientd stayed stopped after one more run (named as failed by the "
        f"faulted run, or left by an interrupted one): {totals['left_stopped']}")
    ok = totals["misreported"] == 0 and totals["converged"] == totals["rounds"] and totals["endless"] == 0 \
        and totals["left_stopped"] == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
