#!/usr/bin/env python3
"""Turns OUT/results.json into OUT/results.md (tables) and PNG plots.

    report.py OUT

A run whose replies failed the checks is shown as FAILED in every table and
left out of the plots and ratios: a failing server must never look fast.
"""
import json
import os
import subprocess
import sys

PEERS = ["nginx", "lighttpd", "h2o"]
OURS = "servedir"
FLOOR = "floor"
# Workloads the floor does not serve whose CPU per request is set against
# the floor's for the 1 KiB page at the same connection count.
FLOOR_REFERENCE = {"range-c64": "html-c64", "sniff-c64": "html-c64"}

DESCRIPTIONS = {
    "html": "1 KiB .html, keep-alive",
    "16k-c64": "16 KiB file, keep-alive, 64 connections",
    "1m-c64": "1 MiB file, keep-alive, 64 connections",
    "100m-c4": "100 MiB file, keep-alive, 4 connections",
    "listing-c64": "listing of a 1,000-entry directory, 64 connections",
    "range-c64": "Range: bytes=1000-1999 of a 1 MiB file, 64 connections",
    "sniff-c64": "1 KiB file with an unknown extension (type from content), 64 connections",
    "newconn-c64": "1 KiB .html, a new connection per request (ab), 64 concurrent",
    "slowdisk": "1 KiB .html, keep-alive, 64 connections, while 4 other clients fetch 100,000-byte files "
                "from slow/, a FUSE mount that answers every lookup and read after 50 ms",
    "slowopen": "1 KiB .html, keep-alive, 64 connections, while 4 other clients fetch 100,000-byte files "
                "from slowopen/, a FUSE mount whose names and attributes are cached (10 minutes, looked up "
                "before the runs) and that answers every open after 50 ms",
    "conns": "%d keep-alive connections at once (the descriptor limit), %d of them requesting the 1 KiB "
             ".html one request after another, the rest idle after one request",
}


def describe(w):
    if w["name"].startswith("html-c"):
        return "%s, %d connection%s" % (DESCRIPTIONS["html"], w["conns"], "" if w["conns"] == 1 else "s")
    if w.get("tool") == "conns":
        return DESCRIPTIONS["conns"] % (w["conns"], w.get("active") or 0)
    return DESCRIPTIONS.get(w["name"], w["name"])


def ok(r):
    return r is not None and "error" not in r and r.get("requests", 0) > 0 and r.get("failures", 1) == 0


def fmt(v, digits):
    if v is None:
        return "-"
    if digits == 0:
        return "{:,.0f}".format(v)
    return "{:,.{d}f}".format(v, d=digits)


def cell(r, key, digits):
    if r is None:
        return "-"
    if not ok(r):
        return "FAILED"
    return fmt(r.get(key), digits)


