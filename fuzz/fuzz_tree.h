// The throw-away tree that the engine fuzzer serves, made under the calling
// thread's root: a few files, a subdirectory, links (relative, absolute,
// dangling) and the account files that listings read.
#pragma once

#include <map>
#include <string>

namespace fuzzing {

// Where the engine starts, in the tree.
inline constexpr char kStartDirectory[] = "/home/fuzz";

// Makes the tree under the root, or makes a tree that an input changed what
// it was: alike in every way an input can see but times and the places of
// files' data, listings in the same order. What an input added goes, what
// it changed in place is mended, and a directory in which a name must be
// made anew is made anew whole: most inputs change a file or two, and
// making a tree whole costs more than most inputs.
void makeTree();

// Removes everything under the root. Descends one directory at a time and
// holds one descriptor, so neither the depth of the tree nor the length of
// its paths limits it.
void emptyRoot();

// Watches the directories of a tree just made: from then on, any change to
// the tree other than to access times leaves an event to read on `changes`
// (inotify). `changes` is the descriptor that watched the tree made before
// in the same place, or -1 for a new one: what it reported is read and
// dropped, and it goes on watching the new tree, since closing an inotify
// descriptor waits for the kernel's readers of every mark to leave, which
// takes milliseconds and would make most inputs wait for their tree. False
// when the tree cannot be watched; `changes` is then -1.
bool watchTree(int& changes);

// None of the above allocates memory: the tree is made on a thread of its own
// while inputs run, and libFuzzer would take allocations there for leaks of
// the input that runs meanwhile.

// What the tree under the root holds, by path: each name's type, mode,
// owner and group, size and, for a file, its content, for a link its
// target; no times. Trees that hold the same are described alike, however
// their files' holes lie. Called on the thread an input runs on.
using TreeDescription = std::map<std::string, std::string>;
TreeDescription describeTree();

}  // namespace fuzzing
