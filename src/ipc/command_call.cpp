#include "src/ipc/command_call.h"

#include <fmt/format.h>

#include "src/crypto/secret_bytes.h"
#include "src/ipc/json_wipe.h"

namespace ostrel::ipc {

void wipe_body(RequestBody& body) noexcept {
  if (auto* json = std::get_if<Json>(&body)) {
    wipe_json(*json);
  } else if (auto* raw = std::get_if<RawBytes>(&body)) {
    crypto::wipe(raw->data);
  }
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
