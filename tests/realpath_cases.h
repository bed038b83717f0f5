// The REALPATH cases, run both against the handler in-process and through
// the built binary: each path sent with the start directory kRealpathStart,
// and the one name the reply must carry. None of these paths exists: the
// answer is worked out from the text alone.
#pragma once

#include <string>
#include <string_view>

namespace marntest {

inline constexpr std::string_view kRealpathStart = "/home/u";

struct RealpathCase {
  std::string_view path;
  std::string_view answer;
};

inline constexpr RealpathCase kRealpathCases[] = {
    {"", "/home/u"},
    {".", "/home/u"},
    {"./", "/home/u"},
    {"docs/", "/home/u/docs"},
    {"a//b/./c/", "/home/u/a/b/c"},
    {"..", "/home"},
    {"../../../..", "/"},
    {"a/../../x", "/home/x"},
    {"~", "/home/u/~"},
    {"nosuch/deeper", "/home/u/nosuch/deeper"},
    // ".." after a name drops the name, whatever it names on disk.
    {"lnk/..", "/home/u"},
    {"/home/u/lnk/..", "/home/u"},
    {"/", "/"},
    {"//", "/"},
    {"/..", "/"},
    {"/a/../b/", "/b"},
    {"/a/./b//c", "/a/b/c"},
    {"back\\slash", "/home/u/back\\slash"},
    // A zero byte and bytes that are not UTF-8 are kept as they are.
    {std::string_view("a\0b", 3), std::string_view("/home/u/a\0b", 11)},
    {std::string_view("a\0b\xff", 4), std::string_view("/home/u/a\0b\xff", 12)},
};

// A path as text for a failure message, with zero bytes and other control
// bytes shown as \x escapes.
inline std::string visible(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace marntest
