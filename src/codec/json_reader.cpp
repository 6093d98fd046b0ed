/*
 * Turns JSON text or an existing nlohmann value into a JsonNode tree, then reads records out of
 * that tree. For text, JsonDocument::parse feeds the SAX parser through a CountingIterator, and
 * TreeBuilder stamps each node with the byte count reached when its event arrives; for a value,
 * convert walks it recursively and leaves the offsets at 0. read_json_record matches nodes against
 * a list of JsonField entries, whose callbacks check the kind and write to the caller's variables.
 * Errors raised through error_at carry a line and column only when the document came from text.
 */
#include "src/codec/json_reader.h"

#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::codec {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The bytes that can occur in a JSON number; TreeBuilder::number uses this to tell whether the
// last counted byte still belongs to the number.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Counts the bytes the parser pulls, so each event knows where it stands.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The counter is held by address, so copies of the iterator made inside the parser keep adding
  // to the same total.
  CountingIterator(const char* p, std::size_t* count) : p_(p), count_(count) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (count_ != nullptr) ++*count_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only positions are compared, so the counting start iterator can meet an end iterator that has
  // no counter.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* count_ = nullptr;
};

// Builds the tree, keeping repeated keys and end offsets.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  // `consumed` stays a reference because the count moves on between events; both it and the text
  // must outlive the builder.
  TreeBuilder(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  bool null() { return value(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return value(std::move(n));
  }
  bool number_integer(std::int64_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Integer;
    n.integer = v;
    return number(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.uinteger = v;
    return number(std::move(n));
  }
  bool number_float(double v, const std::string&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.number = v;
    return number(std::move(n));
  }
  bool string(std::string& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.string = std::move(s);
    return value(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool key(std::string& k) {
    // Fills the slot of the innermost open object. The key waits there, with its own offset, until
    // attach joins it to the finished value, so a repeated key simply yields another member.
    keys_.back() = JsonMember{std::move(k), consumed_, JsonNode{}};
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    const std::size_t at = consumed_;
    // The root value is already complete, so whatever the parser objects to now comes after it.
    if (done_) {
      error_ = Failure{"trailing characters", at};
      return false;
    }
    // A closing bracket was refused: look back past white space for a comma. For "[1,]" the count
    // is 4, i starts at 3 on the bracket, and text_[2] is the comma, so the error is "trailing
    // comma" at offset 4.
    if (!last_token.empty() && (last_token.back() == ']' || last_token.back() == '}') && at >= 2) {
      std::size_t i = at - 1;  // the closing bracket
      while (i > 0 && is_json_space(text_[i - 1])) --i;
      if (i > 0 && text_[i - 1] == ',') {
        error_ = Failure{"trailing comma", at};
        return false;
      }
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <text>"
    std::string what = ex.what();
    // Searching from "parse error" with a space skips the "parse_error" in the bracketed prefix,
    // so the cut falls after the line and column. If the pattern is not found, the whole message
    // is kept.
    const auto colon = what.find(": ", what.find("parse error"));
    error_ = Failure{colon == std::string::npos ? what : what.substr(colon + 2), at};
    return false;
  }

  struct Failure {
    std::string message;
    std::size_t offset = 0;
  };
  std::optional<Failure> error_;
  JsonNode root_;
  bool done_ = false;

 private:
  bool number(JsonNode n) {
    // The lexer reads one byte past a number unless the text ended there.
    std::size_t end = consumed_;
    // Traced: in "12," the count is 3 when the event arrives and text_[2] is a comma, so the end
    // becomes 2; in "12" the count is 2 and text_[1] is a digit, so it stays 2.
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    n.end = end;
    return attach(std::move(n));
  }
  bool value(JsonNode n) {
    n.end = consumed_;
    return attach(std::move(n));
  }
  bool open(JsonNode::Kind kind) {
    // open_ holds the containers not yet closed, so 128 nested levels pass and the 129th is
    // refused. Returning false makes the parser stop.
    if (open_.size() >= kMaxJsonDepth) {
      error_ = Failure{"recursion limit exceeded", consumed_};
      return false;
    }
    JsonNode n;
    n.kind = kind;
    open_.push_back(std::move(n));
    // Arrays get a key slot too, though they never use it, so that keys_.back() always belongs to
    // open_.back().
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The finished container must leave both stacks before attach runs, because attach takes
    // open_.back() as the parent.
    JsonNode n = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    n.end = consumed_;
    return attach(std::move(n));
  }
  bool attach(JsonNode n) {
    // With no container open, this value is the root; done_ then makes parse_error report later
    // input as trailing.
    if (open_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    JsonNode& parent = open_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      JsonMember& m = keys_.back();
      parent.members.push_back(JsonMember{std::move(m.key), m.key_end, std::move(n)});
    }
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::vector<JsonNode> open_;
  std::vector<JsonMember> keys_;
};

// Copies a parsed value into the tree, giving up at the first nested failure. `depth` counts the
// containers around `v`, so the root is called with 0 and the nesting limit matches the one for
// text.
JsonResult<JsonNode> convert(const nlohmann::json& v, std::size_t depth) {
  using json = nlohmann::json;
  JsonNode n;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      break;
    case json::value_t::boolean:
      n.kind = JsonNode::Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case json::value_t::number_integer:
      n.kind = JsonNode::Kind::Integer;
      n.integer = v.get<std::int64_t>();
      // A value built from a signed integer can be non-negative and still have the signed type.
      // Storing it as Unsigned keeps Kind::Integer for negative numbers here.
      if (n.integer >= 0) {
        n.kind = JsonNode::Kind::Unsigned;
        n.uinteger = static_cast<std::uint64_t>(n.integer);
      }
      break;
    case json::value_t::number_unsigned:
      n.kind = JsonNode::Kind::Unsigned;
      n.uinteger = v.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      n.kind = JsonNode::Kind::Float;
      n.number = v.get<double>();
      break;
    case json::value_t::string:
      n.kind = JsonNode::Kind::String;
      n.string = v.get<std::string>();
      break;
    case json::value_t::binary:
      return JsonError{"invalid type: byte array", std::nullopt};
    case json::value_t::array:
    case json::value_t::object: {
      if (depth >= kMaxJsonDepth) return JsonError{"recursion limit exceeded", std::nullopt};
      if (v.is_array()) {
        n.kind = JsonNode::Kind::Array;
        for (const auto& item : v) {
          auto c = convert(item, depth + 1);
          if (!c) return c.error();
          n.items.push_back(std::move(*c));
        }
      } else {
        n.kind = JsonNode::Kind::Object;
        for (const auto& [k, item] : v.items()) {
          auto c = convert(item, depth + 1);
          if (!c) return c.error();
          n.members.push_back(JsonMember{k, 0, std::move(*c)});
        }
      }
      break;
    }
  }
  return n;
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // A whole number may be formatted without a fraction, so 5 becomes "5.0" and cannot be mistaken
  // for an integer in a message. The "n" in the set leaves "inf" and "nan" as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string JsonError::text() const {
  if (!at) return message;
  return fmt::format("{} at line {} column {}", message, at->line, at->column);
}

std::string JsonNode::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean);
    case Kind::Integer: return fmt::format("integer `{}`", integer);
    case Kind::Unsigned: return fmt::format("integer `{}`", uinteger);
    case Kind::Float: return fmt::format("floating point `{}`", float_text(number));
    // dump adds the quotes and escapes; the replace handler keeps invalid UTF-8 in the string from
    // throwing while an error message is being built.
    case Kind::String: return fmt::format("string {}", nlohmann::json(string).dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

JsonResult<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument doc;
  doc.text_ = std::string(text);
  doc.from_text_ = true;
  // Views the document's own copy, so the offsets recorded while parsing refer to the same text
  // that error_at searches.
  const std::string_view t = doc.text_;
  // nlohmann skips a byte-order mark; a JSON text has none.
  if (t.size() >= 3 && static_cast<unsigned char>(t[0]) == 0xef && static_cast<unsigned char>(t[1]) == 0xbb &&
      static_cast<unsigned char>(t[2]) == 0xbf) {
    return doc.error_at(1, "expected value");
  }
  std::size_t consumed = 0;
  TreeBuilder builder(t, consumed);
  CountingIterator first(t.data(), &consumed);
  CountingIterator last(t.data() + t.size(), nullptr);
  // sax_parse is strict by default: it also checks that nothing but white space follows the value.
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  // The fallback covers a parse that stopped without the builder recording a reason.
  if (!ok || builder.error_) {
    const auto f = builder.error_.value_or(TreeBuilder::Failure{"invalid JSON", consumed});
    return doc.error_at(f.offset, f.message);
  }
  doc.root_ = std::move(builder.root_);
  return doc;
}

JsonResult<JsonDocument> JsonDocument::from_value(const nlohmann::json& value) {
  JsonDocument doc;
  auto root = convert(value, 0);
  if (!root) return root.error();
  doc.root_ = std::move(*root);
  return doc;
}

JsonPosition JsonDocument::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  JsonPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

JsonError JsonDocument::error_at(std::size_t offset, std::string message) const {
  JsonError e{std::move(message), std::nullopt};
  if (from_text_) e.at = position(offset);
  return e;
}

// `node` must belong to `doc`, since its end offset is looked up in that document's text.
JsonError json_invalid_type(const JsonDocument& doc, const JsonNode& node, std::string_view expected) {
  return doc.error_at(node.end, fmt::format("invalid type: {}, expected {}", node.describe(), expected));
}

JsonStatus read_json_string(const JsonDocument& doc, const JsonNode& node, std::string& out) {
  if (node.kind != JsonNode::Kind::String) return json_invalid_type(doc, node, "a string");
  out = node.string;
  return {};
}

JsonStatus read_json_i64(const JsonDocument& doc, const JsonNode& node, std::int64_t& out) {
  if (node.kind == JsonNode::Kind::Integer) {
    out = node.integer;
    return {};
  }
  if (node.kind == JsonNode::Kind::Unsigned) {
    // Checked before the cast: 9223372036854775807 is the largest value accepted, and one more is
    // refused.
    if (node.uinteger > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return doc.error_at(node.end, fmt::format("invalid value: integer `{}`, expected i64", node.uinteger));
    }
    out = static_cast<std::int64_t>(node.uinteger);
    return {};
  }
  return json_invalid_type(doc, node, "i64");
}

// Object members are handled in input order, so the first bad one decides the error. Fields read
// before a failure have already written their targets, so a caller should not use the record
// unless the status is good.
JsonStatus read_json_record(const JsonDocument& doc, const JsonNode& node, std::string_view struct_name,
                            std::span<JsonField> fields) {
  // Clears marks left by an earlier read, so the same field list can be used again.
  for (auto& f : fields) f.seen = false;
  if (node.kind == JsonNode::Kind::Object) {
    for (const auto& m : node.members) {
      for (auto& f : fields) {
        if (f.name != m.key) continue;
        // Repeats are noticed only for keys in the field list; unknown keys match no field and may
        // repeat.
        if (f.seen) return doc.error_at(m.key_end, fmt::format("duplicate field `{}`", m.key));
        f.seen = true;
        if (auto st = f.read(doc, m.value); !st) return st;
        break;
      }
    }
    for (const auto& f : fields) {
      if (f.required && !f.seen) return doc.error_at(node.end, fmt::format("missing field `{}`", f.name));
    }
    return {};
  }
  if (node.kind == JsonNode::Kind::Array) {
    const std::size_t want = fields.size();
    for (std::size_t i = 0; i < want; ++i) {
      // The array form needs an element for each field, optional ones included; an absent optional
      // value has to be written as null.
      if (i >= node.items.size()) {
        return doc.error_at(node.end, fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                                  struct_name, want));
      }
      fields[i].seen = true;
      if (auto st = fields[i].read(doc, node.items[i]); !st) return st;
    }
    if (node.items.size() > want) {
      if (!doc.from_text()) {
        return JsonError{
            fmt::format("invalid length {}, expected fewer elements in array", node.items.size()), std::nullopt};
      }
      // The reader stops at the comma after the last expected value.
      const std::string_view t = doc.text();
      // Traced for two fields and "[1,2, 3]": the second item ends at 4, where the comma stands; i
      // moves to 5, then past the space to 6, and the error is placed at 7, just after the first
      // byte of the extra value.
      std::size_t i = want == 0 ? 0 : node.items[want - 1].end;
      if (want == 0) {
        // "[" then the first value: the reader stops at that value.
        return doc.error_at(node.items[0].end, "trailing characters");
      }
      while (i < t.size() && t[i] != ',') ++i;
      ++i;
      while (i < t.size() && is_json_space(t[i])) ++i;
      return doc.error_at(i + 1, "trailing characters");
    }
    return {};
  }
  return json_invalid_type(doc, node, fmt::format("struct {}", struct_name));
}

// The callback holds `out` by reference and the field holds `name` as a view, so both must outlive
// the field. Null is refused here as an invalid type.
JsonField json_field(std::string_view name, std::string& out) {
  return JsonField{name, true, [&out](const JsonDocument& d, const JsonNode& n) { return read_json_string(d, n, out); }};
}

JsonField json_field(std::string_view name, std::int64_t& out) {
  return JsonField{name, true, [&out](const JsonDocument& d, const JsonNode& n) { return read_json_i64(d, n, out); }};
}

// Null clears `out`, but a missing key never runs the callback and leaves `out` as the caller set
// it.
JsonField json_field(std::string_view name, std::optional<std::string>& out) {
  return JsonField{name, false, [&out](const JsonDocument& d, const JsonNode& n) -> JsonStatus {
                     if (n.kind == JsonNode::Kind::Null) {
                       out.reset();
                       return {};
                     }
                     // Read into a local first, so a value of the wrong type leaves `out`
                     // unchanged.
                     std::string s;
                     if (auto st = read_json_string(d, n, s); !st) return st;
                     out = std::move(s);
                     return {};
                   }};
}

// Follows the same null and missing-key rules as the optional string; a float such as 1.0 is
// refused, not rounded.
JsonField json_field(std::string_view name, std::optional<std::int64_t>& out) {
  return JsonField{name, false, [&out](const JsonDocument& d, const JsonNode& n) -> JsonStatus {
                     if (n.kind == JsonNode::Kind::Null) {
                       out.reset();
                       return {};
                     }
                     std::int64_t v = 0;
                     if (auto st = read_json_i64(d, n, v); !st) return st;
                     out = v;
                     return {};
                   }};
}

}  // namespace ostrel::codec
