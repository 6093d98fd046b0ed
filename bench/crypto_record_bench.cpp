// The signed-record path beside bare Ed25519: canonical encode + sign, and
// decode + re-encode + verify of a typical post, against OpenSSL signing and
// verifying the same bytes directly. Compare BM_Record* with BM_Raw*.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "src/codec/cbor_reader.h"
#include "src/records/signed_record.h"

namespace {

using namespace ostrel;

// The text is a realistic length because encoding, hashing and copying all grow with it.
// media_hashes is left at its default.
records::PostSignable typical_post() {
  records::PostSignable p;
  p.post_id = "3f2b8c1e-5d4a-4e7b-9c1f-2a6d8e0b4c7a";
  p.author_peer_id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  p.content_type = "text";
  p.content_text = std::string(
      "Walked the ridge trail this morning; the fog sat in the valley until nine and then burned off all at once. "
      "Photos later tonight when I am back home.");
  p.visibility = "public";
  p.lamport_clock = 1842;
  p.created_at = 1700000000;
  return p;
}

// Members initialise in declaration order and each builds on earlier ones: vk needs key, bytes
// needs post, and sig needs both key and post. Reordering them would read members not yet
// constructed.
struct Fixture {
  crypto::Ed25519SigningKey key = crypto::Ed25519SigningKey::generate();
  crypto::Ed25519VerifyingKey vk = crypto::Ed25519VerifyingKey::from_bytes(key.public_key()).value();
  records::PostSignable post = typical_post();
  std::vector<std::uint8_t> bytes = records::encode_signable(post).value();
  std::vector<std::uint8_t> sig = records::sign_record(key, post).value();
  EVP_PKEY* priv = nullptr;
  EVP_PKEY* pub = nullptr;
  Fixture() {
    // Both OpenSSL keys come from the same key pair as key and vk, so the raw and record
    // benchmarks do the same curve work. The fixture owns them until its destructor.
    const auto seed = key.seed();
    priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().data(), 32);
  }
  ~Fixture() {
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
  }
};

// Built on the first call and shared by all the benchmarks. Each calls it before its timing loop,
// so key generation and the first signing stay out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawSign(benchmark::State& state) {
  auto& f = fixture();
  unsigned char sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestSign reads len as the buffer's capacity and overwrites it with the signature's
    // length, so it is set again each time.
    std::size_t len = sizeof sig;
    // The digest argument is null because Ed25519 does its own hashing and takes the message in
    // one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, f.priv);
    EVP_DigestSign(ctx, sig, &len, f.bytes.data(), f.bytes.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RawSign);

void BM_RecordEncodeSign(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto sig = records::sign_record(f.key, f.post);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RecordEncodeSign);

void BM_RawVerify(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, f.pub);
    int ok = EVP_DigestVerify(ctx, f.sig.data(), f.sig.size(), f.bytes.data(), f.bytes.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RawVerify);

void BM_RecordDecodeVerify(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // A fresh record for each pass, so no decode starts from values left by the one before.
    records::PostSignable p;
    codec::CborField fields[] = {
        codec::cbor_field("post_id", p.post_id),         codec::cbor_field("author_peer_id", p.author_peer_id),
        codec::cbor_field("content_type", p.content_type), codec::cbor_field("content_text", p.content_text),
        codec::cbor_field("media_hashes", p.media_hashes), codec::cbor_field("visibility", p.visibility),
        codec::cbor_field("lamport_clock", p.lamport_clock), codec::cbor_field("created_at", p.created_at),
    };
    auto st = codec::decode_cbor_record(f.bytes, fields);
    // Verification takes the decoded p, not f.bytes, so it covers the re-encoding that
    // BM_RawVerify leaves out.
    auto ok = records::verify_record(f.vk, p, f.sig);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RecordDecodeVerify);

}  // namespace

BENCHMARK_MAIN();
