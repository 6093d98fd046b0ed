// The media protocol's records: the canonical layouts, and readers that take
// entries in any order, either answer form and an answer's file as an array
// or a byte string, but refuse repeats, missing fields, a request's byte
// strings, truncated data and out-of-range bytes.
#include "src/records/media_records.h"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "src/codec/cbor_writer.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::records {
namespace {

using codec::CborWriter;
using testing::hex_of;

// Only the length and the text type matter here: 64 characters, all the same.
const std::string kHash(64, 'a');
const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// The writer appends to `out` through a reference, so the vector is complete once `f` returns.
// Nothing compares the announced entry count with what `f` writes, so a case can be malformed on
// purpose or by a miscount.
std::vector<std::uint8_t> build(const std::function<void(CborWriter&)>& f) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  f(w);
  return out;
}

// Each case writes the same four values in another shape, so a case that decodes must equal
// `expected` exactly, and a refusal comes from the shape alone.
TEST(MediaRecords, requests_decode_in_any_order_and_refuse_bad_entries) {
  const MediaFetchRequest expected{kHash, kPeer, 1700000000, std::vector<std::uint8_t>(64, 200)};
  std::vector<std::uint8_t> canonical;
  encode_media_fetch_request(expected, canonical);
  EXPECT_EQ(hex_of(canonical).substr(0, 4), "a46a");  // 4 entries, "media_hash" first
  EXPECT_EQ(decode_media_fetch_request(canonical).value(), expected);

  // The comma operator runs left to right, which puts the key before its value. The cases below
  // rely on the same order.
  auto sig = [](CborWriter& w) { w.key("signature"), w.byte_array(std::vector<std::uint8_t>(64, 200)); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"reversed order", build([&](CborWriter& w) {
         // The map head has to come first. After it the entries run exactly opposite to the
         // encoder's order.
         w.map(4), sig(w), w.key("timestamp"), w.int64(1700000000), w.key("requester_peer_id"), w.text(kPeer),
             w.key("media_hash"), w.text(kHash);
       }), true},
      {"extra entry", build([&](CborWriter& w) {
         // The unknown key holds an array with a null in it, so the reader has to skip a nested
         // value whole to find the next key.
         w.map(5), w.key("media_hash"), w.text(kHash), w.key("x"), w.array(1), w.null(), w.key("requester_peer_id"),
             w.text(kPeer), w.key("timestamp"), w.int64(1700000000), sig(w);
       }), true},
      {"indefinite map", [&] {
         // The entries are built without a map head, then wrapped in bf, which opens a map of
         // unstated length, and ff, which closes it.
         auto b = build([&](CborWriter& w) {
           w.key("media_hash"), w.text(kHash), w.key("requester_peer_id"), w.text(kPeer), w.key("timestamp"),
               w.int64(1700000000), sig(w);
         });
         b.insert(b.begin(), 0xbf);
         b.push_back(0xff);
         return b;
       }(), true},
      {"no signature", build([&](CborWriter& w) {
         // The head says three and three entries follow, so the map itself is sound and the
         // refusal is about the missing field.
         w.map(3), w.key("media_hash"), w.text(kHash), w.key("requester_peer_id"), w.text(kPeer), w.key("timestamp"),
             w.int64(1700000000);
       }), false},
      {"hash twice", build([&](CborWriter& w) {
         // Both values are equal, so the repeat alone is the reason to refuse.
         w.map(5), w.key("media_hash"), w.text(kHash), w.key("media_hash"), w.text(kHash), w.key("requester_peer_id"),
             w.text(kPeer), w.key("timestamp"), w.int64(1700000000), sig(w);
       }), false},
      {"signature as byte string", [&] {
         auto b = build([&](CborWriter& w) {
           // Writes just the head of a byte string (major type 2) of 64 bytes; the content is
           // appended below. The same form is accepted for an answer's file, but not for a
           // request's signature.
           w.map(4), w.key("media_hash"), w.text(kHash), w.key("requester_peer_id"), w.text(kPeer), w.key("timestamp"),
               w.int64(1700000000), w.key("signature"), w.head(2, 64);
         });
         b.insert(b.end(), 64, 200);
         return b;
       }(), false},
      {"array form", build([&](CborWriter& w) {
         // Answers may come as positional arrays, requests may not.
         w.array(4), w.text(kHash), w.text(kPeer), w.int64(1700000000), w.byte_array(std::vector<std::uint8_t>(64, 200));
       }), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_media_fetch_request(c.bytes);
    EXPECT_EQ(r.has_value(), c.decodes) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(*r, expected);
    }
  }

  // The timestamp is signed, so a time before the epoch has to survive the trip.
  MediaFetchRequest negative = expected;
  negative.timestamp = -1;
  std::vector<std::uint8_t> out;
  encode_media_fetch_request(negative, out);
  EXPECT_EQ(decode_media_fetch_request(out).value().timestamp, -1);
}

