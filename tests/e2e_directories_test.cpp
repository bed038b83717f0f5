// Directory listing through the built binary: OPENDIR, READDIR, the batches
// they answer, the ATTRS block of every entry and its ls -l style long name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

constexpr time_t kDay = 24 * 60 * 60;
// 2021-03-05 14:07:00 UTC.
constexpr time_t kMarch5th2021 = 1614953220;
// 2020-12-31 23:30:00 UTC and 2021-01-01 02:00:00 UTC: on either side of
// New Year's midnight depending on the zone.
constexpr time_t kNewYearsEve = 1609457400;
constexpr time_t kNewYearsMorning = 1609466400;

using Environment = std::map<std::string, std::string>;

// startIn with further environment variables, such as TZ or USER.
ServerOptions startInWith(const std::string& home, const Environment& extra) {
  ServerOptions options = startIn(home);
  for (const auto& [name, value] : extra) options.environment[name] = value;
  return options;
}

// Makes `count` regular files "f000", "f001", ... whose sizes cycle
// through 0 to 6 bytes.
void makeFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    createFile(dir + "/" + name, std::string(size_t(i % 7), 'x'));
  }
}

// Sets the modification time (and an access time that differs from it)
// of `path` itself, not of a link's target.
void setTimes(const std::string& path, time_t mtime) {
  const timespec times[2] = {{mtime + 1000, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string padded(std::string text, size_t width = 8) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::string rightAligned(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// The first field of the first line of an account file whose third field
// is `id`; the decimal id when there is none.
std::string accountName(const char* file, unsigned id) {
  std::ifstream lines(file);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (fields.size() >= 3 && !fields[0].empty() && fields[2] == std::to_string(id)) {
      return fields[0];
    }
  }
  return std::to_string(id);
}

// The owner and group columns of a long name, with the blank between them.
std::string idColumns(unsigned uid, unsigned gid) {
  return padded(accountName("/etc/passwd", uid)) + " " + padded(accountName("/etc/group", gid));
}
std::string serverIds() { return idColumns(serverUser().uid, serverUser().gid); }

// `when` as a long name shows it: "Mon D", a blank, and "HH:MM" or the year
// after one blank; computed by this process's C library in `zone` (the
// system's default zone when unset).
std::string shownTime(time_t when, bool asYear, const std::optional<std::string>& zone) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  if (zone) {
    setenv("TZ", zone->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  std::tm local{};
  localtime_r(&when, &local);
  if (before) {
    setenv("TZ", before->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char tail[16];
  if (asYear) {
    std::snprintf(tail, sizeof tail, " %04d", local.tm_year + 1900);
  } else {
    std::snprintf(tail, sizeof tail, "%02d:%02d", local.tm_hour, local.tm_min);
  }
  return std::string(kMonths[local.tm_mon]) + " " + std::to_string(local.tm_mday) + " " + tail;
}

// The entries of a listing by name; a name listed twice fails the test.
std::map<std::string, NameEntry> byName(const std::vector<NameEntry>& entries) {
  std::map<std::string, NameEntry> names;
  for (const NameEntry& entry : entries) {
    EXPECT_TRUE(names.emplace(entry.filename, entry).second) << "listed twice: " << entry.filename;
  }
  return names;
}

// The sorted names that READDIR gives on `handle` until SSH_FX_EOF.
std::vector<std::string> namesFrom(Session& session, const std::string& handle) {
  std::vector<std::string> names;
  for (;;) {
    const ReplyPacket reply = session.readdir(handle);
    if (reply.type != 104) {
      expectStatus(reply, kStatusEof, "EOF");
      break;
    }
    for (const NameEntry& entry : parseName(reply)) names.push_back(entry.filename);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An entry's ATTRS block is the full one, written from lstat of the entry,
// with the modification time standing for the access time too.
void expectAttrsOfEntry(const NameEntry& entry, const std::string& path) {
  SCOPED_TRACE(path);
  const struct stat info = lstatOf(path);
  EXPECT_EQ(entry.attrs.flags, 0xFu);
  EXPECT_EQ(entry.attrs.blockSize, 32u);
  EXPECT_EQ(entry.attrs.size, uint64_t(info.st_size));
  EXPECT_EQ(entry.attrs.uid, info.st_uid);
  EXPECT_EQ(entry.attrs.gid, info.st_gid);
  EXPECT_EQ(entry.attrs.permissions, info.st_mode);
  EXPECT_EQ(entry.attrs.mtime, uint32_t(info.st_mtim.tv_sec));
  EXPECT_EQ(entry.attrs.atime, entry.attrs.mtime);
}

using Readdir = ServerTest;

// 300 names come in batches of 128, 128 and 44, each exactly once and never
// "." or ".."; then the end of the directory is reported, and again.
TEST_F(Readdir, ListsInBatchesOf128ThenReportsEofForGood) {
  const std::string many = dir() + "/many";
  makeDirectory(many, 0755);
  makeFiles(many, 300);
  makeDirectory(dir() + "/empty", 0755);
  Session& session = startSession();

  const std::string handle = parseHandle(session.opendir(many));
  std::vector<size_t> batches;
  std::vector<NameEntry> entries;
  for (int i = 0; i < 3; ++i) {
    const ReplyPacket reply = session.readdir(handle);
    ASSERT_EQ(reply.type, 104) << describe(reply);
    const std::vector<NameEntry> batch = parseName(reply);
    batches.push_back(batch.size());
    entries.insert(entries.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(batches, (std::vector<size_t>{128, 128, 44}));
  expectStatus(session.readdir(handle), kStatusEof, "EOF");
  expectStatus(session.readdir(handle), kStatusEof, "EOF");

  const std::map<std::string, NameEntry> names = byName(entries);
  EXPECT_EQ(names.count("."), 0u);
  EXPECT_EQ(names.count(".."), 0u);
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    const auto found = names.find(name);
    ASSERT_NE(found, names.end()) << name << " not listed";
    expectAttrsOfEntry(found->second, many + "/" + name);
  }

  // Closing ends the handle; it is unknown afterwards.
  expectStatus(session.close(handle), kStatusOk, "");
  expectStatus(session.readdir(handle), kStatusFailure, "bad file descriptor");

  const std::string empty = parseHandle(session.opendir(dir() + "/empty"));
  expectStatus(session.readdir(empty), kStatusEof, "EOF");
  expectStatus(session.readdir(empty), kStatusEof, "EOF");
  session.finish();
}

// Names of 200 bytes fill the server's directory buffer, at its largest,
// more than twice over: every name still comes exactly once, in full
// batches of 128 up to the last one.
TEST_F(Readdir, ListsADirectoryLargerThanItsReadBuffer) {
  constexpr int kCount = 1200;
  const std::string big = dir() + "/big";
  makeDirectory(big, 0755);
  const auto nameOf = [](int i) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", i);
    return std::string(196, 'n') + number;
  };
  for (int i = 0; i < kCount; ++i) createFile(big + "/" + nameOf(i), "");
  Session& session = startSession();

  const std::string handle = parseHandle(session.opendir(big));
  std::vector<size_t> batches;
  std::vector<NameEntry> entries;
  for (ReplyPacket reply = session.readdir(handle); reply.type == 104;
       reply = session.readdir(handle)) {
    const std::vector<NameEntry> batch = parseName(reply);
    batches.push_back(batch.size());
    entries.insert(entries.end(), batch.begin(), batch.end());
  }
  std::vector<size_t> expected(kCount / 128, 128);
  expected.push_back(kCount % 128);
  EXPECT_EQ(batches, expected);
  const std::map<std::string, NameEntry> names = byName(entries);
  EXPECT_EQ(names.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(names.count(nameOf(i)), 1u) << nameOf(i);
  expectStatus(session.readdir(handle), kStatusEof, "EOF");
  session.finish();
}

// Every kind of entry with its long name, byte for byte, and its ATTRS
// block; all times are fixed and shown in UTC.
TEST_F(Readdir, ListsEachKindWithItsLongNameAndAttributes) {
  const std::string& d = dir();
  const std::string listed = d + "/listed";
  makeDirectory(listed, 0755);
  const std::string at = listed + "/";
  createFile(at + "plain", "hello", 0640);
  createFile(at + "setuid", "#!/bin/sh\n", 04755);
  createFile(at + "setuid-unrunnable", "", 04644);
  createFile(at + "setgid-unrunnable", "", 02644);
  createFile(at + "two names", "12", 0600);
  ASSERT_EQ(link((at + "two names").c_str(), (at + "second name").c_str()), 0);
  createFile(at + "big", "", 0644);
  ASSERT_EQ(truncate((at + "big").c_str(), (off_t{5} << 30) + 7), 0);
  createFile(at + "before-1970", "", 0644);
  makeDirectory(at + "setgid-dir", 02775);
  makeDirectory(at + "sticky", 01777);
  makeDirectory(at + "sticky-unsearchable", 01776);
  ASSERT_EQ(mkfifo((at + "fifo").c_str(), 0600), 0);
  giveToServerUser(at + "fifo");
  ASSERT_EQ(chmod((at + "fifo").c_str(), 0640), 0);
  {
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (at + "socket").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(sock);
    giveToServerUser(at + "socket");
    ASSERT_EQ(chmod((at + "socket").c_str(), 0755), 0);
  }
  makeLink("plain", at + "link");
  makeLink("nowhere/at/all", at + "dangling");

  const std::vector<std::string> names = {"plain",
                                          "setuid",
                                          "setuid-unrunnable",
                                          "setgid-unrunnable",
                                          "two names",
                                          "second name",
                                          "big",
                                          "setgid-dir",
                                          "sticky",
                                          "sticky-unsearchable",
                                          "fifo",
                                          "socket",
                                          "link",
                                          "dangling"};
  for (const std::string& name : names) setTimes(at + name, kMarch5th2021);
  setTimes(at + "before-1970", -1);

  const std::string ids = serverIds();
  const std::string dirSize = rightAligned(std::to_string(lstatOf(at + "sticky").st_size), 8);
  const std::string date = " Mar 5  2021 ";
  const std::map<std::string, std::string> expected = {
      {"plain", "-rw-r-----    1 " + ids + "        5" + date + "plain"},
      {"setuid", "-rwsr-xr-x    1 " + ids + "       10" + date + "setuid"},
      {"setuid-unrunnable", "-rwSr--r--    1 " + ids + "        0" + date + "setuid-unrunnable"},
      {"setgid-unrunnable", "-rw-r-Sr--    1 " + ids + "        0" + date + "setgid-unrunnable"},
      {"two names", "-rw-------    2 " + ids + "        2" + date + "two names"},
      {"second name", "-rw-------    2 " + ids + "        2" + date + "second name"},
      {"big", "-rw-r--r--    1 " + ids + " 5368709127" + date + "big"},
      {"before-1970", "-rw-r--r--    1 " + ids + "        0 Dec 31  1969 before-1970"},
      {"setgid-dir", "drwxrwsr-x    2 " + ids + " " + dirSize + date + "setgid-dir"},
      {"sticky", "drwxrwxrwt    2 " + ids + " " + dirSize + date + "sticky"},
      {"sticky-unsearchable",
       "drwxrwxrwT    2 " + ids + " " + dirSize + date + "sticky-unsearchable"},
      {"fifo", "prw-r-----    1 " + ids + "        0" + date + "fifo"},
      {"socket", "srwxr-xr-x    1 " + ids + "        0" + date + "socket"},
      {"link", "lrwxrwxrwx    1 " + ids + "        5" + date + "link"},
      {"dangling", "lrwxrwxrwx    1 " + ids + "       14" + date + "dangling"},
  };

  Session& session = startSession(startInWith(d, {{"TZ", "UTC"}}));
  const std::map<std::string, NameEntry> listing = byName(session.listDirectory(listed));
  EXPECT_EQ(listing.size(), expected.size());
  for (const auto& [name, longName] : expected) {
    const auto found = listing.find(name);
    ASSERT_NE(found, listing.end()) << name << " not listed";
    EXPECT_EQ(found->second.longname, longName);
    expectAttrsOfEntry(found->second, at + name);
  }
  // Links are listed as links, with the length of their text as size.
  EXPECT_EQ(listing.at("link").attrs.permissions, 0120777u);
  EXPECT_EQ(listing.at("dangling").attrs.size, 14u);
  EXPECT_EQ(listing.at("big").attrs.size, (uint64_t{5} << 30) + 7);
  session.finish();
}

// Dates and times of day are those of the zone that TZ names; a value that
// names no loadable zone means UTC. Year or time of day is chosen by age:
// the time of day for recent and future times, the year for old ones.
TEST_F(Readdir, ShowsTimesInTheZoneThatTzNames) {
  const std::string listed = dir() + "/listed";
  makeDirectory(listed, 0755);
  const time_t now = std::time(nullptr);
  struct File {
    std::string name;
    time_t mtime;
    bool asYear;
  };
  const File files[] = {
      {"new-years-eve", kNewYearsEve, true},  {"new-years-morning", kNewYearsMorning, true},
      {"half-a-minute-ago", now - 30, false}, {"seven-months-ago", now - 213 * kDay, true},
      {"next-year", now + 400 * kDay, false},
  };
  for (const File& file : files) {
    createFile(listed + "/" + file.name, "");
    setTimes(listed + "/" + file.name, file.mtime);
  }

  struct Case {
    std::optional<std::string> tz;         // unset when empty
    std::optional<std::string> reference;  // the zone this process computes in
    std::string eve = "";                  // how the two fixed times show, when known
    std::string morning = "";
  };
  const std::string utcEve = "Dec 31  2020", utcMorning = "Jan 1  2021";
  const Case cases[] = {
      {"UTC", "UTC", utcEve, utcMorning},
      {":UTC", "UTC", utcEve, utcMorning},
      {"", "UTC", utcEve, utcMorning},
      {"No/Such_Zone", "UTC", utcEve, utcMorning},
      {"ABC5", "UTC", utcEve, utcMorning},
      {"Asia/Tokyo", "Asia/Tokyo", "Jan 1  2021", "Jan 1  2021"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", "Jan 1  2021", "Jan 1  2021"},
      {"Europe/Paris", "Europe/Paris", "Jan 1  2021", "Jan 1  2021"},
      {":Europe/Paris", "Europe/Paris", "Jan 1  2021", "Jan 1  2021"},
      {"America/New_York", "America/New_York", "Dec 31  2020", "Dec 31  2020"},
      {std::nullopt, std::nullopt},
  };
  const std::string prefix = "-rw-r--r--    1 " + serverIds() + "        0 ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz ? "TZ=\"" + *c.tz + "\"" : "TZ unset");
    ServerOptions options = startIn(dir());
    if (c.tz) options.environment["TZ"] = *c.tz;
    Session session(options);
    const std::map<std::string, NameEntry> listing = byName(session.listDirectory(listed));
    ASSERT_EQ(listing.size(), std::size(files));
    for (const File& file : files) {
      const std::string shown = shownTime(file.mtime, file.asYear, c.reference);
      EXPECT_EQ(listing.at(file.name).longname, prefix + shown + " " + file.name);
    }
    if (!c.eve.empty()) {
      EXPECT_EQ(listing.at("new-years-eve").longname, prefix + c.eve + " new-years-eve");
      EXPECT_EQ(listing.at("new-years-morning").longname,
                prefix + c.morning + " new-years-morning");
    }
    session.finish();
  }
}

// The year is shown exactly when the time lies before the same moment six
// calendar months ago (a day past the end of that month carrying over).
TEST_F(Readdir, ShowsTheYearOnlyBeforeSixCalendarMonthsAgo) {
  const std::string listed = dir() + "/listed";
  makeDirectory(listed, 0755);
  const time_t now = std::time(nullptr);
  std::tm then{};
  gmtime_r(&now, &then);
  then.tm_mon -= 6;
  const time_t sixMonthsAgo = timegm(&then);
  // Two minutes either side, so that the time the listing takes cannot
  // move the boundary across either file.
  createFile(listed + "/just-older", "");
  setTimes(listed + "/just-older", sixMonthsAgo - 120);
  createFile(listed + "/just-newer", "");
  setTimes(listed + "/just-newer", sixMonthsAgo + 120);

  Session& session = startSession(startInWith(dir(), {{"TZ", "UTC"}}));
  const std::map<std::string, NameEntry> listing = byName(session.listDirectory(listed));
  const std::string prefix = "-rw-r--r--    1 " + serverIds() + "        0 ";
  EXPECT_EQ(listing.at("just-older").longname,
            prefix + shownTime(sixMonthsAgo - 120, true, "UTC") + " just-older");
  EXPECT_EQ(listing.at("just-newer").longname,
            prefix + shownTime(sixMonthsAgo + 120, false, "UTC") + " just-newer");
  session.finish();
}

// Owner and group columns: names from the account files, the decimal id
// where they have none, and USER for the server's own uid when both USER
// and HOME are set.
TEST_F(Readdir, ShowsOwnerAndGroupNames) {
  if (!runningAsRoot()) {
    GTEST_SKIP() << "needs root: the server must run as a user without a line in /etc/passwd "
                    "and list files owned by root";
  }
  const std::string listed = dir() + "/listed";
  makeDirectory(listed, 0755);
  createFile(listed + "/mine", "12345");
  // Made by this process and kept by root; the server can still list it.
  { std::ofstream(listed + "/roots") << "12345"; }
  ASSERT_EQ(chmod((listed + "/roots").c_str(), 0644), 0);
  createFile(listed + "/mixed", "12345");
  ASSERT_EQ(lchown((listed + "/mixed").c_str(), 0, serverUser().gid), 0);
  for (const char* name : {"mine", "roots", "mixed"}) {
    setTimes(listed + "/" + name, kMarch5th2021);
  }

  const std::string uid = std::to_string(serverUser().uid);
  const std::string group = padded(accountName("/etc/group", serverUser().gid));
  const std::string root = padded(accountName("/etc/passwd", 0));
  const std::string rootGroup = padded(accountName("/etc/group", 0));
  struct Case {
    std::string label;
    Environment environment;
    std::string owner;  // of the server's own files
  };
  const Case cases[] = {
      {"no USER", {{"HOME", dir()}}, uid},
      {"USER and HOME", {{"HOME", dir()}, {"USER", "ann"}}, "ann"},
      {"a long USER", {{"HOME", dir()}, {"USER", "buildmaster"}}, "buildmaster"},
      {"USER with an empty HOME", {{"HOME", ""}, {"USER", "ann"}}, uid},
      {"USER without HOME", {{"USER", "ann"}}, uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerOptions options;
    options.environment = c.environment;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.environment["TZ"] = "UTC";
    Session session(options);
    const std::map<std::string, NameEntry> listing = byName(session.listDirectory(listed));
    const std::string tail = "        5 Mar 5  2021 ";
    EXPECT_EQ(listing.at("mine").longname,
              "-rw-r--r--    1 " + padded(c.owner) + " " + group + tail + "mine");
    EXPECT_EQ(listing.at("roots").longname,
              "-rw-r--r--    1 " + root + " " + rootGroup + tail + "roots");
    EXPECT_EQ(listing.at("mixed").longname,
              "-rw-r--r--    1 " + root + " " + group + tail + "mixed");
    session.finish();
  }
}

using Opendir = ServerTest;

// OPENDIR failures register no handle, so the handles that follow count on
// from "1"; READDIR reports unknown handles, files and entries it cannot
// examine. Relative paths are reported as the absolute local paths.
TEST_F(Opendir, FailuresTakeNoHandleAndReaddirReportsWhatItCannotList) {
  const std::string& d = dir();
  createFile(d + "/file", "data");
  makeDirectory(d + "/listed", 0755);
  createFile(d + "/listed/a", "1");
  createFile(d + "/listed/b", "22");
  makeLink("listed", d + "/via-link");
  makeDirectory(d + "/unreadable", 0755);
  createFile(d + "/unreadable/inside", "x");
  ASSERT_EQ(chmod((d + "/unreadable").c_str(), 0311), 0);
  makeDirectory(d + "/unsearchable", 0755);
  createFile(d + "/unsearchable/inside", "x");
  ASSERT_EQ(chmod((d + "/unsearchable").c_str(), 0644), 0);

  Session& session = startSession();
  // Without root the server starts in this user's home: absolute paths then.
  const std::string at = session.server().realpath("") == d ? "" : d + "/";
  const std::vector<std::string> listedNames = {"a", "b"};

  expectStatus(session.opendir(at + "file"), kStatusFailure, " " + d + "/file: not a directory");
  expectStatus(session.opendir(at + "missing"), kStatusNoSuchFile,
               "stat " + d + "/missing: no such file or directory");
  expectStatus(session.opendir(at + "file/below"), kStatusFailure,
               "stat " + d + "/file/below: not a directory");
  expectStatus(session.opendir(at + "unreadable"), kStatusPermissionDenied,
               "open " + d + "/unreadable: permission denied");

  // A link to a directory lists the directory.
  ASSERT_EQ(parseHandle(session.opendir(at + "via-link")), "1");
  EXPECT_EQ(namesFrom(session, "1"), listedNames);

  ASSERT_EQ(parseHandle(session.open(at + "file", kOpenRead)), "2");
  expectStatus(session.readdir("2"), kStatusFailure, "readdirent " + d + "/file: not a directory");

  // A directory opened with OPEN lists like one opened with OPENDIR.
  ASSERT_EQ(parseHandle(session.open(at + "listed", kOpenRead)), "3");
  EXPECT_EQ(namesFrom(session, "3"), listedNames);

  expectStatus(session.readdir("99"), kStatusFailure, "bad file descriptor");
  expectStatus(session.close("1"), kStatusOk, "");
  expectStatus(session.readdir("1"), kStatusFailure, "bad file descriptor");

  // Its names can be read but not examined. The failed READDIR has read
  // the one name, so the next finds the end.
  ASSERT_EQ(parseHandle(session.opendir(at + "unsearchable")), "4");
  expectStatus(session.readdir("4"), kStatusPermissionDenied,
               "fstatat " + d + "/unsearchable: permission denied");
  expectStatus(session.readdir("4"), kStatusEof, "EOF");

  for (const char* handle : {"2", "3", "4"}) expectStatus(session.close(handle), kStatusOk, "");
  session.finish();
}

}  // namespace
}  // namespace marntest
