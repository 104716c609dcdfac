#pragma once

// What a program does once the platform's start has its command tail. Each program defines it
// once, in its own folder, and is linked with the one start of its platform; what it returns is
// the process's exit code. The arguments are those of WinMain: the module, none, the command
// tail and how a window would be shown.
int ProgramMain(void* instance, void* previousInstance, const char* commandTail, int showState);