TEST(MediaRecords, answers_decode_from_map_or_array_and_refuse_bad_entries) {
  // 0 and 23 take one byte each in a CBOR array, while 24, 200 and 255 take two, so the array form
  // covers both sides of the boundary.
  const MediaData data{kHash, "image/png", {0, 23, 24, 200, 255}};
  std::vector<std::uint8_t> canonical;
  encode_media_fetch_response(data, canonical);
  EXPECT_EQ(hex_of(canonical).substr(0, 12), "a46474797065");  // 4 entries, "type" first
  // The size is worked out without encoding, so it has to agree with the encoder byte for byte.
  EXPECT_EQ(canonical.size(), encoded_media_data_size(data.media_hash, data.mime_type, data.data));
  EXPECT_EQ(std::get<MediaData>(decode_media_fetch_response(canonical).value()), data);

  // One byte per element below 24, two from 24 up.
  for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{200}}) {
    std::vector<std::uint8_t> out;
    encode_media_fetch_response(MediaData{kHash, "image/png", std::vector<std::uint8_t>(100, b)}, out);
    std::vector<std::uint8_t> empty;
    encode_media_fetch_response(MediaData{kHash, "image/png", {}}, empty);
    // An empty array has the one-byte head 80 and one of 100 elements the two-byte head 98 64.
    // Zeros therefore add 100 + 1 bytes and values of 200 add 200 + 1.
    EXPECT_EQ(out.size() - empty.size(), (b < 24 ? 100u : 200u) + 1);  // the array head grows by one
  }

  // A "type"-first answer whose data is a byte string of `length` bytes
  // (its head), followed by `bytes`.
  auto with_data = [&](std::size_t entries, std::size_t length, const std::vector<std::uint8_t>& bytes) {
    // The announced length and the bytes that follow are separate arguments, so a case can make
    // them disagree. With length 0 the last byte is the head 40, which several cases overwrite
    // through b.back().
    auto b = build([&](CborWriter& w) {
      w.map(entries), w.key("type"), w.text("media_data"), w.key("media_hash"), w.text(kHash), w.key("mime_type"),
          w.text("image/png"), w.key("data"), w.head(2, length);
    });
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
  };
  // Writes three entries with no map head and no type, so the caller has to count them in its own
  // head and choose where the type goes.
  auto data_fields = [&](CborWriter& w) {
    w.key("media_hash"), w.text(kHash), w.key("mime_type"), w.text("image/png"), w.key("data"),
        w.byte_array(data.data);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Empty means that the answer must be refused.
    std::optional<MediaFetchResponse> expected;
  };
  const Case cases[] = {
      {"type last", build([&](CborWriter& w) { w.map(4), data_fields(w), w.key("type"), w.text("media_data"); }), data},
      {"array form", build([&](CborWriter& w) {
         // The first position holds the type, and the others follow in the order the encoder gives
         // the map entries.
         w.array(4), w.text("media_data"), w.text(kHash), w.text("image/png"), w.byte_array(data.data);
       }), data},
      {"error", build([&](CborWriter& w) { w.map(2), w.key("error"), w.text("Not a contact"), w.key("type"), w.text("error"); }),
       MediaError{"Not a contact"}},
      {"error array", build([&](CborWriter& w) { w.array(2), w.text("error"), w.text("Media not found"); }),
       MediaError{"Media not found"}},
      {"unknown type", build([&](CborWriter& w) { w.map(2), w.key("type"), w.text("media"), w.key("error"), w.text("x"); }),
       std::nullopt},
      {"no type", build([&](CborWriter& w) { w.map(3), data_fields(w); }), std::nullopt},
      {"type twice", build([&](CborWriter& w) {
         // The second type repeats the first exactly and is still refused.
         w.map(5), w.key("type"), w.text("media_data"), data_fields(w), w.key("type"), w.text("media_data");
       }), std::nullopt},
      {"error without text", build([&](CborWriter& w) { w.map(1), w.key("type"), w.text("error"); }), std::nullopt},
      {"byte 256", build([&](CborWriter& w) {
         // 256 is one more than a byte holds, so the element must be refused, not cut down to 0.
         w.map(4), w.key("type"), w.text("media_data"), w.key("media_hash"), w.text(kHash), w.key("mime_type"),
             w.text("image/png"), w.key("data"), w.array(1), w.uint(256);
       }), std::nullopt},
      {"short array", build([&](CborWriter& w) { w.array(2), w.text("media_data"), w.text(kHash); }), std::nullopt},
      // "type" first picks the fields: the other variant's are skipped, whatever they hold.
      {"error with data", build([&](CborWriter& w) {
         // The number 7 would be no valid file, but the type already said "error", so the value is
         // skipped unread as a file.
         w.map(3), w.key("type"), w.text("error"), w.key("data"), w.uint(7), w.key("error"), w.text("busy");
       }), MediaError{"busy"}},
      {"data with error", build([&](CborWriter& w) {
         w.map(5), w.key("type"), w.text("media_data"), w.key("error"), w.array(0), data_fields(w);
       }), data},
      {"data without data", build([&](CborWriter& w) {
         w.map(3), w.key("type"), w.text("media_data"), w.key("media_hash"), w.text(kHash), w.key("mime_type"),
             w.text("image/png");
       }), std::nullopt},
      {"type not text", build([&](CborWriter& w) { w.map(2), w.key("type"), w.uint(1), w.key("error"), w.text("x"); }),
       std::nullopt},
      // The file as a byte string, in each answer form and in chunks.
      {"data as byte string", with_data(4, data.data.size(), data.data), data},
      {"data as byte string, type last", [&] {
         // Another entry follows the byte string, so the reader has to step over exactly its five
         // bytes to find the type, and keep the file until it knows the variant.
         auto b = build([&](CborWriter& w) {
           w.map(4), w.key("media_hash"), w.text(kHash), w.key("mime_type"), w.text("image/png"), w.key("data"),
               w.head(2, data.data.size());
         });
         b.insert(b.end(), data.data.begin(), data.data.end());
         const auto tail = build([&](CborWriter& w) { w.key("type"), w.text("media_data"); });
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
       }(), data},
      {"array form, data as byte string", [&] {
         auto b = build([&](CborWriter& w) {
           w.array(4), w.text("media_data"), w.text(kHash), w.text("image/png"), w.head(2, data.data.size());
         });
         b.insert(b.end(), data.data.begin(), data.data.end());
         return b;
       }(), data},
      {"data in chunks", [&] {
         auto b = with_data(4, 0, {});
         b.back() = 0x5f;  // an indefinite byte string in place of the empty one
         // The file is split into two and three bytes, whose heads are 42 and 43. Joined in order,
         // they must give the same five bytes as the unsplit form.
         for (auto part : {std::span(data.data).first(2), std::span(data.data).subspan(2)}) {
           b.push_back(static_cast<std::uint8_t>(0x40 | part.size()));
           b.insert(b.end(), part.begin(), part.end());
         }
         // ff ends the chunks. The map has a fixed count of four and needs no end mark of its own.
         b.push_back(0xff);
         return b;
       }(), data},
      {"empty byte string", with_data(4, 0, {}), MediaData{kHash, "image/png", {}}},
      {"byte string cut short", with_data(4, 6, data.data), std::nullopt},
      {"byte string head cut short", [&] {
         auto b = with_data(4, 0, {});
         b.back() = 0x5a;  // a four-byte length with no length after it
         b.push_back(0);
         return b;
       }(), std::nullopt},
      {"chunk of another type", [&] {
         auto b = with_data(4, 0, {});
         b.back() = 0x5f;
         // 61 is the head of a one-character text, and the chunks of a byte string must be byte
         // strings themselves.
         b.push_back(0x61), b.push_back('x'), b.push_back(0xff);
         return b;
       }(), std::nullopt},
      {"chunks without an end", [&] {
         auto b = with_data(4, 0, {});
         b.back() = 0x5f;
         // One good chunk of one byte, then the input stops where another chunk or ff has to come.
         b.push_back(0x41), b.push_back(1);
         return b;
       }(), std::nullopt},
      {"data as text", build([&](CborWriter& w) {
         // Text is major type 3 and is refused, though its bytes could be read as a file.
         w.map(4), w.key("type"), w.text("media_data"), w.key("media_hash"), w.text(kHash), w.key("mime_type"),
             w.text("image/png"), w.key("data"), w.text("abc");
       }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_media_fetch_response(c.bytes);
    // This has to stop the test on a mismatch, because the comparison below reads c.expected,
    // which may be empty.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(*r, *c.expected);
    }
  }
}

