// JSON texts that arrive from the page (command bodies, WebSocket and window
// messages). Nesting is bounded: containers deeper than the bound are left
// out of the value and the result says so, so no deep value is ever built,
// copied, written or destroyed by recursion. The parser keeps one bit per
// open level, so even a body of nothing but brackets costs little.
// A text may carry a secret: the parser's scratch space is overwritten before
// it is released, and so is the value when the result goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/codec/json_reader.h"
#include "src/ipc/command_call.h"
#include "src/ipc/json_wipe.h"

namespace ostrel::ipc {

struct BoundedJson {
  Json value;              // discarded (is_discarded()) when the text is not JSON
  bool too_deep = false;   // containers past the bound were left out
  // Keys given more than once in one object; the value holds the last one.
  std::vector<RepeatedKey> repeated;

  ~BoundedJson() { wipe_json(value); }
};

// Parses `text` (one JSON value, nothing after it) keeping at most
// `max_depth` nested arrays and objects.
BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth = codec::kMaxJsonDepth);

// The body of a command whose arguments were nested too deeply: every
// argument read fails with the dispatcher's argument error.
RefusedBody too_deep_body();

}  // namespace ostrel::ipc
