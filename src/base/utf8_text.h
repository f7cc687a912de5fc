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

std::string EncodeUtf8(std::u32string_view text);
void AppendUtf8(std::string& out, char32_t code_point);

// Number of code points, counting a malformed byte as one.
std::size_t CodePointCount(std::string_view text);

// The first `max_code_points` code points of `text`, never a partial character.
std::string CutToCodePoints(std::string_view text, std::size_t max_code_points);

}  // namespace nuvsec
