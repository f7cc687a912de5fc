// The crash reporter: saves a report file for an unexpected failure, with the time, the
// thread, the exception class and message, and the stack at the point of the report.
//
// Reports go to NUVSEC_CRASH_DIR when it is set, else to a "CrashReports" folder beside the
// executable. Writing a report never raises. Thread-safe.
//
// Bounded against floods: the message and context are quoted cut (QuoteForLog); a report
// identical in class and message to one written less than RepeatWindow() ago is held back and
// counted, and the held-back count goes to the service log as "… repeated N times" once that
// window has ended (at the next report); the folder keeps at most CrashReportLimit() reports,
// the oldest being removed.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace nuvsec {

// The class name of an exception without the namespace ("EDisplayError"), or "unknown" for a
// failure that is not a std::exception.
std::string FailureClassName(const std::exception_ptr& failure);
// The message of a failure ("" when it has none).
std::string FailureMessage(const std::exception_ptr& failure);

// The folder reports are written to.
std::string CrashReportDirectory();

// How many report files the folder keeps: NUVSEC_CRASH_MAX_REPORTS when it holds a positive
// number, else 100.
std::size_t CrashReportLimit();

// Writes a report about `failure`, with `context` lines (such as the peer) at the top. Returns
// the file's path, or "" when it was held back or could not be written.
std::string ReportCrash(const std::exception_ptr& failure, std::string_view context) noexcept;

}  // namespace nuvsec
