#pragma once

#include <cstddef>
#include <cstdint>

// UTF-16 text as bytes and back, losslessly: UTF-8, with an unpaired surrogate encoded as its own
// three bytes (WTF-8). Registry names may hold such surrogates, and a name must come back exactly
// to open the key it came from. Unit is any 16-bit code unit type (wchar_t on Windows).

// Writes the bytes of count units and a NUL into text; returns their length without the NUL, or
// -1 when they and the NUL do not fit in capacity bytes.
template <typename Unit>
int Utf16ToWtf8(const Unit* units, std::size_t count, char* text, std::size_t capacity) {
  std::size_t length = 0;
  for (std::size_t index = 0; index < count; ++index) {
    std::uint32_t point = static_cast<std::uint16_t>(units[index]);
    if (point >= 0xD800 && point <= 0xDBFF && index + 1 < count) {
      const std::uint32_t trail = static_cast<std::uint16_t>(units[index + 1]);
      if (trail >= 0xDC00 && trail <= 0xDFFF) {
        point = 0x10000 + ((point - 0xD800) << 10) + (trail - 0xDC00);
        ++index;
      }
    }
    const std::size_t size = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    if (length + size + 1 > capacity) {
      return -1;
    }
    if (size == 1) {
      text[length++] = static_cast<char>(point);
      continue;
    }
    const unsigned lead = size == 2 ? 0xC0U : size == 3 ? 0xE0U : 0xF0U;
    text[length++] = static_cast<char>(lead | (point >> (6 * (size - 1))));
    for (std::size_t shift = size - 1; shift > 0; --shift) {
      text[length++] = static_cast<char>(0x80U | ((point >> (6 * (shift - 1))) & 0x3FU));
    }
  }
  text[length] = '\0';
  return static_cast<int>(length);
}

// Reads the NUL-terminated bytes of text into units, with a NUL; returns the number of units
// without the NUL, or -1 when the bytes are no such text or do not fit in capacity units.
template <typename Unit>
int Wtf8ToUtf16(const char* text, Unit* units, std::size_t capacity) {
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  while (*bytes != 0) {
    const unsigned lead = *bytes++;
    const std::size_t trailing = lead < 0x80                   ? 0
                                 : lead >= 0xC2 && lead < 0xE0 ? 1
                                 : lead >= 0xE0 && lead < 0xF0 ? 2
                                 : lead >= 0xF0 && lead < 0xF5 ? 3
                                                               : 4;
    if (trailing == 4) {
      return -1;
    }
    std::uint32_t point = trailing == 0 ? lead : lead & (0x3FU >> trailing);
    for (std::size_t index = 0; index < trailing; ++index, ++bytes) {
      if ((*bytes & 0xC0U) != 0x80U) {
        return -1;
      }
      point = (point << 6) | (*bytes & 0x3FU);
    }
    constexpr std::uint32_t kLeastOfLength[] = {0, 0x80, 0x800, 0x10000};
    if (point < kLeastOfLength[trailing] || point > 0x10FFFF) {
      return -1;
    }
    const std::size_t size = point >= 0x10000 ? 2 : 1;
    if (count + size + 1 > capacity) {
      return -1;
    }
    if (size == 2) {
      units[count++] = static_cast<Unit>(0xD800 + ((point - 0x10000) >> 10));
      units[count++] = static_cast<Unit>(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      units[count++] = static_cast<Unit>(point);
    }
  }
  units[count] = 0;
  return static_cast<int>(count);
}
