// How the contacts, permissions and messaging services hand on a failed
// statement: as DatabaseString carrying the store's error text.
#pragma once

#include <utility>

#include "src/app/app_error.h"

namespace ostrel::services {

template <class T>
Result<T> store_result(Result<T> r) {
  if (!r) return AppError::database_string(r.error().text());
  return r;
}

inline Result<void> store_result(Result<void> r) {
  if (!r) return AppError::database_string(r.error().text());
  return {};
}

}  // namespace ostrel::services
