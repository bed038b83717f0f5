#!/usr/bin/python3
"""A pass-through file system that takes at most a few bytes per write.

Mirrors SOURCE at MOUNTPOINT, read and write, and stores at most MAX_WRITE
bytes of each write it is sent, answering with the count it stored: every
larger pwrite(2) on the mount comes back short, as on storage that takes
writes in pieces, and the writer must go on with the rest. direct_io sends
every write to this process as it is made, so the page cache never joins or
splits them; allow_other lets the tests' unprivileged server use the mount.

    /usr/bin/python3 short_write_fs.py [--max-write 1500] SOURCE MOUNTPOINT

Runs in the foreground until unmounted. Needs root, /dev/fuse and the Debian
package python3-fusepy.
"""

import argparse
import errno
import os
import sys

try:
    import fusepy as fuse  # Debian's name for the module
except ImportError:  # pragma: no cover - other installs name it fuse
    import fuse


class ShortWrites(fuse.Operations):
    """Read-write mirror of a directory whose writes store a piece each."""

    def __init__(self, root, max_write):
        self.root = os.path.realpath(root)
        self.max_write = max_write

    def _full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _own(self, path):
        # Made by this process as root: handed to whoever asked for it.
        uid, gid, _ = fuse.fuse_get_context()
        os.lchown(self._full(path), uid, gid)

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as error:
            raise fuse.FuseOSError(error.errno or errno.EIO) from error

    def getattr(self, path, fh=None):
        st = os.lstat(self._full(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime",
                "st_mtime", "st_ctime")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def access(self, path, amode):
        return 0

    def statfs(self, path):
        sv = os.statvfs(self._full(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                "f_files", "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(sv, key) for key in keys}

    def mkdir(self, path, mode):
        os.mkdir(self._full(path), mode)
        self._own(path)

    def rmdir(self, path):
        os.rmdir(self._full(path))

    def unlink(self, path):
        os.unlink(self._full(path))

    def rename(self, old, new):
        os.rename(self._full(old), self._full(new))

    def link(self, target, source):
        os.link(self._full(source), self._full(target))

    def symlink(self, target, source):
        os.symlink(source, self._full(target))
        self._own(target)

    def readlink(self, path):
        return os.readlink(self._full(path))

    def chmod(self, path, mode):
        os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self._full(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._full(path), times=times)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._full(path), length)

    def create(self, path, mode, fi=None):
        fd = os.open(self._full(path), os.O_RDWR | os.O_CREAT, mode)
        self._own(path)
        return fd

    def open(self, path, flags):
        # Offsets come from the kernel, the end of the file included for a
        # descriptor that appends: the file underneath is opened without
        # O_APPEND, so that each piece lands where it is sent.
        return os.open(self._full(path), os.O_RDWR if flags & (os.O_WRONLY | os.O_RDWR)
                       else os.O_RDONLY)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data[:self.max_write], offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-write", type=int, default=1500,
                        help="bytes stored of each write (default 1500)")
    parser.add_argument("source")
    parser.add_argument("mountpoint")
    args = parser.parse_args()
    if not os.path.isdir(args.source):
        sys.exit(f"short_write_fs: {args.source} is not a directory")
    fuse.FUSE(ShortWrites(args.source, args.max_write), args.mountpoint, foreground=True,
              nothreads=False, direct_io=True, allow_other=True, fsname="shortwrites")


if __name__ == "__main__":
    main()
