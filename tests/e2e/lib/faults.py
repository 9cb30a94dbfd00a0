"""Faults around the running server: descriptor exhaustion, thousands of
concurrent connections, clients that reset or vanish mid-transfer, files
that shrink or grow while sent, a huge directory, a sparse file over 4 GiB,
special files in the tree, and entries the server may not read.

Usage: faults.py SERVEDIR WORK_DIR
Each server it starts appends its pid to WORK_DIR/pids for the caller's
clean-up.
"""

import asyncio
import fcntl
import os
import pwd
import re
import resource
import socket
import struct
import sys
import termios
import time

from wire import (Conn, Report, Server, Timeout, LOG_STAMP, fd_count, get,
                  request, socket_count, unexpected_log_lines, wait_until)

HELLO = b"hello\n"
MIB = 1 << 20
BIG_SIZE = 200 * MIB
HUGE_SIZE = 5 * (1 << 30) + 123
END_MARKER = b"END-MARKER-0123456789"
EDGE_OFFSET = (1 << 32) - 5
EDGE_MARKER = b"ABCDEFGHIJ"  # straddles the 4 GiB boundary
DIR_ENTRIES = 100_000
BACKOFF = (r"http: Accept error: accept tcp \[::\]:10001: accept4: too many open files; "
           r"retrying in (\d+m?s)")


