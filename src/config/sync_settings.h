// The synchronisation settings: the values the control channel's settings block carries, in
// block order, each with its name, its field of TSetupValues and its wire type. Writing,
// reading and copying the block, and the core client's text form, all walk this one table, so
// a new setting is one row here. Constant; safe from any thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <variant>

#include "config/setup_values.h"

namespace nuvsec {

// How a value travels: strings as length and bytes, Booleans as one byte, list settings as the
// low byte of their index, numbers as a 32-bit integer.
enum class TWireType { kString, kBoolean, kByte, kInteger };

struct TSyncSetting {
  const char* Name;
  TWireType Type;
  std::variant<std::string TSetupValues::*, bool TSetupValues::*, int TSetupValues::*> Member;
  // The values a number or list setting accepts (for a list, its choice indexes); the same
  // limits the settings menu declares. Unused for strings and Booleans.
  int Minimum = 0;
  int Maximum = 0;
};

inline constexpr TSyncSetting kSyncSettings[] = {
    {"ApiURL", TWireType::kString, &TSetupValues::ApiURL},
    {"ApiKey", TWireType::kString, &TSetupValues::ApiKey},
    {"School", TWireType::kString, &TSetupValues::School},
    {"StudentGroup", TWireType::kString, &TSetupValues::StudentGroup},
    {"StudentPrefixes", TWireType::kString, &TSetupValues::StudentPrefixes},
    {"TeacherGroup", TWireType::kString, &TSetupValues::TeacherGroup},
    {"TeacherPrefixes", TWireType::kString, &TSetupValues::TeacherPrefixes},
    {"StaffGroup", TWireType::kString, &TSetupValues::StaffGroup},
    {"StaffPrefixes", TWireType::kString, &TSetupValues::StaffPrefixes},
    {"GuestGroup", TWireType::kString, &TSetupValues::GuestGroup},
    {"GuestPrefixes", TWireType::kString, &TSetupValues::GuestPrefixes},
    {"ForceUserGroup", TWireType::kBoolean, &TSetupValues::ForceUserGroup},
    {"TakeOverByCardNumber", TWireType::kBoolean, &TSetupValues::TakeOverByCardNumber},
    {"ReportOnly", TWireType::kBoolean, &TSetupValues::ReportOnly},
    {"IncludedDepartments", TWireType::kString, &TSetupValues::IncludedDepartments},
    {"ExcludedDepartments", TWireType::kString, &TSetupValues::ExcludedDepartments},
    {"PersonCodeRequired", TWireType::kBoolean, &TSetupValues::PersonCodeRequired},
    {"IsicRequired", TWireType::kBoolean, &TSetupValues::IsicRequired},
    {"LinkMode", TWireType::kByte, &TSetupValues::LinkMode, 0, kLinkModeChoices - 1},
    {"CardAddMode", TWireType::kByte, &TSetupValues::CardAddMode, 0, kCardAddModeChoices - 1},
    {"NewCardState", TWireType::kByte, &TSetupValues::NewCardState, 0, kNewCardStateChoices - 1},
    {"StateChangeMode", TWireType::kByte, &TSetupValues::StateChangeMode, 0,
     kStateChangeModeChoices - 1},
    {"CardDeleteMode", TWireType::kByte, &TSetupValues::CardDeleteMode, 0,
     kCardDeleteModeChoices - 1},
    {"UserDeleteMode", TWireType::kByte, &TSetupValues::UserDeleteMode, 0,
     kUserDeleteModeChoices - 1},
    {"DeleteStudentCards", TWireType::kBoolean, &TSetupValues::DeleteStudentCards},
    {"DeleteStudentUsers", TWireType::kBoolean, &TSetupValues::DeleteStudentUsers},
    {"StudentDepartment", TWireType::kString, &TSetupValues::StudentDepartment},
    {"DebugMode", TWireType::kBoolean, &TSetupValues::DebugMode},
    {"FullSyncInterval", TWireType::kInteger, &TSetupValues::FullSyncInterval,
     kFullSyncIntervalMinimum, kFullSyncIntervalMaximum},
};

// Every row's wire type fits its field: strings for kString, Booleans for kBoolean, integers for
// kByte and kInteger.
consteval bool SyncSettingTypesMatch() {
  for (const TSyncSetting& s : kSyncSettings) {
    const std::size_t field = s.Member.index();
    const std::size_t wanted = s.Type == TWireType::kString    ? 0
                               : s.Type == TWireType::kBoolean ? 1
                                                               : 2;
    if (field != wanted) return false;
  }
  return true;
}
// No two rows name the same field.
consteval bool SyncSettingMembersDistinct() {
  for (std::size_t i = 0; i < std::size(kSyncSettings); ++i) {
    for (std::size_t j = i + 1; j < std::size(kSyncSettings); ++j) {
      if (kSyncSettings[i].Member == kSyncSettings[j].Member) return false;
    }
  }
  return true;
}
// Every number and list row accepts at least one value.
consteval bool SyncSettingRangesValid() {
  for (const TSyncSetting& s : kSyncSettings) {
    const bool numeric = s.Type == TWireType::kByte || s.Type == TWireType::kInteger;
    if (numeric && s.Minimum > s.Maximum) return false;
    if (s.Type == TWireType::kByte && (s.Minimum < 0 || s.Maximum > 255)) return false;
  }
  return true;
}
static_assert(SyncSettingTypesMatch());
static_assert(SyncSettingRangesValid());
static_assert(SyncSettingMembersDistinct());
static_assert(std::size(kSyncSettings) == 29);

// The field of `values` that `setting` names; T is the field's type (std::string, bool or int).
template <typename T>
T& SettingField(TSetupValues& values, const TSyncSetting& setting) {
  return values.*std::get<T TSetupValues::*>(setting.Member);
}
template <typename T>
const T& SettingField(const TSetupValues& values, const TSyncSetting& setting) {
  return values.*std::get<T TSetupValues::*>(setting.Member);
}

}  // namespace nuvsec
