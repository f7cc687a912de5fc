// The values of every setting, as one plain copyable record.
//
// The settings object hands out immutable snapshots of this record and replaces them whole, so
// a thread that reads settings never sees a half-applied change. Field names and defaults are
// the settings' own; a field that has no stored value keeps its default.
#pragma once

#include <string>

namespace nuvsec {

// Choices of the list settings, by stored index.
enum TLinkMode : int { lmSameUser = 0, lmUserPerCard = 1, lmByPersonCode = 2 };
enum TCardAddMode : int { caAllActivated = 0, caNewestActivated = 1 };
enum TNewCardState : int { ncSuspended = 0, ncValid = 1 };
enum TStateChangeMode : int { scMirrorActivation = 0, scKeepNewestActive = 1, scKeepLocal = 2 };
enum TCardDeleteMode : int { cdKeepAll = 0, cdDeleteWhenDeactivated = 1 };
enum TUserDeleteMode : int { udKeepAll = 0, udDeleteWhenDeactivated = 1 };

// How many choices each list setting has, and the range of FullSyncInterval: the settings menu
// and the control channel's Config both accept only these.
inline constexpr int kLinkModeChoices = 3;
inline constexpr int kCardAddModeChoices = 2;
inline constexpr int kNewCardStateChoices = 2;
inline constexpr int kStateChangeModeChoices = 3;
inline constexpr int kCardDeleteModeChoices = 2;
inline constexpr int kUserDeleteModeChoices = 2;
inline constexpr int kFullSyncIntervalMinimum = -1;
inline constexpr int kFullSyncIntervalMaximum = 99999;

struct TSetupValues {
  // "Üldine": not shown, loaded or saved by this service; kept for the shared layout. They get
  // their defaults ("127.0.0.1", 4701) only where the category is declared, so here they stay
  // empty and 0.
  std::string CoreAddress;
  int CorePort = 0;
  std::string CorePwd;

  // "Andmebaas"
  std::string DBServer = "127.0.0.1";
  int DBPort = 3050;
  std::string DBName = "nuvsec_serv";
  std::string DBUser = "SYSDBA";
  std::string DBPwd = "quillbank";

  // "Server"
  int ServerPort = 4702;
  std::string ServerPwd = "Tidewell";

  // "TAV Server"
  std::string ApiURL = "https://tav.example.invalid/api/v1/";
  std::string ApiKey;
  std::string School = "Näidiskool";

  // "Grupid"
  std::string StudentGroup = "Õpilased";
  std::string StudentPrefixes = "SEHA";
  std::string TeacherGroup = "Õpetajad";
  std::string TeacherPrefixes = "T";
  std::string StaffGroup = "Personal";
  std::string StaffPrefixes = "ZP";
  std::string GuestGroup = "Külalised";
  std::string GuestPrefixes = "K";
  bool ForceUserGroup = true;

  // "Ülevõtmine"
  bool TakeOverByCardNumber = false;
  bool ReportOnly = false;
  std::string IncludedDepartments;
  std::string ExcludedDepartments;

  // "Reeglid"
  bool PersonCodeRequired = false;
  bool IsicRequired = true;
  int LinkMode = lmSameUser;
  int CardAddMode = caAllActivated;
  int NewCardState = ncValid;
  int StateChangeMode = scMirrorActivation;
  int CardDeleteMode = cdDeleteWhenDeactivated;
  int UserDeleteMode = udDeleteWhenDeactivated;
  bool DeleteStudentCards = true;
  bool DeleteStudentUsers = true;

  // "Muu"
  std::string StudentDepartment = "Õpilased";
  bool DebugMode = false;
  int FullSyncInterval = 23;

  // "Kustutamise kaitse": a run that would delete more than MaxDeletePercent percent of this
  // client's active users or cards, and more than MaxDeleteMinimum rows, holds its deletions
  // back until an operator confirms them. Kept in the store only: the core service's settings
  // block does not carry them.
  int MaxDeletePercent = 20;
  int MaxDeleteMinimum = 10;

  bool operator==(const TSetupValues&) const = default;
};

}  // namespace nuvsec
