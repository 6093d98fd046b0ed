/*
 * Holds one request's body while its handler reads parameters from it, and words the failures
 * those reads produce. The argument templates go through one member lookup, which separates a body
 * that cannot be read at all from a key that is merely absent. Notes about repeated keys refer to
 * objects by address, so the body must stay in place once the call is built.
 */
#include "src/ipc/command_call.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/crypto/secret_bytes.h"
#include "src/ipc/json_wipe.h"

namespace ostrel::ipc {

// A refused body holds just a reason text and is left as it is.
void wipe_body(RequestBody& body) noexcept {
  if (auto* json = std::get_if<Json>(&body)) {
    wipe_json(*json);
  } else if (auto* parsed = std::get_if<ParsedBody>(&body)) {
    wipe_json(parsed->value);
  } else if (auto* raw = std::get_if<RawBytes>(&body)) {
    crypto::wipe(raw->data);
  }
}

Call::Call(std::string command, RequestBody body, AppHandle& app)
    : command_(std::move(command)), body_(std::move(body)), app_(app) {
  // After this step body_ is never a ParsedBody, which the std::get<Json> in member relies on.
  if (auto* parsed = std::get_if<ParsedBody>(&body_)) {
    // Moving keeps the objects where they are, so the notes stay valid.
    repeated_ = std::move(parsed->repeated);
    // The value is moved out first because parsed points into body_, and assigning to body_
    // destroys what it held.
    Json value = std::move(parsed->value);
    body_ = std::move(value);
  }
}

std::optional<std::string_view> Call::repeated_key(const Json& object,
                                                   std::span<const std::string_view> keys) const {
  if (!object.is_object()) return std::nullopt;
  const auto* members = &object.get_ref<const Json::object_t&>();
  std::optional<std::size_t> first;
  for (const auto& r : repeated_) {
    // Objects are matched by address, not by content, so an equal copy of an object finds no
    // repeats.
    if (r.object != members || r.entry >= members->size()) continue;
    const std::string& key = (members->begin() + static_cast<std::ptrdiff_t>(r.entry))->first;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    // The notes may come in any order; with matches at entries 3 and 1, the key at entry 1 is
    // reported.
    if (!first || r.entry < *first) first = r.entry;
  }
  if (!first) return std::nullopt;
  return std::string_view((members->begin() + static_cast<std::ptrdiff_t>(*first))->first);
}

CommandFailure Call::invalid_args(std::string_view key, std::string_view reason) const {
  return CommandFailure::text(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

std::optional<CommandFailure> Call::member(std::string_view key, const Json*& out) const {
  out = nullptr;
  if (std::holds_alternative<RawBytes>(body_)) {
    return invalid_args(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         command_, key));
  }
  if (const auto* refused = std::get_if<RefusedBody>(&body_)) return invalid_args(key, refused->reason);
  const Json& body = std::get<Json>(body_);
  // A body that is not an object leaves out null without a failure: a required argument then
  // reports a missing key and an optional one reads as nullopt.
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) {
      out = &*it;
    }
  }
  return std::nullopt;
}

std::string Call::missing_key_reason(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

CommandFailure Call::state_not_managed(std::string_view key) const {
  return CommandFailure::text(fmt::format(
      "state not managed for field `{}` on command `{}`. Register this state at set-up before the command is used.",
      key, command_));
}

}  // namespace ostrel::ipc
