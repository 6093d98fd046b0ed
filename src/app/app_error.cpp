/*
 * Maps an error's kind to the texts and codes the program presents. An AppError carries a kind and
 * a text, plus the DbError or IoError it was built from; the kind selects a row of kKinds.
 * display() and debug() render the error as text, while ErrorResponse::from combines its code, a
 * general user message, the detailed text and a recovery hint, which to_json() writes out. Both
 * tables are indexed by enumerator value, so their order has to follow the enums.
 */
#include "src/app/app_error.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace ostrel {
namespace {

// `name` appears in debug(), `prefix` in display(), and `code` and `user_message` feed
// ErrorResponse.
struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  ErrorCode code;
  std::string_view user_message;
};

// A new ErrorKind needs its row at the matching position: two swapped rows would still compile but
// report each other's code. Kinds may share texts and codes; Database and DatabaseString differ
// only in name.
constexpr std::array<KindInfo, 24> kKinds{{
    {"Database", "Database error: ", ErrorCode::DATABASE_ERROR, "A database error occurred"},
    {"DatabaseString", "Database error: ", ErrorCode::DATABASE_ERROR, "A database error occurred"},
    {"Crypto", "Cryptography error: ", ErrorCode::CRYPTO_ERROR, "A cryptographic operation failed"},
    {"CryptoEncryption", "Encryption error: ", ErrorCode::CRYPTO_ENCRYPTION, "Failed to encrypt data"},
    {"CryptoDecryption", "Decryption error: ", ErrorCode::CRYPTO_DECRYPTION, "Failed to decrypt data"},
    {"IdentityLocked", "Identity error: ", ErrorCode::IDENTITY_LOCKED, "Identity is locked. Please unlock it first"},
    {"IdentityNotFound", "Identity error: ", ErrorCode::IDENTITY_NOT_FOUND, "No identity found. Please create one first"},
    {"IdentityInvalidPassphrase", "Identity error: ", ErrorCode::IDENTITY_INVALID_PASSPHRASE, "Invalid passphrase"},
    {"IdentityGeneric", "Identity error: ", ErrorCode::IDENTITY_ERROR, "An identity error occurred"},
    {"Serialization", "Serialization error: ", ErrorCode::SERIALIZATION_ERROR, "Failed to process data"},
    {"Io", "IO error: ", ErrorCode::IO_ERROR, "A file operation failed"},
    {"InvalidData", "Invalid data: ", ErrorCode::INVALID_DATA, "The data provided is invalid"},
    {"NotFound", "Not found: ", ErrorCode::NOT_FOUND, "The requested item was not found"},
    {"AlreadyExists", "Already exists: ", ErrorCode::ALREADY_EXISTS, "This item already exists"},
    {"PermissionDenied", "Permission denied: ", ErrorCode::PERMISSION_DENIED, "You don't have permission for this action"},
    {"Unauthorized", "Unauthorized: ", ErrorCode::UNAUTHORIZED, "Authentication required"},
    {"Validation", "Validation error: ", ErrorCode::VALIDATION_ERROR, "Please check your input"},
    {"Network", "Network error: ", ErrorCode::NETWORK_ERROR, "A network error occurred"},
    {"NetworkConnectionFailed", "Network error: ", ErrorCode::NETWORK_CONNECTION_FAILED, "Failed to connect to the network"},
    {"NetworkNotInitialized", "Network not initialized: ", ErrorCode::NETWORK_NOT_INITIALIZED, "Network has not been started"},
    {"NetworkServiceUnavailable", "Network service unavailable: ", ErrorCode::NETWORK_SERVICE_UNAVAILABLE, "Network service is unavailable"},
    {"NetworkPeerUnreachable", "Network error: ", ErrorCode::NETWORK_PEER_UNREACHABLE, "Could not reach the peer"},
    {"NetworkTimeout", "Network error: ", ErrorCode::NETWORK_TIMEOUT, "The connection timed out"},
    {"Internal", "Internal error: ", ErrorCode::INTERNAL_ERROR, "An unexpected error occurred"},
}};

// Three of these names, DATABASE_CONNECTION, DATABASE_MIGRATION and CRYPTO_KEY_GENERATION, belong
// to no row of kKinds. An AppError therefore never yields them, but ErrorResponse::make accepts
// them directly.
constexpr std::array<std::string_view, 26> kCodeNames{
    "DATABASE_ERROR", "DATABASE_CONNECTION", "DATABASE_MIGRATION", "CRYPTO_ERROR",
    "CRYPTO_KEY_GENERATION", "CRYPTO_ENCRYPTION", "CRYPTO_DECRYPTION", "IDENTITY_ERROR",
    "IDENTITY_NOT_FOUND", "IDENTITY_LOCKED", "IDENTITY_INVALID_PASSPHRASE", "SERIALIZATION_ERROR",
    "IO_ERROR", "INVALID_DATA", "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "UNAUTHORIZED",
    "VALIDATION_ERROR", "NETWORK_ERROR", "NETWORK_CONNECTION_FAILED", "NETWORK_NOT_INITIALIZED",
    "NETWORK_SERVICE_UNAVAILABLE", "NETWORK_PEER_UNREACHABLE", "NETWORK_TIMEOUT", "INTERNAL_ERROR"};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// A quoted text with the usual escapes, as a debug form shows it.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up do not turn negative and fall under the
  // control-character test; UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The number is kept in the text as well: on Linux, ENOENT gives "No such file or directory (os
