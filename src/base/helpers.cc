/*
 * Implements the shared helpers: a wrapping millisecond tick clock, time limits read from the
 * environment, line joining, NULL-aware variant conversions and account class names; each call
 * stands alone and keeps no state.
 */
#include "base/helpers.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "base/utf8_text.h"

namespace nuvsec {
std::uint32_t GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Milliseconds of the monotonic clock in 64 bits; the cast below keeps the low 32, so the count
  // wraps about every 49.7 days.
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::int32_t TicksBetween(std::uint32_t start, std::uint32_t now) {
  // Unsigned subtraction read as signed: start 0xFFFFFFF0 and now 0x10 give 32 ms across the wrap;
  // gaps above 2^31 ms turn negative.
  return static_cast<std::int32_t>(now - start);
}

std::int32_t TicksSince(std::uint32_t start) { return TicksBetween(start, GetTickCount()); }

std::chrono::milliseconds EnvMilliseconds(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(value, &end, 10);
  // Text with no digits, trailing text such as "5s", out-of-range values and zero or negative
  // numbers all give the fallback.
  if (end == value || *end != '\0' || errno != 0 || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

void GetFileVersion(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& release,
                    std::uint16_t& build) {
  major = NUVSEC_VERSION_MAJOR;
  minor = NUVSEC_VERSION_MINOR;
  release = NUVSEC_VERSION_PATCH;
  build = NUVSEC_VERSION_TWEAK;
}

void AddLine(std::string& s, std::string_view line, std::string_view separator) {
  if (s.empty()) {
    s.assign(line);
  } else if (!separator.empty() && s.size() >= separator.size() &&
             std::string_view(s).substr(s.size() - separator.size()) == separator) {
    s.append(line);
  } else {
    s.append(separator);
    s.append(line);
  }
}

TVariant StrToVarNull(std::string_view s) {
  if (s.empty()) return TVariant();
  return TVariant(std::string(s));
}

TVariant StrToVarTrunc(std::string_view s, std::size_t max_length) {
  if (s.empty()) return TVariant();
  return TVariant(CutToCodePoints(s, max_length));
}

TVariant ByteToVarNull(std::uint8_t b) {
  if (b == 0) return TVariant();
  return TVariant(static_cast<std::int64_t>(b));
}

std::int64_t VarToInt64Def(const TVariant& v, std::int64_t default_value) {
  if (v.IsNull()) return default_value;
  return v.AsInt64();
}

std::string AccountClassToStr(std::uint8_t account_class) {
  static constexpr const char* kNames[] = {"NONE",       "USER",          "OPERATOR",
                                           "SUPERVISOR", "ADMINISTRATOR", "SYSTEM_ACCOUNT"};
  // Values 0 to 5 have names; larger ones throw.
  if (account_class < std::size(kNames)) return kNames[account_class];
  throw EBugCheckError("AccountClassToStr: Unknown class value (%d)",
                       static_cast<int>(account_class));
}

}  // namespace nuvsec
