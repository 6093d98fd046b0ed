#include "src/ipc/request_json.h"

#include <random>
#include <vector>

#include <fmt/format.h>

namespace ostrel::ipc {
namespace {

// Arrays of at least this many numbers, all 0 to 255, are kept as bytes.
constexpr std::size_t kByteRunMin = 65536;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Long arrays of byte values read by a plain scan rather than by the JSON
// lexer (which takes a number at a time through strtoull): each is cut out
// of the text and a string token stands in its place, "\u0001" + a random
// tag + its index, which the builder turns back into the bytes.
struct CutRuns {
  std::string tag;  // decoded form: "\x01" + random hex + ":"
  std::string text;
  std::vector<std::vector<std::uint8_t>> runs;

  Json take(const std::string& token) {
    const std::size_t index = std::stoul(token.substr(tag.size()));
    return Json::binary(std::move(runs.at(index)));
  }
};

// The bytes of the array opening at text[at] when it holds at least
// kByteRunMin numbers 0 to 255 written plainly (no sign, fraction, exponent
// or leading zero) and nothing else; `end` is then just past its "]".
bool scan_byte_run(std::string_view text, std::size_t at, std::vector<std::uint8_t>& out, std::size_t& end) {
  out.clear();
  std::size_t i = at + 1;
  auto skip_space = [&] {
    while (i < text.size() && is_json_space(text[i])) ++i;
  };
  skip_space();
  while (true) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned value = static_cast<unsigned>(text[i++] - '0');
    if (value != 0) {
      for (int digits = 1; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++digits) {
        value = value * 10 + static_cast<unsigned>(text[i++] - '0');
      }
    }
    if (value > 255) return false;
    out.push_back(static_cast<std::uint8_t>(value));
    skip_space();
    if (i >= text.size()) return false;
    if (text[i] == ']') break;
    if (text[i] != ',') return false;  // another digit, a fraction, an exponent: not plain
    ++i;
    skip_space();
  }
  end = i + 1;
  return out.size() >= kByteRunMin;
}

// Cuts the long byte arrays out of `text`; false when it holds none.
bool cut_byte_runs(std::string_view text, CutRuns& cut) {
  if (text.size() < 2 * kByteRunMin) return false;
  bool in_string = false;
  std::size_t copied = 0;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    std::size_t end = 0;
    if (c != '[' || !scan_byte_run(text, i, bytes, end)) continue;
    if (cut.runs.empty()) {
      std::random_device random;
      cut.tag = fmt::format("\x01{:08x}{:08x}{:08x}{:08x}:", random(), random(), random(), random());
      cut.text.reserve(text.size() / 2);
    }
    cut.text.append(text.substr(copied, i - copied));
    cut.text += fmt::format("\"\\u0001{}{}\"", std::string_view(cut.tag).substr(1), cut.runs.size());
    cut.runs.push_back(std::move(bytes));
    bytes = {};
    copied = end;
    i = end - 1;
  }
  if (cut.runs.empty()) return false;
  cut.text.append(text.substr(copied));
  return true;
}

// Builds the value like nlohmann's own DOM parser, but past `max_depth`
// only counts the levels it skips. A long array of byte values (media sent
// as numbers) becomes one binary value instead of a value per number.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  BoundedBuilder(std::size_t max_depth, CutRuns* cut) : max_depth_(max_depth), cut_(cut) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) {
    if (v >= 0 && v <= 255 && in_byte_run()) return byte(static_cast<std::uint8_t>(v));
    return value(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) {
    if (v <= 255 && in_byte_run()) return byte(static_cast<std::uint8_t>(v));
    return value(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) {
    if (cut_ && v.starts_with(cut_->tag)) return value(cut_->take(v));
    return value(Json(std::move(v)));
  }
  bool binary(binary_t&) { return false; }  // never in a JSON text
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) {
    // Left out: a run of bytes around it goes on.
    if (skipped_ > 0 || open_.size() >= max_depth_) return open(Json::array());
    open(Json::array());
    // The innermost array may be all bytes until something else comes.
    run_open_ = true;
    run_.clear();
    return true;
  }
  bool key(string_t& k) {
    // A cut run stood where a key must be: the text was not JSON.
    if (cut_ && k.starts_with(cut_->tag)) return false;
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() {
    if (run_open_ && skipped_ == 0) {
      if (run_.size() >= kByteRunMin) {
        *open_.back() = Json::binary(std::move(run_));
        run_ = {};
      } else {
        spill_run();
      }
      run_open_ = false;
    }
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;
  bool too_deep = false;

 private:
  bool in_byte_run() const { return run_open_ && skipped_ == 0; }
  bool byte(std::uint8_t b) {
    run_.push_back(b);
    return true;
  }
  // The run so far as numbers in its array; the array is no longer all bytes.
  void spill_run() {
    if (!run_open_) return;
    run_open_ = false;
    Json& array = *open_.back();
    array.get_ref<Json::array_t&>().reserve(run_.size());
    for (std::uint8_t b : run_) array.push_back(Json(static_cast<number_unsigned_t>(b)));
    run_.clear();
  }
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
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  const std::size_t max_depth_;
  CutRuns* cut_;
  std::vector<Json*> open_;
  std::size_t skipped_ = 0;  // levels open beyond the bound
  std::string key_;
  bool run_open_ = false;  // the innermost open array has held only bytes so far
  std::vector<std::uint8_t> run_;
};

}  // namespace

BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth) {
  CutRuns cut;
  const bool has_runs = cut_byte_runs(text, cut);
  BoundedBuilder builder(max_depth, has_runs ? &cut : nullptr);
  if (!Json::sax_parse(has_runs ? std::string_view(cut.text) : text, &builder)) {
    return {Json(Json::value_t::discarded), false};
  }
  return {std::move(builder.root), builder.too_deep};
}

RefusedBody too_deep_body() {
  return RefusedBody{fmt::format("the arguments are nested deeper than {} levels", codec::kMaxJsonDepth)};
}

}  // namespace ostrel::ipc
