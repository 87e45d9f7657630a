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
# Where a node keeps the tool's record of a kt-clientd it stopped.
CLIENTD_RECORD = "/var/lib/kestrune/kt-upgrade/kt-clientd.stopped"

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


class Tee:
    """Standard output, kept in a file as well."""
    def __init__(self, stream, path):
        self.stream, self.file = stream, open(path, "w")

    def write(self, text):
        self.stream.write(text)
        self.file.write(text)

    def flush(self):
        self.stream.flush()
        self.file.flush()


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
    """From the nodes themselves: {node: (packages done, kt-clientd state, rpm lines, whether
    the tool's record of a kt-clientd it stopped is there)}."""
    script = ("rpm -q --qf '%{NAME} %{VERSION}-%{RELEASE}\\n' " + " ".join(PACKAGES) +
              "; echo \"clientd $(systemctl is-active kt-clientd)\"" +
              f"; test -e {CLIENTD_RECORD} && echo recorded")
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
        rpm_lines = [l for l in lines if not l.startswith("clientd") and l != "recorded"]
        states[node] = (packages_done, clientd, rpm_lines, "recorded" in lines)
    return states


# ---- a run's own account --------------------------------------------------------------------

@dataclass
class Verdict:
    chosen: set = field(default_factory=set)
    upgraded: set = field(default_factory=set)   # the run's final list
    claimed: set = field(default_factory=set)    # said to be upgraded anywhere in the output
    failed: set = field(default_factory=set)     # the run's final list of failed nodes
    reasons: dict = field(default_factory=dict)
    complete: bool = False   # the client step reported its end

    def named_failed(self, node):
        """Named as failed: in the final list, or with a reason of its own (all an interrupted
        run may have printed)."""
        return node in self.failed or bool(self.reasons.get(node))


def text_verdict(stdout, stderr, nodes):
    v = Verdict()
    for line in stdout.splitlines():
        if m := re.fullmatch(r"Attempting to upgrade: (.*)\.\.\.", line):
            v.chosen = set(expand_hostlist(m.group(1)))
        elif m := re.fullmatch(r"Finished with upgrading nodes ?(.*)", line):
            v.upgraded = set(expand_hostlist(m.group(1)))
            v.complete = True
        elif m := re.fullmatch(r"\[(node\d+)\] (Upgrade complete!|Nothing to do, already upgraded)", line):
            v.claimed.add(m.group(1))
    for line in stderr.splitlines():
        if m := re.fullmatch(r"Could not upgrade '(.*)'", line):
            v.failed = set(n for n in expand_hostlist(m.group(1)) if n in nodes)
        elif m := re.match(r"\[(node\d+)\] (.+)", line):
            v.reasons.setdefault(m.group(1), []).append(m.group(2))
    v.claimed |= v.upgraded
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
        text = f"{event.get('stdout', '')}{event.get('stderr', '')}"
        if stage == "server-dry-run-report":
            clients = event["report"]["_meta"].get("clients", {})
            v.chosen = {n for n, differs in clients.items() if differs is True}
        elif stage == "clients-upgrade-complete":
            v.upgraded = set(event.get("upgraded", []))
            v.complete = True
        elif stage == "client-error" and node:
            v.reasons.setdefault(node, []).append(event.get("stderr", ""))
        elif stage == "from-node" and node:
            # The node's own events, relayed as the pairs of their members.
            if "Package 'stage' at version client-error" in text:
                v.reasons.setdefault(node, []).append(text)
            elif "Package 'stage' at version client-upgrade-complete" in text:
                v.claimed.add(node)
    if v.complete:
        v.failed = v.chosen - v.upgraded
    v.claimed |= v.upgraded
    return v


# ---- faults ----------------------------------------------------------------------------------

# What the run's account must say of a node fault's node for the fault to count as landed.
EXPECTED_REASON = {
    "sshd-killed": r"SSH Error - ",
    "link-dropped": r"SSH Error - ",
    "disk-full": r"Could not upgrade client packages:|Could not expire DNF cache",
    "dnf-lock-held": r"DNF's lock is held by process|Could not expire DNF cache",
    "tool-killed": r"No exit status from 'node\d+': its command was killed",
    "clientd-fails": r"Problem with kt-clientd: ",
}

