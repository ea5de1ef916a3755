// The chat program from its command line to its end: "--version" before anything else, the
// data directory chosen, the display opened (none: "AI_CHAT_STARTUP_FAILED", status 101),
// one instance per session (a second start brings the first one's window forward and ends
// with 0, touching nothing), set-up in the first instance only (the managed installation's
// update guard, the backend on the data directory, the window), then the window until the
// program is closed.
#pragma once

namespace korvel::chat::shell {

inline constexpr int kStartupFailedStatus = 101;
inline constexpr int kSetupFailedStatus = 1;

int run_program(int argc, char** argv);

}  // namespace korvel::chat::shell
