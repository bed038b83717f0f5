#include "fuzz_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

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

// Removes what is left of the entries of the tree as it was made, last
// first, skipping those gone. What an input made, moved or changed in kind
// stays, and so do the directories that hold it.
void removeEntriesMade() {
  for (size_t i = std::size(kTree); i-- > 0;) {
    const Entry& entry = kTree[i];
    const int flags = entry.kind == Entry::Kind::kDirectory ? AT_REMOVEDIR : 0;
    (void)::unlinkat(AT_FDCWD, entry.path, flags);
  }
}

// One pass over the directory open as `dir`: removes every entry that is
// not a directory and copies the name of a subdirectory, if any, to
// `subdirectory`. Whether it found one.
bool removeFilesIn(int dir, char (&subdirectory)[NAME_MAX + 1]) {
  bool found = false;
  require(::lseek(dir, 0, SEEK_SET) == 0, "cannot read a directory of the tree");
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t size = ::getdents64(dir, buffer, sizeof buffer);
    require(size >= 0, "cannot read a directory of the tree");
    if (size == 0) return found;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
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
    }
  }
}

// Removes the empty directory whose inode is `inode` from the directory
// open as `parent`.
void removeDirectory(int parent, ino_t inode) {
  require(::lseek(parent, 0, SEEK_SET) == 0, "cannot read a directory of the tree");
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t size = ::getdents64(parent, buffer, sizeof buffer);
    require(size > 0, "cannot find a directory of the tree in its parent");
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_ino == inode && std::strcmp(entry->d_name, "..") != 0 &&
          std::strcmp(entry->d_name, ".") != 0) {
        require(::unlinkat(parent, entry->d_name, AT_REMOVEDIR) == 0,
                "cannot remove a directory of the tree");
        return;
      }
    }
  }
}

}  // namespace

void emptyRoot() {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(dir >= 0, "cannot open the root of the tree");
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

void makeTree() {
  // Most inputs change little: what is left of the tree goes by name, and
  // the walk only finds what the input made.
  removeEntriesMade();
  emptyRoot();
  require(::chmod("/", 0755) == 0, "cannot reset the root of the tree");
  for (const Entry& entry : kTree) make(entry);
}

int watchTree() {
  const int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (changes < 0) return -1;
  // Contents, metadata (a time set, a link count), names made, removed or
  // moved, and the directories themselves removed or moved. Changes to the
  // files and links in a directory are reported on its watch.
  constexpr uint32_t kAnyChange = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                  IN_DONT_FOLLOW;
  bool watched = ::inotify_add_watch(changes, "/", kAnyChange) >= 0;
  for (const Entry& entry : kTree) {
    if (watched && entry.kind == Entry::Kind::kDirectory) {
      watched = ::inotify_add_watch(changes, entry.path, kAnyChange) >= 0;
    }
  }
  if (!watched) {
    ::close(changes);
    return -1;
  }
  return changes;
}

}  // namespace fuzzing
