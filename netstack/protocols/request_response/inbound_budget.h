// A cap on the bytes that inbound requests may hold at once. One budget can
// be shared by the behaviours of several protocols, so that all peers
// together can make us buffer no more than its capacity: each accepted
// inbound stream takes kStreamCost up front (its reading state), and each
// chunk of request bytes is taken as it arrives. An inbound stream that
// finds the budget spent is reset.
//
// Threading: the swarm's executor only (the behaviours that share it run
// there).
#pragma once

#include <cstddef>
#include <memory>

namespace netstack::request_response {

class InboundBudget {
 public:
  // What one open inbound stream costs before any request byte arrives.
  static constexpr std::size_t kStreamCost = 16 * 1024;

  explicit InboundBudget(std::size_t capacity) : capacity_(capacity) {}

  // Takes `n` bytes; false (and nothing taken) when fewer are left.
  bool try_take(std::size_t n);
  void give_back(std::size_t n);

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const { return in_use_; }
  // The most ever in use at once.
  std::size_t peak() const { return peak_; }

 private:
  const std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
};

// Bytes taken from a budget for one inbound exchange; given back when it
// ends. Move-only.
class BudgetHold {
 public:
  explicit BudgetHold(std::shared_ptr<InboundBudget> budget) : budget_(std::move(budget)) {}
  BudgetHold(BudgetHold&& other) noexcept : budget_(std::move(other.budget_)), held_(other.held_) { other.held_ = 0; }
  BudgetHold& operator=(BudgetHold&&) = delete;
  BudgetHold(const BudgetHold&) = delete;
  ~BudgetHold();

  bool take(std::size_t n);
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<InboundBudget> budget_;
  std::size_t held_ = 0;
};

}  // namespace netstack::request_response
