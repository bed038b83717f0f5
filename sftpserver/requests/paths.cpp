#include "sftpserver/requests/paths.h"

#include <vector>

#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {

std::string lexicalClean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leadingDotDots = 0;  // ".." elements kept at the front of a relative path
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > leadingDotDots) {
      // Only a name above the leading ".." elements is popped: "../a/../.." drops a, then keeps
      // the last "..", giving "../..".
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      ++leadingDotDots;
    }
  }

  std::string clean;
  clean.reserve(path.size());
  if (rooted) clean.push_back('/');
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) clean.push_back('/');
    clean.append(kept[i]);
  }
  if (clean.empty()) clean.push_back('.');
  return clean;
}

std::string cleanRooted(std::string_view path) {
  std::string clean = lexicalClean(path);
  if (clean.front() == '/') return clean;
  // The second pass drops ".." elements now at the root: "../a" becomes "/../a", then "/a".
  clean.insert(clean.begin(), '/');
  return lexicalClean(clean);
}

std::string resolvePath(std::string_view startDirectory, std::string_view path) {
  // Cleaning could name another file: where /a/l links to a directory, the system takes /a/l/.. as
  // the target's parent, not /a.
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string joined;
  joined.reserve(startDirectory.size() + 1 + path.size());
  joined.append(startDirectory).append("/").append(path);
  return lexicalClean(joined);
}

Reply handleRealpath(const ServerContext& context, const RealpathRequest& request) {
  const std::string canonical = lexicalClean(resolvePath(context.startDirectory(), request.path));
  const NameEntry entry{canonical, canonical};
  return encodeReply(NameReply{request.id, {&entry, 1}});
}

Footprint footprintOf(const RealpathRequest& /*request*/, OpenFileTable& /*files*/) { return {}; }

}  // namespace sftpserver
