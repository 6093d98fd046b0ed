#include "src/ipc/request_json.h"

#include <vector>

#include <fmt/format.h>

namespace ostrel::ipc {
namespace {

// Builds the value like nlohmann's own DOM parser, but past `max_depth`
// only counts the levels it skips.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }  // never in a JSON text
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(string_t& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;
  bool too_deep = false;

 private:
  bool value(Json v) {
    put(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (skipped_ > 0 || open_.size() >= max_depth_) {
      ++skipped_;
      too_deep = true;
      return true;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }
  // Places `v` in the open container (or as the root); null while skipping.
  // A pointer stays valid while its container is open: nothing is added to
  // the parent of an open container.
  Json* put(Json v) {
    if (skipped_ > 0) return nullptr;
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  const std::size_t max_depth_;
  std::vector<Json*> open_;
  std::size_t skipped_ = 0;  // levels open beyond the bound
  std::string key_;
};

}  // namespace

BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth) {
  BoundedBuilder builder(max_depth);
  if (!Json::sax_parse(text, &builder)) return {Json(Json::value_t::discarded), false};
  return {std::move(builder.root), builder.too_deep};
}

RefusedBody too_deep_body() {
  return RefusedBody{fmt::format("the arguments are nested deeper than {} levels", codec::kMaxJsonDepth)};
}

}  // namespace ostrel::ipc