FILL_DNF_CACHE = ("mount -t tmpfs -o size=256k ktfull /var/cache/dnf && "
                  "{ dd if=/dev/zero of=/var/cache/dnf/.fill bs=4k 2>/dev/null; true; } && "
                  "findmnt -n -o SOURCE,FSTYPE /var/cache/dnf && df -B1 --output=avail /var/cache/dnf | tail -n1")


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
    target: list = field(default_factory=list)    # the PIDs a kill aimed at, the lock holder's
    evidence: list = field(default_factory=list)  # [ok, what was seen], in the order taken
    landed: bool = False
    # The judgement of its node (of every node for a fault of the server's run).
    true: bool = False
    false_successes: int = 0
    unnamed_failures: int = 0
    named_upgraded: int = 0
    converged: bool = False

    def saw(self, ok, text):
        self.evidence.append([bool(ok), text])
        return ok

    def missing(self):
        return [text for ok, text in self.evidence if not ok]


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
        self.server_run = None   # the Popen of the faulted run
        self.run_ended_at = None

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

    def dnf_running_now(self, node):
        """From a fresh reading of /proc, not the watcher's last one."""
        return any(is_dnf_upgrade(a) for _, a, _ in self.cluster.processes().get(node, []))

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
        except Exception as e:  # the round goes on; the fault did not land, saying why
            fault.saw(False, f"injection failed: {e}")

    def mark_moment(self, fault):
        fault.injected_at = time.monotonic() - self.started
        if fault.node != "head":
            with self.procs_lock:
                seen = fault.node in self.dnf_seen
            fault.when = "during DNF" if self.dnf_running(fault.node) else ("after DNF" if seen else "before DNF")
        else:
            fault.when = "during DNF" if self.any_dnf_running() else "after DNF"

    def kill(self, fault, pids, sig):
        fault.target = pids
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def gone(self, pids, seconds):
        """Whether every process of `pids` has ended within `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not any(os.path.exists(f"/proc/{pid}") for pid in pids):
                return True
            time.sleep(0.05)
        return False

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
            fault.saw(False, "its moment never came")
            return
        seconds = max(fault.delay, 0) * self.dnf_usual if fault.kind in DURING_DNF | set(SERVER_KINDS) else 0
        fault.seconds_after = seconds
        if not self.pause(fault, seconds):
            fault.saw(False, "the run ended before its moment")
            return
        if fault.kind in DURING_DNF and not fault.saw(self.dnf_running_now(fault.node), "DNF ran at its moment"):
            return
        if fault.kind == "sshd-killed":
            pids = [p for p, _, comm in c.processes().get(fault.node, []) if comm == "sshd"]
            self.kill(fault, pids, signal.SIGKILL)
            self.mark_moment(fault)
            fault.saw(pids and self.gone(pids, 10), f"its {len(pids)} sshd processes gone")
        elif fault.kind == "link-dropped":
            c.run(fault.node, ["nft", "-f", "-"], stdin=LINK_DOWN, check=True)
            self.mark_moment(fault)
            t = threading.Timer(fault.restore_after, self.restore_link, args=(fault,))
            t.start()
            self.restorers.append(t)
            fault.saw(c.run(fault.node, ["nft", "list", "table", "inet", "ktfault"]).returncode == 0,
                      "the rules that drop the link in place")
        elif fault.kind == "disk-full":
            done = c.sh(fault.node, FILL_DNF_CACHE)
            self.mark_moment(fault)
            lines = done.stdout.split()
            fault.saw(done.returncode == 0 and lines[:2] == ["ktfull", "tmpfs"] and int(lines[2]) < 64 * 1024,
                      f"a full tmpfs on /var/cache/dnf ({' '.join(lines) or done.stderr.strip()})")
        elif fault.kind == "dnf-lock-held":
            # A DNF command of the node's run may hold the lock for a moment: the holder takes it
            # as soon as it is free.
            holder = None
            while holder is None and self.can_land(fault):
                c.run(fault.node, ["systemctl", "reset-failed", "kt-fault-dnf-lock"])
                c.run(fault.node, ["systemd-run", "--quiet", "--unit=kt-fault-dnf-lock",
                                   "python3", "-c", DNF_LOCK_HOLDER], check=True)
                holder = self.lock_holder(fault.node)
                if holder is None:
                    time.sleep(0.2)
            if not fault.saw(holder, "the lock holder alive with its PID in DNF's lock file"):
                return
            fault.target = [holder]
            self.mark_moment(fault)
        elif fault.kind == "tool-killed":
            pids = [p for p, a, _ in c.processes().get(fault.node, []) if is_node_tool(a)]
            self.kill(fault, pids, signal.SIGKILL)
            self.mark_moment(fault)
            fault.saw(pids and self.gone(pids, 10), f"the node's run ({len(pids)} processes) gone")
        elif fault.kind == "clientd-fails":
            c.sh(fault.node, "mkdir -p /run/systemd/system/kt-clientd.service.d && "
                             "printf '[Service]\\nExecStartPre=/bin/false\\n' "
                             ">/run/systemd/system/kt-clientd.service.d/ktfault.conf && "
                             "systemctl daemon-reload", check=True)
            self.mark_moment(fault)
            dropins = c.run(fault.node, ["systemctl", "show", "-P", "DropInPaths", "kt-clientd"]).stdout
            fault.saw("ktfault.conf" in dropins, "kt-clientd's unit loaded with the failing drop-in")
        elif fault.kind in SERVER_KINDS:
            pids = [p for p, a, _ in c.processes().get("head", []) if is_server_run(a)]
            if not fault.saw(pids, "the server's run alive at its moment"):
                return
            sig = signal.SIGINT if fault.kind == "server-sigint" else signal.SIGKILL
            self.kill(fault, pids, sig)
            self.mark_moment(fault)
            fault.saw(self.any_dnf_running(), "a node's DNF ran at its moment")
            fault.saw(self.gone(pids, 10), "the server's run gone within 10 s")

    def lock_holder(self, node):
        """The PID (in the node) of kt-fault-dnf-lock once it holds DNF's lock; None when it
        ended (the lock was taken) or did not take it within 5 s."""
        for _ in range(50):
            done = self.cluster.sh(node, "systemctl show -P MainPID kt-fault-dnf-lock; "
                                         "systemctl is-active kt-fault-dnf-lock; "
                                         "cat /var/lib/dnf/rpmdb_lock.pid 2>/dev/null")
            words = done.stdout.split()
            if len(words) >= 2 and words[1] != "active" and words[1] != "activating":
                return None
            if len(words) == 3 and words[0] == words[2] and words[0] != "0":
                return int(words[0])
            time.sleep(0.1)
        return None

    def restore_link(self, fault):
        self.cluster.sh(fault.node, "nft delete table inet ktfault 2>/dev/null; true")

    def still_in_place(self, fault):
        """What must still hold on the node once its run has ended: the fault's evidence taken
        from the node before the faults go."""
        c = self.cluster
        if fault.kind == "disk-full":
            where = c.sh(fault.node, "findmnt -n -o SOURCE /var/cache/dnf").stdout.split()
            fault.saw(where[-1:] == ["ktfull"], "the tmpfs still on /var/cache/dnf at the node's end")
        elif fault.kind == "dnf-lock-held" and fault.target:
            fault.saw(self.lock_holder(fault.node) == fault.target[0],
                      "the lock holder alive and holding the lock at the node's end")
        elif fault.kind == "clientd-fails":
            state = c.run(fault.node, ["systemctl", "is-active", "kt-clientd"]).stdout.strip()
            fault.saw(state != "active", f"kt-clientd {state} at the node's end")

    def remove_faults(self):
        for t in self.restorers:
            t.cancel()
        script = """
          nft delete table inet ktfault 2>/dev/null
          umount -l /var/cache/dnf 2>/dev/null
          systemctl stop kt-fault-dnf-lock 2>/dev/null
          systemctl reset-failed kt-fault-dnf-lock 2>/dev/null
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
                # In the first half of DNF's usual run: later moments miss a DNF that ran short.
                delay = rng.uniform(0, 0.5)
            else:
                # Before the node's DNF: at the run's start (-1) or when the node's run begins.
                delay = rng.choice([-1, 0])
            # Down past the connection's keepalive (about 60 s from the last packet), so that
            # the server gives the node up.
            restore = rng.uniform(70, 90) if kind == "link-dropped" else 0
            faults.append(Fault(kind, node, delay, restore))
        schedule.append(faults)
    return schedule


