#include "service/status_commands.h"

#include "base/errors.h"

namespace nuvsec {
namespace {

std::uint8_t ListByte(int index) { return static_cast<std::uint8_t>(index & 0xFF); }

}  // namespace

void WriteSettingsBlock(TBaseProtocol& out, const TSetupValues& v) {
  out.WriteString(kConfigIdentifier);
  out.WriteString(v.ApiURL);
  out.WriteString(v.ApiKey);
  out.WriteString(v.School);
  out.WriteString(v.StudentGroup);
  out.WriteString(v.StudentPrefixes);
  out.WriteString(v.TeacherGroup);
  out.WriteString(v.TeacherPrefixes);
  out.WriteString(v.StaffGroup);
  out.WriteString(v.StaffPrefixes);
  out.WriteString(v.GuestGroup);
  out.WriteString(v.GuestPrefixes);
  out.WriteBoolean(v.ForceUserGroup);
  out.WriteBoolean(v.TakeOverByCardNumber);
  out.WriteBoolean(v.ReportOnly);
  out.WriteString(v.IncludedDepartments);
  out.WriteString(v.ExcludedDepartments);
  out.WriteBoolean(v.PersonCodeRequired);
  out.WriteBoolean(v.IsicRequired);
  out.WriteByte(ListByte(v.LinkMode));
  out.WriteByte(ListByte(v.CardAddMode));
  out.WriteByte(ListByte(v.NewCardState));
  out.WriteByte(ListByte(v.StateChangeMode));
  out.WriteByte(ListByte(v.CardDeleteMode));
  out.WriteByte(ListByte(v.UserDeleteMode));
  out.WriteBoolean(v.DeleteStudentCards);
  out.WriteBoolean(v.DeleteStudentUsers);
  out.WriteString(v.StudentDepartment);
  out.WriteBoolean(v.DebugMode);
  out.WriteInteger(v.FullSyncInterval);
}

void ReadSettingsValues(TBaseProtocol& in, TSetupValues& v) {
  v.ApiURL = in.ReadString();
  v.ApiKey = in.ReadString();
  v.School = in.ReadString();
  v.StudentGroup = in.ReadString();
  v.StudentPrefixes = in.ReadString();
  v.TeacherGroup = in.ReadString();
  v.TeacherPrefixes = in.ReadString();
  v.StaffGroup = in.ReadString();
  v.StaffPrefixes = in.ReadString();
  v.GuestGroup = in.ReadString();
  v.GuestPrefixes = in.ReadString();
  v.ForceUserGroup = in.ReadBoolean();
  v.TakeOverByCardNumber = in.ReadBoolean();
  v.ReportOnly = in.ReadBoolean();
  v.IncludedDepartments = in.ReadString();
  v.ExcludedDepartments = in.ReadString();
  v.PersonCodeRequired = in.ReadBoolean();
  v.IsicRequired = in.ReadBoolean();
  v.LinkMode = in.ReadByte();
  v.CardAddMode = in.ReadByte();
  v.NewCardState = in.ReadByte();
  v.StateChangeMode = in.ReadByte();
  v.CardDeleteMode = in.ReadByte();
  v.UserDeleteMode = in.ReadByte();
  v.DeleteStudentCards = in.ReadBoolean();
  v.DeleteStudentUsers = in.ReadBoolean();
  v.StudentDepartment = in.ReadString();
  v.DebugMode = in.ReadBoolean();
  v.FullSyncInterval = in.ReadInteger();
}

void CopySyncSettings(const TSetupValues& f, TSetupValues& t) {
  t.ApiURL = f.ApiURL;
  t.ApiKey = f.ApiKey;
  t.School = f.School;
  t.StudentGroup = f.StudentGroup;
  t.StudentPrefixes = f.StudentPrefixes;
  t.TeacherGroup = f.TeacherGroup;
  t.TeacherPrefixes = f.TeacherPrefixes;
  t.StaffGroup = f.StaffGroup;
  t.StaffPrefixes = f.StaffPrefixes;
  t.GuestGroup = f.GuestGroup;
  t.GuestPrefixes = f.GuestPrefixes;
  t.ForceUserGroup = f.ForceUserGroup;
  t.TakeOverByCardNumber = f.TakeOverByCardNumber;
  t.ReportOnly = f.ReportOnly;
  t.IncludedDepartments = f.IncludedDepartments;
  t.ExcludedDepartments = f.ExcludedDepartments;
  t.PersonCodeRequired = f.PersonCodeRequired;
  t.IsicRequired = f.IsicRequired;
  t.LinkMode = f.LinkMode;
  t.CardAddMode = f.CardAddMode;
  t.NewCardState = f.NewCardState;
  t.StateChangeMode = f.StateChangeMode;
  t.CardDeleteMode = f.CardDeleteMode;
  t.UserDeleteMode = f.UserDeleteMode;
  t.DeleteStudentCards = f.DeleteStudentCards;
  t.DeleteStudentUsers = f.DeleteStudentUsers;
  t.StudentDepartment = f.StudentDepartment;
  t.DebugMode = f.DebugMode;
  t.FullSyncInterval = f.FullSyncInterval;
}

void GetChangeInfo(TLogRecords& journal, bool changes_committed, TBufferProtocol& response) {
  // The records of a run that did not commit are never reported.
  if (!changes_committed) journal.SetSize(0);
  response.WriteBoolean(journal.Flag);
  response.WriteMemory(*journal.Block(), true);
  response.WriteInteger(0);
  journal.SetSize(0);
}

void Config(TBufferProtocol& request, TBufferProtocol& response, TSettingsAccess& settings) {
  const bool replace = request.ReadBoolean();
  if (!replace) {
    WriteSettingsBlock(response, *settings.Values());
    return;
  }
  if (request.ReadString() != kConfigIdentifier) throw EDisplayError("Incorrect config stream!");
  TSetupValues received = *settings.Values();
  ReadSettingsValues(request, received);
  settings.Update([&received](TSetupValues& values) { CopySyncSettings(received, values); });
  settings.Save();
}

}  // namespace nuvsec
