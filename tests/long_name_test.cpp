#include "sftpserver/requests/long_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sftpserver/requests/local_time_zone.h"

namespace sftpserver {
namespace {

// Runs a test in a given time zone and puts the old one back afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not outlive a
  // change to the variable. tzset makes the C library take up the new zone.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ is put back as unset, not as an empty string: empty means UTC, while unset means
  // the system's own zone.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at the start.
  std::optional<std::string> old_;
};

// Seconds since the epoch of a UTC date and time.
time_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
  // result does not depend on the zone a test has set.
  struct tm date {};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  date.tm_hour = hour;
  date.tm_min = minute;
  return timegm(&date);
}

// A special bit takes the place of the execute letter: lower case when execute is also set, upper
// case when it is not, so 04755 gives "rws" and 04644 gives "rwS". Mode 0107000 has all three
// special bits and no execute bit. A mode without type bits starts with "?".
TEST(PermissionStringTest, TypeLettersAndSpecialBits) {
  const struct {
    uint32_t permissions;
    const char* want;
  } cases[] = {
      {0100644, "-rw-r--r--"}, {0100000, "----------"}, {0100777, "-rwxrwxrwx"},
      {0104644, "-rwSr--r--"}, {0104755, "-rwsr-xr-x"}, {0102745, "-rwxr-Sr-x"},
      {0042775, "drwxrwsr-x"}, {0041777, "drwxrwxrwt"}, {0041776, "drwxrwxrwT"},
      {0120777, "lrwxrwxrwx"}, {0060660, "brw-rw----"}, {0020620, "crw--w----"},
      {0010644, "prw-r--r--"}, {0140755, "srwxr-xr-x"}, {0000644, "?rw-r--r--"},
      {0107000, "---S--S--T"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permissionString(c.permissions), c.want) << std::oct << c.permissions;
  }
}

// Only the month is lowered, and a day the new month lacks runs on into the next one. 31 August
// becomes 31 February, which is 3 March after a February of 28 days and 2 March after one of 29.
// The nanoseconds pass through unchanged.
TEST(SixMonthsBeforeTest, LowersTheMonthAndCarriesPastMonthEnds) {
  const ScopedTimeZone zone("UTC0");
  const struct {
    time_t now;
    time_t want;
  } cases[] = {
      {utc(2026, 8, 31, 12, 30), utc(2026, 3, 3, 12, 30)},  // 31 February is 3 March
      {utc(2024, 8, 31, 12, 30), utc(2024, 3, 2, 12, 30)},  // leap year
      {utc(2026, 1, 15), utc(2025, 7, 15)},
      {utc(2026, 12, 31, 23, 59), utc(2026, 7, 1, 23, 59)},  // 31 June is 1 July
  };
  for (const auto& c : cases) {
    const timespec boundary = sixMonthsBefore(timespec{c.now, 123});
    EXPECT_EQ(boundary.tv_sec, c.want) << c.now;
    EXPECT_EQ(boundary.tv_nsec, 123);
  }
}

struct stat fileStatus(mode_t mode, nlink_t links, off_t size, time_t mtime, long nanoseconds = 0) {
  struct stat status {};
  status.st_mode = mode;
  status.st_nlink = links;
  status.st_size = size;
  status.st_mtim = timespec{mtime, nanoseconds};
  return status;
}

