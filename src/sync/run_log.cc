/*
 * Keeps the run's error and summary text. Reset clears the count and both texts. AddErrorText
 * joins messages with a blank line and also posts each one to the journal as an error event.
 */
#include "base/helpers.h"
#include "sync/sync_context.h"

namespace nuvsec {

void TRunLog::Reset() {
  error_count_ = 0;
  error_text_.clear();
  summary_text_.clear();
}

void TRunLog::AddErrorText(const std::string& message) {
  if (error_count_ == 0) {
    error_text_ = message;
  } else {
    error_text_ += "\r\n\r\n";
    error_text_ += message;
  }
  ++error_count_;
  TLogRecord& record = journal_.NewRecord();
  record.EventCode = kEventError;
  record.Params[1] = message;
  journal_.PostRecord();
}

void TRunLog::AddSummaryText(std::string_view line) { AddLine(summary_text_, line, "\r\n"); }

}  // namespace nuvsec