def commit_of_source():
    """The commit the campaign runs, with "+ changes" when the tree differs from it."""
    def git(*words):
        done = subprocess.run(["git", "-C", SOURCE] + list(words), capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""
    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    return commit + (" + changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def judge_nodes(verdict, states, nodes, ended_by_itself):
    """{node: (false success, unnamed failure, named failed but upgraded)} from the run's
    account against each node's state. An interrupted or killed run is held to what it had
    printed: no node claimed that is not upgraded."""
    judged = {}
    for node in nodes:
        pkgs, clientd, _, _ = states[node]
        done = pkgs and clientd == "active"
        claimed = node in verdict.claimed
        named = verdict.named_failed(node)
        # Counted as upgraded and as failed in the run's final lists is no true account either.
        false_success = (claimed and not done) or (node in verdict.upgraded and node in verdict.failed)
        # Named, but without a reason, is no account of the failure.
        unnamed = ended_by_itself and not done and not verdict.reasons.get(node)
        judged[node] = (false_success, unnamed, named and done and node not in verdict.upgraded)
    return judged


TABLE_HEAD = ("| fault | scheduled | landed | runs whose account of its node was true | false successes | "
              "unnamed failures | named as failed, in fact upgraded | converged in one more run |")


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
    p.add_argument("--min-landed", type=int, default=1)
    args = p.parse_args()
    # Started in the background by the script, this process has the interrupt ignored, and so
    # would every kt-upgrade it starts: they get it back as a terminal gives it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    # The rounds and the table, also in OUT for the README.
    sys.stdout = Tee(sys.stdout, os.path.join(args.out, "campaign.txt"))

    cluster = Cluster(args.cluster, args.nodes)
    rng = random.Random(args.seed)
    schedule = draw_schedule(rng, args.rounds, args.faults, cluster.nodes, args.server_share)
    dnf_runs = [4.0]  # seconds DNF ran on nodes without a fault; a first guess
    commit = commit_of_source()
    started = time.monotonic()

    # Every file of the node repository comes a little late: DNF's download takes a moment.
    cluster.run("head", ["sh", "-c", "cat >/etc/kestrune/kt-test-scenario.json"],
                stdin=json.dumps({"faults": {"repo": {"delay": args.repo_delay}}}), check=True)
    # The server first, so that every round is about the nodes.
    prep = cluster.run("head", [TOOL, "--skip-download", "--yes", "--server-only"], timeout=600)
    if prep.returncode != 0:
        log(prep.stdout + prep.stderr)
        raise SystemExit("the server's own upgrade failed")

    rows = KINDS + ["did not land", "no fault"]
    columns = ["scheduled", "landed", "true", "false_successes", "unnamed_failures", "named_upgraded",
               "converged"]
    stats = {k: dict.fromkeys(columns, 0) for k in rows}
    totals = {"rounds": 0, "converged": 0, "endless": 0, "false_successes": 0, "unnamed_failures": 0,
              "named_upgraded": 0}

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
        verdict = json_verdict(out, cluster.nodes) if json_mode else text_verdict(out, err, cluster.nodes)
        server_faults = [f for f in faults if f.node == "head"]
        signalled = any(f.injected_at is not None for f in server_faults)
        if not server_faults:
            dnf_runs += rnd.dnf_seconds(set(cluster.nodes) - {f.node for f in faults})
        for f in server_faults:
            if f.injected_at is not None:
                f.saw(not verdict.complete, "the run's account stops before the end of the client step")
        ended = status is not None
        # A run owes every node an account unless a fault of the server's run cut it short.
        ended_by_itself = ended and (not signalled or verdict.complete)
        # The run is over: a link still down comes back now (the server gave it up, or the
        # run ended before); the nodes' own runs then end by themselves, except where a held
        # lock outlasts the run.
        for t in rnd.restorers:
            t.cancel()
            t.join()
        for f in faults:
            if f.kind == "link-dropped" and f.injected_at is not None:
                rnd.restore_link(f)
        held = {f.node for f in faults if f.kind == "dnf-lock-held" and f.target}
        busy = rnd.settle(set(cluster.nodes) - held, 240)
        states = node_state(cluster, args.release)
        for f in faults:
            if f.node != "head" and f.injected_at is not None:
                rnd.still_in_place(f)
                reasons = verdict.reasons.get(f.node, [])
                pattern = EXPECTED_REASON[f.kind]
                said = any(re.search(pattern, r) for r in reasons)
                if f.kind == "dnf-lock-held" and f.target:
                    # Where the account names the holder, it names this one.
                    named = [m.group(1) for r in reasons for m in [re.search(r"held by process (\d+)", r)] if m]
                    said = said and all(int(n) == f.target[0] for n in named)
                f.saw(said, f"the account's reason for {f.node} matches /{pattern}/")
        judged = judge_nodes(verdict, states, cluster.nodes, ended_by_itself)

        # The faults go; the nodes' own runs that they held finish by themselves.
        rnd.remove_faults()
        busy |= rnd.settle(set(cluster.nodes), 240)
        before = node_state(cluster, args.release)
        # A node is done only at the release with kt-clientd active: the second run must choose
        # every other one (a daemon the faulted run stopped included).
        behind = {n for n, (pkgs, clientd, _, record) in before.items()
                  if not pkgs or clientd != "active" or record}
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
        not_done = {n for n, (pkgs, clientd, _, record) in after.items() if not pkgs or clientd != "active" or record}
        if not_done:
            problems.append("not converged after the second run: " + ", ".join(
                f"{n} ({' / '.join(after[n][2])}, kt-clientd {after[n][1]}"
                f"{', its stop still recorded' if after[n][3] else ''})" for n in sorted(not_done)))
        third_meta = {}
        for event in json_events(out3):
            if event.get("stage") == "server-dry-run-report":
                third_meta = event["report"]["_meta"]
        if s3 != 0 or third_meta.get("any-clients") is not False or third_meta.get("server") is not False or \
                any(v is not False for v in third_meta.get("clients", {}).values()):
            problems.append("the third run found something to do")
        round_converged = not problems and ended
        # A node converged when one more run left it at the release with kt-clientd active,
        # having chosen it exactly when it was behind.
        second_ok = s2 == 0 and not second.failed and not any(p.startswith("the third run") for p in problems)

        def node_converged(node):
            return (second_ok and node not in not_done and (node in behind) == (node in second.chosen)
                    and (node in behind) == (node in second.upgraded))

        # The round's figures, per fault: each judged on its own node (a fault of the server's
        # run on every node of its round).
        totals["rounds"] += 1
        totals["converged"] += round_converged
        totals["endless"] += not ended
        for node, (fs, un, nu) in judged.items():
            totals["false_successes"] += fs
            totals["unnamed_failures"] += un
            totals["named_upgraded"] += nu
        for f in faults:
            f.landed = bool(f.evidence) and not f.missing()
            judged_nodes = cluster.nodes if f.node == "head" else [f.node]
            f.false_successes = sum(judged[n][0] for n in judged_nodes)
            f.unnamed_failures = sum(judged[n][1] for n in judged_nodes)
            f.named_upgraded = sum(judged[n][2] for n in judged_nodes)
            f.true = ended and not f.false_successes and not f.unnamed_failures
            f.converged = round_converged if f.node == "head" else node_converged(f.node) and ended
            stats[f.kind]["scheduled"] += 1
            row = stats[f.kind] if f.landed else stats["did not land"]
            if f.landed:
                row["landed"] += 1
            else:
                row["scheduled"] += 1
            row["true"] += f.true
            row["false_successes"] += f.false_successes
            row["unnamed_failures"] += f.unnamed_failures
            row["named_upgraded"] += f.named_upgraded
            row["converged"] += f.converged
        if not server_faults:
            faulted = {f.node for f in faults}
            for node in cluster.nodes:
                if node in faulted:
                    continue
                fs, un, nu = judged[node]
                row = stats["no fault"]
                row["scheduled"] += 1
                row["true"] += ended and not fs and not un
                row["false_successes"] += fs
                row["unnamed_failures"] += un
                row["named_upgraded"] += nu
                row["converged"] += node_converged(node) and ended

        mode = "json" if json_mode else "text"
        status_text = "did not end (stopped)" if status is None else f"exit {status}"
        log(f"round {index} ({mode}): run {seconds:.1f} s, {status_text}; second run {sec2:.1f} s; "
            f"DNF's usual run taken as {dnf_usual:.1f} s; {time.monotonic() - rnd.started:.0f} s in all")
        for f in faults:
            at = f"at {f.injected_at:.1f} s" if f.injected_at is not None else "not injected"
            if f.injected_at is not None and f.seconds_after:
                at += f" ({f.seconds_after:.1f} s after its trigger)"
            where = f" {f.when}" if f.when else ""
            restore = f", link back after {f.restore_after:.0f} s" if f.kind == "link-dropped" else ""
            landed = "landed" if f.landed else "DID NOT LAND: " + "; ".join(f.missing() or ["no evidence"])
            log(f"  {f.node} {f.kind}: {at}{where}{restore}; {landed}")
        for node, (fs, un, nu) in sorted(judged.items()):
            if fs:
                log(f"  MISREPORTED {node}: counted as upgraded but is not (false success)")
            if un:
                log(f"  MISREPORTED {node}: not upgraded and not named as failed with a reason (unnamed failure)")
            if nu:
                log(f"  {node}: named as failed, in fact upgraded")
        if busy:
            log(f"  still busy at the limit: {', '.join(sorted(busy))}")
        for problem in problems:
            log(f"  NOT CONVERGED: {problem}")
        with open(os.path.join(out_dir, "faults.json"), "w") as fjson:
            json.dump([f.__dict__ for f in faults], fjson, indent=1)

    short = [k for k in KINDS if stats[k]["landed"] < args.min_landed]
    scheduled = sum(stats[k]["scheduled"] for k in KINDS)
    landed = sum(stats[k]["landed"] for k in KINDS)
    server_rounds = sum(1 for faults in schedule if any(f.node == "head" for f in faults))
    log()
    log(f"Fault campaign of commit {commit}, seed {args.seed}: {totals['rounds']} rounds of {args.faults} faults "
        f"({server_rounds} with a fault of the server's run), {args.nodes} compute nodes, "
        f"each kind to land at least {args.min_landed} times; {time.monotonic() - started:.0f} s")
    log()
    log(TABLE_HEAD)
    log("|---|---:|---:|---:|---:|---:|---:|---:|")
    for kind in rows:
        st = stats[kind]
        if kind in KINDS:
            landed_text = str(st["landed"])
        else:
            landed_text = "-"
        log(f"| {kind} | {st['scheduled']} | {landed_text} | {st['true']} | {st['false_successes']} | "
            f"{st['unnamed_failures']} | {st['named_upgraded']} | {st['converged']} |")
    log(f"| total | {scheduled} | {landed} | | {totals['false_successes']} | {totals['unnamed_failures']} | "
        f"{totals['named_upgraded']} | {totals['converged']} of {totals['rounds']} rounds |")
    log(f"Runs that did not end by themselves: {totals['endless']}")
    log("Kinds that landed fewer than {} times: {}".format(
        args.min_landed, ", ".join(f"{k} ({stats[k]['landed']})" for k in short) if short else "none"))
    ok = (totals["false_successes"] == 0 and totals["unnamed_failures"] == 0 and
          totals["converged"] == totals["rounds"] and totals["endless"] == 0 and not short)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