def write_file(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def build_tree(root):
    os.makedirs(root)
    write_file(os.path.join(root, "f.txt"), HELLO)
    write_file(os.path.join(root, "r.bin"), b"".join(b"%09d\n" % i for i in range(0, 10_000, 10)))
    with open(os.path.join(root, "big.bin"), "wb") as f:  # sparse: zeros
        f.truncate(BIG_SIZE)
    with open(os.path.join(root, "huge.bin"), "wb") as f:
        f.truncate(HUGE_SIZE)
        f.seek(EDGE_OFFSET)
        f.write(EDGE_MARKER)
        f.seek(HUGE_SIZE - len(END_MARKER))
        f.write(END_MARKER)
    many = os.path.join(root, "many")
    os.makedirs(many)
    for i in range(DIR_ENTRIES):
        os.mknod(os.path.join(many, "e%06d" % i))
    os.mkfifo(os.path.join(root, "fifo.html"))
    os.mkfifo(os.path.join(root, "fifo"))
    os.symlink("loop2", os.path.join(root, "loop1"))
    os.symlink("loop1", os.path.join(root, "loop2"))
    os.symlink("nowhere", os.path.join(root, "dangling"))
    unix = socket.socket(socket.AF_UNIX)
    unix.bind(os.path.join(root, "sock"))
    unix.close()  # the socket file stays


def build_private_tree(root):
    """A tree owned by nobody in which some entries deny their owner."""
    os.makedirs(root)
    write_file(os.path.join(root, "f.txt"), HELLO)
    write_file(os.path.join(root, "noread.txt"), b"no\n", 0o000)
    for name, mode in (("d000", 0o000), ("d100", 0o100), ("d300", 0o300), ("d400", 0o400),
                       ("idx", 0o755)):
        d = os.path.join(root, name)
        os.makedirs(d)
        write_file(os.path.join(d, "x.txt"), b"x\n")
        write_file(os.path.join(d, "index.html"), b"<p>index\n", 0o000 if name == "idx" else 0o644)
    nobody = pwd.getpwnam("nobody")
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            os.chown(os.path.join(dirpath, n), nobody.pw_uid, nobody.pw_gid)
    os.chown(root, nobody.pw_uid, nobody.pw_gid)
    for name, mode in (("d000", 0o000), ("d100", 0o100), ("d300", 0o300), ("d400", 0o400)):
        os.chmod(os.path.join(root, name), mode)


def error(status, message):
    return (status, message + b"\n")


FORBIDDEN = error(403, b"403 Forbidden")
NOT_FOUND = error(404, b"404 page not found")
INTERNAL = error(500, b"500 Internal Server Error")


def check_table(rep, table):
    """Rows of (path, (status, body), what); one fresh connection each."""
    for path, (status, body), what in table:
        try:
            r = get(path, timeout=10)
            rep.check(r.status == status and r.body == body, "%s %s" % (path, what), repr(r))
        except (OSError, EOFError, Timeout) as e:
            rep.fail("%s %s: %s" % (path, what, e))


def wait_idle(pid, baseline, seconds=5):
    return wait_until(lambda: fd_count(pid) <= baseline, seconds)


# --- descriptor exhaustion -----------------------------------------------------

def descriptor_exhaustion(rep, binary, root, work):
    server = Server(binary, root, os.path.join(work, "limited.log"), os.path.join(work, "pids"),
                    nofile=64)
    if not rep.check(server.ready(), "server with 64 descriptors listens"):
        server.stop()
        return
    try:
        # A full exchange proves the earlier readiness probe was taken too;
        # once both are closed, only the listener is left.
        get("/f.txt")
        wait_until(lambda: socket_count(server.pid) == 1, 5)
        baseline = fd_count(server.pid)
        clients = []
        # Each sends the start of its request: the listener hands connections
        # over with their first bytes, so they are taken in the order they
        # came, and the first ones are held by the server.
        for _ in range(100):  # more than the server can hold; the rest wait queued
            clients.append(socket.create_connection(("127.0.0.1", 10001), timeout=5))
            clients[-1].sendall(b"GET /f.txt HTTP/1.1\r\n")

        def backoff_lines():
            return re.findall("^" + LOG_STAMP + BACKOFF + "$", server.log_text(), re.M)
        delays = wait_until(lambda: len(backoff_lines()) >= 4 and backoff_lines(), 10)
        rep.check(delays and delays[:4] == ["5ms", "10ms", "20ms", "40ms"],
                  "out of descriptors: back-off lines 5ms, 10ms, 20ms, 40ms", repr(delays))

        # An accepted client is still answered while no descriptor is free;
        # the file cannot be opened, and the walk finds it and not a directory.
        first = Conn(sock=clients[0], timeout=10)
        first.send(b"Host: t\r\n\r\n")
        try:
            r = first.read_reply()
            rep.check(r.status == 404 and r.body == b"404 page not found\n",
                      "a file requested with no descriptor free: 404", repr(r))
        except (EOFError, Timeout) as e:
            rep.fail("a file requested with no descriptor free: %s" % e)
        for c in clients:
            c.close()
        rep.check(server.alive(), "server survives descriptor exhaustion")
        rep.check(wait_idle(server.pid, baseline, 15), "all descriptors released after the clients left",
                  "%d open, %d at the start" % (fd_count(server.pid), baseline))
        try:
            r = get("/f.txt")
            rep.check(r.status == 200 and r.body == HELLO, "serves again after the clients left", repr(r))
        except (OSError, EOFError, Timeout) as e:
            rep.fail("serves again after the clients left: %s" % e)
        bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001", BACKOFF])
        rep.check(not bad, "nothing logged but start-up and back-off lines", "\n".join(bad[:3]))
    finally:
        server.stop()


# --- many concurrent connections -------------------------------------------------

async def read_reply_async(reader, head_request=False):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
    body = b"" if head_request or not m else await reader.readexactly(int(m.group(1)))
    return status, head, body


async def many_connections(count, pid):
    """Opens count connections, holds them all, then has each make three
    requests; returns (connected, all_held, answered_correctly)."""
    r_bin = b"".join(b"%09d\n" % i for i in range(0, 10_000, 10))
    gate = asyncio.Semaphore(512)  # connects in flight, not connections held
    conns = []

    async def open_one():
        async with gate:
            for _ in range(20):  # a full listen queue drops SYNs; retry
                try:
                    return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", 10001), 10)
                except (OSError, asyncio.TimeoutError):
                    await asyncio.sleep(0.05)
        return None

    conns = [c for c in await asyncio.gather(*[open_one() for _ in range(count)]) if c]
    held = wait_until(lambda: socket_count(pid) >= len(conns) + 1, 10)

    async def exchange(i, reader, writer):
        k = (i * 37) % 9990
        writer.write(request("/f.txt") +
                     request("/r.bin", headers=["Range: bytes=%d-%d" % (k, k + 9)]))
        await writer.drain()
        a = await read_reply_async(reader)
        b = await read_reply_async(reader)
        writer.write(request("/f.txt", method="HEAD"))
        await writer.drain()
        c = await read_reply_async(reader, head_request=True)
        writer.close()
        return (a[0] == 200 and a[2] == HELLO and b[0] == 206 and b[2] == r_bin[k:k + 10]
                and c[0] == 200 and b"Content-Length: 6\r\n" in c[1])

    async def guarded(i, rw):
        try:
            return await asyncio.wait_for(exchange(i, *rw), 40)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            return False

    results = await asyncio.gather(*[guarded(i, rw) for i, rw in enumerate(conns)])
    return len(conns), held, sum(results)


def concurrency(rep, server):
    room = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    for count in (2000, 10_000):
        if count + 100 > room:
            print("skip: %d connections (descriptor limit %d)" % (count, room), flush=True)
            return
        started = time.monotonic()
        try:
            opened, held, good = asyncio.run(asyncio.wait_for(many_connections(count, server.pid), 60))
        except asyncio.TimeoutError:
            rep.fail("%d concurrent connections: not done within 60 s" % count)
            return
        took = time.monotonic() - started
        rep.check(opened == count and held and good == count,
                  "%d concurrent connections, three requests each, all answered" % count,
                  "%d opened, held at once: %s, %d answered correctly" % (opened, bool(held), good))
        if took > 20:  # the machine is slow; the larger run would not fit the time bound
            print("skip: 10,000 connections (2,000 took %.1f s)" % took, flush=True)
            return


# --- clients that reset or vanish mid-transfer ----------------------------------------

def start_big_download(path="/big.bin", extra=b""):
    c = Conn(timeout=10)
    c.send(request(path) + extra)
    head = c.read_head(time.monotonic() + 10)
    c.read_exact(MIB, time.monotonic() + 10)
    return c, head


def vanishing_clients(rep, server):
    pid = server.pid
    baseline = fd_count(pid)
    for _ in range(10):
        c, _ = start_big_download()
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()  # reset
        c, _ = start_big_download()
        c.close()  # gone with unread bytes
        c, _ = start_big_download(extra=request("/f.txt"))
        c.sock.shutdown(socket.SHUT_RDWR)
        c.close()
    rep.check(server.alive(), "30 clients reset or vanished mid-download of 200 MiB: server alive")
    rep.check(wait_idle(pid, baseline, 10), "no descriptor leaked by the cut downloads",
              "%d open, %d before" % (fd_count(pid), baseline))

    # A client that half-closes after its request still gets all of it.
    c = Conn(timeout=30)
    try:
        c.send(request("/big.bin"))
        c.sock.shutdown(socket.SHUT_WR)
        r = c.read_reply(timeout=30)
        rep.check(r.status == 200 and len(r.body) == BIG_SIZE and r.body.count(0) == BIG_SIZE,
                  "client half-closed after its request: the whole 200 MiB arrive", repr(r)[:300])
    except (OSError, EOFError, Timeout) as e:
        rep.fail("client half-closed after its request: %s" % e)
    finally:
        c.close()

    # A client that stops reading holds its own transfer, not anyone else's.
    stalled, _ = start_big_download()
    try:
        slow = []
        for _ in range(20):
            t0 = time.monotonic()
            try:
                r = get("/f.txt", timeout=5)
                if r.body != HELLO:
                    slow.append(repr(r))
            except (OSError, EOFError, Timeout) as e:
                slow.append(str(e))
            if time.monotonic() - t0 > 2:
                slow.append("%.1f s" % (time.monotonic() - t0))
        rep.check(not slow, "a stalled download does not hold up other connections", "; ".join(slow[:3]))
    finally:
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        stalled.close()
    rep.check(wait_idle(pid, baseline, 10), "stalled download's descriptors released after its reset",
              "%d open, %d before" % (fd_count(pid), baseline))


# --- files that change while sent ---------------------------------------------------

def waits_for_room(pid, conn):
    """The client has bytes it has not read, and no thread of the server
    runs (each waits in a system call): the server has filled the socket
    and waits for room."""
    unread = struct.unpack("i", fcntl.ioctl(conn.sock, termios.FIONREAD, b"\0" * 4))[0]
    if unread == 0:
        return False
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                if f.read().startswith("running"):
                    return False
        except OSError:
            pass
    return True


def changing_files(rep, root, pid):
    path = os.path.join(root, "shrink.bin")
    data = os.urandom(64 * MIB)
    write_file(path, data)
    c = Conn(timeout=20)
    try:
        c.send(request("/shrink.bin"))
        head = c.read_head(time.monotonic() + 10)
        first = c.read_exact(MIB, time.monotonic() + 10)
        rep.check(wait_until(lambda: waits_for_room(pid, c), 10),
                  "the server fills the socket buffers and waits before the file is cut")
        os.truncate(path, 16 * MIB)
        rest = c.read_to_eof(20)
        body = first + rest
        rep.check(b"Content-Length: %d\r\n" % (64 * MIB) in head and body == data[:16 * MIB],
                  "file truncated to 16 MiB while sent: exactly its 16 MiB, then the connection closes",
                  "%d bytes received" % len(body))
    except (OSError, EOFError, Timeout) as e:
        rep.fail("file truncated while sent: %s" % e)
    finally:
        c.close()
        os.unlink(path)

    path = os.path.join(root, "grow.bin")
    data = os.urandom(8 * MIB)
    more = os.urandom(8 * MIB)
    write_file(path, data)
    c = Conn(timeout=20)
    try:
        c.send(request("/grow.bin"))
        head = c.read_head(time.monotonic() + 10)
        first = c.read_exact(MIB, time.monotonic() + 10)
        with open(path, "ab") as f:
            f.write(more)
        body = first + c.read_exact(7 * MIB, time.monotonic() + 10)
        rep.check(b"Content-Length: %d\r\n" % (8 * MIB) in head and body == data,
                  "file extended while sent: exactly the announced 8 MiB", repr(head))
        c.send(request("/grow.bin"))
        r = c.read_reply(timeout=20)
        rep.check(r.status == 200 and r.body == data + more,
                  "same connection, next request: the grown 16 MiB", repr(r)[:200])
    except (OSError, EOFError, Timeout) as e:
        rep.fail("file extended while sent: %s" % e)
    finally:
        c.close()
        os.unlink(path)


# --- big directory, big sparse file ----------------------------------------------------

def huge_directory(rep):
    names = ["e%06d" % i for i in range(DIR_ENTRIES)]
    want = ("<pre>\n" + "".join('<a href="%s">%s</a>\n' % (n, n) for n in names) + "</pre>\n").encode()
    try:
        r = get("/many/", timeout=30)
        links = r.body.count(b"<a href=")
        rep.check(r.status == 200 and r.body == want,
                  "directory of 100,000 entries: 200 and exactly 100,000 links in order",
                  "%r, %d links" % (r.status_line, links))
    except (OSError, EOFError, Timeout) as e:
        rep.fail("directory of 100,000 entries: %s" % e)


def sparse_over_4gib(rep):
    end = HUGE_SIZE - 1
    cases = [
        ("bytes=-%d" % len(END_MARKER), "bytes %d-%d/%d" % (HUGE_SIZE - len(END_MARKER), end, HUGE_SIZE),
         END_MARKER),
        ("bytes=%d-" % (HUGE_SIZE - 3), "bytes %d-%d/%d" % (HUGE_SIZE - 3, end, HUGE_SIZE), b"789"),
        ("bytes=%d-%d" % (EDGE_OFFSET, EDGE_OFFSET + 9),
         "bytes %d-%d/%d" % (EDGE_OFFSET, EDGE_OFFSET + 9, HUGE_SIZE), EDGE_MARKER),
    ]
    for range_text, content_range, body in cases:
        try:
            r = get("/huge.bin", headers=["Range: " + range_text])
            rep.check(r.status == 206 and r.get("Content-Range") == content_range and r.body == body,
                      "5 GiB sparse file, %s: exact bytes" % range_text, repr(r))
        except (OSError, EOFError, Timeout) as e:
            rep.fail("5 GiB sparse file, %s: %s" % (range_text, e))
    try:
        r = get("/huge.bin", method="HEAD")
        rep.check(r.status == 200 and r.get("Content-Length") == str(HUGE_SIZE),
                  "5 GiB sparse file: HEAD announces %d bytes" % HUGE_SIZE, repr(r))
        r = get("/huge.bin", headers=["Range: bytes=%d-%d,%d-%d" % (
            EDGE_OFFSET, EDGE_OFFSET + 9, HUGE_SIZE - 5, HUGE_SIZE - 1)])
        rep.check(r.status == 206 and EDGE_MARKER in r.body and END_MARKER[-5:] in r.body
                  and ("bytes %d-%d/%d" % (EDGE_OFFSET, EDGE_OFFSET + 9, HUGE_SIZE)).encode() in r.body,
                  "5 GiB sparse file: multipart across the 4 GiB boundary", repr(r))
    except (OSError, EOFError, Timeout) as e:
        rep.fail("5 GiB sparse file: %s" % e)


# --- special files --------------------------------------------------------------------

def special_files(rep, root):
    check_table(rep, [
        ("/fifo.html", (200, b""), "(named pipe, no writer): 200, empty"),
        ("/fifo", error(500, b"seeker can't seek"), "(named pipe to sniff): 500, cannot reposition"),
        ("/sock", NOT_FOUND, "(unix socket): 404"),
        ("/loop1", INTERNAL, "(symbolic link loop): 500"),
        ("/dangling", NOT_FOUND, "(dangling link): 404"),
    ])
    # A writer that holds the pipe open and never writes: the server must not
    # wait for its bytes, and nobody else waits either.
    writer = os.open(os.path.join(root, "fifo.html"), os.O_RDWR | os.O_NONBLOCK)
    try:
        t0 = time.monotonic()
        check_table(rep, [("/fifo.html", (200, b""), "(silent writer): 200, empty")] +
                    [("/f.txt", (200, HELLO), "beside the pipe")] * 3)
        took = time.monotonic() - t0
        rep.check(took < 5, "named pipe requests held nothing up", "%.1f s" % took)
    finally:
        os.close(writer)


# --- entries the server may not read ---------------------------------------------------

def unreadable_entries(rep, binary, root, work):
    server = Server(binary, root, os.path.join(work, "nobody.log"), os.path.join(work, "pids"),
                    user="nobody")
    if not rep.check(server.ready(), "server as nobody listens"):
        server.stop()
        return
    d400 = b'<pre>\n<a href="index.html">index.html</a>\n<a href="x.txt">x.txt</a>\n</pre>\n'
    try:
        check_table(rep, [
            ("/noread.txt", FORBIDDEN, "(mode 000 file): 403"),
            ("/d000/", FORBIDDEN, "(mode 000 directory): 403"),
            ("/d000", FORBIDDEN, "(mode 000 directory, no slash): 403, not a redirect"),
            ("/d000/x.txt", FORBIDDEN, "(inside a mode 000 directory): 403"),
            ("/d100/", FORBIDDEN, "(mode 100 directory, cannot be opened): 403"),
            ("/d100/x.txt", (200, b"x\n"), "(through a mode 100 directory): served"),
            ("/d300/", FORBIDDEN, "(mode 300 directory): 403"),
            ("/d300/x.txt", (200, b"x\n"), "(through a mode 300 directory): served"),
            ("/d400/", (200, d400), "(mode 400: names readable, index unreachable): listing"),
            ("/d400/x.txt", FORBIDDEN, "(inside a mode 400 directory): 403"),
            ("/idx/", (200, b'<pre>\n<a href="index.html">index.html</a>\n<a href="x.txt">x.txt</a>\n'
                       b'</pre>\n'), "(unreadable index.html): the listing in its place"),
            ("/f.txt", (200, HELLO), "(readable file): served"),
        ])
        bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
        rep.check(not bad, "nothing logged for refused entries", "\n".join(bad[:3]))
    finally:
        server.stop()


def run_section(rep, section):
    """Runs one group of checks; a client-side failure fails it, not the suite."""
    try:
        section()
    except (OSError, EOFError, Timeout) as e:
        rep.fail("unexpected client failure: %s" % e)


def main():
    binary, work = sys.argv[1], sys.argv[2]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rep = Report()
    root = os.path.join(work, "root")
    build_tree(root)

    server = Server(binary, root, os.path.join(work, "server.log"), os.path.join(work, "pids"),
                    nofile=hard)
    if not rep.check(server.ready(), "server listens"):
        server.stop()
        return rep.finish("faults")
    try:
        for section in (lambda: special_files(rep, root), lambda: huge_directory(rep),
                        lambda: sparse_over_4gib(rep), lambda: changing_files(rep, root, server.pid),
                        lambda: vanishing_clients(rep, server), lambda: concurrency(rep, server)):
            run_section(rep, section)
            if not server.alive():
                break
        rep.check(server.alive(), "server still running", "its log begins:\n" + server.log_text()[:3000])
        bad = unexpected_log_lines(server.log_text(), [r"Listening on :10001"])
        rep.check(not bad, "nothing logged but the start-up line", "\n".join(bad[:3]))
    finally:
        server.stop()

    run_section(rep, lambda: descriptor_exhaustion(rep, binary, root, work))

    build_private_tree(os.path.join(work, "private"))
    os.chmod(work, 0o755)  # so that nobody can reach the tree
    run_section(rep, lambda: unreadable_entries(rep, binary, os.path.join(work, "private"), work))
    return rep.finish("faults")


if __name__ == "__main__":
    sys.exit(main())
