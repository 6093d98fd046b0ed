#include "tests/netstack/support/stream_contract.h"

#include <gtest/gtest.h>

#include "netstack/core/memory_stream.h"

namespace netstack::test {
namespace {

// The contract run against the plain in-memory pipe, so a failure elsewhere
// points at the stream under test, not at the harness.
class MemoryPipeContract : public ::testing::TestWithParam<StreamContractCase> {};

TEST_P(MemoryPipeContract, holds) {
  run_stream_contract(GetParam(), [](Executor ex) -> awaitable<StreamPair> {
    auto [a, b] = make_memory_pipe(ex, 4096);
    co_return StreamPair{std::move(a), std::move(b), nullptr};
  });
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryPipeContract, ::testing::ValuesIn(stream_contract_cases()),
                         stream_contract_name);

}  // namespace
}  // namespace netstack::test
