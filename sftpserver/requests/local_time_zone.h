// The time zone that listings show dates in.
//
// TZ names it: a leading ":" is ignored, a value starting with "/" is the
// path of a zone file, any other value names a zone of the system's zone
// database. An empty value, "UTC", or a zone that cannot be loaded means
// UTC. Without TZ the zone is the system default, /etc/localtime, or UTC
// when that cannot be loaded.
#pragma once

#include <optional>
#include <string>

namespace sftpserver {

// The zone file that a TZ value (null when TZ is not set) asks for, or
// nothing for UTC. Whether the file loads is not checked here.
std::optional<std::string> zoneFileFor(const char* tz);

// Whether `path` holds a compiled zone file.
bool isZoneFile(const std::string& path);

// Sets the process's local time zone from TZ by the rules above, so that
// localtime_r and mktime use it. Changes the environment: call before any
// other thread starts.
void useLocalTimeZone();

}  // namespace sftpserver
