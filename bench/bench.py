#!/usr/bin/env python3
"""Runs every workload against servedir and the peer servers, one server at a
time, and writes the raw results to OUT/results.json.

Started by bench/run.sh, which installs the tools, builds the release binary,
makes the file tree and (where it can) puts this run in a network namespace of
its own. Every server started here is stopped again, whatever happens; every
client is bounded in time.
"""
import argparse
import copy
import json
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import http.client

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
# The slow FUSE file system's driver, shared with the end-to-end tests.
sys.path.insert(0, os.path.join(REPO, "tests", "e2e", "lib"))
import slowfs  # noqa: E402
CLK_TCK = os.sysconf("SC_CLK_TCK")
HOST = "127.0.0.1"
SERVEDIR_PORT = 10001  # fixed in the server itself

SWEEP_CONNS = [1, 16, 64, 256, 512, 2000, 10000]
SLOW_DELAY_MS = 50  # per slow call of the slow file systems
SLOW_CLIENTS = 4
# The slow file systems, mounted in the tree: one that answers every lookup
# and read after the delay (names never cached), and one whose names and
# attributes are cached (looked up before the runs, as a network file system
# keeps them) and which answers every open after the delay.
SLOW_MOUNTS = {"slow": [], "slowopen": ["slow=open", "cache=600"]}
IDLE_CONNS_SMALL = 2000
IDLE_CONNS_LARGE = 20000
IDLE_CLIENT_MAX = 9000  # connections per client process, under its fd limit
# The descriptor-limit load: as many keep-alive connections as a one-process
# server can hold under a 20,000 descriptor limit, 1% of them active, opened
# by a few client processes each from a loopback address of its own.
LIMIT_CONNS = 19900
LIMIT_ACTIVE_SHARE = 0.01
LIMIT_CLIENT_CONNS = 5000  # per client process and source address
LIMIT_MAX_REQUESTS = 2000000  # in all, whatever the time
FLOOR_PORT = 18084
# The only workloads the floor server can answer as the others do: one fixed
# 1 KiB reply for every request.
FLOOR_WORKLOADS = ("html-c", "newconn-c64")


def workloads(duration, big_duration, fd_limit):
    """The measured workloads, in the order they run. "length" is the body
    length that every reply must have; None means: whatever this server's
    first reply had (directory listings differ between servers)."""
    w = []
    for c in SWEEP_CONNS:
        w.append(dict(name="html-c%d" % c, path="/small.html", conns=c, status=200, length=1024,
                      group="conns", size=1024))
    w += [
        dict(name="16k-c64", path="/file16k.txt", conns=64, status=200, length=16384, group="size", size=16384),
        dict(name="1m-c64", path="/file1m.txt", conns=64, status=200, length=1 << 20, group="size", size=1 << 20,
             check_body=False),
        dict(name="100m-c4", path="/file100m.txt", conns=4, status=200, length=100 << 20, group="size",
             size=100 << 20, check_body=False, duration=big_duration),
        dict(name="listing-c64", path="/dir1000/", conns=64, status=200, length=None, group="other"),
        dict(name="range-c64", path="/range1m.txt", conns=64, status=206, length=1000, group="other",
             header="Range: bytes=1000-1999"),
        dict(name="sniff-c64", path="/sniff.qzx9", conns=64, status=200, length=1024, group="other"),
        dict(name="newconn-c64", path="/small.html", conns=64, status=200, length=1024, group="other",
             tool="ab"),
        # The 1 KiB load at 64 connections, first alone, then while a few
        # clients fetch files from a slow file system mounted in the tree.
        dict(name="slowdisk", path="/small.html", conns=64, status=200, length=1024, group="other",
             slow_clients=SLOW_CLIENTS, slow_mount="slow", duration=big_duration),
        dict(name="slowopen", path="/small.html", conns=64, status=200, length=1024, group="other",
             slow_clients=SLOW_CLIENTS, slow_mount="slowopen", duration=big_duration),
    ]
    # The servers' own descriptors (listeners, epoll, logs, workers' pipes)
    # need room under the limit.
    limit_conns = min(LIMIT_CONNS, fd_limit - 100)
    w.append(dict(name="conns-%d" % limit_conns, path="/small.html", conns=limit_conns, status=200, length=1024,
                  group="limit", tool="conns", active=max(1, round(limit_conns * LIMIT_ACTIVE_SHARE)),
                  duration=max(duration * 2, 2), count_calls=False))
    for x in w:
        # Opening thousands of connections takes wrk a while; the run must
        # outlast it or it ends before the first reply.
        if x["conns"] >= 2000:
            x.setdefault("duration", max(duration, 3))
        x.setdefault("duration", duration)
        x.setdefault("check_body", True)
        x.setdefault("header", "")
        x.setdefault("tool", "wrk")
        x.setdefault("count_calls", True)
        x["floor"] = x["name"].startswith(FLOOR_WORKLOADS)
    return w


# ---------------------------------------------------------------- processes

