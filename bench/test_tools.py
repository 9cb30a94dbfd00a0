#!/usr/bin/env python3
"""Checks of the benchmark's own tools: the floor server and the client of
the descriptor-limit load, built with g++ as run.sh builds them, run on the
loopback of a network namespace of this test's own.

    python3 bench/test_tools.py

Exits 77 (skipped) where no network namespace can be made.
"""
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
PORT = 18190
BIN = None


def setUpModule():
    global BIN
    BIN = tempfile.mkdtemp(prefix="bench-tools-")
    for tool in ("floor", "conns_client"):
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-pthread", "-o",
                        os.path.join(BIN, tool), os.path.join(BENCH, tool + ".cpp")], check=True, timeout=300)
    subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-o",
                    os.path.join(BIN, "alloc_count.so"), os.path.join(BENCH, "alloc_count.c")], check=True,
                   timeout=300)


def tearDownModule():
    shutil.rmtree(BIN, ignore_errors=True)


def start_floor(port, fd_limit=None):
    def limit():
        if fd_limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
    p = subprocess.Popen([os.path.join(BIN, "floor"), str(port)], preexec_fn=limit)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p
        except OSError:
            time.sleep(0.02)
    p.kill()
    raise RuntimeError("floor did not start")


def stop(p):
    p.kill()
    p.wait(timeout=10)


