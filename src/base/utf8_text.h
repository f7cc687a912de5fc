// UTF-8 helpers: decoding to code points and back, and counting and
// cutting by code points so a cut never splits a character.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvsec {

// Decodes UTF-8; each malformed byte becomes U+FFFD, so any byte string decodes.
std::u32string DecodeUtf8(std::string_view text);

// Decodes the code point that starts at byte `pos` (< text.size()) as DecodeUtf8 would; returns
// the number of bytes it takes (at least 1). For walking a text without decoding all of it.
std::size_t DecodeUtf8At(std::string_view text, std::size_t pos, char32_t& code_point);

// The first code point of `text`; 0 for an empty text.
char32_t FirstCodePoint(std::string_view text);

// Whether `text` holds `code_point`.
bool HasCodePoint(std::string_view text, char32_t code_point);

std::string EncodeUtf8(std::u32string_view text);
void AppendUtf8(std::string& out, char32_t code_point);

// Number of code points, counting a malformed byte as one.
std::size_t CodePointCount(std::string_view text);

// The first `max_code_points` code points of `text`, never a partial character.
std::string CutToCodePoints(std::string_view text, std::size_t max_code_points);

}  // namespace nuvsec