// The CBOR major type of the data of a canonical answer.
int data_major(const std::vector<std::uint8_t>& encoded) {
  // The head 64 and the four letters together mark the key. 64 is also the letter d, so a text
  // would have to contain "ddata" to match by accident, which "media_data" does not.
  constexpr std::uint8_t kDataKey[] = {0x64, 'd', 'a', 't', 'a'};
  const auto key = std::search(encoded.begin(), encoded.end(), std::begin(kDataKey), std::end(kDataKey));
  // The byte after the key is the head of the value, and its top three bits are the major type: 98
  // gives 4 (array), 5a gives 2 (byte string). A missing key gives -1, which matches no case.
  return key == encoded.end() ? -1 : key[sizeof kDataKey] >> 5;
}

TEST(MediaRecords, a_file_goes_as_an_array_while_the_answer_fits_older_readers_and_as_a_byte_string_beyond) {
  const std::string mime = "application/octet-stream";
  // Bytes of 200 (two each in an array) and one or none of 0 (one) that
  // make the array form exactly the most older readers take.
  const std::size_t room = kMaxArrayMediaAnswerBytes - (least_encoded_media_data_size(kHash, mime, 0) - 1) - 5;
  // With 11 bytes of room this gives five elements of 200 (ten bytes), and the next line adds a
  // single 0 for the odd byte.
  std::vector<std::uint8_t> fits(room / 2, 200);
  fits.insert(fits.end(), room % 2, 0);
  std::vector<std::uint8_t> one_more = fits;
  // One more element adds two bytes to the array form and takes it past the limit, so the encoder
  // has to switch.
  one_more.push_back(200);
  std::vector<std::uint8_t> noise(kMaxMediaFileBytes);
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int major;  // 4 an array, 2 a byte string
    std::size_t size;
  };
  // Expected sizes follow from the form. The small file {1, 200} is the array elements 01 18 c8,
  // three bytes where a byte string needs two, hence the + 1. Ones would take no more room in an
  // array than in a byte string, yet the largest file of them still goes as a byte string: the
  // limit on the whole answer decides, not the saving.
  const Case cases[] = {
      {"at the older readers' limit", fits, 4, kMaxArrayMediaAnswerBytes},
      {"one byte past it", one_more, 2, least_encoded_media_data_size(kHash, mime, one_more.size())},
      {"the largest file, of noise", noise, 2, least_encoded_media_data_size(kHash, mime, noise.size())},
      {"the largest file, of bytes under 24", std::vector<std::uint8_t>(kMaxMediaFileBytes, 1), 2,
       least_encoded_media_data_size(kHash, mime, kMaxMediaFileBytes)},
      {"small", {1, 200}, 4, least_encoded_media_data_size(kHash, mime, 2) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaData data{kHash, mime, c.bytes};
    std::vector<std::uint8_t> out;
    encode_media_fetch_response(data, out);
    EXPECT_EQ(data_major(out), c.major);
    EXPECT_EQ(out.size(), c.size);
    // The predicted size has to follow the same choice of form as the encoder, or it would be
    // wrong on one side of the limit.
    EXPECT_EQ(encoded_media_data_size(kHash, mime, c.bytes), out.size());
    EXPECT_LE(out.size(), kMaxMediaAnswerBytes);
    EXPECT_EQ(std::get<MediaData>(decode_media_fetch_response(out).value()), data);
  }
}

}  // namespace
}  // namespace ostrel::records
