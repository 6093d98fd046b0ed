#include "src/ipc/request_json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/crypto/secret_bytes.h"
#include "src/ipc/json_scanner.h"
#include "src/ipc/json_wipe.h"
#include "src/ipc/wiping_allocator.h"

namespace ostrel::ipc {
namespace {

// Arrays of at least this many numbers, all 0 to 255, are kept as bytes.
constexpr std::size_t kByteRunMin = 65536;

Json string_value(std::string_view s) {
  Json v(Json::value_t::string);
  v.get_ref<Json::string_t&>().assign(s.data(), s.size());  // one exact allocation, no growth
  return v;
}

// Builds the value from the scanner's tokens without recursion. Containers
// past `max_depth` are checked but only counted; one bit per open level says
// whether it is an object. A long array of byte values (media sent as
// numbers) becomes one binary value instead of a value per number; a plain
// one is read by the scanner in one go.
//
// An object's members gather in scratch space and move into the object, in
// one allocation, when it closes: an object that grew in place would copy
// its values (a passphrase among them) each time it reallocated, since its
// entries cannot be moved. So nothing of a value is ever copied, and an
// object never changes address once closed.
class BoundedParser {
 public:
  BoundedParser(std::string_view text, std::size_t max_depth) : scanner_(text), max_depth_(max_depth) {}
  ~BoundedParser() {
    crypto::wipe(key_);
    for (auto& level : objects_) {
      for (auto& m : level.members) wipe_json(m.second);
    }
  }

  bool parse() {
    JsonToken t = scanner_.next();
    for (;;) {
      // A value is expected at `t`.
      switch (t) {
        case JsonToken::BeginArray:
          if (keeps_next_level() && scanner_.byte_run(kByteRunMin, bytes_)) {
            put(Json::binary(std::move(bytes_)));
            bytes_ = {};
            break;
          }
          open(false);
          t = scanner_.next();
          if (t == JsonToken::EndArray) break;
          continue;
        case JsonToken::BeginObject:
          open(true);
          t = scanner_.next();
          if (t == JsonToken::EndObject) break;
          if (!read_key(t)) return false;
          t = scanner_.next();
          continue;
        case JsonToken::String: put(string_value(scanner_.string())); break;
        case JsonToken::Integer: put(Json(scanner_.integer())); break;  // "-0" too: it keeps its type
        case JsonToken::Unsigned:
          if (in_byte_run() && scanner_.unsigned_value() <= 255) {
            run_.push_back(static_cast<std::uint8_t>(scanner_.unsigned_value()));
          } else {
            put(Json(scanner_.unsigned_value()));
          }
          break;
        case JsonToken::Float: put(Json(scanner_.float_value())); break;
        case JsonToken::True: put(Json(true)); break;
        case JsonToken::False: put(Json(false)); break;
        case JsonToken::Null: put(Json(nullptr)); break;
        default: return false;
      }
      // A value (or an empty container, still open) has just ended.
      if (t == JsonToken::EndArray || t == JsonToken::EndObject) close();
      for (;;) {
        if (kinds_.empty()) return scanner_.next() == JsonToken::EndOfInput;
        const bool object = kinds_.back();
        t = scanner_.next();
        if (t == JsonToken::ValueSeparator) {
          t = scanner_.next();
          if (object) {
            if (!read_key(t)) return false;
            t = scanner_.next();
          }
          break;
        }
        if (t != (object ? JsonToken::EndObject : JsonToken::EndArray)) return false;
        close();
      }
    }
  }

  Json root;
  bool too_deep = false;
  std::vector<RepeatedKey> repeated;

 private:
  // `t` must be a key; then a name separator follows.
  bool read_key(JsonToken t) {
    if (t != JsonToken::String) return false;
    if (skipped_ == 0) key_.assign(scanner_.string());
    return scanner_.next() == JsonToken::NameSeparator;
  }

  bool keeps_next_level() const { return skipped_ == 0 && open_.size() < max_depth_; }
  bool in_byte_run() const { return run_open_ && skipped_ == 0; }

