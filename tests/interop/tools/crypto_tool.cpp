// Answers one command per input line with one output line, so the interop
// script can compare our crypto with independent implementations:
//   peer-id SEED | sign SEED MSG | verify PUB MSG SIG | sign-list-boards SEED PEER TS
//   encode-list-boards PEER TS | keyblob ED X PASS SALT NONCE | open-keyblob BLOB PASS
//   conv-key OWN_SECRET PEER_PUBLIC CONV_ID A B | encrypt KEY COUNTER SENDER RECIPIENT PLAIN
// Byte arguments and results are hex ("-" for none); failures print "error <text>".
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "src/codec/hex.h"
#include "src/records/signed_record.h"
#include "src/services/crypto_service.h"

namespace {

using namespace ostrel;
using Bytes = std::vector<std::uint8_t>;

// "-" stands for no bytes, which a blank-separated line cannot carry.
Bytes hex(const std::string& s) {
  if (s == "-") return {};
  auto b = codec::from_hex(s);
  if (!b) throw std::runtime_error("bad hex: " + s);
  return *b;
}

std::span<const std::uint8_t, 32> k32(const Bytes& b) {
  if (b.size() != 32) throw std::runtime_error("need 32 bytes");
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::vector<std::string> a;
  for (std::string w; in >> w;) a.push_back(w);
  auto arg = [&](std::size_t i) -> const std::string& {
    if (i >= a.size()) throw std::runtime_error("missing argument");
    return a[i];
  };
  if (cmd == "peer-id") return services::peer_id_from_signing_key(k32(hex(arg(0)))).value();
  if (cmd == "public-key") {
    return codec::to_hex(crypto::Ed25519SigningKey::from_seed(k32(hex(arg(0)))).value().public_key());
  }
  if (cmd == "sign") {
    auto key = crypto::Ed25519SigningKey::from_seed(k32(hex(arg(0)))).value();
    return codec::to_hex(records::sign_bytes(key, hex(arg(1))));
  }
  if (cmd == "verify") {
    auto vk = crypto::Ed25519VerifyingKey::from_bytes(hex(arg(0)));
    if (!vk) return "error " + vk.error().message;
    auto ok = records::verify_bytes(*vk, hex(arg(1)), hex(arg(2)));
    if (!ok) return "error " + ok.error().text();
    return *ok ? "true" : "false";
  }
  if (cmd == "encode-list-boards") {
    return codec::to_hex(records::encode_signable(records::ListBoardsSignable{arg(0), std::stoll(arg(1))}).value());
  }
  if (cmd == "sign-list-boards") {
    auto key = crypto::Ed25519SigningKey::from_seed(k32(hex(arg(0)))).value();
    return codec::to_hex(records::sign_record(key, records::ListBoardsSignable{arg(1), std::stoll(arg(2))}).value());
  }
  if (cmd == "keyblob") {
    const Bytes salt = hex(arg(3)), nonce = hex(arg(4));
    std::array<std::uint8_t, services::kSaltBytes> s{};
    crypto::AesGcmNonce n{};
    if (salt.size() != s.size() || nonce.size() != n.size()) throw std::runtime_error("bad salt or nonce size");
    std::copy(salt.begin(), salt.end(), s.begin());
    std::copy(nonce.begin(), nonce.end(), n.begin());
    auto blob = services::encrypt_private_keys_with(hex(arg(0)), hex(arg(1)), text_of(hex(arg(2))), s, n);
    if (!blob) return "error " + blob.error().display();
    return codec::to_hex(*blob);
  }
  if (cmd == "open-keyblob") {
    auto keys = services::decrypt_private_keys(hex(arg(0)), text_of(hex(arg(1))));
    if (!keys) return "error " + keys.error().display();
    return codec::to_hex(keys->ed25519_private.span()) + " " + codec::to_hex(keys->x25519_private.span());
  }
  if (cmd == "conv-key") {
    const Bytes own = hex(arg(0)), peer = hex(arg(1));
    auto shared = services::x25519_shared_secret(k32(own), k32(peer));
    auto key = services::derive_conversation_key(
        std::span<const std::uint8_t, 32>(shared.data(), 32), arg(2), arg(3), arg(4));
    return codec::to_hex(key.span());
  }
  if (cmd == "encrypt") {
    const Bytes key = hex(arg(0));
    auto sealed = services::encrypt_message_content(k32(key), hex(arg(4)), std::stoull(arg(1)), arg(2), arg(3));
    if (!sealed) return "error " + sealed.error().display();
    return codec::to_hex(*sealed);
  }
  return "error unknown command " + cmd;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      std::cout << run(line) << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << std::endl;
    }
  }
  return 0;
}
