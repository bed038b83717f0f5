// The ls -l style line that accompanies every entry of a directory listing:
//
//   -rw-r--r--    1 alice    staff        1234 Mar 5 14:07 notes.txt
//
// permissions, link count, owner, group, size, date, time of day (or year
// for old files) and name, as printf("%s %4d %-8s %-8s %8d %s %5s %s")
// would lay them out. Dates are in the process's local time zone.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sftpserver {

// Ten letters: the type ("-", "d", "l", "b", "c", "p", "s", else "?"), then
// rwx for owner, group and others, with set-user-ID, set-group-ID and sticky
// shown as s/S, s/S and t/T in the execute places.
std::string permissionString(uint32_t permissions);

// The moment six calendar months before `now`, in local time: the month
// lowered by six, same day and time of day, a day past the end of that
// month carrying into the next (31 August gives 3 March).
timespec sixMonthsBefore(const timespec& now);

// The long name of an entry. Files modified before `showYearBefore` show
// their year in place of the time of day.
std::string buildLongName(std::string_view name, const struct stat& status, std::string_view owner,
                          std::string_view group, const timespec& showYearBefore);

}  // namespace sftpserver
