// Feeds arbitrary bytes to the lenient value-tree reader, then through the
// tagged-envelope split and a record with every field kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/codec/cbor_value_reader.h"

// Passes the input through three stages, each fed by the one before: bytes to a value tree, the
// tree to a tag and body, and the body to a record of ten fields. Input refused at one of the
// first two stages ends the run early. No result is compared, so only a crash, a hang or a
// sanitizer report counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::codec;
  auto tree = read_cbor_value_tree(std::span<const std::uint8_t>(data, size));
  if (!tree) return 0;
  (void)describe_cbor_value(tree->root);
  static constexpr std::string_view variants[] = {"manifest", "post", "error"};
  // Moves the root out of the tree, so it has to be described before this point.
  auto tagged = split_cbor_tagged(std::move(tree->root), "internally tagged enum Message", variants);
  if (!tagged) return 0;
  // Adapts readers with different result types to the one signature a field takes, keeping the
  // error and discarding the value.
  auto drop = [](auto reader) {
    return [reader](const CborValue& v) -> CborDecodeStatus {
      auto r = reader(v);
      if (!r) return r.error();
      return {};
    };
  };
  CborRecordField fields[] = {
      {"t", false, drop(cbor_as_text)},         {"o", true, drop(cbor_as_optional_text)},
      {"b", false, drop(cbor_as_bool)},         {"w", false, drop(cbor_as_u32)},
      {"u", false, drop(cbor_as_u64)},          {"i", false, drop(cbor_as_i64)},
      {"s", false, drop(cbor_as_byte_vector)},  {"l", false, drop(cbor_as_text_list)},
      {"c", false, drop(cbor_as_cursor)},
      {"p", false, [](const CborValue& v) {
         // Runs a nested record read on each element, so a body such as {"p": [{"x": 5}]} reaches
         // the reader one level further down.
         return cbor_for_each_element(v, [](const CborValue& e) -> CborDecodeStatus {
           CborRecordField inner[] = {{"x", false, [](const CborValue& x) -> CborDecodeStatus {
             auto r = cbor_as_u64(x);
             if (!r) return r.error();
             return {};
           }}};
           return read_cbor_value_record(e, {"struct Inner", "struct Inner with 1 element"}, inner);
         });
       }},
  };
  (void)read_cbor_value_record(tagged->body, {"struct variant Message::Any", "struct variant Message::Any with 10 elements"},
                         fields);
  return 0;
}
