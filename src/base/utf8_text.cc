/*
 * Converts between UTF-8 bytes and code points. DecodeUtf8At is the one decoder here. Every walker
 * advances by the byte length it returns, so a malformed byte becomes U+FFFD and moves on by one
 * byte, and all of them agree on where characters start. AppendUtf8 is the one encoder, and
 * EncodeUtf8 applies it to each code point in turn.
 */
#include "base/utf8_text.h"

namespace nuvsec {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// Requires pos < text.size(), since the lead byte is read unchecked. The lead byte picks the
// length and its payload bits, then each continuation byte shifts in six more. Example: E2 82 AC
// gives length 3 and value 0x2, then (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
std::size_t DecodeUtf8At(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    cp = kReplacement;
    return 1;
  }
  // A sequence cut off by the end of the text replaces only its lead byte. Its continuation bytes
  // then fail the lead tests one by one and each also becomes U+FFFD.
  if (pos + length > text.size()) {
    cp = kReplacement;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      cp = kReplacement;
      return 1;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it becomes
  // U+FFFD. Surrogates and values past U+10FFFF are rejected too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    cp = kReplacement;
    return 1;
  }
  cp = value;
  return length;
}

char32_t FirstCodePoint(std::string_view text) {
  char32_t cp = 0;
  // An empty text leaves cp at 0, which is the result for an empty text.
  if (!text.empty()) DecodeUtf8At(text, 0, cp);
  return cp;
}

bool HasCodePoint(std::string_view text, char32_t code_point) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    pos += DecodeUtf8At(text, pos, cp);
    if (cp == code_point) return true;
  }
  return false;
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  // One byte yields at most one code point, so the byte count bounds the output size.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    pos += DecodeUtf8At(text, pos, cp);
    out.push_back(cp);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Invalid code points are written as U+FFFD so the output stays valid UTF-8. Example: 0x20AC is
  // below 0x10000, so it gives E2, then 0x80|0x02 = 82, then 0x80|0x2C = AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) AppendUtf8(out, cp);
  return out;
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  // The count rises once per decoded unit, so a malformed byte counts as one code point.
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp;
    pos += DecodeUtf8At(text, pos, cp);
  }
  return count;
}

std::string CutToCodePoints(std::string_view text, std::size_t max_code_points) {
  // Every code point takes at least one byte: a text no longer in bytes fits as it is.
  if (text.size() <= max_code_points) return std::string(text);
  // pos only advances by whole decoded lengths, so the cut never falls inside a character.
  // Example: "aé" (61 C3 A9) with a limit of 1 stops at pos 1 and returns "a".
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_code_points; ++count) {
    char32_t cp;
    pos += DecodeUtf8At(text, pos, cp);
  }
  return std::string(text.substr(0, pos));
}

}  // namespace nuvsec
