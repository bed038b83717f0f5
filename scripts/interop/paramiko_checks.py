"""paramiko's SFTP client through the test sshd.

Run by run.sh with the Debian python (/usr/bin/python3, where
python3-paramiko is importable). Each check does one thing through the
client and compares the result with the server's side, which is a local
directory (the test user's home). Prints and records one PASS/FAIL line per
check, like the shell scenarios.
"""

import hashlib
import os
import stat
import sys
import traceback

import paramiko

WORK = os.environ["WORK"]
HOME = os.environ["THOME"]
RESULTS = os.environ["INTEROP_RESULTS"]
REMOTE = "paramiko"
SERVER_DIR = os.path.join(HOME, REMOTE)
LOCAL_DIR = os.path.join(WORK, "paramiko")


def record(line):
    print(line, flush=True)
    with open(RESULTS, "a") as results:
        results.write(line + "\n")


def server_path(name):
    return os.path.join(SERVER_DIR, name)


def remote_path(name):
    return REMOTE + "/" + name


def write_server_file(name, data):
    with open(server_path(name), "wb") as f:
        f.write(data)
    os.chown(server_path(name), os.stat(HOME).st_uid, os.stat(HOME).st_gid)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def check_stat(sftp):
    write_server_file("stat.bin", os.urandom(12345))
    os.utime(server_path("stat.bin"), (1_000_000_000, 1_100_000_000))
    os.chmod(server_path("stat.bin"), 0o640)
    attrs = sftp.stat(remote_path("stat.bin"))
    local = os.stat(server_path("stat.bin"))
    expect(attrs.st_size == 12345, f"size {attrs.st_size}")
    expect(attrs.st_mode == local.st_mode, f"mode {attrs.st_mode:o}, file {local.st_mode:o}")
    expect(attrs.st_uid == local.st_uid and attrs.st_gid == local.st_gid,
           f"owner {attrs.st_uid}:{attrs.st_gid}")
    # The server reports the modification time in both time fields.
    expect(attrs.st_mtime == 1_100_000_000, f"mtime {attrs.st_mtime}")
    directory = sftp.stat(REMOTE)
    expect(stat.S_ISDIR(directory.st_mode), f"directory mode {directory.st_mode:o}")


def check_listdir_attr(sftp):
    os.mkdir(server_path("listing"))
    for index in range(40):
        with open(server_path(f"listing/file-{index:02}"), "wb") as f:
            f.write(b"x" * index)
    entries = sftp.listdir_attr(remote_path("listing"))
    names = sorted(e.filename for e in entries)
    expect(names == sorted(os.listdir(server_path("listing"))), f"names {names}")
    for entry in entries:
        expect(entry.st_size == int(entry.filename[-2:]), f"{entry.filename}: size {entry.st_size}")
        expect(entry.longname.startswith("-") and entry.filename in entry.longname,
               f"long name {entry.longname!r}")


def check_posix_rename(sftp):
    write_server_file("source", b"new contents")
    write_server_file("target", b"old contents")
    sftp.posix_rename(remote_path("source"), remote_path("target"))
    expect(not os.path.exists(server_path("source")), "the source is still there")
    with open(server_path("target"), "rb") as f:
        expect(f.read() == b"new contents", "the target was not replaced")


def check_symlink_readlink(sftp):
    sftp.symlink("target", remote_path("link"))
    expect(os.readlink(server_path("link")) == "target",
           f"link points to {os.readlink(server_path('link'))!r}")
    os.symlink("elsewhere/file", server_path("made-locally"))
    target = sftp.readlink(remote_path("made-locally"))
    expect(target == "elsewhere/file", f"readlink gave {target!r}")
    expect(stat.S_ISLNK(sftp.lstat(remote_path("link")).st_mode), "lstat does not show a link")


def check_normalize(sftp):
    # REALPATH: "." is the start directory, and ".." and "." fold away.
    home = sftp.normalize(".")
    expect(home == os.path.realpath(HOME), f"'.' resolves to {home!r}")
    resolved = sftp.normalize(REMOTE + "/../" + REMOTE + "/.")
    expect(resolved == os.path.realpath(SERVER_DIR), f"resolves to {resolved!r}")
    sftp.chdir(REMOTE)
    expect(sftp.getcwd() == os.path.realpath(SERVER_DIR), f"getcwd {sftp.getcwd()!r}")
    sftp.chdir(None)


