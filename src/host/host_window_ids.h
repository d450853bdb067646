#pragma once

// Names other programs (and the tests) use to find the main window and its controls.
namespace qx {

inline constexpr wchar_t kMainWindowClass[] = L"TfrmCustomRemoteHostForm";

enum TqxHostControlId : int {
  idPrimaryAction = 101,
  idMinimize = 102,
  idClose = 103,
  idDetails = 104,
  idAutoReconnect = 105,
  idGatewaySite = 106,
  idLog = 107,
};

}  // namespace qx
