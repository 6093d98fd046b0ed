// Feeds arbitrary bytes to the strict CBOR reader through a record with every
// field kind, then re-encodes what it read and checks the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/codec/cbor_reader.h"
#include "src/codec/cbor_writer.h"

// Reads the input as a record of nine fields and, if that succeeds, writes three of them back and
// checks that they read the same. The input then goes through the variant tag reader and the
// skipper whether or not the record decoded; their results are ignored, so those calls only look
// for crashes and hangs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::codec;
  const std::span<const std::uint8_t> in(data, size);
  std::string text;
  std::int64_t i = 0;
  std::optional<std::uint64_t> u;
  std::optional<std::uint32_t> u32;
  std::optional<bool> flag;
  std::vector<std::uint8_t> bytes;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::uint64_t>> map;
  std::optional<nlohmann::json> json;
  CborField fields[] = {
      cbor_field("t", text), cbor_field("i", i),       cbor_field("u", u),       cbor_field("w", u32),
      cbor_field("f", flag), cbor_field("b", bytes),   cbor_field("l", list),    cbor_field("m", map),
      cbor_field("j", json),
  };
  if (decode_cbor_record(in, fields)) {
    std::vector<std::uint8_t> out;
    CborWriter w(out);
    // The map header states the number of entries, so it must match the three keys written below.
    w.map(3);
    w.key("t"), w.text(text);
    w.key("i"), w.int64(i);
    w.key("b"), w.byte_array(bytes);
    std::string text2;
    // Starts at 1, unlike i, so a decoder that left the field untouched would be noticed when i is
    // 0.
    std::int64_t i2 = 1;
    std::vector<std::uint8_t> bytes2;
    CborField again[] = {cbor_field("t", text2), cbor_field("i", i2), cbor_field("b", bytes2)};
    if (!decode_cbor_record(out, again) || text2 != text || i2 != i || bytes2 != bytes) std::abort();
  }
  (void)read_cbor_variant_tag(in);
  CborReader skipper(in);
  (void)skipper.skip();
  return 0;
}