def exchange(port, chunks, seconds=0.5):
    """Sends the chunks apart, then reads until the server closes or stays
    silent for `seconds`: (bytes read, whether the server closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    for c in chunks:
        s.sendall(c)
        time.sleep(0.05)
    data, closed = b"", False
    try:
        while True:
            d = s.recv(65536)
            if not d:
                closed = True
                break
            data += d
    except socket.timeout:
        pass
    s.close()
    return data, closed


REQ = b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n"


class FloorTest(unittest.TestCase):
    """One reply per request head, however the heads are cut into reads."""

    @classmethod
    def setUpClass(cls):
        cls.floor = start_floor(PORT)

    @classmethod
    def tearDownClass(cls):
        stop(cls.floor)

    def test_replies_per_head(self):
        cases = [
            ("one request", [REQ], 1, False),
            ("pipelined, the last cut inside its end", [REQ * 2 + REQ[:-2], b"\r\n"], 3, False),
            ("end cut after its first byte", [REQ[:-3], REQ[-3:]], 1, False),
            ("a stray CR before the end", [b"GET / HTTP/1.1\r\nA: b\r\n\r\r\n\r\n"], 1, False),
            ("CR LF CR then other bytes: no end yet", [b"GET / HTTP/1.1\r\n\rX\r\n\r\n"], 1, False),
            ("HTTP/1.0: closed after the reply", [b"GET / HTTP/1.0\r\n\r\n"], 1, True),
            ("nothing but a partial head", [b"GET / HTTP/1.1\r\nHost"], 0, False),
        ]
        for name, chunks, replies, closes in cases:
            with self.subTest(name):
                data, closed = exchange(PORT, chunks)
                self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), replies)
                self.assertEqual(closed, closes)
                if replies:
                    # Whole replies only: each a head and its 1 KiB body.
                    head = data.partition(b"\r\n\r\n")[0]
                    self.assertIn(b"Content-Length: 1024", head)
                    self.assertEqual(len(data), replies * (len(head) + 4 + 1024))

    def test_large_pipeline_is_answered_whole(self):
        # More replies than one send takes at once: the rest goes out as the
        # client reads, driven by writability.
        n = 400
        data, _ = exchange(PORT, [REQ * n], seconds=1.0)
        self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), n)


def run_client(port, conns, active, seconds, source="127.0.0.2", length=1024, go=True, max_requests=1000000,
               connect_seconds=30):
    argv = [os.path.join(BIN, "conns_client"), "127.0.0.1", str(port), "/small.html", source, str(conns),
            str(active), str(seconds), str(max_requests), str(length), str(connect_seconds), "30"]
    t0 = time.monotonic()
    p = subprocess.run(argv, input="GO\n" if go else "", capture_output=True, text=True, timeout=120)
    return p, time.monotonic() - t0


def fields(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}


class ConnsClientTest(unittest.TestCase):
    def test_holds_connections_and_measures_the_active_ones(self):
        floor = start_floor(PORT + 1)
        try:
            p, _ = run_client(PORT + 1, 300, 30, 0.5)
        finally:
            stop(floor)
        out = p.stdout.splitlines()
        self.assertEqual(fields(out[0]), dict(opened=300, replied=300, failed=0))
        done = fields(out[1])
        self.assertEqual((done["errors"], done["active"], done["dropped"]), (0, 30, 0))
        hist = dict(map(int, x.split(":")) for x in out[2].split()[1:])
        # Every latency measured is in the histogram, and each bucket is one
        # the harness reads back (exact below 64 us, then 32 per power of two).
        self.assertEqual(sum(hist.values()), done["requests"])
        self.assertGreater(done["requests"], 30)
        for us in hist:
            self.assertEqual(us % (1 << max(0, us.bit_length() - 6)), 0, us)

    def test_request_budget_ends_the_run(self):
        floor = start_floor(PORT + 2)
        try:
            p, took = run_client(PORT + 2, 20, 10, 30, max_requests=500)
        finally:
            stop(floor)
        done = fields(p.stdout.splitlines()[1])
        self.assertEqual((done["requests"], done["errors"]), (500, 0))
        self.assertLess(took, 15)

    def test_gives_up_when_the_server_holds_no_more(self):
        # A server out of descriptors leaves new connections unanswered in
        # its accept queue: the client stops, says how many it got, and
        # measures with those.
        floor = start_floor(PORT + 3, fd_limit=100)
        try:
            p, took = run_client(PORT + 3, 400, 10, 0.3)
        finally:
            stop(floor)
        ready = fields(p.stdout.splitlines()[0])
        self.assertLess(ready["replied"], 100)
        self.assertGreater(ready["replied"], 50)
        self.assertIn("no progress", p.stderr)
        self.assertLess(took, 25)
        self.assertEqual(fields(p.stdout.splitlines()[1])["errors"], 0)

    def test_wrong_replies_are_errors(self):
        cases = [
            ("short body", b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"),
            ("error status", b"HTTP/1.1 404 Not Found\r\nContent-Length: 1024\r\n\r\n" + b"x" * 1024),
            ("no length", b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * 1024),
        ]
        for name, reply in cases:
            with self.subTest(name):
                srv = socket.socket()
                srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                srv.bind(("127.0.0.1", PORT + 4))
                srv.listen(16)
                srv.settimeout(10)

                def serve():
                    try:
                        conns = []
                        for _ in range(3):
                            c, _ = srv.accept()
                            c.recv(4096)
                            c.sendall(reply)
                            conns.append(c)
                        time.sleep(1.0)
                        for c in conns:
                            c.close()
                    except OSError:
                        pass

                t = threading.Thread(target=serve, daemon=True)
                t.start()
                p, _ = run_client(PORT + 4, 3, 0, 0.1, go=False, connect_seconds=5)
                t.join(15)
                srv.close()
                self.assertEqual(fields(p.stdout.splitlines()[0]), dict(opened=3, replied=0, failed=0))

    def test_bad_source_address_fails_cleanly(self):
        p, took = run_client(PORT + 5, 10, 1, 0.1, source="192.0.2.1", go=False, connect_seconds=5)
        self.assertEqual(fields(p.stdout.splitlines()[0]), dict(opened=0, replied=0, failed=1))
        self.assertLess(took, 10)


class PercentileTest(unittest.TestCase):
    def test_percentiles_of_merged_buckets(self):
        import bench
        # (histogram us -> count, quantile, expected ms)
        cases = [
            ({10: 1, 20: 98, 30: 1}, 0.5, 0.020),
            ({10: 1, 20: 98, 30: 1}, 0.99, 0.020),
            ({10: 1, 20: 98, 30: 1}, 1.0, 0.030),
            ({40: 50, 992: 50}, 0.99, 1.000),  # 992 us: a bucket 16 us wide
            ({63: 1, 64: 1}, 1.0, 0.065),       # 64 us: the first bucket 2 us wide
        ]
        for hist, q, ms in cases:
            with self.subTest(hist=hist, q=q):
                self.assertAlmostEqual(bench.percentile_ms(hist, q), ms)
        self.assertIsNone(bench.percentile_ms({}, 0.5))


# Each kind of allocation n times (n from the command line), then nothing.
ALLOCATING_PROGRAM = r"""
#include <cstdlib>
#include <malloc.h>
int main(int argc, char** argv) {
  const int n = std::atoi(argv[1]);
  for (int i = 0; i < n; ++i) {
    std::free(std::malloc(24));
    std::free(std::calloc(3, 8));
    std::free(std::realloc(nullptr, 40));
    void* p = nullptr;
    if (posix_memalign(&p, 64, 100) == 0) std::free(p);
    std::free(std::aligned_alloc(64, 128));
    std::free(memalign(32, 48));
    delete new long(i);
    delete[] new char[i + 1];
  }
  return 0;
}
"""


class AllocCountTest(unittest.TestCase):
    def test_counts_every_kind_of_allocation(self):
        import struct
        src = os.path.join(BIN, "allocating.cpp")
        with open(src, "w") as f:
            f.write(ALLOCATING_PROGRAM)
        program = os.path.join(BIN, "allocating")
        subprocess.run(["g++", "-O0", "-o", program, src], check=True, timeout=300)

        def count(n, preload=True):
            counter = os.path.join(BIN, "count-%d" % n)
            env = dict(os.environ, BENCH_ALLOC_COUNTER=counter)
            if preload:
                env["LD_PRELOAD"] = os.path.join(BIN, "alloc_count.so")
            subprocess.run([program, str(n)], env=env, check=True, timeout=60)
            if not os.path.exists(counter):
                return None
            with open(counter, "rb") as f:
                return struct.unpack("=Q", f.read())[0]
        # What the program makes before its first loop is the same either way.
        self.assertEqual(count(100) - count(0), 800)
        self.assertIsNone(count(5, preload=False))


class RoundsTest(unittest.TestCase):
    @staticmethod
    def run_of(cpu, rps, failures=0):
        return dict(rps=rps, mib_s=rps / 1024, cpu_us_per_req=cpu, p50_ms=1.0, p99_ms=cpu / 10,
                    failures=failures, syscalls_per_req=2.5)

    def test_medians_over_the_rounds(self):
        import bench
        rounds = [dict(workloads=dict(a=self.run_of(c, r)), notes=notes)
                  for c, r, notes in ((30.0, 100, []), (10.0, 300, ["n"]), (20.0, 200, []))]
        # A load of the first round only.
        rounds[0]["workloads"]["slow"] = dict(p99_ratio=1.2)
        merged = bench.merge_rounds(rounds)
        a = merged["workloads"]["a"]
        self.assertEqual((a["cpu_us_per_req"], a["rps"], a["p99_ms"]), (20.0, 200, 2.0))
        self.assertEqual([r["cpu_us_per_req"] for r in a["rounds"]], [30.0, 10.0, 20.0])
        # The first round's counts stay; the rounds themselves are untouched,
        # so that merging again after a further round starts from them.
        self.assertEqual(a["syscalls_per_req"], 2.5)
        self.assertEqual(rounds[0]["workloads"]["a"]["cpu_us_per_req"], 30.0)
        self.assertEqual(merged["workloads"]["slow"], dict(p99_ratio=1.2))
        self.assertEqual(merged["notes"], ["round 2: n"])
        self.assertEqual(bench.median([4.0, 1.0, 3.0, 2.0]), 2.5)

    def test_a_failing_round_shows(self):
        import bench
        rounds = [dict(workloads=dict(a=self.run_of(10.0, 100)), notes=[]),
                  dict(workloads=dict(a=self.run_of(10.0, 100, failures=3)), notes=[]),
                  dict(workloads=dict(a=dict(error="wrk did not finish in time")), notes=[])]
        self.assertEqual(bench.merge_rounds(rounds[:2])["workloads"]["a"]["failures"], 3)
        self.assertEqual(bench.merge_rounds(rounds)["workloads"]["a"]["error"],
                         "round 3 of 3: wrk did not finish in time")


def main():
    if os.environ.get("BENCH_TEST_NETNS") != "1":
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            print("no network namespace available: skipped")
            return 77
        env = dict(os.environ, BENCH_TEST_NETNS="1")
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
