// Small conversion and text helpers shared by the control channel, the database layer, the
// event log and the sync engine. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/variant.h"

namespace nuvsec {

// Millisecond tick count of a monotonic clock, wrapping at 2^32.
std::uint32_t GetTickCount();

// Milliseconds since `start` in 32-bit unsigned arithmetic, so one wrap of the counter does
// not matter.
std::int32_t TicksSince(std::uint32_t start);
std::int32_t TicksBetween(std::uint32_t start, std::uint32_t now);

// The milliseconds that the environment variable `name` holds when it is a positive whole
// number, else `fallback`. Time limits that tests shorten are read this way.
std::chrono::milliseconds EnvMilliseconds(const char* name, std::chrono::milliseconds fallback);

// The four numbers of the program version.
void GetFileVersion(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& release,
                    std::uint16_t& build);

// Appends `line` to `s`, with `separator` between unless `s` is empty or already ends with it.
void AddLine(std::string& s, std::string_view line, std::string_view separator);

// NULL for the empty text, else the text.
TVariant StrToVarNull(std::string_view s);
// NULL for the empty text, else its first `max_length` characters (code points of UTF-8; a cut
// never splits a character).
TVariant StrToVarTrunc(std::string_view s, std::size_t max_length);
// NULL for 0, else the value.
TVariant ByteToVarNull(std::uint8_t b);
// `default_value` for NULL, else the value as a 64-bit integer.
std::int64_t VarToInt64Def(const TVariant& v, std::int64_t default_value);

// The installation's account class names; other values raise EBugCheckError.
std::string AccountClassToStr(std::uint8_t account_class);

}  // namespace nuvsec
