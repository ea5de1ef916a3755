// korvel-ai-chat: the desktop chat program. Everything is in the shell.
#include "korvel/chat/shell/program.hpp"

int main(int argc, char** argv) {
  return korvel::chat::shell::run_program(argc, argv);
}
