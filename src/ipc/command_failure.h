// How a command fails: a rejected parameter (a final text), a body's AppError,
// or a body's plain text. The command's error form decides how an AppError
// reaches the page.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include "src/app/app_error.h"

namespace ostrel::ipc {

using Json = nlohmann::ordered_json;

// How a failed body reaches the page.
enum class ErrorForm : std::uint8_t {
  Object,  // an ErrorResponse object built from the AppError
  Text,    // a JSON string
  Never,   // the body cannot fail; only parameter extraction can
};

class CommandFailure {
 public:
  // An empty text; boost::system::result needs a default.
  CommandFailure() : v_(std::string()) {}
  // A body's failure; shaped by the command's error form.
  CommandFailure(AppError err) : v_(std::move(err)) {}  // NOLINT: implicit on purpose
  // A plain text: a text-form body's failure or a parameter that was refused.
  static CommandFailure text(std::string t) { return CommandFailure(std::move(t)); }

  bool is_app_error() const { return std::holds_alternative<AppError>(v_); }
  const AppError* app_error() const { return std::get_if<AppError>(&v_); }
  const std::string* plain_text() const { return std::get_if<std::string>(&v_); }

  // The rejection value the page receives for a command of `form`.
  Json to_rejection(ErrorForm form) const;

 private:
  explicit CommandFailure(std::string t) : v_(std::move(t)) {}
  std::variant<AppError, std::string> v_;
};

// The JSON value a failed command hands back for an AppError: the
// ErrorResponse object.
Json into_invoke_error(const AppError& err);

[[noreturn]] void throw_exception_from_error(const CommandFailure& f, const boost::source_location& loc);

// A command's answer: the JSON of its result, or why it failed.
using CommandResult = boost::system::result<Json, CommandFailure>;

// A parameter read by a handler, or the failure that ends extraction.
template <class T>
using Extracted = boost::system::result<T, CommandFailure>;

}  // namespace ostrel::ipc
