// Decodes arbitrary bytes as media protocol records; a record that decodes
// must encode and decode back to itself, and an answer's computed size must
// match its encoding. An answer's file may come as an array or a byte string
// (the seeds hold both, in chunks too); it is written back in the form its
// size picks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/records/media_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::records;
  const std::span<const std::uint8_t> in(data, size);
  if (auto req = decode_media_fetch_request(in)) {
    std::vector<std::uint8_t> out;
    encode_media_fetch_request(*req, out);
    auto back = decode_media_fetch_request(out);
    if (!back || !(*back == *req)) std::abort();
  }
  if (auto resp = decode_media_fetch_response(in)) {
    std::vector<std::uint8_t> out;
    encode_media_fetch_response(*resp, out);
    auto back = decode_media_fetch_response(out);
    if (!back || !(*back == *resp)) std::abort();
    if (const auto* d = std::get_if<MediaData>(&*resp)) {
      if (encoded_media_data_size(d->media_hash, d->mime_type, d->data) != out.size()) std::abort();
      if (least_encoded_media_data_size(d->media_hash, d->mime_type, d->data.size()) > out.size()) std::abort();
    }
  }
  return 0;
}
