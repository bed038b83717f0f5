#include "fuzz_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "fuzz_support.h"

namespace fuzzing {
namespace {

struct Entry {
  enum class Kind : uint8_t { kDirectory, kFile, kLink };
  Kind kind;
  const char* path;
  const char* text = "";  // a file's contents, or a link's target
  off_t size = 0;         // a file's size, when it is larger than its text
};

// In the order they are made: every directory before what it holds.
constexpr Entry kTree[] = {
    {Entry::Kind::kDirectory, "/etc"},
    {Entry::Kind::kFile, "/etc/passwd",
     "root:x:0:0:root:/:/bin/sh\nfuzz:x:1000:1000:Fuzz,,,:/home/fuzz:/bin/sh\n"},
    {Entry::Kind::kFile, "/etc/group", "root:x:0:\nfuzz:x:1000:\n"},
    {Entry::Kind::kDirectory, "/home"},
    {Entry::Kind::kDirectory, kStartDirectory},
    {Entry::Kind::kFile, "/home/fuzz/notes.txt", "hello, world\n"},
    {Entry::Kind::kFile, "/home/fuzz/empty"},
    // Larger than one READ answers, and sparse, so it costs no writing.
    {Entry::Kind::kFile, "/home/fuzz/big", "start", 100000},
    {Entry::Kind::kDirectory, "/home/fuzz/sub"},
    {Entry::Kind::kFile, "/home/fuzz/sub/inner.txt", "inner\n"},
    {Entry::Kind::kLink, "/home/fuzz/link", "notes.txt"},
    {Entry::Kind::kLink, "/home/fuzz/sub-link", "/home/fuzz/sub"},
    {Entry::Kind::kLink, "/home/fuzz/dangling", "nosuch"},
};

void make(const Entry& entry) {
  switch (entry.kind) {
    case Entry::Kind::kDirectory:
      require(::mkdir(entry.path, 0755) == 0, "cannot make a directory of the tree");
      break;
    case Entry::Kind::kLink:
      require(::symlink(entry.text, entry.path) == 0, "cannot make a link of the tree");
      break;
    case Entry::Kind::kFile: {
      const int fd = ::open(entry.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      require(fd >= 0, "cannot make a file of the tree");
      const size_t length = std::strlen(entry.text);
      require(length == 0 || ::write(fd, entry.text, length) == ssize_t(length),
              "cannot write a file of the tree");
      require(entry.size == 0 || ::ftruncate(fd, entry.size) == 0,
              "cannot grow a file of the tree");
      ::close(fd);
      break;
    }
  }
}

// Calls `visit` with each entry of the directory open as `dir` but "." and
// "..", from its start, until it returns false; whether it never did.
template <typename Visit>
bool forEachEntry(int dir, Visit visit) {
  require(::lseek(dir, 0, SEEK_SET) == 0, "cannot read a directory of the tree");
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t size = ::getdents64(dir, buffer, sizeof buffer);
    require(size >= 0, "cannot read a directory of the tree");
    if (size == 0) return true;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
          !visit(*entry)) {
        return false;
      }
    }
  }
}

// One pass over the directory open as `dir`: removes every entry that is
// not a directory and copies the name of a subdirectory, if any, to
// `subdirectory`. Whether it found one.
bool removeFilesIn(int dir, char (&subdirectory)[NAME_MAX + 1]) {
  bool found = false;
  forEachEntry(dir, [&](const dirent64& entry) {
    const char* name = entry.d_name;
    bool directory = entry.d_type == DT_DIR;
    if (entry.d_type == DT_UNKNOWN) {
      struct stat status;
      require(::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0,
              "cannot examine a name of the tree");
      directory = S_ISDIR(status.st_mode);
    }
    if (!directory) {
      require(::unlinkat(dir, name, 0) == 0, "cannot remove a file of the tree");
    } else if (!found) {
      found = true;
      std::strcpy(subdirectory, name);
    }
    return true;
  });
  return found;
}

// Removes the empty directory whose inode is `inode` from the directory
// open as `parent`.
void removeDirectory(int parent, ino_t inode) {
  const bool missing = forEachEntry(parent, [&](const dirent64& entry) {
    if (entry.d_ino != inode) return true;
    require(::unlinkat(parent, entry.d_name, AT_REMOVEDIR) == 0,
            "cannot remove a directory of the tree");
    return false;
  });
  require(!missing, "cannot find a directory of the tree in its parent");
}

