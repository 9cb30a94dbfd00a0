#!/usr/bin/env python3
"""Opens N keep-alive connections, sends one request on each, reads the
replies, then holds the connections open and idle so that the server's
memory can be measured.

    idle_conns.py HOST PORT PATH N [--hold SECONDS] [--reply-timeout SECONDS]

Prints "READY opened=<n> replied=<n>" once every connection is open and every
reply is in (or the reply time-out has passed), then holds until a line or
end-of-file arrives on standard input, or until the hold time runs out, and
closes everything. Everything is bounded in time.
"""
import argparse
import errno
import resource
import selectors
import socket
import sys
import time


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(needed, soft)), hard))


def reply_complete(buf):
    """True once buf holds a whole reply head and the body its
    Content-Length announces (a reply without one ends with its head)."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in bytes(buf[:end]).split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                return True
    return len(buf) >= end + 4 + length


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("n", type=int)
    ap.add_argument("--hold", type=float, default=120.0)
    ap.add_argument("--reply-timeout", type=float, default=20.0)
    ap.add_argument("--connect-timeout", type=float, default=60.0)
    a = ap.parse_args()
    raise_fd_limit(a.n + 64)

    request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (a.path, a.host, a.port)).encode()
    socks = []
    deadline = time.monotonic() + a.connect_timeout
    failed_connect = 0
    # Connect one at a time: at most one handshake is pending, so the
    # listen queue never overflows and no SYN has to be retried.
    while len(socks) + failed_connect < a.n and time.monotonic() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5.0)
        try:
            s.connect((a.host, a.port))
            s.sendall(request)
        except OSError as e:
            s.close()
            failed_connect += 1
            if e.errno == errno.EMFILE:
                break
            continue
        s.setblocking(False)
        socks.append(s)

    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        bufs[s.fileno()] = bytearray()
        sel.register(s, selectors.EVENT_READ)
    replied = 0
    closed = 0
    pending = len(socks)
    deadline = time.monotonic() + a.reply_timeout
    while pending > 0 and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            buf = bufs[s.fileno()]
            if data:
                buf += data
                if not reply_complete(buf):
                    continue
                replied += 1
            else:
                closed += 1
            sel.unregister(s)
            pending -= 1
    for key in list(sel.get_map().values()):
        sel.unregister(key.fileobj)

    print("READY opened=%d replied=%d closed=%d failed=%d" % (len(socks), replied, closed, failed_connect), flush=True)
    sel.register(sys.stdin, selectors.EVENT_READ)
    sel.select(timeout=a.hold)
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