// error 2)".
IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::generic_category()),
                 fmt::format("{} (os error {})", std::strerror(err), err)};
}

IoError IoError::from(std::error_code ec) {
  // Values of these two categories are treated as errno numbers and get the same text form, so the
  // result carries the generic category even when a system code came in. Other categories have
  // their own numbering and keep their code and message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  return IoError{ec, ec.message()};
}

std::string_view error_code_name(ErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }

std::optional<std::string_view> recovery_hint(ErrorCode code) {
  switch (code) {
    case ErrorCode::DATABASE_CONNECTION: return "Try restarting the application";
    case ErrorCode::IDENTITY_LOCKED: return "Go to Settings and unlock your identity";
    case ErrorCode::IDENTITY_INVALID_PASSPHRASE: return "Check your passphrase and try again";
    case ErrorCode::NETWORK_CONNECTION_FAILED: return "Check your internet connection and try again";
    case ErrorCode::NETWORK_NOT_INITIALIZED: return "Start the network from the Network page first";
    case ErrorCode::NETWORK_SERVICE_UNAVAILABLE: return "Try restarting the network or the application";
    case ErrorCode::NETWORK_PEER_UNREACHABLE: return "The peer may be offline. Try again later";
    case ErrorCode::NETWORK_TIMEOUT: return "Try again or check your connection";
    // Codes without advice give nothing, and the response then has no recovery field.
    default: return std::nullopt;
  }
}

std::string_view error_kind_name(ErrorKind kind) { return info(kind).name; }

AppError::AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

// The message is copied into text_ before `err` is moved into db_. Members are initialised in the
// order they are declared, so text_ has to stay declared ahead of db_; the IoError constructor
// below relies on the same for io_.
AppError::AppError(DbError err) : kind_(ErrorKind::Database), text_(err.message), db_(std::move(err)) {}

AppError::AppError(IoError err) : kind_(ErrorKind::Io), text_(err.message), io_(std::move(err)) {}

ErrorCode AppError::code() const { return info(kind_).code; }

std::string_view AppError::user_message() const { return info(kind_).user_message; }

// Puts the kind's prefix before the text: kind Validation with the text "name is empty" gives
// "Validation error: name is empty".
std::string AppError::display() const {
  std::string out(info(kind_).prefix);
  out += text_;
  return out;
}

// Shows the structured cause when there is one and the quoted text otherwise. A NotFound error
// with the text "chat" gives NotFound("chat"), while a Database error built from a DbError lists
// its code and message.
std::string AppError::debug() const {
  std::string inner;
  if (db_) {
    inner = fmt::format("DbError {{ code: {}, message: {} }}", db_->code, debug_quoted(db_->message));
  } else if (io_) {
    inner = fmt::format("IoError {{ code: {}, message: {} }}", io_->code.value(), debug_quoted(io_->message));
  } else {
    inner = debug_quoted(text_);
  }
  return fmt::format("{}({})", info(kind_).name, inner);
}

// Leaves `details` empty; from() adds them when there is an AppError to describe.
ErrorResponse ErrorResponse::make(ErrorCode code, std::string message) {
  ErrorResponse r{code, std::move(message), std::nullopt, std::nullopt};
  if (auto hint = recovery_hint(code)) r.recovery = std::string(*hint);
  return r;
}

// `message` is the fixed sentence of the kind, and the specific text goes to `details`. For
// Validation with "name is empty", the message is "Please check your input", the details read
// "Validation error: name is empty", and there is no recovery hint.
ErrorResponse ErrorResponse::from(const AppError& err) {
  ErrorResponse r = make(err.code(), std::string(err.user_message()));
  r.details = err.display();
  return r;
}

nlohmann::ordered_json ErrorResponse::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = error_code_name(code);
  j["message"] = message;
  // Absent fields are left out rather than written as null. The ordered JSON type keeps the keys
  // in the order they are added here.
  if (details) j["details"] = *details;
  if (recovery) j["recovery"] = *recovery;
  return j;
}

// The base class is initialised first, so display() reads `err` before it is moved into err_.
AppErrorException::AppErrorException(AppError err) : std::runtime_error(err.display()), err_(std::move(err)) {}

// Boost.System's result calls this function when value() is used on a result holding an error. It
// is found through the namespace of AppError, so it has to stay in ostrel.
void throw_exception_from_error(const AppError& e, const boost::source_location&) { throw AppErrorException(e); }

}  // namespace ostrel
