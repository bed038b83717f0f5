// What a whole connection must have written, checked against its input.
#pragma once

#include <cstdint>
#include <span>

namespace fuzzing {

// Reads `input` as the engine does, up to the first packet that cannot be
// read or decoded, and checks that `output` holds exactly one reply for each
// request read, in arrival order: the request's id, a reply type that kind of
// request can be answered with, and a layout that fills its packet. Handles
// must count up from "1" across the connection. `servedToEnd` tells whether
// serve() reported success, which it must exactly when the input ended at a
// packet boundary. Aborts on the first fault.
void checkReplies(std::span<const uint8_t> input, std::span<const uint8_t> output,
                  bool servedToEnd);

}  // namespace fuzzing
