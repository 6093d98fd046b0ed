// Unsigned LEB128 varints as multiformats use them: at most 9 bytes (63
// bits), minimal encoding required when reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "netstack/core/bytes.h"

namespace netstack {

inline constexpr std::size_t kMaxVarintSize = 9;

struct VarintRead {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes consumed
};

enum class VarintStatus { ok, incomplete, invalid };

// Reads one varint from the front of `in`. `incomplete` when `in` ends inside
// it; `invalid` when it is longer than 9 bytes or not minimally encoded.
VarintStatus read_varint(BytesView in, VarintRead& out);

void append_varint(Bytes& out, std::uint64_t value);
std::size_t varint_size(std::uint64_t value);

}  // namespace netstack
