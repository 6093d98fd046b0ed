/*
 * Encodes and decodes media requests and the answers to them, an answer being either media data or
 * an error. Media bytes can go out as a CBOR array of numbers or as a byte string; the size of the
 * whole answer decides, and the size functions share that decision with the encoder so that their
 * figures match what is written. Answers are read along three paths: array form, map with the type
 * first, and map with the type elsewhere. All three accept both forms of the data.
 */
#include "src/records/media_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/codec/cbor_writer.h"

namespace ostrel::records {
namespace {

using codec::CborError;
using codec::CborField;
using codec::CborReader;
using codec::CborResult;
using codec::CborStatus;
using codec::cbor_field;

constexpr std::string_view kMediaDataTag = "media_data";
constexpr std::string_view kErrorTag = "error";

// Length of a CBOR head carrying `n`.
std::size_t head_size(std::uint64_t n) {
  // The value sits in the first byte up to 23, then in 1, 2, 4 or 8 bytes after it: 23 takes 1
  // byte, 24 takes 2, 256 takes 3 and 65536 takes 5.
  if (n < 24) return 1;
  if (n <= 0xff) return 2;
  if (n <= 0xffff) return 3;
  if (n <= 0xffffffffULL) return 5;
  return 9;
}

std::size_t text_size(std::string_view t) { return head_size(t.size()) + t.size(); }

// A MediaData answer but its data: the map head, the three texts, the keys.
std::size_t envelope_size(std::string_view media_hash, std::string_view mime_type) {
  // The leading 1 is the head of a four-entry map. Fixed parts come to 43 bytes; a 64-byte hash
  // adds 66 and "image/png" adds 10, giving 119. Any change to the keys the encoder writes must be
  // made here too.
  return 1 + text_size("type") + text_size(kMediaDataTag) + text_size("media_hash") + text_size(media_hash) +
         text_size("mime_type") + text_size(mime_type) + text_size("data");
}

// Bytes from 24 up: each takes two in the array form.
std::size_t wide_bytes(std::span<const std::uint8_t> data) {
  std::size_t n = 0;
  for (std::uint8_t b : data) n += b >= 24 ? 1 : 0;
  return n;
}

// Whether the data go as an array: when the whole answer then fits what
// older readers take. `base` is the answer's size with the data as a byte
// string (the data's head is as long in both forms); the bytes are counted
// only when the array might not fit.
bool data_as_array(std::size_t base, std::span<const std::uint8_t> data) {
  // The worst case, every byte taking two, already fits, so there is no need to count.
  if (base + data.size() <= kMaxArrayMediaAnswerBytes) return true;
  return base <= kMaxArrayMediaAnswerBytes && base + wide_bytes(data) <= kMaxArrayMediaAnswerBytes;
}

CborError unknown_variant(std::string_view tag) {
  return CborError{fmt::format("unknown variant `{}`, expected `{}` or `{}`", tag, kMediaDataTag, kErrorTag)};
}

// The answer's array form: the tag, then the variant's fields in order.
CborResult<MediaFetchResponse> decode_response_array(std::span<const std::uint8_t> bytes) {
  CborReader reader(bytes);
  std::size_t index = 0;
  std::string tag;
  MediaData data;
  MediaError error;
  auto st = reader.read_array([&](CborReader& r) -> CborStatus {
    // index ends as the number of elements met, which the length checks after the loop rely on.
    const std::size_t i = index++;
    // The tag has to be known first, since it decides what each later position means.
    if (i == 0) {
      if (auto t = r.read_text(tag); !t) return t;
      if (tag != kMediaDataTag && tag != kErrorTag) return unknown_variant(tag);
      return {};
    }
    if (tag == kErrorTag) {
      if (i == 1) return r.read_text(error.error);
    } else if (i == 1) {
      return r.read_text(data.media_hash);
    } else if (i == 2) {
      return r.read_text(data.mime_type);
    } else if (i == 3) {
      return r.read_byte_string_or_array(data.data);
    }
    // Reached by surplus elements: position 4 of a media answer reports length 5, position 2 of an
    // error reports length 3.
    return CborError{fmt::format("invalid length {}, expected fewer elements in sequence", i + 1)};
  });
  if (!st) return st.error();
  const std::size_t needed = tag == kErrorTag ? 2 : 4;
  // Tested before the general length check because an empty array has no tag to choose a needed
  // length by.
  if (index == 0) return CborError{"missing field `type`"};
  if (index < needed) return CborError{fmt::format("invalid length {}, expected {} elements in sequence", index, needed)};
  if (tag == kErrorTag) return MediaFetchResponse(std::move(error));
  return MediaFetchResponse(std::move(data));
}

// Whether `bytes` is a map whose first key is "type", written as one text.
bool type_comes_first(std::span<const std::uint8_t> bytes) {
  // The top three bits of the first byte are the CBOR major type, and 5 is a map.
  if (bytes.empty() || (bytes[0] >> 5) != 5) return false;
  const std::uint8_t info = bytes[0] & 0x1f;
  // Finds where the first key starts: 0xa4 holds its count in the low bits, so the key is at
  // offset 1, while 0xb8 has one count byte and puts it at 2. Info 31 marks an indefinite map,
  // whose head is a single byte.
  const std::size_t head = info < 24 || info == 31 ? 1 : info == 24 ? 2 : info == 25 ? 3 : info == 26 ? 5 : 9;
  // 0x64 heads a text of 4 bytes. A key with a wider head does not match and is left to the slower
  // path.
  constexpr std::uint8_t kTypeKey[] = {0x64, 't', 'y', 'p', 'e'};
  return bytes.size() >= head + sizeof kTypeKey && std::equal(std::begin(kTypeKey), std::end(kTypeKey), bytes.begin() + head);
}

// The map form with "type" first, as answers are written, in one pass (the
// data runs to megabytes): the tag picks the fields that are required and
// read; the other variant's are skipped like unknown keys.
CborResult<MediaFetchResponse> decode_response_type_first(std::span<const std::uint8_t> bytes) {
  std::string tag;
  MediaData d;
  MediaError e;
  bool is_data = false;
  // is_data is captured by reference because it is still false when the table is built and gets
  // its value during decoding.
  auto of_data = [&](auto read) {
    return [&is_data, read](CborReader& r) -> CborStatus { return is_data ? read(r) : r.skip(); };
  };
  CborField fields[] = {
      {"type", true, {}},
      {"media_hash", false, of_data([&d](CborReader& r) { return r.read_text(d.media_hash); })},
      {"mime_type", false, of_data([&d](CborReader& r) { return r.read_text(d.mime_type); })},
      {"data", false, of_data([&d](CborReader& r) { return r.read_byte_string_or_array(d.data); })},
      {"error", false, [&](CborReader& r) -> CborStatus { return tag == kErrorTag ? r.read_text(e.error) : r.skip(); }},
  };
  // Set after the table exists because it changes the table: reading the tag switches on the
  // required flags of its variant. This works only when the type is the first key, which the
  // caller has checked.
  fields[0].read = [&](CborReader& r) -> CborStatus {
    if (auto t = r.read_text(tag); !t) return t;
    is_data = tag == kMediaDataTag;
    for (std::size_t i = 1; i < 4; ++i) fields[i].required = is_data;
    fields[4].required = tag == kErrorTag;
    return {};
  };
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  if (is_data) return MediaFetchResponse(std::move(d));
  if (tag == kErrorTag) return MediaFetchResponse(std::move(e));
  // An unknown tag makes no field required and skips the rest, so a decoding error elsewhere in
  // the map is reported ahead of this one.
  return unknown_variant(tag);
}

}  // namespace

void encode_media_fetch_request(const MediaFetchRequest& r, std::vector<std::uint8_t>& out) {
  codec::CborWriter w(out);
  w.map(4);
  w.key("media_hash"), w.text(r.media_hash);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  w.key("timestamp"), w.int64(r.timestamp);
  w.key("signature"), w.byte_array(r.signature);
}

void encode_media_fetch_response(const MediaFetchResponse& r, std::vector<std::uint8_t>& out) {
  codec::CborWriter w(out);
  if (const auto* d = std::get_if<MediaData>(&r)) {
    // The size is computed before writing so that the form can be chosen and the buffer grown
    // once. The array form adds at most one byte for each data byte, which is what the reserve
    // allows for.
    const std::size_t base = least_encoded_media_data_size(d->media_hash, d->mime_type, d->data.size());
    const bool as_array = data_as_array(base, d->data);
    out.reserve(out.size() + base + (as_array ? d->data.size() : 0));
    w.map(4);
    w.key("type"), w.text(kMediaDataTag);
    w.key("media_hash"), w.text(d->media_hash);
    w.key("mime_type"), w.text(d->mime_type);
    w.key("data");
    if (as_array) {
      w.byte_array(d->data);
    } else {
      // Major type 2 is a byte string. Its head must be in the output before the raw bytes are
      // appended behind it.
      w.head(2, d->data.size());
      out.insert(out.end(), d->data.begin(), d->data.end());
    }
    return;
  }
  w.map(2);
  w.key("type"), w.text(kErrorTag);
  w.key("error"), w.text(std::get<MediaError>(r).error);
}

std::size_t encoded_media_data_size(std::string_view media_hash, std::string_view mime_type,
                                    std::span<const std::uint8_t> data) {
  // For the bytes 5, 24 and 200 the array form adds 2 to the base, since 5 still fits in one byte.
  const std::size_t base = least_encoded_media_data_size(media_hash, mime_type, data.size());
  return data_as_array(base, data) ? base + wide_bytes(data) : base;
}

std::size_t least_encoded_media_data_size(std::string_view media_hash, std::string_view mime_type,
                                          std::size_t data_size) {
  // Needs only the length, not the data. With the 119-byte envelope above, 1000 bytes give 119 + 3
  // + 1000 = 1122; the array form can only be larger.
  return envelope_size(media_hash, mime_type) + head_size(data_size) + data_size;
}

CborResult<MediaFetchRequest> decode_media_fetch_request(std::span<const std::uint8_t> bytes) {
  // Requests are taken as a map only; the array form accepted for answers is refused here.
  if (bytes.empty() || (bytes[0] >> 5) != 5) return CborError{"invalid type: expected struct MediaFetchRequest"};
  MediaFetchRequest r;
  CborField fields[] = {
      cbor_field("media_hash", r.media_hash),
      cbor_field("requester_peer_id", r.requester_peer_id),
      cbor_field("timestamp", r.timestamp),
      cbor_field("signature", r.signature),
  };
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  return r;
}

CborResult<MediaFetchResponse> decode_media_fetch_response(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && (bytes[0] >> 5) == 4) return decode_response_array(bytes);
  if (type_comes_first(bytes)) return decode_response_type_first(bytes);
  // The type may be anywhere in the map, so one pass finds the tag and a second reads from the
  // start with the fields of that variant.
  auto tag = codec::read_cbor_variant_tag(bytes);
  if (!tag) return tag.error();
  if (*tag == kErrorTag) {
    MediaError e;
    CborField fields[] = {cbor_field("error", e.error)};
    if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
    return MediaFetchResponse(std::move(e));
  }
  // Here the tag is judged before any field is read, unlike in the one-pass path.
  if (*tag != kMediaDataTag) return unknown_variant(*tag);
  MediaData d;
  CborField fields[] = {
      cbor_field("media_hash", d.media_hash),
      cbor_field("mime_type", d.mime_type),
      {"data", true, [&d](CborReader& r) { return r.read_byte_string_or_array(d.data); }},
  };
  if (auto st = codec::decode_cbor_record(bytes, fields); !st) return st.error();
  return MediaFetchResponse(std::move(d));
}

}  // namespace ostrel::records
