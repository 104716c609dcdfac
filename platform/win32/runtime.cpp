// The few C library functions that the program's code and the compiler call, for the shipped
// program, which links no C runtime. Built with -fno-builtin and without loop-to-call patterns, so
// that none of them turns into a call to itself.
#include <cstddef>

extern "C" {

void* memcpy(void* target, const void* source, std::size_t size) {
  auto* to = static_cast<unsigned char*>(target);
  const auto* from = static_cast<const unsigned char*>(source);
  while (size-- > 0) {
    *to++ = *from++;
  }
  return target;
}

void* memset(void* target, int byte, std::size_t size) {
  auto* to = static_cast<unsigned char*>(target);
  while (size-- > 0) {
    *to++ = static_cast<unsigned char>(byte);
  }
  return target;
}

std::size_t strlen(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  return length;
}

char* strchr(const char* text, int byte) {
  for (;; ++text) {
    if (*text == static_cast<char>(byte)) {
      return const_cast<char*>(text);
    }
    if (*text == '\0') {
      return nullptr;
    }
  }
}

}  // extern "C"
