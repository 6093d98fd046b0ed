// Noise handshake messages and identity payloads from hostile bytes.
#include "netstack/security/noise/noise_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack;
  using namespace netstack::noise;
  const BytesView in(data, size);
  static const X25519Key responder_static = X25519Key::generate();
  static const X25519Key initiator_static = X25519Key::generate();

  // As the first message to a responder.
  Handshake responder(false, responder_static);
  if (responder.read_message(in)) (void)responder.write_message({});

  // As the second message to an initiator.
  Handshake initiator(true, initiator_static);
  (void)initiator.write_message({});
  if (initiator.read_message(in)) (void)initiator.write_message({});

  // As an identity payload.
  Key k{};
  (void)verify_identity_payload(in, k);
  return 0;
}
