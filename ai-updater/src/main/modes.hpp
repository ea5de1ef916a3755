// The updater's command line: one mode word and its operands select what this start does.
// `run_updater` checks the word and the number of operands, the root privilege of the modes
// that require it and the numeric operands, runs the mode's body and turns its outcome into
// the exit status, printing a failure's code and a line feed on standard error. Called once,
// from main, on the main thread.
#pragma once

#include <span>
#include <string_view>

namespace korvel::updater {

int run_updater(std::span<const std::string_view> arguments);

}  // namespace korvel::updater
