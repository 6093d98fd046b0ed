/*
 * Pins down the error texts and JSON that callers see for each kind of AppError. A table holds the
 * expected code, message, prefix and recovery hint per kind, and one test walks it, building an
 * error through make and comparing its display and its response. The remaining tests cover what
 * the table cannot: codes that have no kind, empty and escaped texts, and how Result hands out or
 * throws its error.
 */
#include "src/app/app_error.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// One expected row. The message is fixed per kind, whereas the prefix is put before the text of
// the single error to form both its display and the details of its response.
struct Case {
  ErrorKind kind;
  const char* code;
  const char* message;
  const char* prefix;
  const char* recovery;  // nullptr: no "recovery" key
};

// Kinds may share a code or a prefix: Database and DatabaseString look the same from outside, and
// several identity kinds differ in code but all start with "Identity error: ". A new kind needs a
// row here and a new count in the test below.
const Case kCases[] = {
    {ErrorKind::Database, "DATABASE_ERROR", "A database error occurred", "Database error: ", nullptr},
    {ErrorKind::DatabaseString, "DATABASE_ERROR", "A database error occurred", "Database error: ", nullptr},
    {ErrorKind::Crypto, "CRYPTO_ERROR", "A cryptographic operation failed", "Cryptography error: ", nullptr},
    {ErrorKind::CryptoEncryption, "CRYPTO_ENCRYPTION", "Failed to encrypt data", "Encryption error: ", nullptr},
    {ErrorKind::CryptoDecryption, "CRYPTO_DECRYPTION", "Failed to decrypt data", "Decryption error: ", nullptr},
    {ErrorKind::IdentityLocked, "IDENTITY_LOCKED", "Identity is locked. Please unlock it first", "Identity error: ",
     "Go to Settings and unlock your identity"},
    {ErrorKind::IdentityNotFound, "IDENTITY_NOT_FOUND", "No identity found. Please create one first",
     "Identity error: ", nullptr},
    {ErrorKind::IdentityInvalidPassphrase, "IDENTITY_INVALID_PASSPHRASE", "Invalid passphrase", "Identity error: ",
     "Check your passphrase and try again"},
    {ErrorKind::IdentityGeneric, "IDENTITY_ERROR", "An identity error occurred", "Identity error: ", nullptr},
    {ErrorKind::Serialization, "SERIALIZATION_ERROR", "Failed to process data", "Serialization error: ", nullptr},
    {ErrorKind::Io, "IO_ERROR", "A file operation failed", "IO error: ", nullptr},
    {ErrorKind::InvalidData, "INVALID_DATA", "The data provided is invalid", "Invalid data: ", nullptr},
    {ErrorKind::NotFound, "NOT_FOUND", "The requested item was not found", "Not found: ", nullptr},
    {ErrorKind::AlreadyExists, "ALREADY_EXISTS", "This item already exists", "Already exists: ", nullptr},
    {ErrorKind::PermissionDenied, "PERMISSION_DENIED", "You don't have permission for this action",
     "Permission denied: ", nullptr},
    {ErrorKind::Unauthorized, "UNAUTHORIZED", "Authentication required", "Unauthorized: ", nullptr},
    {ErrorKind::Validation, "VALIDATION_ERROR", "Please check your input", "Validation error: ", nullptr},
    {ErrorKind::Network, "NETWORK_ERROR", "A network error occurred", "Network error: ", nullptr},
    {ErrorKind::NetworkConnectionFailed, "NETWORK_CONNECTION_FAILED", "Failed to connect to the network",
     "Network error: ", "Check your internet connection and try again"},
    {ErrorKind::NetworkNotInitialized, "NETWORK_NOT_INITIALIZED", "Network has not been started",
     "Network not initialized: ", "Start the network from the Network page first"},
    {ErrorKind::NetworkServiceUnavailable, "NETWORK_SERVICE_UNAVAILABLE", "Network service is unavailable",
     "Network service unavailable: ", "Try restarting the network or the application"},
    {ErrorKind::NetworkPeerUnreachable, "NETWORK_PEER_UNREACHABLE", "Could not reach the peer", "Network error: ",
     "The peer may be offline. Try again later"},
    {ErrorKind::NetworkTimeout, "NETWORK_TIMEOUT", "The connection timed out", "Network error: ",
     "Try again or check your connection"},
    {ErrorKind::Internal, "INTERNAL_ERROR", "An unexpected error occurred", "Internal error: ", nullptr},
};

