#include "tests/netstack/support/memory_stream.h"

#include <gtest/gtest.h>

#include "tests/netstack/support/stream_contract.h"

namespace netstack::test {
namespace {

// The contract suite checks the pipe itself, so a failure elsewhere points
// at the stream under test, not at its harness.
class MemoryStreamContract : public ::testing::TestWithParam<StreamContractCase> {};

TEST_P(MemoryStreamContract, holds) {
  run_stream_contract(GetParam(), [](Executor ex) -> awaitable<StreamPair> {
    auto [a, b] = make_memory_stream_pair(ex, 4096);
    co_return StreamPair{std::move(a), std::move(b), nullptr};
  });
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryStreamContract, ::testing::ValuesIn(stream_contract_cases()),
                         stream_contract_name);

}  // namespace
}  // namespace netstack::test
