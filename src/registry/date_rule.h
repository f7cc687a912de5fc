// Date-time helpers of the registry client: conversion between calendar values and day counts
// from 1899-12-30, the date rule that reads the registry's time stamps (ISO 8601 with an
// optional zone designator) into UTC, and the watermark text sent back to the registry.
//
// Negative day counts follow the convention of the control channel's peers: the integral part
// is the date and the fraction is the time of day counted forward from that date's midnight,
// whatever the sign. All functions are pure except StandardUtcOffsetMinutes, which reads the
// machine's time-zone once per process. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/variant.h"

namespace nuvsec {

inline constexpr std::int64_t kMsPerDay = 86'400'000;

// Calendar fields of a point in time, to the millisecond.
struct TCivilDateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Milliseconds since 1899-12-30 00:00 on a linear scale, and back. Non-finite values read as 0.
std::int64_t DateTimeToMs(TDateTime value);
TDateTime MsToDateTime(std::int64_t ms);

TDateTime EncodeDateTime(const TCivilDateTime& civil);
TCivilDateTime DecodeDateTime(TDateTime value);

// The offset of a zone designator in minutes east of UTC: "Z", "GMT", "UTC", "UT", a sign with
// hh, hhmm or hh:mm, or a known zone abbreviation (case ignored). Empty when it is none of these.
std::optional<int> ZoneDesignatorOffset(std::string_view designator);

// The date rule: "yyyy-mm-dd", optionally followed by a space or "T" and "hh:nn[:ss[.fff]]",
// optionally followed (spaces allowed) by a zone designator. A readable designator moves the
// value to UTC; an unreadable one leaves it as read. Text that is not a date gives 0.
TDateTime ParseRegistryDateTime(std::string_view text);

// The machine's standard (non-daylight-saving) offset from UTC in minutes east, read with
// tzset() on the first call and kept for the process.
int StandardUtcOffsetMinutes();

// The text a watermark is sent as: "2020-01-01 00:00:00 GMT" for none; otherwise the value
// moved by `offset_minutes` and written "yyyy-mm-dd hh:nn:ss", or "yyyy-mm-dd" at midnight.
std::string WatermarkText(const std::optional<TDateTime>& watermark, int offset_minutes);

// "yyyy-mm-dd_hh-nn-ss" of the current local time, for dump file names.
std::string LocalTimeStamp();

}  // namespace nuvsec
