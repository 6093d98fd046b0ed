// Reading one command argument as the type its body expects.
//
// ArgReader<T>::read(value, out) returns an empty optional on success, or the
// reason the value was refused: the JSON type found and the type expected
// ("invalid type: string \"x\", expected i64"), or a value that does not fit
// ("invalid value: integer `-1`, expected u32"). Integers are range-checked,
// never truncated; a floating-point number is not an integer.
//
// A command family adds a reader for a record argument by specialising
// ArgReader for its type in its own header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::ipc {

using Json = nlohmann::ordered_json;
using ArgError = std::optional<std::string>;

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map": how a refusal names the value it found.
std::string describe_json_value(const Json& v);
// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Json& v, std::string_view expected);

template <class T>
struct ArgReader;  // specialise for each argument type

template <>
struct ArgReader<std::string> {
  static ArgError read(const Json& v, std::string& out);
};
template <>
struct ArgReader<bool> {
  static ArgError read(const Json& v, bool& out);
};
template <>
struct ArgReader<std::int32_t> {
  static ArgError read(const Json& v, std::int32_t& out);
};
template <>
struct ArgReader<std::uint32_t> {
  static ArgError read(const Json& v, std::uint32_t& out);
};
template <>
struct ArgReader<std::int64_t> {
  static ArgError read(const Json& v, std::int64_t& out);
};
template <>
struct ArgReader<std::uint64_t> {
  static ArgError read(const Json& v, std::uint64_t& out);
};
template <>
struct ArgReader<std::uint8_t> {
  static ArgError read(const Json& v, std::uint8_t& out);
};
template <>
struct ArgReader<double> {
  static ArgError read(const Json& v, double& out);
};
// Any JSON value, taken as it is.
template <>
struct ArgReader<Json> {
  static ArgError read(const Json& v, Json& out);
};

// A JSON object (a map from texts to values).
struct JsonObject {
  Json value;
};
template <>
struct ArgReader<JsonObject> {
  static ArgError read(const Json& v, JsonObject& out);
};

// A sequence of T: every element must read as T. Byte arrays are
// std::vector<std::uint8_t> (numbers 0 to 255).
template <class T>
struct ArgReader<std::vector<T>> {
  static ArgError read(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) {
      return invalid_type(v, "a sequence");
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      T x{};
      if (auto err = ArgReader<T>::read(item, x)) {
        return err;
      }
      out.push_back(std::move(x));
    }
    return std::nullopt;
  }
};

}  // namespace ostrel::ipc
