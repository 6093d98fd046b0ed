// Bytes from the operating system's random source (through OpenSSL's CSPRNG).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::crypto {

// Fills `out`. A failing random source is not recoverable: it aborts the process
// rather than hand out predictable keys, salts or nonces.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  random_bytes(out);
  return out;
}

}  // namespace ostrel::crypto
