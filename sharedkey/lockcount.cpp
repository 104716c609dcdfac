#include "sharedkey/lockcount.h"

#include <limits>

namespace {

bool IsWhiteSpace(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }
bool IsDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// Two's complement without the implementation-defined narrowing of an out-of-range value.
std::int32_t WrappedToSigned(std::uint32_t value) {
  if (value <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return static_cast<std::int32_t>(value);
  }
  return -static_cast<std::int32_t>(~value) - 1;
}

}  // namespace

int ParseLockCount(const unsigned char* data, std::size_t size, std::int32_t* count) {
  std::size_t index = 0;
  const auto atText = [&] { return index < size && data[index] != '\0'; };
  while (atText() && IsWhiteSpace(data[index])) {
    ++index;
  }
  bool negative = false;
  if (atText() && (data[index] == '+' || data[index] == '-')) {
    negative = data[index] == '-';
    ++index;
  }
  if (!atText() || !IsDigit(data[index])) {
    return 0;
  }
  std::uint32_t magnitude = 0;
  while (atText() && IsDigit(data[index])) {
    magnitude = magnitude * 10U + static_cast<std::uint32_t>(data[index] - '0');
    ++index;
  }
  *count = WrappedToSigned(negative ? 0U - magnitude : magnitude);
  return 1;
}

std::int32_t LoweredLockCount(std::int32_t count) {
  return count == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : count - 1;
}

int RaisedLockCount(std::int32_t count, std::int32_t* raised) {
  if (count == std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  // A count below 0 has been lowered past its holders, since a release has no floor. Taken as 0,
  // it gives the one hold being taken now.
  *raised = count < 0 ? 1 : count + 1;
  return 1;
}

// The digits are taken from the magnitude as an unsigned number, so the lowest count, whose
// magnitude no int32 holds, needs no case of its own.
std::size_t FormatLockCount(std::int32_t count, char* text) {
  std::uint32_t magnitude = count < 0 ? 0U - static_cast<std::uint32_t>(count) : static_cast<std::uint32_t>(count);
  char reversed[kLockCountTextSize];
  std::size_t digits = 0;
  do {
    reversed[digits++] = static_cast<char>('0' + magnitude % 10U);
    magnitude /= 10U;
  } while (magnitude != 0);
  std::size_t length = 0;
  if (count < 0) {
    text[length++] = '-';
  }
  while (digits > 0) {
    text[length++] = reversed[--digits];
  }
  text[length] = '\0';
  return length;
}