TEST(BuildLongNameTest, LaysOutTheFieldsLikeLsDashL) {
  const ScopedTimeZone zone("UTC0");
  const timespec showYearBefore{utc(2026, 1, 16, 18, 0), 500};
  const struct {
    const char* name;
    struct stat status;
    const char* owner;
    const char* group;
    const char* want;
  } cases[] = {
      {"recent file", fileStatus(S_IFREG | 0644, 1, 1234, utc(2026, 3, 5, 14, 7)), "root", "root",
       "-rw-r--r--    1 root     root         1234 Mar 5 14:07 recent file"},
      {"old dir", fileStatus(S_IFDIR | 0755, 2, 4096, utc(2023, 11, 23, 9, 0)), "1001", "1001",
       "drwxr-xr-x    2 1001     1001         4096 Nov 23  2023 old dir"},
      {"current", fileStatus(S_IFLNK | 0777, 1, 11, utc(2026, 7, 14, 9, 30)), "buildmaster",
       "wheel", "lrwxrwxrwx    1 buildmaster wheel          11 Jul 14 09:30 current"},
      {"wide", fileStatus(S_IFREG | 0600, 12345, 1234567890123, utc(2030, 1, 1)), "a", "b",
       "-rw------- 12345 a        b        1234567890123 Jan 1 00:00 wide"},
      // The boundary itself shows the time; a nanosecond earlier, the year.
      {"at", fileStatus(S_IFREG | 0644, 1, 0, utc(2026, 1, 16, 18, 0), 500), "u", "g",
       "-rw-r--r--    1 u        g               0 Jan 16 18:00 at"},
      {"before", fileStatus(S_IFREG | 0644, 1, 0, utc(2026, 1, 16, 18, 0), 499), "u", "g",
       "-rw-r--r--    1 u        g               0 Jan 16  2026 before"},
      {"epoch", fileStatus(S_IFREG | 0644, 1, 0, 0), "u", "g",
       "-rw-r--r--    1 u        g               0 Jan 1  1970 epoch"},
      {"year 999", fileStatus(S_IFREG | 0644, 1, 0, utc(999, 5, 6)), "u", "g",
       "-rw-r--r--    1 u        g               0 May 6  0999 year 999"},
      {"year -5", fileStatus(S_IFREG | 0644, 1, 0, utc(-5, 2, 3)), "u", "g",
       "-rw-r--r--    1 u        g               0 Feb 3  -005 year -5"},
      {"year -1199", fileStatus(S_IFREG | 0644, 1, 0, utc(-1199, 2, 3)), "u", "g",
       "-rw-r--r--    1 u        g               0 Feb 3 -1199 year -1199"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildLongName(c.name, c.status, c.owner, c.group, showYearBefore), c.want);
  }
}

TEST(BuildLongNameTest, DatesAreInTheLocalTimeZone) {
  // Nine hours ahead, 20:15 on 31 December is 05:15 on 1 January, so the day and the month must
  // change along with the hour. The cutoff at the epoch makes the line show the time.
  const ScopedTimeZone zone(":/usr/share/zoneinfo/Asia/Tokyo");  // UTC+9, no summer time
  const struct stat status = fileStatus(S_IFREG | 0644, 1, 5, utc(2026, 12, 31, 20, 15));
  EXPECT_EQ(buildLongName("f", status, "u", "g", timespec{0, 0}),
            "-rw-r--r--    1 u        g               5 Jan 1 05:15 f");
}

// One leading ":" is dropped. After that an empty value or "UTC" needs no file, an absolute path
// stands as it is, and other names are looked for under /usr/share/zoneinfo.
TEST(LocalTimeZoneTest, ZoneFileForATzValue) {
  const struct {
    const char* tz;  // null: TZ not set
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, "/etc/localtime"},
      {"", std::nullopt},
      {":", std::nullopt},
      {"UTC", std::nullopt},
      {":UTC", std::nullopt},
      {"/srv/zones/Mine", "/srv/zones/Mine"},
      {":/srv/zones/Mine", "/srv/zones/Mine"},
      {"Europe/Paris", "/usr/share/zoneinfo/Europe/Paris"},
      {":Europe/Paris", "/usr/share/zoneinfo/Europe/Paris"},
      {"ABC5", "/usr/share/zoneinfo/ABC5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoneFileFor(c.tz), c.want) << (c.tz ? c.tz : "(unset)");
  }
}

TEST(LocalTimeZoneTest, OnlyCompiledZoneFilesLoad) {
  EXPECT_TRUE(isZoneFile("/usr/share/zoneinfo/Asia/Tokyo"));
  EXPECT_FALSE(isZoneFile("/usr/share/zoneinfo/No/Such_Zone"));
  EXPECT_FALSE(isZoneFile("/etc/passwd"));
  EXPECT_FALSE(isZoneFile("/usr/share/zoneinfo"));  // a directory
  // The explicit length keeps the zero byte inside the string. Cut off there, the path would name
  // the Tokyo file, which does load.
  EXPECT_FALSE(isZoneFile(std::string("/usr/share/zoneinfo/Asia/Tokyo\0x", 33)));
}

}  // namespace
}  // namespace sftpserver
