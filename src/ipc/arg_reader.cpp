/*
 * Converts JSON argument values to C++ types, or explains the refusal in words. The typed readers
 * test the JSON type first and write to out only on acceptance. All integer widths go through
 * read_integer, and refusals name the value they found through describe_json_value.
 */
#include "src/ipc/arg_reader.h"

#include <limits>

#include <fmt/format.h>

namespace ostrel::ipc {
namespace {

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}

// Reads any JSON integer into [lo, hi]; a float or another type is refused.
template <class T>
ArgError read_integer(const Json& v, T& out, std::string_view expected) {
  // Unsigned values come first because is_number_integer is true for them as well, and one above
  // the int64 maximum would turn negative if read as signed. For a u8, 300 is greater than 255 and
  // is refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return invalid_value(v, expected);
    }
    out = static_cast<T>(u);
    return std::nullopt;
  }
  // Reached by negative numbers, and by non-negative ones that were stored as signed.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast: -1 would become 18446744073709551615, which fits a
      // u64.
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
        return invalid_value(v, expected);
      }
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return invalid_value(v, expected);
      }
    }
    out = static_cast<T>(i);
    return std::nullopt;
  }
  return invalid_type(v, expected);
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // dump adds the quotes and escapes the content, so a text with quotes or line breaks stays
      // readable on one line.
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

ArgError ArgReader<std::string>::read(const Json& v, std::string& out) {
  if (!v.is_string()) {
    return invalid_type(v, "a string");
  }
  out = v.get_ref<const Json::string_t&>();
  return std::nullopt;
}

ArgError ArgReader<bool>::read(const Json& v, bool& out) {
  if (!v.is_boolean()) {
    return invalid_type(v, "a boolean");
  }
  out = v.get<bool>();
  return std::nullopt;
}

ArgError ArgReader<std::int32_t>::read(const Json& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
ArgError ArgReader<std::uint32_t>::read(const Json& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
ArgError ArgReader<std::int64_t>::read(const Json& v, std::int64_t& out) { return read_integer(v, out, "i64"); }
ArgError ArgReader<std::uint64_t>::read(const Json& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
ArgError ArgReader<std::uint8_t>::read(const Json& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }

ArgError ArgReader<double>::read(const Json& v, double& out) {
  // Integers are accepted too, so 5 reads as 5.0. Beyond 2^53 they may be rounded:
  // 9007199254740993 becomes 9007199254740992.
  if (!v.is_number()) {
    return invalid_type(v, "f64");
  }
  out = v.get<double>();
  return std::nullopt;
}

ArgError ArgReader<Json>::read(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}

ArgError ArgReader<JsonObject>::read(const Json& v, JsonObject& out) {
  // Arrays and null are refused, so whoever receives a JsonObject from here can look up keys
  // without testing the type again.
  if (!v.is_object()) {
    return invalid_type(v, "a map");
  }
  out.value = v;
  return std::nullopt;
}

}  // namespace ostrel::ipc
