/*
 * Turns a command's failure into the page's rejection value, or into an exception when a failed
 * result is read as a value.
 */
#include "src/ipc/command_failure.h"

#include <stdexcept>

namespace ostrel::ipc {

Json into_invoke_error(const AppError& err) { return ErrorResponse::from(err).to_json(); }

Json CommandFailure::to_rejection(ErrorForm form) const {
  if (const auto* err = app_error()) {
    if (form == ErrorForm::Text) {
      return Json(err->display());
    }
    return into_invoke_error(*err);
  }
  // A plain text ignores the form and becomes a JSON string.
  return Json(std::get<std::string>(v_));
}

void throw_exception_from_error(const CommandFailure& f, const boost::source_location&) {
  if (const auto* err = f.app_error()) {
    throw AppErrorException(*err);
  }
  throw std::runtime_error(*f.plain_text());
}

}  // namespace ostrel::ipc
