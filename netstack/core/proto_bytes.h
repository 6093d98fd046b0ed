// The wire bytes of a generated protobuf message.
#pragma once

#include "netstack/core/bytes.h"

namespace netstack {

// Serialises `msg` without checking that its required fields are set.
template <class Msg>
Bytes proto_bytes(const Msg& msg) {
  Bytes out(msg.ByteSizeLong());
  msg.SerializePartialToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

}  // namespace netstack
