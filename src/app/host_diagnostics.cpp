/*
 * Answers the diagnostics request flow's host callbacks from the main window. Any TLinks function
 * may be empty or return nothing; the matching callback then falls back to a neutral answer (no
 * log, no event, not usable, no members, empty name), or throws in SendFile's case. RunConsent
 * builds folder placeholders from the program folder, environment variables, the temp folder and
 * the gateway address, then runs the consent dialog with a working folder under temp.
 */
#include "app/host_diagnostics.h"

#include <filesystem>
#include <system_error>

#include "app/frm_diag_consent.h"
#include "core/win/win_text.h"
#include "protocol/session.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

namespace {

std::string Environment(const wchar_t* AName) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(AName, buffer, 32768);
  // A missing variable makes the call return 0, and a value that did not fit returns its needed
  // size, which is at least the buffer size; both give an empty string.
  return n == 0 || n >= 32768 ? std::string() : Utf8FromWide(std::wstring_view(buffer, n));
}

std::string TempFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return std::string();
  std::string r = Utf8FromWide(std::wstring_view(temp, n));
  while (r.size() > 3 && (r.back() == '\\' || r.back() == '/')) r.pop_back();
  return r;
}

}  // namespace

TqxHostDiagnostics::TqxHostDiagnostics(HINSTANCE AInstance, HWND AOwner, std::shared_ptr<IqxMainThreadQueue> AQueue,
                                       TLinks ALinks)
    : FInstance(AInstance), FOwner(AOwner), FQueue(std::move(AQueue)), FLinks(std::move(ALinks)), FFlow(*this) {}

// GetModuleFileNameW returns the full buffer size when it truncates, so the buffer doubles (260,
// 520, 1040 ...) until the returned length is smaller. The text after the last separator, the file
// name, is then dropped.
std::string TqxHostDiagnostics::ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return Utf8FromWide(slash == std::wstring::npos ? path : path.substr(0, slash));
}

std::string TqxHostDiagnostics::WorkFolder() {
  const std::string temp = TempFolder();
  return temp.empty() ? std::string() : temp + "\\Fernwartung-Diagnose";
}

void TqxHostDiagnostics::Log(const std::string& AText) {
  if (FLinks.Log) FLinks.Log(AText);
}

void TqxHostDiagnostics::SendEvent(const PJSON& AEvent) {
  TqxHostChannels* channels = FLinks.Channels ? FLinks.Channels() : nullptr;
  if (!channels) return;
  try {
    channels->SendEvent(AEvent);
  } catch (const std::exception& e) {
    Log(Format("Ereignis an den Operator konnte nicht gesendet werden: %s", e.what()));
  }
}

// Both the session and its transfer service must exist, and only a registered or running session
// counts.
bool TqxHostDiagnostics::SessionUsable() {
  auto session = FLinks.Session ? FLinks.Session() : nullptr;
  auto files = FLinks.Files ? FLinks.Files() : nullptr;
  if (!session || !files) return false;
  const TqxSessionState state = session->GetState();
  return state == ssRegistered || state == ssRunning;
}

PJSON TqxHostDiagnostics::Members() {
  auto session = FLinks.Session ? FLinks.Session() : nullptr;
  return session ? session->GetMembers() : NewJSONArray();
}

std::string TqxHostDiagnostics::PeerName(const TqxPeerID& APeer) {
  auto session = FLinks.Session ? FLinks.Session() : nullptr;
  return session ? session->PeerName(APeer) : std::string();
}

void TqxHostDiagnostics::SetRunning(bool ARunning) {
  if (FLinks.SetRunning) FLinks.SetRunning(ARunning);
}

bool TqxHostDiagnostics::CatalogFileExists(const std::string& AFileName) {
  std::error_code ec;
  return std::filesystem::exists(PathFromUtf8(AFileName), ec);
}

bool TqxHostDiagnostics::RunConsent(const std::string& ARequester, const TqxDiagCatalog& ACatalog,
                                    const TqxDiagConsentProgress& AOnProgress, TqxDiagRunResult& AResult) {
  const TqxDiagPlaceholders placeholders =
      DiagPlaceholderValues(ProgramFolder(), Environment(L"LOCALAPPDATA"), Environment(L"APPDATA"),
                            Environment(L"PROGRAMDATA"), TempFolder(), FLinks.GatewayUrl ? FLinks.GatewayUrl() : "");
  return TfrmDiagConsent::Execute(FInstance, FOwner, ARequester, ACatalog, WorkFolder(), Environment(L"COMPUTERNAME"),
                                  placeholders, AOnProgress, FQueue, AResult);
}

// A missing service raises EqxRemote instead of returning quietly. Pump runs once, right after
// BeginSend.
void TqxHostDiagnostics::SendFile(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo) {
  auto files = FLinks.Files ? FLinks.Files() : nullptr;
  if (!files) throw EqxRemote("Die Dateiübertragung ist nicht verfügbar.");
  files->BeginSend(AFileName, AMeta, ATo);
  files->Pump();
}

}  // namespace qx
