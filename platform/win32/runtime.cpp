// The few C library functions that the program's code and the compiler call, for the shipped
// program, which links no C runtime. Each is one of the processor's string instructions: written
// as a loop, the compiler would turn it into a call to the very function it defines.
#include <cstddef>

extern "C" {

void* memcpy(void* target, const void* source, std::size_t size) {
  void* to = target;
  __asm__ volatile("rep movsb" : "+D"(to), "+S"(source), "+c"(size) : : "memory");
  return target;
}

void* memset(void* target, int byte, std::size_t size) {
  void* to = target;
  __asm__ volatile("rep stosb" : "+D"(to), "+c"(size) : "a"(byte) : "memory");
  return target;
}

std::size_t strlen(const char* text) {
  const char* end = text;
  std::size_t left = ~std::size_t{0};
  __asm__ volatile("repne scasb" : "+D"(end), "+c"(left) : "a"(0) : "memory");
  return static_cast<std::size_t>(end - text) - 1;
}

}  // extern "C"