// Database and Io errors are built from their own structs, the rest from kind and text. The code 1
// and the io_error value are fillers; the table test expects neither in the output.
AppError make(ErrorKind kind, const std::string& text) {
  if (kind == ErrorKind::Database) return AppError(DbError{1, text});
  if (kind == ErrorKind::Io) return AppError(IoError{std::make_error_code(std::errc::io_error), text});
  return AppError(kind, text);
}

TEST(AppErrorResponse, every_kind_has_its_code_message_details_and_recovery) {
  // The count stops the test at once when a row is lost or added without thought, since the loop
  // alone would pass on a shorter table.
  ASSERT_EQ(std::size(kCases), 24u);
  for (const auto& c : kCases) {
    // Names the kind in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(error_kind_name(c.kind));
    const AppError err = make(c.kind, "what happened");
    EXPECT_EQ(err.display(), std::string(c.prefix) + "what happened");
    const auto j = ErrorResponse::from(err).to_json();
    std::vector<std::string> keys;
    // Keys are collected in output order and compared as a list, so the order code, message,
    // details, recovery is checked too. The list also proves that recovery is left out, not null,
    // for rows without a hint.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::vector<std::string> expected_keys{"code", "message", "details"};
    if (c.recovery) expected_keys.push_back("recovery");
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(j["details"], std::string(c.prefix) + "what happened");
    if (c.recovery) {
      EXPECT_EQ(j["recovery"], c.recovery);
    }
  }
}

// The prefix is added even when the text already says the same, so the words appear twice in
// details. Comparing the whole dump fixes the key order and the exact text.
TEST(AppErrorResponse, network_not_initialized_repeats_its_text) {
  const auto j = ErrorResponse::from(AppError::network_not_initialized("Network not initialized")).to_json();
  EXPECT_EQ(j.dump(),
            R"({"code":"NETWORK_NOT_INITIALIZED","message":"Network has not been started",)"
            R"("details":"Network not initialized: Network not initialized",)"
            R"("recovery":"Start the network from the Network page first"})");
}

// These responses are made from a code alone, without an AppError, so there is no text to show and
// details is absent. The hint depends on the code and still appears.
TEST(AppErrorResponse, codes_without_a_kind_still_have_names_and_hints) {
  EXPECT_EQ(error_code_name(ErrorCode::DATABASE_MIGRATION), "DATABASE_MIGRATION");
  EXPECT_EQ(recovery_hint(ErrorCode::DATABASE_CONNECTION), "Try restarting the application");
  EXPECT_FALSE(recovery_hint(ErrorCode::CRYPTO_KEY_GENERATION));
  const auto j = ErrorResponse::make(ErrorCode::DATABASE_CONNECTION, "x").to_json();
  EXPECT_FALSE(j.contains("details"));
  EXPECT_EQ(j["recovery"], "Try restarting the application");
}

// The trailing space after the colon stays even with nothing behind it.
TEST(AppErrorDisplay, empty_text_keeps_the_prefix) { EXPECT_EQ(AppError::not_found("").display(), "Not found: "); }

// The expected values are raw strings, so the backslashes in them are real characters: the line
// break in the input must come out as a backslash followed by n. A database error shows its code
// here, which its display form does not.
TEST(AppErrorDisplay, debug_form_quotes_and_escapes_the_text) {
  EXPECT_EQ(AppError::validation("bad \"x\"\n").debug(), R"(Validation("bad \"x\"\n"))");
  EXPECT_EQ(AppError(DbError{5, "database is locked"}).debug(),
            R"(Database(DbError { code: 5, message: "database is locked" }))");
}

// The inner catch looks at the carried error, then rethrows so that EXPECT_THROW sees the
// exception. If value() did not throw, the outer check would fail.
TEST(AppErrorResult, value_of_an_error_throws_the_error) {
  Result<int> r = AppError::internal("boom");
  EXPECT_THROW(
      {
        try {
          (void)r.value();
        } catch (const AppErrorException& e) {
          EXPECT_EQ(e.error().kind(), ErrorKind::Internal);
          throw;
        }
      },
      AppErrorException);
  // A default-made Result<void> means success, which is what lets functions end with an empty pair
  // of braces.
  Result<void> ok;
  EXPECT_TRUE(ok);
}

// Reads the error without throwing, for a Result with a value type and for the void one. For the
// io error only the kind is compared, because its text comes from the system.
TEST(AppErrorResult, error_of_a_result_is_readable) {
  Result<int> r = AppError::validation("bad");
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(r.error().text(), "bad");
  Result<void> v = AppError::io(IoError::from_errno(2));
  EXPECT_EQ(v.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace ostrel
