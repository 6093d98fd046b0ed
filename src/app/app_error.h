// The application error: every service, repository and command returns its
// value or an AppError; the dispatcher turns an AppError into the
// ErrorResponse object the page receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

namespace ostrel {

// The SQLite layer's error, carried unchanged by AppError::Database.
// `code` is SQLite's (extended) result code, or 0 for errors of our own wrapper
// such as "Query returned no rows".
struct DbError {
  int code = 0;
  std::string message;
};

// An operating system I/O error, carried unchanged by AppError::Io.
struct IoError {
  std::error_code code;
  std::string message;  // the system's text, "(os error N)" appended for errno values

  static IoError from_errno(int err);
  static IoError from(std::error_code ec);
};

// Kinds in declaration order; the order is part of the contract.
#define OSTREL_ERROR_KINDS(X)                   \
  X(Database, database)                         \
  X(DatabaseString, database_string)            \
  X(Crypto, crypto)                             \
  X(CryptoEncryption, crypto_encryption)        \
  X(CryptoDecryption, crypto_decryption)        \
  X(IdentityLocked, identity_locked)            \
  X(IdentityNotFound, identity_not_found)       \
  X(IdentityInvalidPassphrase, identity_invalid_passphrase) \
  X(IdentityGeneric, identity_generic)          \
  X(Serialization, serialization)               \
  X(Io, io)                                     \
  X(InvalidData, invalid_data)                  \
  X(NotFound, not_found)                        \
  X(AlreadyExists, already_exists)              \
  X(PermissionDenied, permission_denied)        \
  X(Unauthorized, unauthorized)                 \
  X(Validation, validation)                     \
  X(Network, network)                           \
  X(NetworkConnectionFailed, network_connection_failed) \
  X(NetworkNotInitialized, network_not_initialized)     \
  X(NetworkServiceUnavailable, network_service_unavailable) \
  X(NetworkPeerUnreachable, network_peer_unreachable)   \
  X(NetworkTimeout, network_timeout)            \
  X(Internal, internal)

enum class ErrorKind : std::uint8_t {
#define OSTREL_X(name, fn) name,
  OSTREL_ERROR_KINDS(OSTREL_X)
#undef OSTREL_X
};

// The codes the page understands, in declaration order.
enum class ErrorCode : std::uint8_t {
  DATABASE_ERROR,
  DATABASE_CONNECTION,
  DATABASE_MIGRATION,
  CRYPTO_ERROR,
  CRYPTO_KEY_GENERATION,
  CRYPTO_ENCRYPTION,
  CRYPTO_DECRYPTION,
  IDENTITY_ERROR,
  IDENTITY_NOT_FOUND,
  IDENTITY_LOCKED,
  IDENTITY_INVALID_PASSPHRASE,
  SERIALIZATION_ERROR,
  IO_ERROR,
  INVALID_DATA,
  NOT_FOUND,
  ALREADY_EXISTS,
  PERMISSION_DENIED,
  UNAUTHORIZED,
  VALIDATION_ERROR,
  NETWORK_ERROR,
  NETWORK_CONNECTION_FAILED,
  NETWORK_NOT_INITIALIZED,
  NETWORK_SERVICE_UNAVAILABLE,
  NETWORK_PEER_UNREACHABLE,
  NETWORK_TIMEOUT,
  INTERNAL_ERROR,
};

std::string_view error_code_name(ErrorCode code);
// The recovery hint of a code, when it has one.
std::optional<std::string_view> recovery_hint(ErrorCode code);

class AppError {
 public:
  // Internal with an empty text; exists because Result<T>::error() needs a
  // default-constructible error type.
  AppError() : AppError(ErrorKind::Internal, std::string()) {}
  // Any kind but Database and Io, carrying one text.
  AppError(ErrorKind kind, std::string text);
  explicit AppError(DbError err);
  explicit AppError(IoError err);

  // One factory per kind: AppError::validation("..."), AppError::network_timeout("...").
#define OSTREL_X(name, fn) static AppError fn(std::string text) { return AppError(ErrorKind::name, std::move(text)); }
  OSTREL_ERROR_KINDS(OSTREL_X)
#undef OSTREL_X
  static AppError database(DbError err) { return AppError(std::move(err)); }
  static AppError io(IoError err) { return AppError(std::move(err)); }

  ErrorKind kind() const { return kind_; }
  // The carried value's display text (SQLite's message, the system's I/O text, or the text).
  const std::string& text() const { return text_; }
  const std::optional<DbError>& db_error() const { return db_; }
  const std::optional<IoError>& io_error() const { return io_; }

  ErrorCode code() const;
  std::string_view user_message() const;
  // "Database error: ...", "Network error: ..." and so on.
  std::string display() const;
  // Kind name and the carried value's debug form: Validation("bad \"x\"").
  std::string debug() const;

  friend bool operator==(const AppError& a, const AppError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  ErrorKind kind_;
  std::string text_;
  std::optional<DbError> db_;
  std::optional<IoError> io_;
};

std::string_view error_kind_name(ErrorKind kind);

// The object in which a failed command reaches the page.
struct ErrorResponse {
  ErrorCode code;
  std::string message;
  std::optional<std::string> details;
  std::optional<std::string> recovery;

  // code and the code's user message; recovery from the code's hint; no details.
  static ErrorResponse make(ErrorCode code, std::string message);
  static ErrorResponse from(const AppError& err);
  // {"code", "message"} then "details" and "recovery" only when present.
  nlohmann::ordered_json to_json() const;
};

// Thrown only by Result<T>::value() on an error: a programming fault.
class AppErrorException : public std::runtime_error {
 public:
  explicit AppErrorException(AppError err);
  const AppError& error() const { return err_; }

 private:
  AppError err_;
};

[[noreturn]] void throw_exception_from_error(const AppError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, AppError>;

}  // namespace ostrel
