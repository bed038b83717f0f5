#include "sftpserver/requests/local_time_zone.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sftpserver/base/unique_fd.h"
#include "sftpserver/requests/system_call.h"

namespace sftpserver {
namespace {

constexpr const char* kZoneDatabase = "/usr/share/zoneinfo/";
constexpr const char* kDefaultZone = "/etc/localtime";

}  // namespace

std::optional<std::string> zoneFileFor(const char* tz) {
  if (tz == nullptr) return std::string(kDefaultZone);
  std::string_view value = tz;
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty() || value == "UTC") return std::nullopt;
  if (value.front() == '/') return std::string(value);
  return kZoneDatabase + std::string(value);
}

bool isZoneFile(const std::string& path) {
  if (hasZeroByte(path)) return false;
  const UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  char magic[4];
  return retryOnEintr([&] { return ::pread(fd.get(), magic, sizeof magic, 0); }) == 4 &&
         std::memcmp(magic, "TZif", 4) == 0;
}

void useLocalTimeZone() {
  const std::optional<std::string> file = zoneFileFor(std::getenv("TZ"));
  // The C library would read a value it cannot load as a POSIX rule such as
  // "EST5EDT"; handing it the checked file, or UTC, keeps to the rules.
  if (file && isZoneFile(*file)) {
    ::setenv("TZ", (":" + *file).c_str(), 1);
  } else {
    ::setenv("TZ", "UTC0", 1);
  }
  ::tzset();
}

}  // namespace sftpserver
