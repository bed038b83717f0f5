#!/usr/bin/python3
"""A slow pass-through file system for the download benchmark.

Mirrors SOURCE at MOUNTPOINT, read-only, and sleeps a fixed delay before
every read, so a read costs about what it costs on a network or a busy disk.
The mount is multi-threaded (concurrent reads sleep concurrently) and uses
direct_io, so every read of a server reaches this process and the page cache
never hides the delay.

    /usr/bin/python3 bench/slowfs.py [--delay-ms 2] SOURCE MOUNTPOINT

Runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT, or
umount as root) or interrupted. Needs the Debian package python3-fusepy
(which brings libfuse2) and /dev/fuse.
"""

import argparse
import errno
import os
import sys
import time

try:
    import fusepy as fuse  # Debian's name for the module
except ImportError:  # pragma: no cover - other installs name it fuse
    import fuse


class SlowPassThrough(fuse.Operations):
    """Read-only mirror of a directory with a delay on every read."""

    def __init__(self, root, delay_s):
        self.root = os.path.realpath(root)
        self.delay_s = delay_s

    def _full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        st = os.lstat(self._full(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                "st_atime", "st_mtime", "st_ctime")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def access(self, path, amode):
        if amode & os.W_OK:
            raise fuse.FuseOSError(errno.EROFS)
        if not os.access(self._full(path), amode):
            raise fuse.FuseOSError(errno.EACCES)
        return 0

    def statfs(self, path):
        sv = os.statvfs(self._full(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(sv, key) for key in keys}

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC):
            raise fuse.FuseOSError(errno.EROFS)
        return os.open(self._full(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        time.sleep(self.delay_s)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delay-ms", type=float, default=2.0,
                        help="delay added to every read (default 2 ms)")
    parser.add_argument("source")
    parser.add_argument("mountpoint")
    args = parser.parse_args()
    if not os.path.isdir(args.source):
        sys.exit(f"slowfs: {args.source} is not a directory")
    ops = SlowPassThrough(args.source, args.delay_ms / 1000.0)
    fuse.FUSE(ops, args.mountpoint, foreground=True, nothreads=False,
              direct_io=True, ro=True, fsname="slowfs")


if __name__ == "__main__":
    main()
