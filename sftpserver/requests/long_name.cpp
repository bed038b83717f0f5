#include "sftpserver/requests/long_name.h"

#include <charconv>

#include "sftpserver/requests/stat_requests.h"

namespace sftpserver {
namespace {

// English whatever the locale: clients parse these.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// buildLongName never gets '?', because reportedPermissions turns an unknown type into a regular
// file.
char typeLetter(uint32_t permissions) {
  switch (permissions & S_IFMT) {
    case S_IFREG: return '-';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFBLK: return 'b';
    case S_IFCHR: return 'c';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '?';
  }
}

// Appends `text` padded with blanks to `width`, on the left or on the right;
// longer text is kept whole.
void appendPadded(std::string& out, std::string_view text, size_t width, bool alignLeft) {
  // The comparison keeps the unsigned subtraction from wrapping for text wider than the column.
  const size_t padding = text.size() < width ? width - text.size() : 0;
  if (!alignLeft) out.append(padding, ' ');
  out.append(text);
  if (alignLeft) out.append(padding, ' ');
}

// Appends `value` in decimal, zero-filled to `width` characters with its
// sign counted, as printf's "%0*lld" does. Written out by hand: printf is the
// larger part of a listing's own work.
void appendZeroFilled(std::string& out, long long value, size_t width) {
  const bool negative = value < 0;
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  const size_t length = size_t(end - digits);
  if (negative) out += '-';
  const size_t fill = width - (negative ? 1 : 0);
  if (length < fill) out.append(fill - length, '0');
  out.append(digits, length);
}

// Appends `value` in decimal, padded with blanks on the left to `width`.
void appendRightAligned(std::string& out, long long value, size_t width) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  appendPadded(out, std::string_view(digits, size_t(end - digits)), width, false);
}

bool isBefore(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::string permissionString(uint32_t permissions) {
  std::string text = "?---------";
  text[0] = typeLetter(permissions);
  constexpr char kLetters[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    // The mask moves from owner read down to execute for others: 0640 matches at bits 0, 1 and 3,
    // giving "rw-r-----".
    if (permissions & (0400u >> bit)) text[size_t(1 + bit)] = kLetters[bit];
  }
  // Has to run after the loop, since it looks at the execute letter already placed. A capital
  // marks a special bit without execute: 04755 gives "rwsr-xr-x", 04644 gives "rwSr--r--".
  const auto markSpecial = [&](uint32_t flag, size_t place, char withExecute) {
    if (!(permissions & flag)) return;
    text[place] = text[place] == 'x' ? withExecute : char(withExecute - ('a' - 'A'));
  };
  markSpecial(S_ISUID, 3, 's');
  markSpecial(S_ISGID, 6, 's');
  markSpecial(S_ISVTX, 9, 't');
  return text;
}

timespec sixMonthsBefore(const timespec& now) {
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  // August 31 becomes February 31, which mktime turns into March 3, or March 2 in a leap year.
  local.tm_mon -= 6;    // mktime carries into the year and past month ends
  local.tm_isdst = -1;  // the daylight-saving state of the earlier date
  return timespec{::mktime(&local), now.tv_nsec};
}

std::string buildLongName(std::string_view name, const struct stat& status, std::string_view owner,
                          std::string_view group, const timespec& showYearBefore) {
  struct tm modified {};  // stays zero for a time that no calendar date holds
  ::localtime_r(&status.st_mtim.tv_sec, &modified);

  std::string line;
  line.reserve(64 + owner.size() + group.size() + name.size());
  line += permissionString(reportedPermissions(status.st_mode));
  line += ' ';
  appendRightAligned(line, static_cast<long long>(status.st_nlink), 4);
  line += ' ';
  appendPadded(line, owner, 8, true);
  line += ' ';
  appendPadded(line, group, 8, true);
  line += ' ';
  appendRightAligned(line, status.st_size, 8);
  line += ' ';
  line += kMonths[modified.tm_mon];
  line += ' ';
  appendZeroFilled(line, modified.tm_mday, 1);
  line += ' ';
  std::string timeOrYear;  // short enough to stay in the string itself
  if (isBefore(status.st_mtim, showYearBefore)) {
    appendZeroFilled(timeOrYear, 1900LL + modified.tm_year, 4);
  } else {
    appendZeroFilled(timeOrYear, modified.tm_hour, 2);
    timeOrYear += ':';
    appendZeroFilled(timeOrYear, modified.tm_min, 2);
  }
  appendPadded(line, timeOrYear, 5, false);
  line += ' ';
  line += name;
  return line;
}

}  // namespace sftpserver
