#include "app/run.h"
#include "platform/program.h"

int ProgramMain(void* instance, void* previousInstance, const char* commandTail, int showState) {
  return RunChildAndRelease(instance, previousInstance, commandTail, showState);
}
