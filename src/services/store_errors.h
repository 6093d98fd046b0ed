// How the services hand on a failed
// statement: as DatabaseString carrying the store's error text.
#pragma once

#include <utility>

#include "src/app/app_error.h"

namespace ostrel::services {

inline AppError store_error(const AppError& err) { return AppError::database_string(err.text()); }

template <class T>
Result<T> store_result(Result<T> r) {
  if (!r) return store_error(r.error());
  return r;
}

inline Result<void> store_result(Result<void> r) {
  if (!r) return store_error(r.error());
  return {};
}

}  // namespace ostrel::services
