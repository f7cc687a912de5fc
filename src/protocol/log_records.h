// The change journal: one encoded TLogRecord per user or card change, group membership, group
// size and error of the last synchronisation, collected by the core service with GetChangeInfo.
//
// TLogRecords is a TBufferProtocol of granularity 32 whose bytes are the encoded records, one
// after the other, without count or separator. NewRecord creates the pending record (owned by
// the journal) and PostRecord encodes it at the end. Used by one thread at a time (the
// connection thread runs the sync and the commands); no locking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/buffer_protocol.h"

namespace nuvsec {

// Event codes of change records.
inline constexpr std::uint16_t kEventUserAdded = 28;
inline constexpr std::uint16_t kEventUserChanged = 29;
inline constexpr std::uint16_t kEventUserDeleted = 30;
inline constexpr std::uint16_t kEventUserGroup = 38;
inline constexpr std::uint16_t kEventCardAdded = 280;
inline constexpr std::uint16_t kEventCardDeleted = 281;
inline constexpr std::uint16_t kEventCardChanged = 282;
inline constexpr std::uint16_t kEventError = 304;

// One change record, fields in encoding order with their defaults.
struct TLogRecord {
  std::int64_t SubjectId = 0;
  double LogTime = 0;
  std::int64_t ActorUserId = -1;
  std::int64_t TargetUserId = 0;
  std::string AuxText1;
  std::string AuxText2;
  std::uint8_t Priority = 0;
  std::uint16_t EventCode = 11;
  std::uint8_t AuxByte = 0;
  std::array<std::string, 6> Params;
  std::int32_t ObjectId = 0;
  std::int32_t AuxInt1 = 0;
  std::uint8_t ComponentId = 0;
  std::int32_t AuxInt2 = 0;
  std::string AuxData;  // travels as a memory block with its length
  bool Alarms = false;

  // Appends the encoded record at the protocol's position.
  void Encode(TBaseProtocol& out) const;
  // Reads one encoded record.
  static TLogRecord Decode(TBaseProtocol& in);

  friend bool operator==(const TLogRecord&, const TLogRecord&) = default;
};

class TLogRecords : public TBufferProtocol {
 public:
  TLogRecords() : TBufferProtocol(32) {}

  // A new pending record with the defaults, ObjectId and ComponentId; the journal owns it and
  // the reference stays valid until PostRecord or the next NewRecord.
  TLogRecord& NewRecord();
  // Encodes the pending record at the end of the journal and frees it; nothing when none.
  void PostRecord();

  std::int32_t ObjectId = 0;
  std::uint8_t ComponentId = 0;
  // Sent by GetChangeInfo; this service never sets it.
  bool Flag = false;

 private:
  std::unique_ptr<TLogRecord> pending_record_;
};

}  // namespace nuvsec
