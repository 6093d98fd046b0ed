// The shell's message and question dialogs and its process control, as
// facility commands of the page:
//
//   plugin:dialog|message {message, title?, kind?, okLabel?}          -> null
//   plugin:dialog|ask {message, title?, kind?, yesLabel?, noLabel?}   -> bool
//   plugin:process|restart -> null, then a clean stop and a new start
//   plugin:process|exit {code?} -> null, then a clean stop
//
// With a window the dialogs are native and modal over it. Headless, the
// answers come from OSTREL_DIALOG_ANSWERS, a comma-separated list taken in
// order: an entry equal to the yes label, "yes" or "true" (any letter case)
// answers yes; anything else, or a used-up list, answers no. Every headless
// dialog is logged with its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/ipc/command_table.h"

namespace ostrel::ipc {

inline constexpr const char* kDialogAnswersVar = "OSTREL_DIALOG_ANSWERS";

void register_dialog_and_process_facilities(CommandTable& table);

// Whether a headless answer entry means yes to a question with `yes_label`.
bool answer_means_yes(std::string_view entry, std::string_view yes_label);

}  // namespace ostrel::ipc