constexpr size_t kPage = 4096;

// Bytes compared without the C library: libFuzzer takes every memcmp()
// made while an input runs, on any thread, for one of the input's own, and
// would offer the tree's bytes to its mutations.
bool sameBytes(const char* a, const char* b, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool allZero(const char* bytes, size_t size) {
  size_t at = 0;
  for (uint64_t word = 0; at + sizeof word <= size; at += sizeof word) {
    std::memcpy(&word, bytes + at, sizeof word);
    if (word != 0) return false;
  }
  for (; at < size; ++at) {
    if (bytes[at] != 0) return false;
  }
  return true;
}

// Appends the pages of `bytes`, which start at a page boundary `offset` in
// a file, that hold more than zeros, each after its offset: a hole and
// zeros written read alike.
void appendPages(std::span<const char> bytes, off_t offset, std::string& out) {
  for (size_t at = 0; at < bytes.size(); at += kPage) {
    const std::span<const char> page = bytes.subspan(at, std::min(kPage, bytes.size() - at));
    if (allZero(page.data(), page.size())) continue;
    out += ' ' + std::to_string(offset + off_t(at)) + ':';
    out.append(page.data(), page.size());
  }
}

// A file's content. A small file is read at once; of a larger one, only
// what the file system reports as data, so a file grown to a great size
// costs what it holds.
void describeContent(int fd, off_t size, std::string& out) {
  constexpr off_t kChunk = 65536;  // a multiple of the page size
  char chunk[kChunk];
  if (size <= kChunk) {
    const ssize_t count = ::pread(fd, chunk, size_t(size), 0);
    require(count == size, "cannot read a file of the tree");
    appendPages({chunk, size_t(count)}, 0, out);
    return;
  }
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return;  // nothing but a hole up to the end
      data = at;                   // no holes reported: read it all
    }
    at = std::max(at, data / kChunk * kChunk);
    off_t hole = ::lseek(fd, at, SEEK_HOLE);
    hole = hole < 0 ? size : std::max(hole, at + 1);
    // Up to the page that holds the hole's start, so that pages stay
    // aligned: most data is a page or two.
    const off_t dataEnd = (hole + off_t(kPage) - 1) / off_t(kPage) * off_t(kPage);
    while (at < hole) {
      const ssize_t count = ::pread(fd, chunk, size_t(std::min(kChunk, dataEnd - at)), at);
      require(count >= 0, "cannot read a file of the tree");
      if (count == 0) return;
      appendPages({chunk, size_t(count)}, at, out);
      at += count;
    }
  }
}

void describeDirectory(int dir, const std::string& path, TreeDescription& out);