  void open(bool object) {
    kinds_.push_back(object);
    if (!keeps_next_level()) {
      ++skipped_;  // a run of bytes around it goes on
      too_deep = true;
      return;
    }
    open_.push_back(put(object ? Json::object() : Json::array()));
    if (object) objects_.emplace_back();
    if (!object) {
      // The innermost array may be all bytes until something else comes.
      run_open_ = true;
      run_.clear();
    }
  }

  void close() {
    const bool object = kinds_.back();
    kinds_.pop_back();
    if (skipped_ > 0) {
      --skipped_;
      return;
    }
    if (object) fill_object();
    if (!object && run_open_) {
      if (run_.size() >= kByteRunMin) {
        *open_.back() = Json::binary(std::move(run_));
        run_ = {};
      } else {
        spill_run();
      }
      run_open_ = false;
    }
    open_.pop_back();
  }

  // Moves the innermost object's members into it and notes its repeated keys.
  void fill_object() {
    ObjectLevel& level = objects_.back();
    auto& members = open_.back()->get_ref<Json::object_t&>();
    members.reserve(level.members.size());
    for (auto& [key, value] : level.members) members.emplace_back(std::move(key), std::move(value));
    for (std::size_t entry : level.repeated) repeated.push_back(RepeatedKey{&members, entry});
    objects_.pop_back();
  }

  // The run so far as numbers in its array; the array is no longer all bytes.
  void spill_run() {
    if (!run_open_) return;
    run_open_ = false;
    Json& array = *open_.back();
    array.get_ref<Json::array_t&>().reserve(run_.size());
    for (std::uint8_t b : run_) array.push_back(Json(static_cast<Json::number_unsigned_t>(b)));
    run_.clear();
  }

  // Places `v` in the open container (or as the root); null while skipping.
  // A pointer stays valid while its container is open: nothing is added to
  // the parent of an open container.
  Json* put(Json v) {
    if (skipped_ > 0) {
      wipe_json(v);
      return nullptr;
    }
    spill_run();
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    ObjectLevel& level = objects_.back();
    // Keys are compared in place, without a copy.
    auto it = std::find_if(level.members.begin(), level.members.end(), [&](const Member& m) { return m.first == key_; });
    if (it != level.members.end()) {
      // A repeated key keeps the last value, and is noted.
      const auto entry = static_cast<std::size_t>(it - level.members.begin());
      if (std::find(level.repeated.begin(), level.repeated.end(), entry) == level.repeated.end()) {
        level.repeated.push_back(entry);
      }
      wipe_json(it->second);
      it->second = std::move(v);
      return &it->second;
    }
    level.members.emplace_back(key_, std::move(v));
    return &level.members.back().second;
  }

  using Member = std::pair<std::string, Json>;
  // An open object: its members so far and the entries given again.
  struct ObjectLevel {
    std::vector<Member, WipingAllocator<Member>> members;
    std::vector<std::size_t> repeated;
  };

  JsonScanner scanner_;
  const std::size_t max_depth_;
  std::vector<bool> kinds_;  // every open level: true for an object
  std::vector<Json*> open_;  // the levels kept
  std::vector<ObjectLevel> objects_;  // the objects kept and open, innermost last
  std::size_t skipped_ = 0;  // levels open beyond the bound
  std::string key_;
  bool run_open_ = false;  // the innermost open array has held only bytes so far
  std::vector<std::uint8_t> run_;
  std::vector<std::uint8_t> bytes_;  // a plain run read in one go
};

}  // namespace

BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth) {
  BoundedParser parser(text, max_depth);
  if (!parser.parse()) {
    wipe_json(parser.root);
    return {Json(Json::value_t::discarded), false, {}};
  }
  return {std::move(parser.root), parser.too_deep, std::move(parser.repeated)};
}

RefusedBody too_deep_body() {
  return RefusedBody{fmt::format("the arguments are nested deeper than {} levels", codec::kMaxJsonDepth)};
}

}  // namespace ostrel::ipc
