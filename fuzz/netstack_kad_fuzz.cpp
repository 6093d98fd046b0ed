// Kademlia frames from a stream: the length prefix, then the message body.
// A decoded message re-encodes to one that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netstack/protocols/kad/kad_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack::kad;
  netstack::BytesView input(data, size);
  auto frame = read_frame(input);
  if (frame && frame->status == FrameRead::Status::complete) (void)decode_body(frame->body);
  auto message = decode_body(input);
  if (!message) return 0;
  auto again = decode_body(encode_body(*message), kMaxMessageSize * 4);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
