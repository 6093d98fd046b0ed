// Exact equality of two JSON values: same types all the way down (unsigned 5
// is not integer 5, -0.0 is not 0.0), same members in the same order; two
// refusals (discarded values) are the same.
#pragma once

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ostrel::ipc::testing {

inline bool same_json(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_discarded()) return true;  // both refused
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (!a.is_structured()) return a == b;
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (a.is_object() && i.key() != j.key()) return false;
    if (!same_json(i.value(), j.value())) return false;
  }
  return true;
}

}  // namespace ostrel::ipc::testing
