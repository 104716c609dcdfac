#include <string>

#include "platform/program.h"

// Every program starts here. The command tail is the arguments joined by single blanks, so that
// a caller can pass the whole tail as one argument. The system keeps the low 8 bits of what the
// program returns as its exit status.
int main(int argc, char** argv) {
  std::string commandTail;
  for (int index = 1; index < argc; ++index) {
    if (index > 1) {
      commandTail += ' ';
    }
    commandTail += argv[index];
  }
  return ProgramMain(nullptr, nullptr, commandTail.c_str(), 0);
}