void describeEntry(int dir, const char* name, const std::string& path, TreeDescription& out) {
  struct stat status;
  require(::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0,
          "cannot examine a name of the tree");
  std::string text = std::to_string(status.st_mode) + ' ' + std::to_string(status.st_uid) + ' ' +
                     std::to_string(status.st_gid) + ' ' + std::to_string(status.st_size);
  if (S_ISLNK(status.st_mode)) {
    std::string target(size_t(status.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(dir, name, target.data(), target.size());
    require(length >= 0 && size_t(length) < target.size(), "cannot read a link of the tree");
    text += " -> " + target.substr(0, size_t(length));
  } else if (S_ISREG(status.st_mode) && status.st_size != 0) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    require(fd >= 0, "cannot open a file of the tree");
    describeContent(fd, status.st_size, text);
    ::close(fd);
  }
  out.emplace(path, std::move(text));
  if (S_ISDIR(status.st_mode)) {
    const int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    require(child >= 0, "cannot open a directory of the tree");
    describeDirectory(child, path, out);
    ::close(child);
  }
}

// Describes what the directory open as `dir` holds.
void describeDirectory(int dir, const std::string& path, TreeDescription& out) {
  forEachEntry(dir, [&](const dirent64& entry) {
    describeEntry(dir, entry.d_name, path + "/" + entry.d_name, out);
    return true;
  });
}

// Removes everything in the directory open as `start`, which stays open.
// Descends one directory at a time and holds one descriptor more, so
// neither the depth of the tree nor the length of its paths limits it.
void emptyDirectory(int start) {
  int dir = ::openat(start, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(dir >= 0, "cannot open a directory of the tree");
  for (size_t depth = 0;;) {
    char subdirectory[NAME_MAX + 1];
    if (removeFilesIn(dir, subdirectory)) {
      const int child =
          ::openat(dir, subdirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      require(child >= 0, "cannot open a directory of the tree");
      ::close(dir);
      dir = child;
      ++depth;
      continue;
    }
    if (depth == 0) break;
    // Empty: it goes, and its parent is looked at again.
    struct stat emptied;
    require(::fstat(dir, &emptied) == 0, "cannot examine a directory of the tree");
    const int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(parent >= 0, "cannot go up in the tree");
    ::close(dir);
    dir = parent;
    --depth;
    removeDirectory(dir, emptied.st_ino);
  }
  ::close(dir);
}

// Who owns what the tree maker makes.
struct Owner {
  uid_t uid;
  gid_t gid;
};

const char* nameOf(const Entry& entry) { return std::strrchr(entry.path, '/') + 1; }

// Whether `entry` lies under the directory at `path` ("" for the root), and
// whether right in it.
bool isUnder(const Entry& entry, std::string_view path) {
  return std::string_view(entry.path).starts_with(path) && entry.path[path.size()] == '/';
}
bool isIn(const Entry& entry, std::string_view path) {
  return isUnder(entry, path) && std::strchr(entry.path + path.size() + 1, '/') == nullptr;
}

// Whether the directory at `path` holds `name` as made.
bool madeIn(std::string_view path, const char* name) {
  return std::any_of(std::begin(kTree), std::end(kTree), [&](const Entry& entry) {
    return isIn(entry, path) && std::strcmp(nameOf(entry), name) == 0;
  });
}

// Removes `name`, and all it holds, from the directory open as `dir`.
void removeName(int dir, const char* name) {
  struct stat status;
  require(::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0,
          "cannot examine a name of the tree");
  if (S_ISDIR(status.st_mode)) {
    const int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    require(child >= 0, "cannot open a directory of the tree");
    emptyDirectory(child);
    ::close(child);
  }
  require(::unlinkat(dir, name, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) == 0,
          "cannot remove a name of the tree");
}

// Removes what the directory open as `dir`, at `path`, holds that it does
// not as made. Passes again until one removes nothing, as a directory read
// while names go from it may skip some.
void removeAdded(int dir, std::string_view path) {
  for (bool removed = true; removed;) {
    removed = false;
    forEachEntry(dir, [&](const dirent64& entry) {
      if (!madeIn(path, entry.d_name)) {
        removeName(dir, entry.d_name);
        removed = true;
      }
      return true;
    });
  }
}

// Whether the file open as `fd`, of `size` bytes, holds what `entry` was
// made with: its text, then zeros, beyond the first page a hole.
bool holdsText(int fd, const Entry& entry, off_t size) {
  const size_t length = std::strlen(entry.text);
  const off_t wanted = entry.size != 0 ? entry.size : off_t(length);
  if (size != wanted) return false;
  if (size == 0) return true;
  char page[kPage];
  const size_t first = size_t(std::min(size, off_t(kPage)));
  if (::pread(fd, page, first, 0) != ssize_t(first) || !sameBytes(page, entry.text, length) ||
      !allZero(page + length, first - length)) {
    return false;
  }
  // Where holes are not reported, the offset itself is data.
  return size <= off_t(kPage) || (::lseek(fd, off_t(kPage), SEEK_DATA) < 0 && errno == ENXIO);
}

// Writes `entry`'s content again into the file `name` of the directory open
// as `dir`, which is a file of the tree's own.
bool rewrite(int dir, const Entry& entry) {
  const int fd = ::openat(dir, nameOf(entry), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = std::strlen(entry.text);
  const bool written = (length == 0 || ::write(fd, entry.text, length) == ssize_t(length)) &&
                       (entry.size == 0 || ::ftruncate(fd, entry.size) == 0);
  ::close(fd);
  return written;
}

void restoreDirectory(int dir, std::string_view path, const Owner& owner, mode_t mask);

// Gives the name in the directory open as `dir` the owner and, but for a
// link, the mode it was made with. The owner first: a change of owner
// clears set-id bits.
bool setOwnerAndMode(int dir, const char* name, const struct stat& status, const Owner& owner,
                     mode_t mode) {
  if ((status.st_uid != owner.uid || status.st_gid != owner.gid) &&
      ::fchownat(dir, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return S_ISLNK(status.st_mode) || (status.st_mode & 07777) == mode ||
         ::fchmodat(dir, name, mode, 0) == 0;
}

// Whether `entry`, found under its name in the directory open as `dir`, is
// as made, once what can be mended in place is: content, mode, owner. A
// name that must be made anew would move in its directory's listing.
bool asMade(int dir, const Entry& entry, const Owner& owner, mode_t mask) {
  const char* name = nameOf(entry);
  struct stat status;
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  switch (entry.kind) {
    case Entry::Kind::kFile: {
      // A second link would take what is mended to another name too.
      if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return false;
      const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return false;
      const bool alike = holdsText(fd, entry, status.st_size);
      ::close(fd);
      // Writing clears set-id bits, which the mode given after sets right.
      return (alike || rewrite(dir, entry)) &&
             setOwnerAndMode(dir, name, status, owner, 0644 & ~mask);
    }
    case Entry::Kind::kLink: {
      char target[PATH_MAX];
      const size_t length = std::strlen(entry.text);
      return S_ISLNK(status.st_mode) &&
             ::readlinkat(dir, name, target, sizeof target) == ssize_t(length) &&
             sameBytes(target, entry.text, length) && setOwnerAndMode(dir, name, status, owner, 0);
    }
    case Entry::Kind::kDirectory: {
      // Before what it holds is made: a set-group-id directory would give
      // it its group.
      if (!S_ISDIR(status.st_mode) || !setOwnerAndMode(dir, name, status, owner, 0755 & ~mask)) {
        return false;
      }
      const int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return false;
      restoreDirectory(child, entry.path, owner, mask);
      ::close(child);
      return true;
    }
  }
  return false;
}

// Makes the directory open as `dir`, at `path` ("" for the root), hold what
// it held as made, listed in the same order: removes what an input added,
// mends in place what it changed, and where a name must be made anew,
// makes everything in the directory anew.
void restoreDirectory(int dir, std::string_view path, const Owner& owner, mode_t mask) {
  removeAdded(dir, path);
  for (const Entry& entry : kTree) {
    if (isIn(entry, path) && !asMade(dir, entry, owner, mask)) {
      emptyDirectory(dir);
      for (const Entry& under : kTree) {
        if (isUnder(under, path)) make(under);
      }
      return;
    }
  }
}

}  // namespace

TreeDescription describeTree() {
  TreeDescription description;
  describeEntry(AT_FDCWD, "/", "", description);
  return description;
}

void emptyRoot() {
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(root >= 0, "cannot open the root of the tree");
  emptyDirectory(root);
  ::close(root);
}

void makeTree() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const Owner owner{::geteuid(), ::getegid()};
  struct stat root;
  require(::lstat("/", &root) == 0, "cannot examine the root of the tree");
  if ((root.st_mode & 07777) != 0755) {
    require(::chmod("/", 0755) == 0, "cannot reset the root of the tree");
  }
  if (root.st_uid != owner.uid || root.st_gid != owner.gid) {
    require(::chown("/", owner.uid, owner.gid) == 0, "cannot reset the root of the tree");
  }
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(dir >= 0, "cannot open the root of the tree");
  restoreDirectory(dir, "", owner, mask);
  ::close(dir);
}

bool watchTree(int& changes) {
  if (changes < 0) changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (changes < 0) return false;
  // What it reported of the tree before, of its making and of the watches
  // that went with the directories removed. Events are only ever queued by
  // the calls that cause them, and nothing else uses the tree meanwhile.
  alignas(inotify_event) char events[4096];
  while (::read(changes, events, sizeof events) > 0) {
  }
  // Contents, metadata (a time set, a link count), names made, removed or
  // moved, and the directories themselves removed or moved. Changes to the
  // files and links in a directory are reported on its watch.
  constexpr uint32_t kAnyChange = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                  IN_DONT_FOLLOW;
  bool watched = errno == EAGAIN && ::inotify_add_watch(changes, "/", kAnyChange) >= 0;
  for (const Entry& entry : kTree) {
    if (watched && entry.kind == Entry::Kind::kDirectory) {
      watched = ::inotify_add_watch(changes, entry.path, kAnyChange) >= 0;
    }
  }
  if (!watched) {
    ::close(changes);
    changes = -1;
  }
  return watched;
}

}  // namespace fuzzing
