// The local account files, read directly: no name-service switch and no
// directory service is ever consulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sftpserver {

// A user as the current-user lookup gives it. Fields are kept as text.
struct UserRecord {
  std::string uid;
  std::string gid;
  std::string name;
  std::string fullName;
  std::string home;  // may be empty
};

// True for an optional sign followed by one or more decimal digits.
bool isDecimalInteger(std::string_view text);

// Finds the entry of user id `uid` (decimal text) in the contents of a passwd
// file: the first line, stripped of surrounding white space, that is not a
// comment, has at least six ":" separators, names the user id exactly in its
// third field, has a first field that is not empty and starts with neither
// "+" nor "-", and has decimal third and fourth fields.
std::optional<UserRecord> findPasswdEntry(std::string_view contents, std::string_view uid);

// Account names keyed by the id's text exactly as the file writes it, so
// that only the plain decimal form of an id ever finds a name.
using NamesById = std::unordered_map<std::string, std::string>;

// The user names of a passwd file by the same line rules as findPasswdEntry;
// where lines share an id, the first wins.
NamesById userNamesById(std::string_view passwdContents);

// The group names of a group file: lines, stripped of surrounding white
// space and not comments, with at least three ":" separators, a first field
// that is not empty and starts with neither "+" nor "-", and a decimal third
// field. Where lines share an id, the first wins.
NamesById groupNamesById(std::string_view groupContents);

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const char* path);

// The system's current-user lookup: the real user id's entry in /etc/passwd,
// else a record made from USER and HOME when both are set and not empty.
std::optional<UserRecord> lookupCurrentUser();

// lookupCurrentUser, run once per process; every later call returns the same
// outcome. Safe to call from any thread.
const std::optional<UserRecord>& currentUserRecord();

}  // namespace sftpserver
