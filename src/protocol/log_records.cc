#include "protocol/log_records.h"

#include <algorithm>

namespace nuvsec {

void TLogRecord::Encode(TBaseProtocol& out) const {
  out.WriteInt64(SubjectId);
  out.WriteDouble(LogTime);
  out.WriteInt64(ActorUserId);
  out.WriteInt64(TargetUserId);
  out.WriteString(AuxText1);
  out.WriteString(AuxText2);
  out.WriteByte(Priority);
  out.WriteWord(EventCode);
  out.WriteByte(AuxByte);
  for (const std::string& param : Params) out.WriteString(param);
  out.WriteInteger(ObjectId);
  out.WriteInteger(AuxInt1);
  out.WriteByte(ComponentId);
  out.WriteInteger(AuxInt2);
  out.WriteString(AuxData);
  out.WriteBoolean(Alarms);
}

TLogRecord TLogRecord::Decode(TBaseProtocol& in) {
  TLogRecord r;
  r.SubjectId = in.ReadInt64();
  r.LogTime = in.ReadDouble();
  r.ActorUserId = in.ReadInt64();
  r.TargetUserId = in.ReadInt64();
  r.AuxText1 = in.ReadString();
  r.AuxText2 = in.ReadString();
  r.Priority = in.ReadByte();
  r.EventCode = in.ReadWord();
  r.AuxByte = in.ReadByte();
  for (std::string& param : r.Params) param = in.ReadString();
  r.ObjectId = in.ReadInteger();
  r.AuxInt1 = in.ReadInteger();
  r.ComponentId = in.ReadByte();
  r.AuxInt2 = in.ReadInteger();
  r.AuxData = in.ReadString();
  r.Alarms = in.ReadBoolean();
  return r;
}

namespace {
constexpr std::int32_t kRecordRoom = 4096;  // room for a record of usual size
constexpr std::int64_t kMaxReserve = 1 << 30;  // growth beyond this is step by step
}  // namespace

TLogRecord& TLogRecords::NewRecord() {
  pending_record_ = std::make_unique<TLogRecord>();
  pending_record_->ObjectId = ObjectId;
  pending_record_->ComponentId = ComponentId;
  return *pending_record_;
}

void TLogRecords::PostRecord() {
  if (!pending_record_) return;
  SetPosition(GetSize());
  // A sync appends tens of thousands of records: the block grows by half of itself at a time
  // rather than by one granularity step per write.
  const std::int32_t size = GetSize();
  if (Block()->Capacity - size < kRecordRoom) {
    const std::int64_t wanted = std::max<std::int64_t>(size + kRecordRoom, size + size / 2);
    Reserve(static_cast<std::int32_t>(std::min<std::int64_t>(wanted, kMaxReserve)));
  }
  pending_record_->Encode(*this);
  pending_record_.reset();
}

}  // namespace nuvsec
