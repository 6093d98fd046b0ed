// One request as a command handler sees it: the command name, its body and
// the application handle. Handlers read their parameters through it, in the
// order of the command's parameter list; the first one that fails ends the
// handler with that failure:
//
//   auto svc = call.state<ContactsService>("contactsService");
//   if (!svc) co_return svc.error();
//   auto peer_id = call.arg<std::string>("peerId");
//   if (!peer_id) co_return peer_id.error();
//   auto limit = call.optional_arg<std::int64_t>("limit");
//   if (!limit) co_return limit.error();
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/ipc/app_handle.h"
#include "src/ipc/arg_reader.h"
#include "src/ipc/command_failure.h"

namespace ostrel::ipc {

// A body sent as raw bytes instead of JSON.
struct RawBytes {
  std::string data;
};

// A body the transport could not take (nested too deeply, say): every
// argument read fails with `reason`.
struct RefusedBody {
  std::string reason;
};

// A key given more than once in one object of a JSON text: the object (inside
// the parsed value, which kept the last value given) and the key's entry.
struct RepeatedKey {
  const Json::object_t* object = nullptr;
  std::size_t entry = 0;
};

// JSON arguments read from the page's text, with the keys it repeated.
struct ParsedBody {
  Json value;
  std::vector<RepeatedKey> repeated;
};

// What the page sent: JSON arguments (an object keyed by camelCase names) or
// raw bytes. A Call holds a ParsedBody's value as its Json body.
using RequestBody = std::variant<Json, RawBytes, RefusedBody, ParsedBody>;

// Overwrites the texts and bytes of `body` (it may hold a passphrase) and
// leaves it empty.
void wipe_body(RequestBody& body) noexcept;

class Call {
 public:
  // `app` outlives the call.
  Call(std::string command, RequestBody body, AppHandle& app);
  Call(Call&&) = default;
  Call& operator=(Call&&) = delete;
  // The body is wiped when the request is done.
  ~Call() { wipe_body(body_); }

  const std::string& command() const { return command_; }
  const RequestBody& body() const { return body_; }
  AppHandle& app() { return app_; }

  // The shared object registered under `key`; refused with the
  // "state not managed" text when set-up registered none.
  template <class T>
  Extracted<std::shared_ptr<T>> state(std::string_view key) {
    if (auto obj = app_.state().get<T>(key)) {
      return obj;
    }
    return state_not_managed(key);
  }

  // A required argument: the member named exactly `key`, read as T.
  template <class T>
  Extracted<T> arg(std::string_view key) {
    const Json* v = nullptr;
    if (auto f = member(key, v)) {
      return std::move(*f);
    }
    if (v == nullptr) {
      return invalid_args(key, missing_key_reason(key));
    }
    T out{};
    if (auto reason = ArgReader<T>::read(*v, out)) {
      return invalid_args(key, *reason);
    }
    return out;
  }

  // An optional argument: absent or null reads as nullopt; any other value
  // must have the type.
  template <class T>
  Extracted<std::optional<T>> optional_arg(std::string_view key) {
    const Json* v = nullptr;
    if (auto f = member(key, v)) {
      return std::move(*f);
    }
    if (v == nullptr || v->is_null()) {
      return std::optional<T>{};
    }
    T out{};
    if (auto reason = ArgReader<T>::read(*v, out)) {
      return invalid_args(key, *reason);
    }
    return std::optional<T>(std::move(out));
  }

  // The first of `keys` that the page's text gave more than once in
  // `object`, a value inside the body; nullopt when none was (and for a
  // body that was not read from text).
  std::optional<std::string_view> repeated_key(const Json& object, std::span<const std::string_view> keys) const;

  // "invalid args `key` for command `name`: reason"
  CommandFailure invalid_args(std::string_view key, std::string_view reason) const;

 private:
  // Finds the member `key` of a JSON body (null out when absent); a raw-bytes
  // body is refused.
  std::optional<CommandFailure> member(std::string_view key, const Json*& out) const;
  std::string missing_key_reason(std::string_view key) const;
  CommandFailure state_not_managed(std::string_view key) const;

  std::string command_;
  RequestBody body_;
  std::vector<RepeatedKey> repeated_;
  AppHandle& app_;
};

}  // namespace ostrel::ipc
