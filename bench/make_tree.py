#!/usr/bin/env python3
"""Builds the benchmark's file tree, byte for byte the same on every run.

Every file's content is a function of its name and size only, so results from
different runs and machines serve identical bytes. Files already present with
the right size and content are left alone (the 100 MiB file takes a while).
"""
import os
import sys

MIB = 1024 * 1024

# name -> size; the content is the offset pattern below.
PATTERN_FILES = {
    "file16k.txt": 16 * 1024,
    "file1m.txt": MIB,
    "file100m.txt": 100 * MIB,
    "range1m.txt": MIB,
}
LISTING_DIR = "dir1000"
LISTING_ENTRIES = 1000


def offset_chunk(start, length):
    """The bytes [start, start + length) of the offset pattern: 16-byte lines
    each holding its own offset, so any range reply can be checked by eye
    (bytes 1000-1999 begin inside the line "000000000000992")."""
    first = start // 16
    count = (start + length + 15) // 16 - first
    text = "".join("%015d\n" % ((first + i) * 16) for i in range(count)).encode()
    skip = start - first * 16
    return text[skip : skip + length]


def offset_pattern(size):
    """Yields the offset pattern of a file of this size in 1 MiB chunks."""
    for start in range(0, size, MIB):
        yield offset_chunk(start, min(MIB, size - start))


def small_html():
    """A 1 KiB HTML page."""
    head = b"<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n<p>"
    tail = b"</p>\n</body></html>\n"
    filler = (b"static content " * 100)[: 1024 - len(head) - len(tail)]
    page = head + filler + tail
    assert len(page) == 1024
    return page


def sniffed_document():
    """1 KiB of HTML, as the 1 KiB page, under an extension no type table
    knows, so the server has to look at the first bytes to choose a type."""
    head = b"<!DOCTYPE HTML>\n<html><body>\n<pre>\n"
    tail = b"</pre>\n</body></html>\n"
    body = (b"no extension tells what this is\n" * 200)[: 1024 - len(head) - len(tail)]
    return head + body + tail


def same_content(path, chunks_fn, ends=None):
    """Compares the file with the expected bytes; for large files (ends given)
    only the first and last MiB, enough to tell a stale tree from ours."""
    with open(path, "rb") as f:
        if ends is None:
            return f.read() == b"".join(chunks_fn())
        first, last = ends
        if f.read(len(first)) != first:
            return False
        f.seek(-len(last), os.SEEK_END)
        return f.read() == last


def write_if_changed(path, chunks_fn, size, ends=None):
    """Writes the file unless it already holds these bytes."""
    if os.path.isfile(path) and os.path.getsize(path) == size and same_content(path, chunks_fn, ends):
        return False
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        for chunk in chunks_fn():
            f.write(chunk)
    os.replace(tmp, path)
    return True


def make_tree(root):
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    changed = 0
    changed += write_if_changed(os.path.join(root, "small.html"), lambda: [small_html()], 1024)
    doc = sniffed_document()
    changed += write_if_changed(os.path.join(root, "sniff.qzx9"), lambda: [doc], len(doc))
    for name, size in PATTERN_FILES.items():
        ends = None
        if size > 4 * MIB:
            ends = (offset_chunk(0, MIB), offset_chunk(size - MIB, MIB))
        changed += write_if_changed(os.path.join(root, name), lambda s=size: offset_pattern(s), size, ends)
    listing = os.path.join(root, LISTING_DIR)
    os.makedirs(listing, exist_ok=True)
    os.chmod(listing, 0o755)
    # No index.html here: every server must produce a listing.
    for i in range(LISTING_ENTRIES):
        body = ("entry %04d\n" % i).encode()
        changed += write_if_changed(os.path.join(listing, "entry-%04d.txt" % i), lambda b=body: [b], len(body))
    # Files of an older layout would only confuse a reader of the listing.
    stray = set(os.listdir(listing)) - {"entry-%04d.txt" % i for i in range(LISTING_ENTRIES)}
    for name in stray:
        os.remove(os.path.join(listing, name))
    expected = {"small.html", "sniff.qzx9", LISTING_DIR, *PATTERN_FILES}
    for name in set(os.listdir(root)) - expected:
        path = os.path.join(root, name)
        if os.path.isfile(path):
            os.remove(path)
    for dirpath, _, files in os.walk(root):
        for name in files:
            os.chmod(os.path.join(dirpath, name), 0o644)
    return changed


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_tree.py ROOT")
    n = make_tree(sys.argv[1])
    print("tree %s: %d file(s) written" % (sys.argv[1], n))
