// The result type of the crypto wrappers: a value or the library's failure text.
// Callers turn the text into the AppError their operation names.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/system/result.hpp>

namespace ostrel::crypto {

struct CryptoFailure {
  std::string message;
};

template <class T>
using CryptoResult = boost::system::result<T, CryptoFailure>;

// Reached only by CryptoResult<T>::value() on a failure: a programming fault.
[[noreturn]] inline void throw_exception_from_error(const CryptoFailure& f, const boost::source_location&) {
  throw std::runtime_error(f.message);
}

// The text of OpenSSL's most recent error on this thread (and clears the queue).
std::string openssl_error_text(const char* fallback);

}  // namespace ostrel::crypto
