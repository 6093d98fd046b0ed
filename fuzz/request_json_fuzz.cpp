// Differential: the request parser must accept exactly the texts nlohmann
// accepts and give the same value, number types included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "src/ipc/request_json.h"
#include "tests/ipc/json_same.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::ipc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json expected = Json::parse(text.begin(), text.end(), nullptr, false);

  const auto whole = parse_bounded_json(text, std::numeric_limits<std::size_t>::max());
  if (whole.value.is_discarded() != expected.is_discarded()) std::abort();
  if (!expected.is_discarded() && !testing::same_json(whole.value, expected)) std::abort();

  // With the usual bound, validity is the same and shallow texts are whole.
  const auto bounded = parse_bounded_json(text);
  if (bounded.value.is_discarded() != expected.is_discarded()) std::abort();
  if (!expected.is_discarded() && !bounded.too_deep && !testing::same_json(bounded.value, expected)) std::abort();
  return 0;
}