def check_chmod(sftp):
    write_server_file("mode", b"m")
    sftp.chmod(remote_path("mode"), 0o604)
    mode = stat.S_IMODE(os.stat(server_path("mode")).st_mode)
    expect(mode == 0o604, f"mode {mode:o}")


def check_utime(sftp):
    write_server_file("times", b"t")
    sftp.utime(remote_path("times"), (1_234_567_890, 987_654_321))
    st = os.stat(server_path("times"))
    expect((int(st.st_atime), int(st.st_mtime)) == (1_234_567_890, 987_654_321),
           f"times {st.st_atime} {st.st_mtime}")


def check_truncate(sftp):
    write_server_file("long", b"z" * 100_000)
    sftp.truncate(remote_path("long"), 4321)
    expect(os.path.getsize(server_path("long")) == 4321,
           f"size {os.path.getsize(server_path('long'))}")
    with sftp.open(remote_path("long"), "r+") as f:
        f.truncate(17)
    expect(os.path.getsize(server_path("long")) == 17,
           f"size after ftruncate {os.path.getsize(server_path('long'))}")


def check_put(sftp):
    source = os.path.join(LOCAL_DIR, "upload.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(6 * 1024 * 1024 + 123))
    attrs = sftp.put(source, remote_path("upload.bin"))
    expect(attrs.st_size == os.path.getsize(source), f"size {attrs.st_size}")
    expect(digest(source) == digest(server_path("upload.bin")), "the uploaded file differs")


def check_prefetch_download(sftp):
    size = 24 * 1024 * 1024 + 4097
    write_server_file("big.bin", os.urandom(size))
    destination = os.path.join(LOCAL_DIR, "big.bin")
    # open + prefetch asks for every block up front and reads the replies
    # as they come, in whatever order the server sends them.
    with sftp.open(remote_path("big.bin"), "rb") as remote, open(destination, "wb") as local:
        remote.prefetch(size)
        while True:
            block = remote.read(1 << 20)
            if not block:
                break
            local.write(block)
    expect(digest(destination) == digest(server_path("big.bin")), "the prefetched copy differs")
    # get() uses prefetch as well, through getfo.
    second = os.path.join(LOCAL_DIR, "big-get.bin")
    sftp.get(remote_path("big.bin"), second)
    expect(digest(second) == digest(server_path("big.bin")), "the get() copy differs")


def check_append(sftp):
    # A file opened "a" appends wherever the client's position stands: a
    # write after a seek back to the start still lands at the end.
    write_server_file("log", b"old\n")
    with sftp.open(remote_path("log"), "a") as f:
        f.write(b"first\n")
        f.seek(0)
        f.write(b"second\n")
    with open(server_path("log"), "rb") as f:
        content = f.read()
    expect(content == b"old\nfirst\nsecond\n", f"the file holds {content!r}")


CHECKS = [
    ("paramiko-stat", check_stat),
    ("paramiko-listdir_attr", check_listdir_attr),
    ("paramiko-posix_rename", check_posix_rename),
    ("paramiko-symlink-readlink", check_symlink_readlink),
    ("paramiko-normalize", check_normalize),
    ("paramiko-chmod", check_chmod),
    ("paramiko-utime", check_utime),
    ("paramiko-truncate", check_truncate),
    ("paramiko-append", check_append),
    ("paramiko-put", check_put),
    ("paramiko-prefetch-download", check_prefetch_download),
]


def main():
    os.makedirs(LOCAL_DIR, exist_ok=True)
    os.mkdir(SERVER_DIR)
    os.chown(SERVER_DIR, os.stat(HOME).st_uid, os.stat(HOME).st_gid)
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    try:
        client.connect("127.0.0.1", port=int(os.environ["PORT"]), username=os.environ["TUSER"],
                       key_filename=os.environ["KEY"], look_for_keys=False, allow_agent=False,
                       timeout=20, banner_timeout=20, auth_timeout=20)
        sftp = client.open_sftp()
        sftp.get_channel().settimeout(60)
    except Exception as error:  # noqa: BLE001 - any failure to connect is the result
        record(f"FAIL paramiko-connect: {type(error).__name__}: {error}")
        return
    record("PASS paramiko-connect")
    for name, function in CHECKS:
        try:
            function(sftp)
        except Exception as error:  # noqa: BLE001 - the check's failure, whatever it is
            record(f"FAIL {name}: {type(error).__name__}: {error}")
            for line in traceback.format_exc().splitlines()[-8:]:
                print("    | " + line)
        else:
            record(f"PASS {name}")
    sftp.close()
    client.close()


if __name__ == "__main__":
    sys.exit(main())