def read_stat(pid):
    """(ppid, utime+stime+cutime+cstime) of one process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2 :].split()
    # fields[0] is the state (field 3); utime..cstime are fields 14..17.
    return int(fields[1]), sum(int(x) for x in fields[11:15])


def process_tree(root):
    """The root pid and all its descendants that are alive."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid, _ = read_stat(int(entry))
            except (OSError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_seconds(root):
    """User plus system time of the server: every process and thread of it,
    and the children it has reaped."""
    ticks = 0
    for pid in process_tree(root):
        try:
            ticks += read_stat(pid)[1]
        except (OSError, ValueError):
            pass
    return ticks / CLK_TCK


def rss_kib(root):
    """Resident memory summed over the server's processes."""
    total = 0
    for pid in process_tree(root):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def fd_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def raise_soft_fd_limit():
    """Every server may open as many descriptors as the hard limit allows."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    """One server under test: how to start it and where it listens."""

    def __init__(self, name, port, argv, cwd, run_dir, cpu, alloc_count=None):
        self.name, self.port, self.argv, self.cwd = name, port, argv, cwd
        self.run_dir, self.cpu = run_dir, cpu
        self.proc = None
        self.log = os.path.join(run_dir, name + ".out")
        # The allocation counter preloaded into the server (bench/alloc_count.c),
        # and the file it counts in; None: allocations are not counted.
        self.alloc_count = alloc_count if alloc_count and os.path.exists(alloc_count) else None
        self.alloc_file = os.path.join(run_dir, name + ".allocs") if self.alloc_count else None

    def allocations(self):
        """Heap allocations the server made since it started (None: not counted)."""
        if not self.alloc_file:
            return None
        try:
            with open(self.alloc_file, "rb") as f:
                data = f.read(8)
        except OSError:
            return None
        return struct.unpack("=Q", data)[0] if len(data) == 8 else None

    def start(self):
        argv = self.argv
        if self.cpu is not None:
            argv = ["taskset", "-c", str(self.cpu)] + argv
        env = None
        if self.alloc_count:
            try:
                os.unlink(self.alloc_file)
            except FileNotFoundError:
                pass
            env = dict(os.environ, LD_PRELOAD=self.alloc_count, BENCH_ALLOC_COUNTER=self.alloc_file)
        with open(self.log, "ab") as log:
            # A session of its own: stopping it reaches every worker process.
            self.proc = subprocess.Popen(argv, cwd=self.cwd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, start_new_session=True, preexec_fn=raise_soft_fd_limit,
                                         env=env)
        with open(os.path.join(self.run_dir, "servers.pids"), "a") as f:
            f.write("%d\n" % self.proc.pid)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "exited with status %d at start (see %s)" % (self.proc.returncode, self.log)
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                time.sleep(0.3)  # let worker processes finish starting
                return None
            except OSError:
                time.sleep(0.1)
        return "not listening on port %d after 10 s" % self.port

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # Worker processes may outlive their parent for a moment.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.proc = None


def render_conf(name, run_dir, tree, port):
    nofile = fd_limit()
    values = {"@TREE@": tree, "@RUN@": run_dir, "@PORT@": str(port), "@NOFILE@": str(nofile),
              "@MAXCONN@": str(nofile // 2 if name == "lighttpd" else nofile - 100)}
    with open(os.path.join(BENCH, "conf", name + ".conf.in")) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace(k, v)
    path = os.path.join(run_dir, name + ".conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def make_servers(names, servedir_bin, floor_bin, tree, run_dir, cpu, baselines, alloc_count=None):
    servers = []
    for name in names:
        if name == "servedir":
            servers.append(Server(name, SERVEDIR_PORT, [servedir_bin], tree, run_dir, cpu, alloc_count))
            for base, binary in baselines.items():
                servers.append(Server(base, SERVEDIR_PORT, [binary], tree, run_dir, cpu, alloc_count))
        elif name == "floor":
            servers.append(Server(name, FLOOR_PORT, [floor_bin, str(FLOOR_PORT)], run_dir, run_dir, cpu))
        elif name == "nginx":
            conf = render_conf(name, run_dir, tree, 18081)
            servers.append(Server(name, 18081, ["nginx", "-p", run_dir, "-c", conf], run_dir, run_dir, cpu))
        elif name == "lighttpd":
            conf = render_conf(name, run_dir, tree, 18082)
            servers.append(Server(name, 18082, ["lighttpd", "-D", "-f", conf], run_dir, run_dir, cpu))
        elif name == "h2o":
            conf = render_conf(name, run_dir, tree, 18083)
            servers.append(Server(name, 18083, ["h2o", "-c", conf], run_dir, run_dir, cpu))
        else:
            raise SystemExit("unknown server " + name)
    return servers


def version_of(name, servedir_bin, baselines):
    cmds = {"nginx": ["nginx", "-v"], "lighttpd": ["lighttpd", "-v"], "h2o": ["h2o", "--version"]}
    if name == "floor":
        return "floor (bench/floor.cpp: a fixed reply from two epoll threads)"
    if name in baselines:
        return "servedir as built at an earlier state (%s), for comparison" % baselines[name]
    if name == "servedir":
        try:
            rev = subprocess.run(["git", "-C", os.path.dirname(BENCH), "rev-parse", "--short", "HEAD"],
                                 capture_output=True, text=True, timeout=10).stdout.strip()
            dirty = subprocess.run(["git", "-C", os.path.dirname(BENCH), "status", "--porcelain",
                                    "--untracked-files=no"], capture_output=True, text=True,
                                   timeout=10).stdout.strip()
            return "servedir " + rev + (" (+ uncommitted changes)" if dirty else "")
        except (OSError, subprocess.TimeoutExpired):
            return "servedir"
    try:
        p = subprocess.run(cmds[name], capture_output=True, text=True, timeout=10)
        return (p.stdout + p.stderr).strip().splitlines()[0]
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return name


# ---------------------------------------------------------------- clients

def pinned(argv, cpu):
    return (["taskset", "-c", str(cpu)] + argv) if cpu is not None else argv


def fetch_once(port, w):
    """One request as the workload sends it: (status, body length, type) or
    an error text."""
    headers = {}
    if w["header"]:
        k, v = w["header"].split(":", 1)
        headers[k] = v.strip()
    try:
        c = http.client.HTTPConnection(HOST, port, timeout=3)
        c.request("GET", w["path"], headers=headers)
        r = c.getresponse()
        body = r.read()
        c.close()
        return dict(status=r.status, length=len(body), type=r.getheader("Content-Type", ""))
    except (OSError, http.client.HTTPException) as e:
        return dict(error="%s: %s" % (type(e).__name__, e))


def run_wrk(port, w, length, cpu):
    argv = ["wrk", "-t1", "-c%d" % w["conns"], "-d%ss" % w["duration"], "--timeout", "10s", "--latency",
            "-s", os.path.join(BENCH, "check.lua"), "http://%s:%d%s" % (HOST, port, w["path"]),
            "--", str(w["status"]), str(length), w["header"]]
    env = dict(os.environ, BENCH_CHECK_BODY="1" if w["check_body"] else "0")
    try:
        p = subprocess.run(pinned(argv, cpu), capture_output=True, text=True, env=env,
                           timeout=float(w["duration"]) + 60)
    except subprocess.TimeoutExpired:
        return dict(error="wrk did not finish in time")
    m = re.search(r"^BENCH_RESULT (\{.*\})$", p.stdout, re.M)
    if not m:
        return dict(error="wrk: " + (p.stderr.strip() or p.stdout.strip())[-300:])
    r = json.loads(m.group(1))
    dur = r["duration_us"] / 1e6
    failures = r["bad_status"] + r["bad_length"] + r["err_connect"] + r["err_read"] + r["err_write"] \
        + r["err_timeout"] + (0 if w["check_body"] else r["err_status"])
    if not w["check_body"] and r["requests"]:
        # Bodies are not collected: replies of the wrong length (a redirect,
        # an error page, a short file) show in the bytes read, which must be
        # a body and a head per completed reply, plus at most one reply in
        # flight per connection when the run stops.
        low = r["requests"] * length
        high = (r["requests"] + w["conns"]) * (length + 2048)
        if not low <= r["bytes"] <= high:
            failures += r["requests"]
            r["bad_length"] = r["requests"]
    out = dict(requests=r["requests"], seconds=dur, rps=r["requests"] / dur if dur else 0.0,
               mib_s=r["bytes"] / dur / (1 << 20) if dur else 0.0,
               p50_ms=r["p50_us"] / 1000.0, p99_ms=r["p99_us"] / 1000.0, failures=failures,
               detail={k: r[k] for k in ("bad_status", "bad_length", "seen_status", "seen_length",
                                         "err_connect", "err_read", "err_write", "err_status",
                                         "err_timeout")})
    return out


def run_ab(port, w, length, cpu):
    # No -k: every request on a new connection (HTTP/1.0, closed by the server).
    argv = ["ab", "-q", "-r", "-s", "10", "-c", str(w["conns"]), "-t", str(w["duration"]),
            "-n", "100000000", "http://%s:%d%s" % (HOST, port, w["path"])]
    try:
        p = subprocess.run(pinned(argv, cpu), capture_output=True, text=True,
                           timeout=float(w["duration"]) + 60)
    except subprocess.TimeoutExpired:
        return dict(error="ab did not finish in time")
    text = p.stdout

    def num(pattern, default=None):
        m = re.search(pattern, text, re.M)
        return float(m.group(1)) if m else default

    done = num(r"^Complete requests:\s+(\d+)")
    if done is None:
        return dict(error="ab: " + (p.stderr.strip() or text.strip())[-300:])
    secs = num(r"^Time taken for tests:\s+([\d.]+)", 0.0)
    doc_len = num(r"^Document Length:\s+(\d+)", -1)
    failed = num(r"^Failed requests:\s+(\d+)", 0) + num(r"^Non-2xx responses:\s+(\d+)", 0)
    if doc_len != length:
        failed = done  # every reply had the wrong length
    transferred = num(r"^Total transferred:\s+(\d+)", 0)
    return dict(requests=int(done), seconds=secs, rps=done / secs if secs else 0.0,
                mib_s=transferred / secs / (1 << 20) if secs else 0.0,
                p50_ms=num(r"^\s+50%\s+(\d+)", 0), p99_ms=num(r"^\s+99%\s+(\d+)", 0),
                failures=int(failed), detail=dict(document_length=doc_len))


def measure(server, w, length, cpu):
    before, allocs_before = cpu_seconds(server.proc.pid), server.allocations()
    r = (run_ab if w["tool"] == "ab" else run_wrk)(server.port, w, length, cpu)
    after = cpu_seconds(server.proc.pid) if server.alive() else before
    allocs_after = server.allocations()
    if "error" in r:
        return r
    r["cpu_s"] = after - before
    r["cpu_us_per_req"] = (after - before) * 1e6 / r["requests"] if r["requests"] else None
    if allocs_before is not None and allocs_after is not None and r["requests"]:
        r["allocs_per_req"] = (allocs_after - allocs_before) / r["requests"]
    return r


class SlowClients:
    """Clients that fetch files of a slow file system (mounted at /MOUNT/)
    one after another on keep-alive connections, each its own file, until
    stopped. Bounded in count and in time."""

    def __init__(self, port, mount, count, limit_s):
        self.port, self.mount, self.limit_s = port, mount, limit_s
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.latencies_ms = []
        self.failures = []
        self.threads = [threading.Thread(target=self._run, args=(k,), daemon=True) for k in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, k):
        path = "/%s/%s" % (self.mount, slowfs.file_path(k % slowfs.FILES))
        deadline = time.monotonic() + self.limit_s
        conn = None
        for _ in range(100000):
            if self.stopping.is_set() or time.monotonic() > deadline:
                break
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(HOST, self.port, timeout=10)
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                failure = None if r.status == 200 and len(body) == slowfs.FILE_SIZE else \
                    "status %d, %d bytes" % (r.status, len(body))
            except (OSError, http.client.HTTPException) as e:
                failure = "%s: %s" % (type(e).__name__, e)
                if conn is not None:
                    conn.close()
                conn = None
            with self.lock:
                if failure:
                    self.failures.append(failure)
                else:
                    self.latencies_ms.append((time.monotonic() - t0) * 1000)
        if conn is not None:
            conn.close()

    def wait_started(self, seconds):
        """Waits until one fetch has ended for every client, or the time is up."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.latencies_ms) + len(self.failures) >= len(self.threads):
                    return
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(15)
        with self.lock:
            lat = sorted(self.latencies_ms)
            return dict(clients=len(self.threads), fetches=len(lat), failures=len(self.failures),
                        first_failure=self.failures[0] if self.failures else None,
                        p50_ms=lat[len(lat) // 2] if lat else None, max_ms=lat[-1] if lat else None)


def measure_slowdisk(server, w, length, args):
    """The 1 KiB load alone, then with the slow clients running: the second
    run is the result, with the first one's latencies beside it."""
    if args.slowfs_error:
        return dict(error="slow file system unavailable: " + args.slowfs_error)
    alone = measure(server, w, length, args.client_cpu)
    if "error" in alone:
        return alone
    settle(server)
    clients = SlowClients(server.port, w["slow_mount"], w["slow_clients"], float(w["duration"]) + 30)
    clients.wait_started(10)
    r = measure(server, w, length, args.client_cpu)
    r["slow"] = clients.stop()
    if "error" in r:
        return r
    # Bad replies in either run, or slow files not served, fail the workload.
    r["failures"] += alone["failures"] + r["slow"]["failures"] + (0 if r["slow"]["fetches"] else 1)
    r["alone"] = {k: alone[k] for k in ("requests", "rps", "p50_ms", "p99_ms", "failures")}
    r["p99_ratio"] = r["p99_ms"] / alone["p99_ms"] if alone["p99_ms"] else None
    return r


def open_connections(port):
    """Connections of the server on this port that are not yet fully closed
    on its side (neither listening nor in TIME_WAIT)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    t = line.split()
                    if int(t[1].rsplit(":", 1)[1], 16) == port and t[3] not in ("0A", "06"):
                        count += 1
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    return count


def settle(server, limit=15.0):
    """Waits until the server has closed the previous run's connections, so
    that their teardown is not charged to the next run. Returns the wait."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit and server.alive() and open_connections(server.port) > 0:
        time.sleep(0.05)
    return time.monotonic() - t0


def hold_idle(server, n, cpu, log):
    """Opens n keep-alive connections (one request each) and returns the
    server's resident memory while they are open."""
    clients = []
    left = n
    while left > 0:
        k = min(left, IDLE_CLIENT_MAX)
        left -= k
        argv = pinned([sys.executable, os.path.join(BENCH, "idle_conns.py"), HOST, str(server.port),
                       "/small.html", str(k), "--hold", "120"], cpu)
        clients.append(subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    opened = replied = 0
    for c in clients:
        line = c.stdout.readline()  # the client gives up by itself within its time-outs
        m = re.search(r"opened=(\d+) replied=(\d+)", line)
        if m:
            opened += int(m.group(1))
            replied += int(m.group(2))
    time.sleep(0.5)
    rss = rss_kib(server.proc.pid) if server.alive() else None
    for c in clients:
        try:
            c.stdin.close()
        except OSError:
            pass
    for c in clients:
        try:
            c.wait(timeout=30)
        except subprocess.TimeoutExpired:
            c.kill()
            c.wait()
    settle(server)
    log("  idle %d: opened %d, replied %d, rss %s KiB" % (n, opened, replied, rss))
    return dict(requested=n, opened=opened, replied=replied, rss_kib=rss)


# Kernel slab caches that grow with every socket: the TCP socket itself (an
# IPv6 one for a server listening on both families), its inode, the open file
# and its dentry, and the epoll registration.
SOCKET_CACHES = ("TCP", "TCPv6", "sock_inode_cache", "filp", "dentry", "eventpoll_epi", "eventpoll_pwq")


def slab_aliases(name):
    """Other caches whose objects the kernel keeps in the same slabs as
    name's (caches of one size and kind are merged), so that its counts
    include theirs."""
    base = "/sys/kernel/slab"
    try:
        target = os.path.realpath(os.path.join(base, name))
        return sorted(n for n in os.listdir(base)
                      if n != name and os.path.islink(os.path.join(base, n))
                      and os.path.realpath(os.path.join(base, n)) == target)
    except OSError:
        return []


def kernel_memory():
    """The kernel's memory figures that grow with open sockets: TCP buffer
    pages (/proc/net/sockstat), slab totals (/proc/meminfo, kB) and the
    objects of the socket caches (/proc/slabinfo, readable by root only)."""
    k = dict(tcp_mem_pages=None, tcp_alloc=None, slab_kib=None, sunreclaim_kib=None, caches={})
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    t = line.split()[1:]
                    v = dict(zip(t[0::2], (int(x) for x in t[1::2])))
                    k["tcp_mem_pages"], k["tcp_alloc"] = v.get("mem"), v.get("alloc")
    except (OSError, ValueError):
        pass
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Slab", "SUnreclaim"):
                    k["slab_kib" if name == "Slab" else "sunreclaim_kib"] = int(rest.split()[0])
    except (OSError, ValueError):
        pass
    try:
        with open("/proc/slabinfo") as f:
            for line in f:
                t = line.split()
                if t and t[0] in SOCKET_CACHES:
                    k["caches"][t[0]] = dict(objects=int(t[1]), size=int(t[3]), shared_with=slab_aliases(t[0]))
    except (OSError, ValueError, IndexError):
        pass
    return k


def kernel_growth(before, after, conns):
    """What the kernel held more per connection (both its ends: client and
    server sockets live in this kernel), in bytes; objects per connection of
    each socket cache."""
    per = {}
    if before["tcp_mem_pages"] is not None and after["tcp_mem_pages"] is not None:
        per["tcp_buffers"] = (after["tcp_mem_pages"] - before["tcp_mem_pages"]) * 4096 / conns
        per["tcp_sockets"] = (after["tcp_alloc"] - before["tcp_alloc"]) / conns
    for key in ("slab_kib", "sunreclaim_kib"):
        if before[key] is not None and after[key] is not None:
            per[key.replace("_kib", "")] = (after[key] - before[key]) * 1024 / conns
    caches = {}
    for name, a in after["caches"].items():
        b = before["caches"].get(name)
        if b:
            objs = (a["objects"] - b["objects"]) / conns
            caches[name] = dict(objects_per_conn=objs, object_size=a["size"], bytes_per_conn=objs * a["size"],
                                shared_with=a.get("shared_with", []))
    return per, caches


class LineReader:
    """Lines of a child's standard output, each awaited until a deadline."""

    def __init__(self, proc):
        self.fd, self.buf = proc.stdout.fileno(), b""

    def line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")


def bucket_mid_us(lower):
    """The middle of a latency bucket of conns_client (exact below 64 us,
    then 32 buckets per power of two)."""
    return lower if lower < 64 else lower + (1 << (lower.bit_length() - 6)) / 2


def percentile_ms(hist, q):
    total = sum(hist.values())
    if not total:
        return None
    seen = 0
    for us in sorted(hist):
        seen += hist[us]
        if seen >= q * total:
            return bucket_mid_us(us) / 1000.0
    return None


def measure_conns(server, w, length, args, log):
    """The descriptor-limit load: w["conns"] keep-alive connections opened by
    client processes of LIMIT_CLIENT_CONNS each, every one from its own
    loopback address; the server's memory and the kernel's are taken with
    all of them open and idle, then w["active"] of them make requests for
    w["duration"] seconds while the rest stay idle."""
    if not os.access(args.conns_client, os.X_OK):
        return dict(error="client %s missing (build failed)" % args.conns_client)
    n, active = w["conns"], w["active"]
    procs = max(1, -(-n // LIMIT_CLIENT_CONNS))
    connect_s, duration = 60, float(w["duration"])
    settle(server)
    rss_before = rss_kib(server.proc.pid)
    k_before = kernel_memory()
    clients = []
    try:
        for i in range(procs):
            share = n // procs + (1 if i < n % procs else 0)
            act = active // procs + (1 if i < active % procs else 0)
            argv = pinned([args.conns_client, HOST, str(server.port), w["path"], "127.0.0.%d" % (2 + i), str(share),
                           str(act), "%g" % duration, str(LIMIT_MAX_REQUESTS // procs), str(length),
                           str(connect_s), str(connect_s + duration + 120)], args.client_cpu)
            c = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            clients.append((c, LineReader(c)))
        opened = replied = failed = 0
        deadline = time.monotonic() + connect_s + 30
        for c, rd in clients:
            m = re.search(r"READY opened=(\d+) replied=(\d+) failed=(\d+)", rd.line(deadline) or "")
            if m:
                opened += int(m.group(1))
                replied += int(m.group(2))
                failed += int(m.group(3))
        time.sleep(1.0)  # let the server finish with the last ones
        if not server.alive():
            return dict(error="server exited while %d connections were opened (%d open)" % (n, opened))
        rss_open = rss_kib(server.proc.pid)
        k_open = kernel_memory()
        if not replied:
            return dict(error="no connection answered (%d opened, %d failed)" % (opened, failed))

        cpu0 = cpu_seconds(server.proc.pid)
        for c, _ in clients:
            c.stdin.write(b"GO\n")
            c.stdin.flush()
        time.sleep(duration / 2)
        rss_active = rss_kib(server.proc.pid) if server.alive() else None
        k_active = kernel_memory()
        hist, requests, errors, dropped, rps, seconds = {}, 0, 0, 0, 0.0, 0.0
        deadline = time.monotonic() + duration + 30
        for c, rd in clients:
            done, lat = rd.line(deadline) or "", rd.line(deadline) or ""
            m = re.search(r"DONE requests=(\d+) errors=(\d+) seconds=([\d.]+) active=\d+ dropped=(\d+)", done)
            if not m or not lat.startswith("HIST"):
                errors += 1
                continue
            k, secs = int(m.group(1)), float(m.group(3))
            requests += k
            errors += int(m.group(2))
            dropped += int(m.group(4))
            rps += k / secs if secs else 0.0
            seconds = max(seconds, secs)
            for item in lat.split()[1:]:
                us, cnt = item.split(":")
                hist[int(us)] = hist.get(int(us), 0) + int(cnt)
        cpu1 = cpu_seconds(server.proc.pid) if server.alive() else cpu0
    except (OSError, ValueError) as e:
        return dict(error="%s: %s" % (type(e).__name__, e))
    finally:
        for c, _ in clients:
            try:
                c.stdin.close()
            except OSError:
                pass
        for c, _ in clients:
            try:
                c.wait(timeout=30)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
        for c, _ in clients:
            why = c.stderr.read().decode("latin-1").strip()
            if why:
                log("  conns_client: " + why.splitlines()[-1][-200:])
    # Connections never opened or never answered, and those the server
    # closed, fail the load: a server that holds fewer must not look good.
    failures = errors + dropped + (n - replied)
    server_kib = (rss_open - rss_before) / replied if rss_open is not None and rss_before else None
    per, caches = kernel_growth(k_before, k_open, replied)
    return dict(requests=requests, seconds=seconds, rps=rps, mib_s=None,
                p50_ms=percentile_ms(hist, 0.50), p99_ms=percentile_ms(hist, 0.99), failures=failures,
                cpu_s=cpu1 - cpu0, cpu_us_per_req=(cpu1 - cpu0) * 1e6 / requests if requests else None,
                limit=dict(requested=n, opened=opened, replied=replied, failed=failed, processes=procs,
                           active=active, errors=errors, dropped=dropped, rss_before_kib=rss_before,
                           rss_open_kib=rss_open, rss_active_kib=rss_active, server_kib_per_conn=server_kib,
                           kernel_bytes_per_conn=per,
                           kernel_active_tcp_buffers_per_active=(
                               (k_active["tcp_mem_pages"] - k_before["tcp_mem_pages"]) * 4096 / active
                               if k_active["tcp_mem_pages"] is not None and k_before["tcp_mem_pages"] is not None
                               else None),
                           kernel_caches=caches, kernel_before=k_before, kernel_open=k_open,
                           kernel_active=k_active))


class SyscallCounter:
    """perf's system-call tracepoints attached to every process and thread of
    a server (threads started later are followed), counting only between
    start() and stop(). strace would stop the server at every call and hide
    some of them; a tracepoint costs the call a little, so counts are taken
    in runs apart from the measured ones."""

    def __init__(self, server, path):
        self.path = path
        self.proc = None
        self.ctl = self.ack = None
        ctl, ack = path + ".ctl", path + ".ack"
        for fifo in (ctl, ack):
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo)
        pids = ",".join(str(p) for p in process_tree(server.proc.pid))
        # Counting starts disabled and is switched through the control pipe,
        # whose acknowledgement says that every counter is attached.
        argv = ["perf", "stat", "-x", ",", "-o", path, "-e", "syscalls:sys_enter_*", "-D", "-1",
                "--control", "fifo:%s,%s" % (ctl, ack), "-p", pids]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        # Opening a fifo blocks until the other side opens it: perf opens
        # both once its counters exist, or exits first.
        self.ctl = self._open(ctl, os.O_WRONLY)
        self.ack = self._open(ack, os.O_RDONLY)

    def _open(self, fifo, mode):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                return os.open(fifo, mode | os.O_NONBLOCK)
            except OSError:  # ENXIO: no reader yet
                time.sleep(0.02)
        raise RuntimeError("perf did not start: " + (self.proc.stderr.read().strip()[-300:]
                                                      if self.proc.poll() is not None else "timed out"))

    def _command(self, word):
        os.write(self.ctl, (word + "\n").encode())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.ack], [], [], 0.5)
            if r:
                if os.read(self.ack, 64).startswith(b"ack"):
                    return
        raise RuntimeError("perf did not acknowledge " + word)

    def start(self):
        self._command("enable")

    def stop(self):
        """Stops counting and returns {call name: count} of the calls made."""
        self._command("disable")
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("perf did not stop")
        calls = {}
        with open(self.path) as f:
            for line in f:
                t = line.split(",")
                # count,unit,event,...; a count can be "<not counted>"
                if len(t) > 2 and t[0].isdigit() and "sys_enter_" in t[2]:
                    n = int(t[0])
                    if n:
                        calls[t[2].split("sys_enter_", 1)[1]] = n
        return calls

    def close(self):
        for fd in (self.ctl, self.ack):
            if fd is not None:
                os.close(fd)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def count_syscalls(server, w, length, cpu, seconds, run_dir):
    """System calls of the server per request in a short run of a workload,
    with the CPU time per request of that traced run beside them."""
    counted = dict(w, duration=w["duration"] if w["conns"] >= 2000 else min(w["duration"], seconds))
    path = os.path.join(run_dir, "%s.%s.perf" % (server.name, w["name"]))
    counter = clients = None
    try:
        if w.get("slow_clients"):
            # The slow-disk load is counted with its slow clients running.
            clients = SlowClients(server.port, w["slow_mount"], w["slow_clients"],
                                  float(counted["duration"]) + 30)
            clients.wait_started(10)
        counter = SyscallCounter(server, path)
        counter.start()
        r = measure(server, counted, length, cpu)
        calls = counter.stop()
    except (OSError, RuntimeError) as e:
        return dict(error=str(e))
    finally:
        if counter:
            counter.close()
        if clients:
            clients.stop()
    if "error" in r or not r["requests"]:
        return dict(error=r.get("error", "no requests completed"))
    n = r["requests"]
    ranked = sorted(calls.items(), key=lambda kv: -kv[1])
    return dict(requests=n, failures=r["failures"], total_per_req=sum(calls.values()) / n,
                per_req={k: v / n for k, v in ranked},
                opens_per_req=(calls.get("openat", 0) + calls.get("openat2", 0)) / n,
                traced_cpu_us_per_req=r["cpu_us_per_req"])


# ---------------------------------------------------------------- driver

def count_calls(server, w, length, r, args, run_dir, log):
    """Adds the system calls per request of a workload to its result r."""
    sc = r["syscalls"] = count_syscalls(server, w, length, args.client_cpu, args.count_seconds, run_dir)
    settle(server)
    if "error" in sc:
        log("  %-12s system calls not counted: %s" % (w["name"], sc["error"]))
        return
    r["syscalls_per_req"] = sc["total_per_req"]
    line = "  %-12s %.2f system calls/req (%s); traced cpu %.1f us/req" % (
        w["name"], sc["total_per_req"], ", ".join("%s %.2f" % kv for kv in list(sc["per_req"].items())[:4]),
        sc["traced_cpu_us_per_req"] or 0)
    # Every look at the file system opens the 1 KiB file once, so the
    # requests that opened nothing were answered from a shared result.
    if server.name.startswith("servedir") and w["name"].startswith("html-c"):
        r["shared_result_share"] = max(0.0, 1.0 - sc["opens_per_req"])
        line += "; shared-result share %.1f%%" % (100 * r["shared_result_share"])
    log(line)


def bench_server(server, wl, args, run_dir, log, first_round=True):
    """One round of every workload against one server. Idle memory, the
    system-call counts and the long loads (slow clients, the descriptor
    limit) are measured in the first round only."""
    if not first_round:
        wl = [w for w in wl if not w.get("slow_clients") and w["tool"] != "conns"]
    res = dict(version=version_of(server.name, args.servedir, args.baselines), port=server.port, workloads={},
               validation={}, notes=[])
    binary = dict(args.baselines, servedir=args.servedir, floor=args.floor).get(server.name)
    if binary and not os.access(binary, os.X_OK):
        res["notes"].append("binary %s missing (build failed)" % binary)
        return res
    memory = args.memory and first_round
    if server.name == "floor":
        # Not a file server: only the loads that want one fixed 1 KiB reply.
        wl = [w for w in wl if w["floor"]]
        memory = False
    err = server.start()
    if err:
        res["notes"].append(err)
        server.stop()
        return res
    restarts = 0
    try:
        # What one request of each workload gets; the listing length is taken
        # from here, since every server writes its own page.
        for w in wl:
            res["validation"][w["name"]] = fetch_once(server.port, w)
        if wl:
            fetch_once(server.port, wl[0])
        if server.alive() and memory:
            res["memory"] = dict(idle_kib=rss_kib(server.proc.pid))
            log("  idle rss %d KiB" % res["memory"]["idle_kib"])
            res["memory"]["small"] = hold_idle(server, IDLE_CONNS_SMALL, args.client_cpu, log)
            res["memory"]["large"] = hold_idle(server, args.idle_large, args.client_cpu, log)
        if not server.alive():
            res["notes"].append("server exited (status %s) during the first requests or the idle "
                                "connections; memory not measured" % server.proc.returncode)
            res.pop("memory", None)
            log("  " + res["notes"][-1])

        # Warm-up: caches, lazy tables, worker start-up.
        warm = dict(path="/small.html", conns=64, status=200, length=1024, duration=1, check_body=True,
                    header="", tool="wrk", name="warm-up")
        run_wrk(server.port, warm, 1024, args.client_cpu)
        settle(server)

        for w in wl:
            if not server.alive():
                res["notes"].append("server exited before %s (status %s)" % (w["name"], server.proc.returncode))
                if restarts >= 3:
                    res["workloads"][w["name"]] = dict(error="server not running")
                    log("  %-12s error: server not running (3 restarts used)" % w["name"])
                    continue
                restarts += 1
                server.stop()
                err = server.start()
                if err:
                    res["notes"].append(err)
                    res["workloads"][w["name"]] = dict(error="server not running")
                    continue
            length = w["length"]
            if length is None:
                length = res["validation"][w["name"]].get("length", -1)
            if w.get("slow_clients"):
                r = measure_slowdisk(server, w, length, args)
            elif w["tool"] == "conns":
                # A fresh process: memory that earlier loads left allocated
                # would otherwise hold the connections and hide their cost.
                server.stop()
                err = server.start()
                if err:
                    res["notes"].append(err)
                    r = dict(error=err)
                else:
                    fetch_once(server.port, w)
                    r = measure_conns(server, w, length, args, log)
            else:
                r = measure(server, w, length, args.client_cpu)
            r["expected_length"] = length
            r["settle_s"] = settle(server)
            if r["settle_s"] > 0.5:
                log("  %-12s took %.1f s to close its connections" % (w["name"], r["settle_s"]))
            res["workloads"][w["name"]] = r
            if "error" in r:
                log("  %-12s error: %s" % (w["name"], r["error"]))
            else:
                log("  %-12s %10.0f req/s  p50 %7.2f ms  p99 %8.2f ms  cpu %8.1f us/req  %s" % (
                    w["name"], r["rps"], r["p50_ms"], r["p99_ms"], r["cpu_us_per_req"] or 0,
                    "FAILED: no replies" if r["requests"] == 0 else
                    "ok" if r["failures"] == 0 else "FAILED %d" % r["failures"]))
                if "limit" in r:
                    lim = r["limit"]
                    log("  %-12s %d of %d connections open (%d answered); server %.2f KiB per connection; "
                        "kernel per connection %s" % (
                            "", lim["opened"], lim["requested"], lim["replied"], lim["server_kib_per_conn"] or 0,
                            ", ".join(("%s %+.2f" if k == "tcp_sockets" else "%s %+.0f B") % (k, v)
                                      for k, v in lim["kernel_bytes_per_conn"].items())))
                if "slow" in r:
                    log("  %-12s p99 alone %.2f ms, with slow clients %.2f x that; slow fetches %d, "
                        "%d failed%s" % ("", r["alone"]["p99_ms"], r["p99_ratio"] or 0, r["slow"]["fetches"],
                                         r["slow"]["failures"],
                                         " (%s)" % r["slow"]["first_failure"] if r["slow"]["failures"] else ""))
            if first_round and server.alive() and args.syscalls and w["count_calls"] and "error" not in r:
                count_calls(server, w, length, r, args, run_dir, log)
    finally:
        server.stop()
    return res


# The figures of a plain load that are given as the median of the rounds.
MEDIAN_KEYS = ("rps", "mib_s", "cpu_us_per_req", "p50_ms", "p99_ms", "allocs_per_req")


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def merge_rounds(rounds):
    """One server's results over the rounds: the first round's record, with
    each figure of MEDIAN_KEYS replaced by its median over the rounds and
    every round's figures kept under "rounds". A load that failed in any
    round is reported with that round's error or failures."""
    res = copy.deepcopy(rounds[0])
    for name, first in res["workloads"].items():
        runs = [r["workloads"].get(name) for r in rounds]
        runs = [r for r in runs if r is not None]
        if len(runs) < 2 or "error" in first or "rps" not in first:
            continue
        bad = next((r for r in runs if "error" in r), None)
        if bad:
            res["workloads"][name] = dict(bad, error="round %d of %d: %s" % (runs.index(bad) + 1, len(runs),
                                                                             bad["error"]))
            continue
        first["rounds"] = [{k: r.get(k) for k in MEDIAN_KEYS + ("failures",)} for r in runs]
        first["failures"] = sum(r["failures"] for r in runs)
        for k in MEDIAN_KEYS:
            values = [r[k] for r in runs if r.get(k) is not None]
            first[k] = median(values) if len(values) == len(runs) else None
    for r in rounds[1:]:
        res["notes"] += ["round %d: %s" % (rounds.index(r) + 1, n) for n in r["notes"]]
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=None,
                    help="rounds of every load, each round every server in turn; figures are the medians "
                         "(default 3, 1 with --quick)")
    ap.add_argument("--servers", default="servedir,nginx,lighttpd,h2o,floor")
    ap.add_argument("--out", default=os.path.join(BENCH, "out"))
    ap.add_argument("--servedir", default=os.path.join(os.path.dirname(BENCH), "build-release", "servedir"))
    ap.add_argument("--slowfs", default=os.path.join(os.path.dirname(BENCH), "build-release", "slowfs"),
                    help="the slow FUSE file system of the slowdisk workload")
    ap.add_argument("--floor", default=None, help="the floor server (default: OUT/bin/floor)")
    ap.add_argument("--conns-client", default=None,
                    help="the client of the descriptor-limit load (default: OUT/bin/conns_client)")
    ap.add_argument("--no-pin", action="store_true")
    ap.add_argument("--only", default="",
                    help="comma-separated workload names (and 'memory'): a partial run for quick comparisons")
    ap.add_argument("--no-syscalls", action="store_true",
                    help="skip the extra short run per workload that counts system calls")
    ap.add_argument("--baseline", action="append", default=[], metavar="NAME=BINARY",
                    help="another servedir binary, run after servedir under NAME (servedir-...)")
    a = ap.parse_args()
    a.baselines = {}
    for b in a.baseline:
        name, _, binary = b.partition("=")
        if not name.startswith("servedir-") or not binary:
            raise SystemExit("--baseline wants servedir-NAME=BINARY, not " + b)
        a.baselines[name] = os.path.abspath(binary)

    a.floor = a.floor or os.path.join(a.out, "bin", "floor")
    a.conns_client = a.conns_client or os.path.join(a.out, "bin", "conns_client")
    a.alloc_count = os.path.join(a.out, "bin", "alloc_count.so")
    tree = os.path.join(a.out, "tree")
    run_dir = os.path.join(a.out, "run")
    os.makedirs(run_dir, exist_ok=True)
    duration, big = (1, 2) if a.quick else (3, 5)
    rounds = a.rounds if a.rounds else 1 if a.quick else 3
    if rounds < 1:
        raise SystemExit("--rounds wants at least 1")
    a.count_seconds = 1 if a.quick else 2
    # Two cores: the server gets one, the load generator the other.
    pin = not a.no_pin and os.cpu_count() and os.cpu_count() >= 2
    server_cpu, a.client_cpu = (0, 1) if pin else (None, None)
    if pin:
        # This driver, and with it what it starts besides the servers (the
        # slow file systems, the slow clients' threads), is load: it runs on
        # the load generator's core, never on the server's.
        os.sched_setaffinity(0, {a.client_cpu})
    # The fd limit cannot be raised here without CAP_SYS_RESOURCE; a server
    # that is one process needs a descriptor per connection plus a few.
    limit = fd_limit()
    a.idle_large = IDLE_CONNS_LARGE if limit >= IDLE_CONNS_LARGE + 200 else (limit - 200) // 1000 * 1000

    names = a.servers.split(",")
    servers = make_servers(names, a.servedir, a.floor, tree, run_dir, server_cpu, a.baselines, a.alloc_count)
    wl = workloads(duration, big, limit)
    a.memory = True
    a.syscalls = not a.no_syscalls
    if a.only:
        wanted = set(a.only.split(","))
        a.memory = "memory" in wanted
        # The descriptor-limit load is named after its count, which follows
        # the limit: any "conns-..." asks for it.
        wl = [w for w in wl if w["name"] in wanted
              or w["tool"] == "conns" and any(x.startswith("conns-") for x in wanted)]

    def log(msg):
        print(msg, flush=True)

    results = dict(meta=dict(
        date=time.strftime("%Y-%m-%d %H:%M:%S %Z"), quick=a.quick, duration_s=duration,
        big_duration_s=big, rounds=rounds, pinned=bool(pin), server_cpu=server_cpu, client_cpu=a.client_cpu,
        kernel=os.uname().release, cpu=cpu_model(), cores=os.cpu_count(), fd_limit=limit,
        idle_small=IDLE_CONNS_SMALL, idle_large=a.idle_large,
        netns=os.environ.get("BENCH_NETNS") == "1",
        workloads=[{k: w[k] for k in ("name", "path", "conns", "status", "length", "group", "tool",
                                      "header", "check_body", "duration", "floor")}
                   | {"size": w.get("size"), "active": w.get("active")}
                   for w in wl]),
        servers={})

    def on_term(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    mounts = []
    a.slowfs_error = None
    try:
        for mount in sorted({w["slow_mount"] for w in wl if w.get("slow_clients")}):
            fs, a.slowfs_error = mount_slowfs(a.slowfs, tree, mount, run_dir)
            if a.slowfs_error:
                log("slow file system unavailable: " + a.slowfs_error)
                break
            mounts.append(fs)
        # Round by round, every server in turn: a change of the machine's
        # speed during the run falls on every server alike.
        per_round = {s.name: [] for s in servers}
        for n in range(rounds):
            for s in servers:
                log("== %s (port %d)%s" % (s.name, s.port, " round %d of %d" % (n + 1, rounds) if rounds > 1 else ""))
                t0 = time.monotonic()
                per_round[s.name].append(bench_server(s, wl, a, run_dir, log, first_round=n == 0))
                results["servers"][s.name] = merge_rounds(per_round[s.name])
                log("  (%.0f s)" % (time.monotonic() - t0))
    finally:
        for s in servers:
            s.stop()
        for fs in mounts:
            fs.stop()
        with open(os.path.join(a.out, "results.json"), "w") as f:
            json.dump(results, f, indent=1)
    return 0


def mount_slowfs(binary, tree, mount, run_dir):
    """Mounts the slow file system at TREE/MOUNT in delay mode, with the
    options of SLOW_MOUNTS, its names looked up once where they are cached:
    (the mount, or None; why it could not be mounted, or None)."""
    why = slowfs.unavailable(binary)
    if why:
        return None, why
    mountpoint = os.path.join(tree, mount)
    os.makedirs(mountpoint, exist_ok=True)
    log_path = os.path.join(run_dir, "slowfs-%s.log" % mount)
    fs = slowfs.SlowFs(binary, mountpoint, ["delay", str(SLOW_DELAY_MS)] + SLOW_MOUNTS[mount], log_path)
    if not fs.wait_mounted():
        fs.stop()
        with open(log_path, "rb") as f:
            return None, "mount failed: " + f.read().decode("latin-1").strip()[-200:]
    if any(o.startswith("cache=") for o in SLOW_MOUNTS[mount]):
        slowfs.warm(mountpoint)
    return fs, None


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    sys.exit(main())
