/*
 * Keeps a byte count within a fixed capacity and ties each holder's share to its lifetime.
 */
#include "netstack/protocols/request_response/inbound_budget.h"

#include <algorithm>

namespace netstack::request_response {

bool InboundBudget::try_take(std::size_t n) {
  // Comparing with the remainder avoids overflow in a sum: with 90 of 100 used, 20 > 10 refuses.
  if (n > capacity_ - in_use_) return false;
  in_use_ += n;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void InboundBudget::give_back(std::size_t n) { in_use_ -= std::min(n, in_use_); }

BudgetHold::~BudgetHold() {
  if (budget_) budget_->give_back(held_);
}

bool BudgetHold::take(std::size_t n) {
  if (!budget_) return true;
  if (!budget_->try_take(n)) return false;
  held_ += n;
  return true;
}

}  // namespace netstack::request_response
