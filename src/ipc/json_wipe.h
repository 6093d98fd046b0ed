// Overwriting the texts of a parsed JSON value before it is released, so a
// secret sent in a request (a passphrase) does not stay in freed memory.
#pragma once

#include <nlohmann/json.hpp>

namespace ostrel::ipc {

// Overwrites every string value (and byte array) inside `v` with zeros, then
// sets `v` to null. Object keys are names, not secrets, and are left as they
// are. Works without recursion, so any depth is fine.
void wipe_json(nlohmann::ordered_json& v) noexcept;
void wipe_json(nlohmann::json& v) noexcept;

}  // namespace ostrel::ipc
