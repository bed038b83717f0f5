#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/<seed>.

Usage: fuzz/make_corpus.py [corpus-dir]

Every seed is well formed, so the fuzzers start from inputs that reach deep
into the code: one packet of every request kind for the packet target, ATTRS
blocks, path pairs, and whole sessions for the engine target, which serves
the tree that fuzz_tree.cpp makes (start directory /home/fuzz, with
notes.txt, empty, big, sub/inner.txt and the links link, sub-link and
dangling). Handles are what the server hands out: "1", "2", ... in the order
of successful OPEN and OPENDIR requests. The schedule target's seeds are
limits, kinds of request and orders of events, in the layout that
schedule_fuzzer.cpp describes. Needs only the standard library.
"""

import os
import random
import shutil
import struct
import sys

INIT, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT = 1, 3, 4, 5, 6, 7, 8, 9, 10
OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT = 11, 12, 13, 14, 15, 16, 17
RENAME, READLINK, SYMLINK, EXTENDED = 18, 19, 20, 200

FXF_READ, FXF_WRITE, FXF_APPEND, FXF_CREAT, FXF_TRUNC, FXF_EXCL = 1, 2, 4, 8, 16, 32
ATTR_SIZE, ATTR_UIDGID, ATTR_PERMISSIONS, ATTR_ACMODTIME = 1, 2, 4, 8
ATTR_EXTENDED = 0x80000000

POSIX_RENAME = "posix-rename@openssh.com"
HARDLINK = "hardlink@openssh.com"
STATVFS = "statvfs@openssh.com"


def u32(value):
    return struct.pack(">I", value)


def u64(value):
    return struct.pack(">Q", value)


def string(value):
    if isinstance(value, str):
        value = value.encode()
    return u32(len(value)) + value


def attrs(size=None, ids=None, permissions=None, times=None, extended=()):
    """An ATTRS block: the flags word and the fields it announces."""
    flags, body = 0, b""
    if size is not None:
        flags, body = flags | ATTR_SIZE, body + u64(size)
    if ids is not None:
        flags, body = flags | ATTR_UIDGID, body + u32(ids[0]) + u32(ids[1])
    if permissions is not None:
        flags, body = flags | ATTR_PERMISSIONS, body + u32(permissions)
    if times is not None:
        flags, body = flags | ATTR_ACMODTIME, body + u32(times[0]) + u32(times[1])
    if extended:
        flags |= ATTR_EXTENDED
        body += u32(len(extended)) + b"".join(string(k) + string(v) for k, v in extended)
    return u32(flags) + body


def packet(kind, payload):
    return u32(1 + len(payload)) + bytes([kind]) + payload


class Session:
    """Requests in order, each with the next request id."""

    def __init__(self):
        self.bytes = packet(INIT, u32(3))
        self.next_id = 1

    def send(self, kind, *fields):
        payload = u32(self.next_id) + b"".join(fields)
        self.next_id += 1
        self.bytes += packet(kind, payload)
        return self

    def extended(self, name, *fields):
        return self.send(EXTENDED, string(name), *fields)


def packet_seeds():
    """One packet of every request kind."""
    seeds = {
        "init": packet(INIT, u32(3) + string("ext@example.com") + string("1")),
        "open": packet(OPEN, u32(1) + string("notes.txt") + u32(FXF_READ) + attrs()),
        "open-create": packet(
            OPEN, u32(2) + string("new") + u32(FXF_WRITE | FXF_CREAT | FXF_EXCL)
            + attrs(permissions=0o600)),
        "close": packet(CLOSE, u32(3) + string("1")),
        "read": packet(READ, u32(4) + string("1") + u64(0) + u32(32768)),
        "write": packet(WRITE, u32(5) + string("1") + u64(10) + string("data")),
        "lstat": packet(LSTAT, u32(6) + string("link")),
        "fstat": packet(FSTAT, u32(7) + string("1")),
        "setstat": packet(SETSTAT, u32(8) + string("notes.txt")
                          + attrs(size=3, permissions=0o640, times=(1, 2))),
        "fsetstat": packet(FSETSTAT, u32(9) + string("1")
                           + attrs(ids=(0, 0), extended=[("a", "b")])),
        "opendir": packet(OPENDIR, u32(10) + string(".")),
        "readdir": packet(READDIR, u32(11) + string("1")),
        "remove": packet(REMOVE, u32(12) + string("empty")),
        "mkdir": packet(MKDIR, u32(13) + string("made") + attrs(permissions=0o700)),
        "rmdir": packet(RMDIR, u32(14) + string("made")),
        "realpath": packet(REALPATH, u32(15) + string("a//b/./c/../")),
        "stat": packet(STAT, u32(16) + string("/home/fuzz/notes.txt")),
        "rename": packet(RENAME, u32(17) + string("notes.txt") + string("moved.txt")),
        "readlink": packet(READLINK, u32(18) + string("link")),
        "symlink": packet(SYMLINK, u32(19) + string("notes.txt") + string("new-link")),
        "extended-posix-rename": packet(
            EXTENDED, u32(20) + string(POSIX_RENAME) + string("a") + string("b")),
        "extended-hardlink": packet(
            EXTENDED, u32(21) + string(HARDLINK) + string("a") + string("b")),
        "extended-statvfs": packet(EXTENDED, u32(22) + string(STATVFS) + string("/")),
        "extended-unknown": packet(EXTENDED, u32(23) + string("nosuch@example.com") + b"xyz"),
    }
    # Several packets back to back, the last one cut short.
    seeds["several-then-short"] = (
        seeds["init"] + seeds["stat"] + seeds["write"] + seeds["readdir"][:-3])
    return seeds


def attributes_seeds():
    """A flags word and the bytes after it."""
    return {
        "none": attrs() + b"trailing",
        "all": attrs(size=1 << 40, ids=(1000, 100), permissions=0o100644,
                     times=(1_700_000_000, 1_700_000_001)),
        "extended": attrs(permissions=0o4755, extended=[("type", "data"), ("", "x" * 20)]),
        "undefined-bits": u32(0x7FFFFFF0),
        "short-times": u32(ATTR_ACMODTIME) + u32(1),
        "many-pairs-claimed": u32(ATTR_EXTENDED) + u32(0xFFFFFFFF) + string("a") + string("b"),
    }


def path_seed(directory, path):
    """One byte n, n bytes of working directory, then the request path."""
    directory, path = directory.encode(), path.encode()
    return bytes([len(directory)]) + directory + path


def paths_seeds():
    cases = {
        "empty": ("/home/u", ""),
        "dots": ("/home/u", "./a//b/./c/"),
        "climb": ("/home/u", "../../../.."),
        "climb-relative-start": ("relative/dir", "a/../../x"),
        "absolute": ("/", "/a/../b/"),
        "messy-start": ("/home//u/./", "~"),
        "root-dotdot": ("", "/.."),
        "zero-byte": (".", "x\0y/.."),
    }
    return {name: path_seed(*case) for name, case in cases.items()}


def transfers_behind_close(reading_handle, close_again=False):
    """Handles 1 up to `reading_handle` open on one file; a write through the
    last, a CLOSE of handle 1, then writes through handle 1, each read back
    through `reading_handle`; with `close_again`, another CLOSE of handle 1
    and one more read."""
    s = Session()
    for _ in range(int(reading_handle)):
        s.send(OPEN, string("big"), u32(FXF_READ | FXF_WRITE), attrs())
    s.send(WRITE, string(reading_handle), u64(1000), string("w" * 16))
    s.send(CLOSE, string("1"))
    for index in range(4):
        s.send(WRITE, string("1"), u64(1000), string(chr(ord("a") + index) * 16))
        s.send(READ, string(reading_handle), u64(1000), u32(16))
    if close_again:
        s.send(CLOSE, string("1"))
        s.send(READ, string(reading_handle), u64(1000), u32(16))
    return s.bytes


def with_handles_open(s):
    """Requests that fill the reader's queues behind the OPENs sent so far,
    so that their handles are open by the time the next request is read:
    the reader waits for room, and the queue drains one request at a time."""
    for _ in range(16):
        s.send(REALPATH, string("."))
    return s


def held_back_by_size_changes():
    """A read or write right behind a request that sets or shows the size of
    its file, through a handle open by the time it is read. One at a time,
    that request is done before the transfer starts: a truncation sent
    before a write does not undo it, a read finds the size set, and a STAT
    does not show a write sent after it."""
    seeds = {}

    s = Session()
    s.send(OPEN, string("notes.txt"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    with_handles_open(s)
    s.send(FSETSTAT, string("1"), attrs(size=0))
    s.send(WRITE, string("1"), u64(0), string("abcd"))
    s.send(CLOSE, string("1"))
    seeds["write-behind-a-truncating-fsetstat"] = s.bytes

    s = Session()
    s.send(OPEN, string("notes.txt"), u32(FXF_READ), attrs())  # handle 1
    with_handles_open(s)
    s.send(SETSTAT, string("notes.txt"), attrs(size=0))
    s.send(READ, string("1"), u64(0), u32(100))
    s.send(CLOSE, string("1"))
    seeds["read-behind-a-truncating-setstat"] = s.bytes

    s = Session()
    s.send(OPEN, string("notes.txt"), u32(FXF_READ), attrs())  # handle 1
    with_handles_open(s)
    s.send(OPEN, string("notes.txt"), u32(FXF_WRITE | FXF_TRUNC), attrs())  # handle 2
    s.send(READ, string("1"), u64(0), u32(100))
    s.send(CLOSE, string("1"))
    s.send(CLOSE, string("2"))
    seeds["read-behind-a-truncating-open"] = s.bytes

    s = Session()
    s.send(OPEN, string("empty"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    with_handles_open(s)
    s.send(FSETSTAT, string("1"), attrs(size=8192))
    s.send(READ, string("1"), u64(4096), u32(4096))
    s.send(CLOSE, string("1"))
    seeds["read-behind-a-growing-fsetstat"] = s.bytes

    s = Session()
    s.send(OPEN, string("notes.txt"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    with_handles_open(s)
    s.send(STAT, string("notes.txt"))
    s.send(WRITE, string("1"), u64(13), string("more"))
    s.send(CLOSE, string("1"))
    seeds["extending-write-behind-a-stat"] = s.bytes

    return seeds


def held_back_on_their_own_file():
    """A request that reaches one file by path or handle, then a READ of
    that file and WRITEs of another, and a request of another kind: the
    transfers of the other file may go on once the first request knows its
    file, those of its own file wait, and the last request waits for it."""
    seeds = {}

    def session(first, *rest):
        s = Session()
        s.send(OPEN, string("notes.txt"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
        s.send(OPEN, string("empty"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 2
        with_handles_open(s)
        s.send(*first)
        s.send(READ, string("1"), u64(0), u32(100))
        s.send(WRITE, string("2"), u64(0), string("other"))
        s.send(WRITE, string("2"), u64(5), string("file"))
        for request in rest:
            s.send(*request)
        s.send(CLOSE, string("1"))
        s.send(CLOSE, string("2"))
        return s.bytes

    seeds["writes-of-another-file-behind-a-truncating-setstat"] = session(
        (SETSTAT, string("notes.txt"), attrs(size=0)), (MKDIR, string("made"), attrs()))
    seeds["writes-of-another-file-behind-a-setstat-through-a-link"] = session(
        (SETSTAT, string("link"), attrs(size=2)), (STAT, string("notes.txt")))
    seeds["writes-of-another-file-behind-a-setstat-of-nothing"] = session(
        (SETSTAT, string("nosuch"), attrs(size=0)), (READ, string("2"), u64(0), u32(9)))
    seeds["writes-of-another-file-behind-a-truncating-fsetstat"] = session(
        (FSETSTAT, string("1"), attrs(size=1)), (READ, string("2"), u64(0), u32(9)))
    seeds["writes-of-another-file-behind-a-stat"] = session(
        (STAT, string("notes.txt")), (FSTAT, string("2")))
    seeds["writes-of-another-file-behind-an-lstat-of-a-link"] = session(
        (LSTAT, string("link")), (FSTAT, string("1")))
    seeds["writes-of-another-file-behind-an-fstat"] = session(
        (FSTAT, string("1")), (FSTAT, string("2")))
    seeds["writes-of-another-file-behind-a-truncating-open"] = session(
        (OPEN, string("notes.txt"), u32(FXF_WRITE | FXF_TRUNC), attrs()), (CLOSE, string("3")))
    s = Session()
    s.send(OPEN, string("notes.txt"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    s.send(OPENDIR, string("."))  # handle 2
    with_handles_open(s)
    s.send(READDIR, string("2"))
    s.send(WRITE, string("1"), u64(20), string("grows"))
    s.send(READ, string("1"), u64(0), u32(100))
    s.send(READDIR, string("2"))
    s.send(CLOSE, string("2"))
    s.send(CLOSE, string("1"))
    seeds["write-behind-a-listing"] = s.bytes
    return seeds


def engine_seeds():
    """Whole sessions against the tree of fuzz_tree.cpp."""
    seeds = {}

    s = Session()
    s.send(OPEN, string("notes.txt"), u32(FXF_READ), attrs())  # handle 1
    s.send(READ, string("1"), u64(0), u32(100))
    s.send(READ, string("1"), u64(100), u32(100))
    s.send(FSTAT, string("1"))
    s.send(CLOSE, string("1"))
    s.send(OPEN, string("new.txt"), u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC),
           attrs(permissions=0o600))  # handle 2
    s.send(WRITE, string("2"), u64(0), string("data"))
    s.send(WRITE, string("2"), u64(10), string("more"))
    s.send(FSETSTAT, string("2"), attrs(size=3, times=(1, 2)))
    s.send(READ, string("2"), u64(0), u32(10))
    s.send(CLOSE, string("2"))
    s.send(STAT, string("new.txt"))
    seeds["files"] = s.bytes

    s = Session()
    s.send(OPEN, string("big"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    for index in range(4):
        s.send(READ, string("1"), u64(index * 32768), u32(32768))
    s.send(WRITE, string("1"), u64(99990), string("x" * 20))
    s.send(READ, string("1"), u64(99990), u32(65536))
    s.send(CLOSE, string("1"))
    seeds["pipelined"] = s.bytes

    # More requests in flight than the engine's queues hold.
    s = Session()
    s.send(OPEN, string("big"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    for index in range(32):
        s.send(READ, string("1"), u64(index * 3000), u32(3000))
        if index % 4 == 0:
            s.send(WRITE, string("1"), u64(index * 3000 + 1000), string("w" * 16))
    s.send(FSTAT, string("1"))
    s.send(CLOSE, string("1"))
    seeds["flood"] = s.bytes

    # Overlapping writes and reads through two handles on one file, sent
    # without waiting: each read must see the writes sent before it.
    s = Session()
    s.send(OPEN, string("big"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    s.send(OPEN, string("/home/fuzz/big"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 2
    for index in range(8):
        s.send(WRITE, string("1"), u64(0), string(chr(ord("a") + index) * 4096))
    s.send(READ, string("2"), u64(0), u32(4096))
    s.send(READ, string("1"), u64(2048), u32(4096))
    s.send(WRITE, string("2"), u64(3000), string("z" * 3000))
    s.send(READ, string("1"), u64(0), u32(8192))
    s.send(CLOSE, string("1"))
    s.send(CLOSE, string("2"))
    seeds["overlapping"] = s.bytes

    # Transfers sent behind a CLOSE of their handle, which may run before or
    # after it; read back through the same handle, then through another on
    # the same file, which sees the bytes of those that ran.
    seeds["transfers-behind-close"] = transfers_behind_close("1")
    seeds["writes-behind-a-close-read-through-another-handle"] = transfers_behind_close("2")
    # A write that ran before the CLOSE still holds its bytes once the
    # handle is closed, or closed again.
    seeds["writes-behind-a-close-then-closed-again"] = transfers_behind_close("2", True)

    # A write that fails (its handle was never handed out) over part of a
    # newer one: the older write that the newer one covers stays covered.
    s = Session()
    s.send(OPEN, string("big"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 1
    s.send(WRITE, string("1"), u64(0), string("x" * 1281))
    s.send(WRITE, string("1"), u64(0), string("h" * 4096))
    s.send(WRITE, string("9"), u64(3000), string("z" * 3000))
    s.send(READ, string("1"), u64(0), u32(8192))
    seeds["failed-write-over-part-of-a-newer-one"] = s.bytes

    # Writes through a handle that appends, at offset 0 as GNOME's file
    # manager sends them and inside the file, mixed with a write at an
    # offset through another handle and reads: each append lands at the end
    # as the file stood when it arrived.
    s = Session()
    s.send(OPEN, string("notes.txt"), u32(FXF_WRITE | FXF_APPEND | FXF_CREAT), attrs())  # 1
    s.send(OPEN, string("notes.txt"), u32(FXF_READ | FXF_WRITE), attrs())  # handle 2
    for index in range(8):
        s.send(WRITE, string("1"), u64(0), string(chr(ord("a") + index) * (500 * index + 1)))
    s.send(WRITE, string("2"), u64(4), string("placed"))
    s.send(WRITE, string("1"), u64(5), string("tail"))
    s.send(READ, string("2"), u64(0), u32(32768))
    s.send(FSTAT, string("1"))
    s.send(CLOSE, string("1"))
    s.send(CLOSE, string("2"))
    seeds["appending-writes"] = s.bytes

    # Reads of bytes just written, through a handle open for writing only:
    # each read fails, and must not be taken for one that ran too early.
    s = Session()
    s.send(OPEN, string("big"), u32(FXF_WRITE), attrs())  # handle 1
    for index in range(3):
        s.send(WRITE, string("1"), u64(1000), string(chr(ord("a") + index) * 16))
        s.send(READ, string("1"), u64(1000), u32(16))
    seeds["reads-on-a-write-only-handle"] = s.bytes

    s = Session()
    s.send(OPENDIR, string("."))  # handle 1
    s.send(READDIR, string("1"))
    s.send(READDIR, string("1"))
    s.send(CLOSE, string("1"))
    s.send(MKDIR, string("made"), attrs(permissions=0o700))
    s.send(OPENDIR, string("sub-link"))  # handle 2
    s.send(READDIR, string("2"))
    s.send(CLOSE, string("2"))
    s.send(RMDIR, string("made"))
    s.send(OPENDIR, string("/etc"))  # handle 3
    s.send(READDIR, string("3"))
    s.send(CLOSE, string("3"))
    seeds["directories"] = s.bytes

    s = Session()
    s.send(REALPATH, string("."))
    s.send(REALPATH, string("sub/../link"))
    s.send(READLINK, string("link"))
    s.send(SYMLINK, string("notes.txt"), string("new-link"))
    s.send(READLINK, string("new-link"))
    s.send(RENAME, string("new-link"), string("renamed-link"))
    s.send(LSTAT, string("renamed-link"))
    s.send(REMOVE, string("renamed-link"))
    s.send(LSTAT, string("dangling"))
    s.send(STAT, string("dangling"))
    s.send(REMOVE, string("empty"))
    seeds["names"] = s.bytes

    s = Session()
    s.send(STAT, string("notes.txt"))
    s.send(LSTAT, string("link"))
    s.send(SETSTAT, string("notes.txt"), attrs(permissions=0o600))
    s.send(SETSTAT, string("notes.txt"), attrs(times=(1_000_000_000, 1_000_000_000)))
    s.send(SETSTAT, string("notes.txt"), attrs(size=5))
    s.send(SETSTAT, string("notes.txt"), attrs(ids=(1000, 1000)))
    s.send(SETSTAT, string("notes.txt"), u32(ATTR_ACMODTIME) + u32(1))  # too short
    s.send(STAT, string("/home/fuzz/notes.txt"))
    seeds["attributes"] = s.bytes

    s = Session()
    s.extended(POSIX_RENAME, string("notes.txt"), string("moved.txt"))
    s.extended(HARDLINK, string("moved.txt"), string("hard.txt"))
    s.extended(STATVFS, string("/home/fuzz"))
    s.extended("nosuch@example.com", string("x"))
    s.send(STAT, string("hard.txt"))
    seeds["extensions"] = s.bytes

    s = Session()
    s.send(OPEN, string("/home/fuzz/sub/inner.txt"), u32(FXF_READ), attrs())  # handle 1
    s.send(READ, string("1"), u64(0), u32(10))
    s.send(CLOSE, string("1"))
    s.send(CLOSE, string("1"))
    s.send(READ, string("01"), u64(0), u32(10))
    s.send(OPEN, string("nosuch"), u32(FXF_READ), attrs())
    s.send(OPEN, string("sub"), u32(FXF_READ), attrs())  # handle 2
    s.send(READ, string("2"), u64(0), u32(10))
    s.send(READ, string("2"), u64(1 << 63), u32(0))
    s.bytes += packet(STAT, u32(99) + string("notes.txt"))[:-4]  # cut short: ends the connection
    seeds["failures"] = s.bytes

    seeds.update(held_back_by_size_changes())
    seeds.update(held_back_on_their_own_file())
    return seeds


def schedule_seed(name, limits, longest, kinds, steps):
    """Limits (executors, dispatch queue, wake level, transfer queue,
    hand-overs while writing, replies per write, window, and the number of
    requests before arrival numbers wrap, or None for numbers from 1), the
    most requests read, kinds of request ("OTHER", the first kind of
    another request, STAT of A's path; (name, file) for another: "STAT",
    "SETSTAT size", "FSETSTAT size", "FSTAT", "CLOSE", "OPEN", "OPEN TRUNC"
    or "READDIR", of file "A", "B" or "?"; or ("READ" or "WRITE", file,
    begin, end)), then `steps` bytes that pick events, drawn at random with
    `name` as the seed."""
    executors, dispatch, wake, transfer_queue, hand_overs, per_write, window, wrap = limits
    first = 0 if wrap is None else 2 * (wrap - 1) + 1  # 2^32 - wrap
    data = bytes([executors - 1, dispatch - 1, wake, transfer_queue - 1, hand_overs - 1,
                  per_write - 1, window.bit_length() - 1, first, longest, len(kinds) - 1])
    for kind in kinds:
        if kind == "OTHER":
            data += bytes([0, 0])
            continue
        if len(kind) == 2:
            which, file = kind
            data += bytes([4 * "AB?".index(file) + 12 * OTHER_KINDS.index(which), 0])
            continue
        what, file, begin, end = kind
        data += bytes([(1 if what == "READ" else 2) + 4 * "AB?".index(file),
                       begin + 16 * (end - begin)])
    rng = random.Random(name)
    return data + bytes(rng.randrange(256) for _ in range(steps))


# The kinds of request other than a transfer, as schedule_fuzzer.cpp numbers
# them.
OTHER_KINDS = ["STAT", "SETSTAT size", "FSETSTAT size", "FSTAT", "CLOSE", "OPEN", "OPEN TRUNC",
               "READDIR"]


def schedule_seeds():
    checker_kinds = [("READ", "A", 0, 4), ("WRITE", "A", 2, 6), ("WRITE", "A", 8, 12),
                     ("WRITE", "B", 0, 4), ("READ", "?", 0, 4), "OTHER"]
    cases = {
        # The every-order checker's limits and kinds of request.
        "checker-limits": ((2, 1, 0, 2, 1, 2, 4, 2), 5, checker_kinds, 80),
        # The server's own limits, and the longest script.
        "server-limits": ((8, 8, 4, 8, 8, 16, 64, None), 64,
                          checker_kinds + [("WRITE", "A", 3, 3), ("READ", "B", 2, 14)], 500),
        # One of everything: the window holds a single request.
        "one-at-a-time": ((1, 1, 0, 1, 1, 1, 1, 1), 16,
                          [("WRITE", "A", 0, 8), ("READ", "A", 4, 12), "OTHER"], 200),
        # The window fills before the dispatch queue does.
        "window-before-queue": ((2, 8, 8, 4, 2, 3, 8, 6), 32,
                                [("WRITE", "?", 0, 4), "OTHER", ("READ", "B", 0, 15)], 600),
        # No byte to pick events: the first that can be taken is, to the end.
        "first-event-each-time": ((3, 2, 1, 2, 1, 4, 8, 3), 12, checker_kinds, 0),
        # Requests that name their file by path or handle, among transfers
        # of both files: those of the other file overtake them once the
        # file is known.
        "own-file-only": ((4, 4, 2, 4, 2, 4, 16, None), 32,
                          [("SETSTAT size", "A"), ("STAT", "B"), ("FSETSTAT size", "A"),
                           ("FSTAT", "B"), ("READ", "A", 0, 8), ("WRITE", "B", 0, 4),
                           ("WRITE", "A", 4, 8), ("READ", "B", 2, 6)], 800),
        # A path that names no file, a listing and a truncating open: every
        # transfer waits for them.
        "every-file": ((3, 2, 1, 3, 2, 4, 8, 5), 24,
                       [("SETSTAT size", "?"), ("READDIR", "A"), ("OPEN TRUNC", "A"),
                        ("WRITE", "B", 0, 4), ("READ", "A", 0, 4), ("CLOSE", "B")], 600),
        # Reads of files that no write touches, many executors.
        "reads-only": ((8, 4, 2, 3, 2, 4, 16, None), 40,
                       [("READ", "A", 0, 4), ("READ", "B", 0, 4), ("READ", "?", 8, 9)], 800),
    }
    return {name: schedule_seed(name, *case) for name, case in cases.items()}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    targets = {
        "packet": packet_seeds(),
        "attributes": attributes_seeds(),
        "paths": paths_seeds(),
        "engine": engine_seeds(),
        "schedule": schedule_seeds(),
    }
    for target, seeds in targets.items():
        directory = os.path.join(corpus, target)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        for name, data in sorted(seeds.items()):
            with open(os.path.join(directory, name), "wb") as out:
                out.write(data)
    print(f"wrote {sum(len(s) for s in targets.values())} seeds under {corpus}")


if __name__ == "__main__":
    main()
