// Path cleaning and resolution. The input is one byte n, then n bytes of a
// working directory, then a request path (any bytes, zero bytes included).
// Checks what paths.h promises: lexicalClean gives a clean path (no empty,
// "." or removable ".." element, no trailing "/") that cleaning leaves as it
// is and that is absolute exactly when the input is; cleanRooted gives an
// absolute clean path; resolvePath passes absolute paths as sent and turns
// relative ones into absolute clean paths; REALPATH answers with one NAME
// entry holding the clean form of the resolved path.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/request.h"

namespace {

using fuzzing::require;
using sftpserver::cleanRooted;
using sftpserver::lexicalClean;

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

// The shape every result of lexicalClean has.
void requireClean(std::string_view clean, bool rooted) {
  require(!clean.empty(), "a cleaned path is empty");
  require(clean.starts_with('/') == rooted, "cleaning changed whether the path is absolute");
  if (clean == "/" || clean == ".") return;
  bool pastLeadingDotDots = false;
  for (const std::string_view element : elementsOf(clean)) {
    require(!element.empty(), "a cleaned path has an empty element (a double or trailing /)");
    require(element != ".", "a cleaned path keeps a . element");
    if (element == "..") {
      require(!rooted, "a cleaned absolute path keeps a .. element");
      require(!pastLeadingDotDots, "a cleaned path keeps a .. after a name");
    } else {
      pastLeadingDotDots = true;
    }
  }
}

// The one-entry NAME reply: id, count 1, name, long name, flags word 0.
void checkRealpathReply(const sftpserver::Reply& reply, uint32_t id, std::string_view want) {
  using namespace sftpserver;
  const Bytes bytes = reply.bytes.view();
  require(bytes.size() >= kReplyHeaderSize && bytes[4] == SSH_FXP_NAME &&
              loadU32(bytes.data() + 5) == id,
          "REALPATH did not answer a NAME reply with the request id");
  ByteReader in(bytes.subspan(kReplyHeaderSize));
  uint32_t count = 0;
  std::string_view name;
  std::string_view longName;
  uint32_t flags = 1;
  require(in.readU32(count) && count == 1 && in.readString(name) && in.readString(longName) &&
              in.readU32(flags) && flags == 0 && in.empty(),
          "the REALPATH reply is not one entry with an empty ATTRS block");
  require(name == want && longName == want,
          "REALPATH did not answer the cleaned form of the resolved path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = std::min<size_t>(1 + data[0], size);
  const std::string_view directory(reinterpret_cast<const char*>(data + 1), split - 1);
  const std::string_view path(reinterpret_cast<const char*>(data + split), size - split);

  for (const std::string_view input : {directory, path}) {
    const std::string clean = lexicalClean(input);
    requireClean(clean, input.starts_with('/'));
    require(clean.size() <= std::max<size_t>(input.size(), 1), "cleaning made a path longer");
    require(lexicalClean(clean) == clean, "cleaning a cleaned path changed it");

    const std::string rooted = cleanRooted(input);
    requireClean(rooted, true);
    require(cleanRooted(rooted) == rooted, "cleanRooted of its own result changed it");
    if (clean.starts_with('/'))
      require(rooted == clean, "cleanRooted changed a clean absolute path");
  }

  const sftpserver::ServerContext context(directory);
  const std::string& start = context.startDirectory();
  require(start == cleanRooted(directory), "the start directory is not the rooted clean form");

  const std::string resolved = sftpserver::resolvePath(start, path);
  if (path.starts_with('/')) {
    require(resolved == path, "an absolute path was not passed on as sent");
  } else {
    requireClean(resolved, true);
    require(resolved == lexicalClean(start + "/" + std::string(path)),
            "a relative path was not cleaned against the start directory");
    if (path.empty() || path == ".") require(resolved == start, "an empty or . path is not start");
  }

  const uint32_t id = size > 4 ? sftpserver::loadU32(data + size - 4) : uint32_t(size);
  const std::string answer = lexicalClean(resolved);
  requireClean(answer, true);
  require(cleanRooted(answer) == answer, "a REALPATH answer changes under cleanRooted");
  checkRealpathReply(sftpserver::handleRealpath(context, sftpserver::RealpathRequest{id, path}), id,
                     answer);
  return 0;
}
