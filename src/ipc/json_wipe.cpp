/*
 * Walks a JSON value with an explicit work list, overwriting strings and byte arrays in place,
 * then sets the root to null.
 */
#include "src/ipc/json_wipe.h"

#include <vector>

#include "src/crypto/secret_bytes.h"

namespace ostrel::ipc {
namespace {

template <class J>
void wipe_strings(J& root) noexcept {
  try {
    std::vector<J*> todo{&root};
    while (!todo.empty()) {
      J* v = todo.back();
      todo.pop_back();
      if (v->is_string()) {
        crypto::wipe(v->template get_ref<typename J::string_t&>());
      } else if (v->is_binary()) {
        auto& bytes = v->get_binary();
        crypto::wipe(bytes.data(), bytes.size());
      } else if (v->is_structured()) {
        for (auto it = v->begin(); it != v->end(); ++it) todo.push_back(&it.value());
      }
    }
  } catch (...) {
    // Only the work list can fail to grow; what was reached is wiped.
  }
  // This releases the tree, so it must come after the walk, whose pointers lead into it.
  root = nullptr;
}

}  // namespace

void wipe_json(nlohmann::ordered_json& v) noexcept { wipe_strings(v); }
void wipe_json(nlohmann::json& v) noexcept { wipe_strings(v); }

}  // namespace ostrel::ipc
