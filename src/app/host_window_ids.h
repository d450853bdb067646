#pragma once

// Names other programs (and the tests) use to find the main window and its controls.
namespace qx {

inline constexpr wchar_t kMainWindowClass[] = L"TfrmCustomRemoteHostForm";
// The window that shows what a technician shares, and its controls.
inline constexpr wchar_t kShareViewClass[] = L"TfrmHostShareView";

// The progress window of file transfers and its controls.
inline constexpr wchar_t kTransferStatusClass[] = L"TfrmTransferStatus";
enum TqxTransferStatusControlId : int { idTransferText = 501, idTransferProgress = 502, idTransferCancel = 503 };

enum TqxShareViewControlId : int {
  idShareToolbar = 401,
  idShareLaser = 402,
  idShareDraw = 403,
  idShareClear = 404,
  idShareScreen = 405,
  idShareStatus = 406,
};

// The consent dialog of a diagnostics package, and its controls. The collector list keeps
// each item's tick in its item data (1 ticked, 0 not).
inline constexpr wchar_t kDiagConsentClass[] = L"TfrmDiagConsent";

enum TqxDiagConsentControlId : int {
  idDiagText = 501,
  idDiagCollectors = 502,
  idDiagProgressText = 503,
  idDiagProgress = 504,
  idDiagReview = 505,
  idDiagPrimary = 506,
  idDiagSecondary = 507,
  idDiagView = 508,
};

enum TqxHostControlId : int {
  idPrimaryAction = 101,
  idMinimize = 102,
  idClose = 103,
  idDetails = 104,
  idAutoReconnect = 105,
  idGatewaySite = 106,
  idLog = 107,
  idWelcomeTitle = 108,
  idWelcomeSubtitle = 109,
  idVersion = 110,
  idSessionCaption = 111,
  idSession = 112,
  idCopySession = 113,
  idState = 114,
  idLease = 115,
  idTechnicians = 116,
  idAllowInput = 117,
  idAllowDrawing = 118,
  idLogFile = 119,
  // Hidden mirrors of the notification-area icon (which belongs to the shell's process):
  // its tip, and the title and text of the last balloon, "title\ntext".
  idTrayTip = 120,
  idTrayBalloon = 121,
};

// Commands of the notification-area menu (WM_COMMAND to the main window).
enum TqxTrayCommandId : int {
  idTrayShow = 201,
  idTrayRestart = 202,
  idTrayElevate = 203,
  idTrayDrawing = 204,
  idTrayClearDrawing = 205,
  idTrayDiagnostics = 206,
  idTrayUpdate = 207,
  idTrayEndSession = 208,
  idTrayExit = 209,
  idTrayTechnicianFirst = 250,
};

}  // namespace qx