class Report:
    def __init__(self, res):
        self.res = res
        self.meta = res["meta"]
        # Earlier builds of servedir run beside it under names of their own.
        baselines = sorted(s for s in res["servers"] if s.startswith(OURS + "-"))
        self.servers = [s for s in [OURS] + baselines + PEERS + [FLOOR] if s in res["servers"]]
        self.lines = []

    def run(self, server, wname):
        return self.res["servers"].get(server, {}).get("workloads", {}).get(wname)

    @staticmethod
    def not_applicable(server, w):
        """The floor answers every request with one fixed 1 KiB page: the
        other workloads' checks would fail it, so it does not run them."""
        return server == FLOOR and not w.get("floor")

    def cell(self, server, w, key, digits):
        if self.not_applicable(server, w):
            return "n/a"
        return cell(self.run(server, w["name"]), key, digits)

    def p(self, line=""):
        self.lines.append(line)

    def table(self, head, rows):
        self.p("| " + " | ".join(head) + " |")
        self.p("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
        for r in rows:
            self.p("| " + " | ".join(r) + " |")
        self.p()

    def figure(self, title, key, digits, note="", servers=None):
        servers = servers or self.servers
        self.p("### " + title)
        self.p()
        if note:
            self.p(note)
            self.p()
        rows = []
        for w in self.meta["workloads"]:
            rows.append([w["name"]] + [self.cell(s, w, key, digits) for s in servers])
        self.table(["workload"] + servers, rows)

    def ratio_table(self, title, key, higher_is_better, note):
        self.p("### " + title)
        self.p()
        self.p(note)
        self.p()
        rows = []
        if OURS not in self.servers:
            self.p("(servedir was not part of this run)")
            self.p()
            return
        for w in self.meta["workloads"]:
            ours = self.run(OURS, w["name"])
            base = self.run("nginx", w["name"])
            peers = [(s, self.run(s, w["name"])) for s in PEERS if s in self.servers]
            peers = [(s, r) for s, r in peers if ok(r) and r.get(key)]
            best = None
            if peers:
                pick = max if higher_is_better else min
                best = pick(peers, key=lambda sr: sr[1][key])
            if not ok(ours) or not ours.get(key):
                rows.append([w["name"], "servedir FAILED" if ours else "-", "-", "-"])
                continue
            vs_nginx = fmt(ours[key] / base[key], 2) + "x" if ok(base) and base.get(key) else "-"
            vs_best = fmt(ours[key] / best[1][key], 2) + "x" if best else "-"
            rows.append([w["name"], vs_nginx, vs_best, best[0] if best else "-"])
        self.table(["workload", "servedir / nginx", "servedir / best peer", "best peer"], rows)

    def floor_ratios(self):
        self.p("### CPU per request: servedir against the best peer and the floor")
        self.p()
        self.p("The floor (bench/floor.cpp) answers every request with one fixed 1 KiB reply: one receive and "
               "one send per request on two epoll threads. Its CPU per request is about the least any server "
               "needs for the same load. The single range and the unknown extension, which it does not serve, "
               "are set against its 1 KiB figure at 64 connections. Below 1 means servedir used less.")
        self.p()
        if OURS not in self.servers:
            self.p("(servedir was not part of this run)")
            self.p()
            return
        key = "cpu_us_per_req"
        rows = []
        for w in self.meta["workloads"]:
            ours = self.run(OURS, w["name"])
            if not ok(ours) or not ours.get(key):
                continue
            peers = [(s, self.run(s, w["name"])) for s in PEERS if s in self.servers]
            peers = [(s, r) for s, r in peers if ok(r) and r.get(key)]
            best = min(peers, key=lambda sr: sr[1][key]) if peers else None
            floor_w = w["name"] if w.get("floor") else FLOOR_REFERENCE.get(w["name"])
            floor = self.run(FLOOR, floor_w) if floor_w else None
            floor = floor if ok(floor) and floor.get(key) else None
            said = []
            if best:
                said.append(fmt(ours[key] / best[1][key], 2) + "x best peer")
            if floor:
                said.append(fmt(ours[key] / floor[key], 2) + "x floor")
            rows.append([w["name"], fmt(ours[key], 1),
                         "%s (%s)" % (fmt(best[1][key], 1), best[0]) if best else "-",
                         fmt(floor[key], 1) + ("" if floor_w == w["name"] else " (%s)" % floor_w) if floor else "-",
                         ", ".join(said) or "-"])
        self.table(["workload", "servedir, us", "best peer, us", "floor, us", "servedir"], rows)

    def limit(self):
        for w in self.meta["workloads"]:
            if w.get("tool") == "conns":
                self.limit_one(w)

    def limit_one(self, w):
        runs = [(s, self.run(s, w["name"])) for s in self.servers]
        runs = [(s, r) for s, r in runs if r is not None]
        if not runs:
            return
        self.p("### Descriptor limit: %s connections at once, %s active" % (fmt(w["conns"], 0), fmt(w["active"], 0)))
        self.p()
        self.p("Client processes of at most 5,000 connections each, each from a loopback address of its own "
               "(127.0.0.2, ...), open the connections at most 64 unanswered at a time and send one 1 KiB "
               "request on each; the memory figures are taken then. Then %s of them request the 1 KiB page "
               "one request after another for %s s while the rest stay idle; latencies are those of these "
               "requests (bench/conns_client.cpp, buckets of 1/32). Server memory per connection = (RSS with "
               "the connections open - RSS before) / connections answered. A run that could not open or keep "
               "every connection counts the missing ones as failures." % (fmt(w["active"], 0), w["duration"]))
        self.p()
        rows = []
        for s, r in runs:
            if "error" in r:
                rows.append([s, "error: " + r["error"][:100].replace("|", "/")] + ["-"] * 6)
                continue
            lim = r["limit"]
            rows.append([s, "%s (%s) / %s" % (fmt(lim["opened"], 0), fmt(lim["replied"], 0), fmt(lim["requested"], 0)),
                         fmt(lim["server_kib_per_conn"], 2), fmt(r["rps"], 0), fmt(r["p50_ms"], 2),
                         fmt(r["p99_ms"], 2), fmt(r["cpu_us_per_req"], 1),
                         "%d (errors %d, closed %d)" % (r["failures"], lim["errors"], lim["dropped"])])
        self.table(["server", "open (answered) / wanted", "server KiB per connection", "active req/s",
                    "p50, ms", "p99, ms", "CPU per active request, us", "failures"], rows)
        self.p("Kernel memory per connection, in bytes, with every connection open and idle (after - before, "
               "divided by the connections answered). Both ends of each connection are sockets of this "
               "kernel: per socket is half. Slab cache objects from /proc/slabinfo (objects per connection "
               "x object size; the allocator counts objects freed lately as in use, so a delta can come out "
               "low); TCP buffers from the \"mem\" pages of /proc/net/sockstat; the whole machine is "
               "counted, so other work on it adds noise.")
        self.p()
        measured = [(s, r["limit"]) for s, r in runs if "limit" in r]
        if not measured:
            return
        names = []
        for _, lim in measured:
            names += [n for n in lim["kernel_caches"] if n not in names]
        table = [["TCP sockets (sockstat alloc; a count, not bytes)"] +
                 [fmt(lim["kernel_bytes_per_conn"].get("tcp_sockets"), 2) for _, lim in measured],
                 ["TCP buffers (sockstat mem)"] + [fmt(lim["kernel_bytes_per_conn"].get("tcp_buffers"), 0)
                                                  for _, lim in measured],
                 ["TCP buffers with the active ones running, per active connection"] +
                 [fmt(lim.get("kernel_active_tcp_buffers_per_active"), 0) for _, lim in measured],
                 ["Slab (meminfo)"] + [fmt(lim["kernel_bytes_per_conn"].get("slab"), 0) for _, lim in measured],
                 ["SUnreclaim (meminfo)"] + [fmt(lim["kernel_bytes_per_conn"].get("sunreclaim"), 0)
                                             for _, lim in measured]]
        for n in names:
            shared = next((lim["kernel_caches"][n].get("shared_with") for _, lim in measured
                           if n in lim["kernel_caches"]), None)
            row = ["%s (objects x size%s)" % (n, "; its slabs also hold " + ", ".join(shared) if shared else "")]
            for _, lim in measured:
                c = lim["kernel_caches"].get(n)
                row.append("%s x %d = %s" % (fmt(c["objects_per_conn"], 2), c["object_size"],
                                             fmt(c["bytes_per_conn"], 0)) if c else "-")
            table.append(row)
        self.table(["per connection, bytes"] + [s for s, _ in measured], table)

    def header(self):
        m = self.meta
        self.p("# Benchmark results")
        self.p()
        rounds = m.get("rounds", 1)
        self.p("%s. %s run: %s s per workload (%s s for 100 MiB)%s." % (
            m["date"], "Quick (smoke test, not a measurement)" if m["quick"] else "Full",
            m["duration_s"], m["big_duration_s"],
            "; %d rounds, each server in turn in every round, figures the medians (idle memory, system "
            "calls, the slow clients and the descriptor limit from the first round)" % rounds
            if rounds > 1 else ""))
        self.p()
        self.p("- Machine: %s, %d cores, Linux %s." % (m["cpu"], m["cores"], m["kernel"]))
        if m["pinned"]:
            self.p("- Server pinned to CPU %d, load generator to CPU %d (taskset): each gets one core; "
                   "a server's 2 workers share its core." % (m["server_cpu"], m["client_cpu"]))
        else:
            self.p("- Not pinned: server and load generator share both cores.")
        self.p("- Loopback only%s." % (", in a network namespace of the run's own" if m["netns"] else ""))
        self.p("- Load: wrk (1 thread, a Lua script checks every reply's status and body length); "
               "new connections: ab. Latency of ab runs has 1 ms resolution. The descriptor-limit load: "
               "bench/conns_client.cpp in a few processes.")
        self.p("- floor: bench/floor.cpp, one fixed 1 KiB reply for every request (two epoll threads, one "
               "receive and one send per request), pinned like the others; it runs only the 1 KiB loads "
               "(\"n/a\" elsewhere).")
        self.p("- Between runs the harness waits (up to 15 s) until the server has closed the previous "
               "run's connections, so that tearing down 10,000 connections is not charged to the next run.")
        self.p("- CPU per request: user + system time of all the server's processes and threads "
               "(/proc/PID/stat, reaped children included) over the run, divided by replies completed.")
        self.p("- The 1 MiB and 100 MiB runs do not hand bodies to Lua (that copy made the client, not "
               "the server, the limit: about 40% fewer 1 MiB replies/s). They check status (>= 400 "
               "fails), framing (a body shorter or longer than its Content-Length is a read error) and "
               "the bytes read (a body and at most 2 KiB of head per reply, plus one reply in flight "
               "per connection); the first reply of each run is checked exactly (table at the end).")
        self.p("- Directory listings differ in bytes between servers (each writes its own page); "
               "each server's listing run checks the length of its own first listing.")
        self.p()
        self.p("| server | version | notes |")
        self.p("|---|---|---|")
        for s in self.servers:
            r = self.res["servers"][s]
            self.p("| %s | %s | %s |" % (s, r.get("version", ""), "; ".join(r.get("notes", [])) or ""))
        self.p()
        self.p("| workload | what |")
        self.p("|---|---|")
        for w in m["workloads"]:
            self.p("| %s | %s |" % (w["name"], describe(w)))
        self.p()

    def checks(self):
        self.p("### Reply checks (bad replies and errors / replies)")
        self.p()
        rows = []
        for w in self.meta["workloads"]:
            row = [w["name"]]
            for s in self.servers:
                r = self.run(s, w["name"])
                if self.not_applicable(s, w):
                    row.append("n/a")
                elif r is None:
                    row.append("-")
                elif "error" in r:
                    row.append("error: " + r["error"][:100].replace("|", "/"))
                else:
                    row.append("%d / %d" % (r["failures"], r["requests"]))
            rows.append(row)
        self.table(["workload"] + self.servers, rows)
        self.p("### First reply of each workload (status, body bytes)")
        self.p()
        rows = []
        for w in self.meta["workloads"]:
            row = [w["name"]]
            for s in self.servers:
                v = self.res["servers"][s].get("validation", {}).get(w["name"])
                if self.not_applicable(s, w):
                    row.append("n/a")
                elif v is None:
                    row.append("-")
                elif "error" in v:
                    row.append(v["error"][:50].replace("|", "/"))
                else:
                    row.append("%d, %d" % (v["status"], v["length"]))
            rows.append(row)
        self.table(["workload"] + self.servers, rows)

    def slow_disk(self):
        for wname, title, mount in (
                ("slowdisk", "Slow disk: the 1 KiB load at 64 connections while others wait on slow storage",
                 "a FUSE mount in the tree that answers every lookup and read after 50 ms"),
                ("slowopen", "Slow open: the same while others wait on a network-like mount",
                 "a FUSE mount in the tree whose names and attributes are cached (looked up before the "
                 "runs, as a network file system keeps them) and that answers every open after 50 ms")):
            self.slow_table(wname, title, mount)

    def slow_table(self, wname, title, mount):
        rows = []
        for s in self.servers:
            r = self.run(s, wname)
            if r is None:
                continue
            if "error" in r:
                rows.append([s, "error: " + r["error"][:100].replace("|", "/")] + ["-"] * 5)
                continue
            alone, slow = r.get("alone", {}), r.get("slow", {})
            failed = not ok(r)
            rows.append([s, fmt(alone.get("p99_ms"), 2), "FAILED" if failed else fmt(r["p99_ms"], 2),
                         "-" if failed or r.get("p99_ratio") is None else fmt(r["p99_ratio"], 2) + "x",
                         "FAILED" if failed else fmt(r["rps"], 0),
                         "%d (%d failed)" % (slow.get("fetches", 0), slow.get("failures", 0)),
                         fmt(slow.get("p50_ms"), 0)])
        if not rows:
            return
        self.p("### " + title)
        self.p()
        runs = [self.run(s, wname) or {} for s in self.servers]
        clients = next((r["slow"]["clients"] for r in runs if "slow" in r), "a few")
        self.p("The same load runs twice: alone, then while %s clients fetch files from %s. A server whose "
               "file access holds its event loop makes the 64 connections wait too; the ratio (with / alone) "
               "shows by how much." % (clients, mount))
        self.p()
        self.table(["server", "p99 alone, ms", "p99 with slow clients, ms", "ratio", "req/s with slow clients",
                    "slow fetches", "slow fetch p50, ms"], rows)

    def memory(self):
        m = self.meta
        self.p("### Resident memory (VmRSS summed over the server's processes)")
        self.p()
        self.p("Each idle connection carried one 1 KiB request and its reply, then stays open. "
               "KiB per connection = (RSS with N open - idle RSS) / N.")
        if m["idle_large"] != 20000:
            self.p(" The large count is %d, not 20,000: the open-file hard limit here is %d and cannot "
                   "be raised without CAP_SYS_RESOURCE." % (m["idle_large"], m["fd_limit"]))
        self.p()
        rows = {k: [] for k in ("idle", "small", "large", "per_small", "per_large", "replied")}
        for s in self.servers:
            mem = self.res["servers"][s].get("memory")
            if not mem:
                for k in rows:
                    rows[k].append("n/a" if s == FLOOR else "-")
                continue
            idle = mem["idle_kib"]
            rows["idle"].append(fmt(idle, 0))
            for k in ("small", "large"):
                x = mem.get(k) or {}
                rss = x.get("rss_kib")
                rows[k].append(fmt(rss, 0))
                full = x.get("opened") == x.get("requested") and x.get("replied") == x.get("requested")
                per = (rss - idle) / x["opened"] if rss is not None and x.get("opened") else None
                rows["per_" + k].append(fmt(per, 2) + ("" if full else " (incomplete)"))
            rows["replied"].append("%s/%s, %s/%s" % (
                (mem.get("small") or {}).get("replied", "-"), m["idle_small"],
                (mem.get("large") or {}).get("replied", "-"), m["idle_large"]))
        self.table(["", *self.servers], [
            ["idle RSS, KiB"] + rows["idle"],
            ["RSS with %d idle connections, KiB" % m["idle_small"]] + rows["small"],
            ["RSS with %d idle connections, KiB" % m["idle_large"]] + rows["large"],
            ["KiB per connection at %d" % m["idle_small"]] + rows["per_small"],
            ["KiB per connection at %d" % m["idle_large"]] + rows["per_large"],
            ["replies received (small, large)"] + rows["replied"],
        ])

    def syscalls(self):
        self.p("### Most frequent system calls per request, 1 KiB keep-alive at 64 connections")
        self.p()
        top = {s: ((self.run(s, "html-c64") or {}).get("syscalls") or {}) for s in self.servers}
        names = []
        for s in self.servers:
            names += [n for n in list(top[s].get("per_req", {}))[:6] if n not in names]
        if not names:
            self.p("(not counted in this run)")
            self.p()
            return
        self.table(["system call", *self.servers], [
            [n] + [fmt(top[s]["per_req"].get(n, 0.0), 2) if "per_req" in top[s] else "-"
                   for s in self.servers] for n in names])
        share = (self.run(OURS, "html-c64") or {}).get("shared_result_share")
        if share is not None:
            self.p("shared-result share (servedir, 1 KiB at 64 connections): %.1f%% of the requests were "
                   "answered from a look at the file system that another request of the same loop turn "
                   "made (1 - opens per request: every look opens the file once)." % (100 * share))
            self.p()

    def rounds(self):
        """Each round's CPU per request (MiB/s for the 100 MiB file): how far
        the figures moved within the run."""
        if self.meta.get("rounds", 1) < 2:
            return
        self.p("### Round by round")
        self.p()
        self.p("Server CPU per request in microseconds (MiB/s for the 100 MiB file) in each of the %d rounds, "
               "in the order they ran; the figures above are their medians." % self.meta["rounds"])
        self.p()
        rows = []
        for w in self.meta["workloads"]:
            key, digits = ("mib_s", 0) if w["name"] == "100m-c4" else ("cpu_us_per_req", 1)
            row = [w["name"]]
            for s in self.servers:
                r = self.run(s, w["name"])
                if self.not_applicable(s, w) or r is None or "rounds" not in r:
                    row.append("n/a" if self.not_applicable(s, w) else "-")
                else:
                    row.append(" / ".join(fmt(x.get(key), digits) for x in r["rounds"]))
            if any(c not in ("-", "n/a") for c in row[1:]):
                rows.append(row)
        self.table(["workload"] + self.servers, rows)

    def write(self, out):
        self.header()
        self.p("## Figures")
        self.p()
        self.figure("Requests per second", "rps", 0)
        self.figure("Throughput, MiB/s (reply bytes including heads)", "mib_s", 1)
        self.figure("Latency p50, ms", "p50_ms", 2)
        self.figure("Latency p99, ms", "p99_ms", 2)
        self.figure("Server CPU time per request, microseconds", "cpu_us_per_req", 1,
                    "Clock-tick resolution (10 ms per run); short runs of slow workloads are coarse.")
        self.figure("Heap allocations per request (servedir only)", "allocs_per_req", 2,
                    "Counted in the measured run by bench/alloc_count.c, preloaded into servedir: every "
                    "malloc, calloc, realloc and aligned allocation (C++'s new included) of the whole process.",
                    [s for s in self.servers if s == OURS or s.startswith(OURS + "-")])
        self.figure("System calls per request", "syscalls_per_req", 2,
                    "Counted with perf's system-call tracepoints on every process and thread of the "
                    "server, in a short run of each workload apart from the measured one (tracing "
                    "costs each call a little CPU); the calls made while connections open and close "
                    "within that run are included. results.json has the most frequent calls of each.")
        self.slow_disk()
        self.limit()
        self.memory()
        self.syscalls()
        self.p("## Ratios")
        self.p()
        self.ratio_table("Requests per second", "rps", True,
                         "Above 1 means servedir served more requests per second.")
        self.ratio_table("CPU time per request", "cpu_us_per_req", False,
                         "Below 1 means servedir used less CPU per request.")
        self.floor_ratios()
        self.rounds()
        self.ratio_table("Latency p99", "p99_ms", False, "Below 1 means servedir's p99 latency is lower.")
        self.p("## Checks")
        self.p()
        self.checks()
        self.p("## Plots")
        self.p()
        self.p("![throughput and CPU per request against connections](connections.png)")
        self.p()
        self.p("![throughput and CPU per request against file size](sizes.png)")
        self.p()
        with open(os.path.join(out, "results.md"), "w") as f:
            f.write("\n".join(self.lines))

    def plots(self, out):
        d = os.path.join(out, "plot")
        os.makedirs(d, exist_ok=True)
        wl = self.meta["workloads"]
        conns = [w for w in wl if w["group"] == "conns"]
        sizes = [w for w in wl if w["group"] in ("size",) or w["name"] == "html-c64"]
        sizes.sort(key=lambda w: w["size"])

        def dat(name, rows_of, xkey, keys):
            with open(os.path.join(d, name), "w") as f:
                f.write("# x " + " ".join("%s_%s" % (s, k) for s in self.servers for k in keys) + "\n")
                for w in rows_of:
                    vals = []
                    for s in self.servers:
                        r = self.run(s, w["name"])
                        for k in keys:
                            vals.append("%g" % r[k] if ok(r) and r.get(k) is not None else "?")
                    f.write("%d %s\n" % (w[xkey], " ".join(vals)))

        if not conns:
            print("no 1 KiB sweep in this run: no plots")
            return
        keys = ["rps", "cpu_us_per_req", "mib_s"]
        dat("connections.dat", conns, "conns", keys)
        dat("sizes.dat", sizes, "size", keys)

        def col(i, k):
            return 2 + i * len(keys) + keys.index(k)

        def plot_cmds(datafile, k):
            return ", ".join('"%s" using 1:%d with linespoints lw 2 pt 7 title "%s"' % (
                os.path.join(d, datafile), col(i, k), s) for i, s in enumerate(self.servers))

        quick = " (quick run)" if self.meta["quick"] else ""
        script = """
set terminal pngcairo size 1200,500 font ",10"
set datafile missing "?"
set key top left
set grid
set logscale x
set output "{out}/connections.png"
set multiplot layout 1,2 title "1 KiB .html, keep-alive, by number of connections{quick}"
set xlabel "connections"
set ylabel "requests/s"
plot {rps_c}
set ylabel "server CPU per request, us"
set logscale y
plot {cpu_c}
unset multiplot
unset logscale y
set output "{out}/sizes.png"
set multiplot layout 1,2 title "keep-alive, by file size (64 connections; 100 MiB at 4){quick}"
set xlabel "file size"
set xtics ("1 KiB" 1024, "16 KiB" 16384, "1 MiB" 1048576, "100 MiB" 104857600)
set logscale y
set ylabel "MiB/s"
plot {mib_s}
set ylabel "server CPU per request, us"
plot {cpu_s}
unset multiplot
""".format(out=out, quick=quick, rps_c=plot_cmds("connections.dat", "rps"),
           cpu_c=plot_cmds("connections.dat", "cpu_us_per_req"),
           mib_s=plot_cmds("sizes.dat", "mib_s"), cpu_s=plot_cmds("sizes.dat", "cpu_us_per_req"))
        with open(os.path.join(d, "plots.gp"), "w") as f:
            f.write(script)
        try:
            p = subprocess.run(["gnuplot", os.path.join(d, "plots.gp")], capture_output=True, text=True,
                               timeout=60)
            if p.returncode != 0:
                print("gnuplot: " + p.stderr.strip(), file=sys.stderr)
        except (OSError, subprocess.TimeoutExpired) as e:
            print("gnuplot: %s" % e, file=sys.stderr)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: report.py OUT")
    out = os.path.abspath(sys.argv[1])
    with open(os.path.join(out, "results.json")) as f:
        res = json.load(f)
    r = Report(res)
    r.write(out)
    r.plots(out)
    print("wrote %s/results.md and plots" % out)


if __name__ == "__main__":
    sys.exit(main())
