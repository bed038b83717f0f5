#include "internal/sftphelper/serve.h"

#include <cstdlib>

#include "sftpserver/connection/engine.h"
#include "sftpserver/requests/local_time_zone.h"

namespace sftphelper {

std::string resolveUserHome(const CurrentUserLookup& currentUser,
                            const EnvironmentLookup& environment) {
  if (std::optional<sftpserver::UserRecord> user = currentUser(); user && !user->home.empty()) {
    return user->home;
  }
  if (std::string home = environment("HOME"); !home.empty()) return home;
  return "/";
}

std::string UserHome() {
  return resolveUserHome([] { return sftpserver::currentUserRecord(); },
                         [](std::string_view name) {
                           const char* value = std::getenv(std::string(name).c_str());
                           return std::string(value != nullptr ? value : "");
                         });
}

sftpserver::Status Serve(sftpserver::Stream& stream, std::string_view directory) {
  // Listings show dates in the local time zone, which is fixed here, while
  // no other thread can be reading the environment.
  sftpserver::useLocalTimeZone();
  auto engine = sftpserver::Engine::create(stream, directory);
  if (!engine.ok()) return engine.error();
  // How the connection ended makes no difference to the caller.
  (void)engine.value()->serve();
  (void)engine.value()->close();
  return {};
}

}  // namespace sftphelper
