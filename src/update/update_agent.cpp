/*
 * Checks a gateway for a newer build of one product, downloads and verifies it, and replaces the
 * running program with it. TqxUpdateAgent::Check starts a worker thread that runs RunCheck.
 * RunCheck fetches the update info, downloads into a ".part" file that is then renamed, and checks
 * size, SHA-256, signature, versions and brand. Results reach OnInfo, OnLog and OnReady through
 * the main-thread queue; once the agent is destroyed, these posted calls are dropped. Apply
 * replaces the program file, writes an update marker and restarts, and it undoes the swap when a
 * step fails.
 */
#include "update/update_agent.h"

#include <filesystem>
#include <system_error>

#include "files/file_types.h"
#include "update/update_files.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Strips every byte up to and including space from both ends, control characters included. UTF-8
// multibyte bytes are 0x80 or higher, so they are never cut.
std::string TrimText(std::string_view AText) {
  size_t b = 0, e = AText.size();
  while (b < e && static_cast<unsigned char>(AText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(AText[e - 1]) <= ' ') --e;
  return std::string(AText.substr(b, e - b));
}

std::string BaseUrl(const std::string& AGatewayUrl) {
  std::string url = TrimText(AGatewayUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Reason phrase for error messages; a status not listed here and below 400, such as 302, yields an
// empty text.
std::string StatusText(int AStatus) {
  switch (AStatus) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return AStatus >= 500 ? "Server Error" : AStatus >= 400 ? "Client Error" : "";
  }
}

// Returns true for any answer the server gives, whatever its status; callers judge the status
// themselves.
bool Get(IqxHttpClient& AClient, const std::string& AUrl, TqxHttpResponse& AResponse, std::string& AError) {
  TqxHttpRequest request;
  request.Method = "GET";
  request.Url = AUrl;
  request.Headers = {{"User-Agent", std::string(kUpdateUserAgent)}};
  request.ConnectTimeoutMs = kUpdateConnectTimeoutMs;
  request.ResponseTimeoutMs = kUpdateResponseTimeoutMs;
  return AClient.TryExecute(request, AResponse, AError);
}

// Errors are ignored, so a file that is already missing is no failure.
void DeleteQuietly(const std::string& APath) {
  std::error_code ec;
  fs::remove(PathFromUtf8(APath), ec);
}

bool FileSize(const std::string& APath, int64_t& ASize) {
  std::error_code ec;
  const auto size = fs::file_size(PathFromUtf8(APath), ec);
  if (ec) return false;
  ASize = static_cast<int64_t>(size);
  return true;
}

}  // namespace

// AInfo is reset first, so on failure it never holds a previous answer. A 404 means the gateway
// has no update, any other status besides 200 is reported, and the JSON is checked against
// AProduct by TryFromJSON.
bool FetchUpdateInfo(IqxHttpClient& AClient, const std::string& AGatewayUrl, std::string_view AProduct,
                     TqxUpdateInfo& AInfo, std::string& AError) {
  AInfo = TqxUpdateInfo();
  TqxHttpResponse response;
  if (!Get(AClient, BaseUrl(AGatewayUrl) + "/update/info?product=" + std::string(AProduct), response, AError))
    return false;
  if (response.Status == 404) {
    AError = "Das Gateway bietet kein Update an.";
    return false;
  }
  if (response.Status != 200) {
    AError = Format("Das Gateway antwortet mit %d %s.", response.Status, StatusText(response.Status));
    return false;
  }
  const std::string body = TextOf(response.Body);
  bool ok = false;
  // A body that is not valid UTF-8 leaves ok false and gets the same "no valid JSON" error.
  PJSON json = IsValidUtf8(body) ? ParseJSONText(body, ok) : nullptr;
  if (!ok) {
    AError = "Die Antwort des Gateways ist kein gültiges JSON.";
    return false;
  }
  return TqxUpdateInfo::TryFromJSON(json, AProduct, AInfo, AError);
}

// The body goes into ATarget + ".part" and only a complete write is renamed to ATarget, so an
// interrupted download never sits under the target's name. Every failure path deletes the part
// file through fail.
bool DownloadUpdate(IqxHttpClient& AClient, const std::string& AGatewayUrl, const TqxUpdateInfo& AInfo,
                    const std::string& ATarget, std::string& AError) {
  const std::string part = ATarget + ".part";
  auto fail = [&](const std::string& AText) {
    AError = AText;
    DeleteQuietly(part);
    return false;
  };
  std::error_code ec;
  fs::create_directories(PathFromUtf8(ATarget).parent_path(), ec);
  if (ec) return fail("Download: " + ec.message());
  // A part file left over from an earlier run is removed before writing.
  DeleteQuietly(part);
  TqxHttpResponse response;
  std::string error;
  if (!Get(AClient, BaseUrl(AGatewayUrl) + "/update/download?product=" + AInfo.Product, response, error))
    return fail("Download: " + error);
  if (response.Status != 200)
    return fail(Format("Download: das Gateway antwortet mit %d %s.", response.Status, StatusText(response.Status)));
  if (!WriteFileBytes(part, response.Body)) return fail(Format("Download: %s lässt sich nicht schreiben.", part));
  // The old target is removed before the rename, so ATarget then holds the new file or nothing.
  DeleteQuietly(ATarget);
  fs::rename(PathFromUtf8(part), PathFromUtf8(ATarget), ec);
  if (ec) return fail("Download: " + ec.message());
  return true;
}

bool VerifyUpdateFile(IqxUpdatePlatform& APlatform, const std::string& AFile, const TqxUpdateInfo& AInfo,
                      const std::string& ARunningVersion, std::string& AError, std::string& ANotice) {
  ANotice.clear();
  int64_t size = 0;
  if (!FileSize(AFile, size)) {
    AError = "Die heruntergeladene Datei fehlt.";
    return false;
  }
  if (size != AInfo.Size) {
    AError = Format("Größe stimmt nicht (%d statt %d Byte).", size, AInfo.Size);
    return false;
  }
  std::string hash, error;
  // Hashes are compared case-insensitively, and an error while hashing counts as a mismatch.
  if (!TryFileSha256Hex(AFile, hash, error) || AsciiLower(hash) != AsciiLower(AInfo.Sha256)) {
    AError = "Prüfsumme (SHA-256) stimmt nicht.";
    return false;
  }
  if (!APlatform.VerifySignature(AFile, AError, ANotice)) return false;
  const std::string fileVersion = APlatform.FileVersion(AFile);
  if (CompareVersions(fileVersion, AInfo.Version) != 0) {
    AError = Format("Die Datei hat die Version %s, gemeldet war %s.", fileVersion, AInfo.Version);
    return false;
  }
  if (CompareVersions(fileVersion, ARunningVersion) <= 0) {
    AError = Format("Die Version %s ist nicht neuer als die laufende %s.", fileVersion, ARunningVersion);
    return false;
  }
  return APlatform.CheckBrandCompatible(AFile, APlatform.ProgramFile(), AError);
}

// Zero passes. An unreachable revocation list also passes, but with a notice. Each other known
// code fails with its own text, and an unknown code is shown as eight hex digits.
bool JudgeTrustResult(uint32_t AResult, std::string& AError, std::string& ANotice) {
  switch (AResult) {
    case 0: return true;
    case kTrustRevocationOffline:
      ANotice = "Die Sperrliste des Zertifikats war nicht erreichbar; Signatur und Unterzeichner sind geprüft.";
      return true;
    case kTrustBadDigest: AError = "Die Datei wurde nach dem Signieren verändert."; break;
    case kTrustNoSignature: AError = "Die Datei ist nicht signiert."; break;
    case kTrustExpired: AError = "Das Zertifikat der Signatur ist abgelaufen (ohne Zeitstempel)."; break;
    case kTrustUntrustedRoot:
      AError = "Die Signatur führt zu keiner vertrauenswürdigen Stammzertifizierungsstelle.";
      break;
    case kTrustRevoked: AError = "Das Zertifikat der Signatur ist gesperrt."; break;
    default: AError = Format("Die Signatur ist ungültig (0x%.8x).", AResult); break;
  }
  return false;
}

// All three attributes must match. The organisation is checked only on its first seven characters,
// case-insensitively, so any longer name with that start passes. The serial number must match
// exactly, and the country case-insensitively. The error shows the raw, untrimmed values.
bool CheckSignerSubject(const std::string& AOrganisation, const std::string& ASerialNumber, const std::string& ACountry,
                        const std::string& AExpectedSerialNumber, const std::string& AExpectedCountry,
                        std::string& AError) {
  const std::string organisation = TrimText(AOrganisation);
  const std::string serial = TrimText(ASerialNumber);
  const std::string country = TrimText(ACountry);
  const bool organisationOk = organisation.size() >= 7 && SameTextAscii(organisation.substr(0, 7), "velmora");
  // An empty built-in value would let any signer without that attribute pass.
  const bool serialOk = !AExpectedSerialNumber.empty() && serial == AExpectedSerialNumber;
  const bool countryOk = !AExpectedCountry.empty() && SameTextAscii(country, AExpectedCountry);
  if (organisationOk && serialOk && countryOk) return true;
  AError = Format("Die Datei ist nicht von velmora signiert (%s, %s, %s).", AOrganisation, ASerialNumber, ACountry);
  return false;
}

TqxUpdateAgent::TqxUpdateAgent(std::string AProduct, bool ADownload, std::shared_ptr<IqxUpdatePlatform> APlatform,
                               std::shared_ptr<IqxMainThreadQueue> AQueue, TqxHttpClientFactory AClients)
    : FProduct(std::move(AProduct)),
      FDownload(ADownload),
      FPlatform(std::move(APlatform)),
      FQueue(std::move(AQueue)),
      FClients(std::move(AClients)) {}

// The alive flag shared with queued callbacks is cleared first, so callbacks that run after
// destruction do nothing; the join then waits for a running check to end.
TqxUpdateAgent::~TqxUpdateAgent() {
  *FAlive = false;
  if (FThread.joinable()) FThread.join();
}

bool TqxUpdateAgent::IsChecking() const { return *FRunning; }

// Ignored while a check runs or when the URL is blank. The previous thread has finished by then
// and is joined before a new one is started.
void TqxUpdateAgent::Check(const std::string& AGatewayUrl) {
  if (IsChecking() || TrimText(AGatewayUrl).empty()) return;
  if (FThread.joinable()) FThread.join();
  *FRunning = true;
  // The thread captures its own copy of the running flag and swallows every exception from
  // RunCheck, so the flag is cleared in every case.
  FThread = std::thread([this, AGatewayUrl, running = FRunning] {
    try {
      RunCheck(AGatewayUrl);
    } catch (...) {
    }
    *running = false;
  });
}

// Runs AProc later on the main-thread queue, and only if the agent still exists by then.
void TqxUpdateAgent::Post(std::function<void()> AProc) {
  FQueue->Queue([alive = FAlive, proc = std::move(AProc)] {
    if (*alive) proc();
  });
}

void TqxUpdateAgent::PostLog(const std::string& AText) {
  Post([this, AText] {
    if (OnLog) OnLog(AText);
  });
}

void TqxUpdateAgent::RunCheck(const std::string& AGatewayUrl) {
  // A missing factory means the process default client; a null client is reported as a log line.
  PqxHttpClient client = FClients ? FClients() : NewHttpClient();
  TqxUpdateInfo info;
  std::string error;
  if (!client || !FetchUpdateInfo(*client, AGatewayUrl, FProduct, info, error)) {
    PostLog("Update-Prüfung: " + (client ? error : std::string("kein HTTP-Client")));
    return;
  }
  Post([this, info] {
    if (OnInfo) OnInfo(info);
  });
  // Nothing is downloaded when downloading is off or the offered version is not newer than the
  // running one.
  if (!FDownload || CompareVersions(info.Version, FPlatform->RunningVersion()) <= 0) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // A version already verified and ready is not fetched or checked again.
    if (!FReadyVersion.empty() && CompareVersions(FReadyVersion, info.Version) == 0) return;
  }
  const std::string target = Utf8FromPath(PathFromUtf8(FPlatform->DownloadFolder()) /
                                          PathFromUtf8(Format("%s-%s.exe", info.Product, info.Version)));
  std::string hash, hashError;
  // A file already present at the target with the expected hash is reused without a new download.
  const bool present = TryFileSha256Hex(target, hash, hashError) && AsciiLower(hash) == info.Sha256;
  if (!present) {
    PostLog(Format("Update %s wird geladen (%d KB) ...", info.Version, info.Size / 1024));
    if (!DownloadUpdate(*client, AGatewayUrl, info, target, error)) {
      PostLog("Update: " + error);
      return;
    }
  }
  std::string notice;
  // Verification also applies to a reused file; a file that fails is deleted, so the next check
  // downloads it again.
  if (!VerifyUpdateFile(*FPlatform, target, info, FPlatform->RunningVersion(), error, notice)) {
    PostLog(Format("Update %s verworfen: %s", info.Version, error));
    DeleteQuietly(target);
    return;
  }
  if (!notice.empty()) PostLog("Update: " + notice);
  {
    std::lock_guard<std::mutex> lock(FLock);
    FReadyVersion = info.Version;
  }
  // FReady, FReadyInfo and FReadyFile are written only inside this posted callback, on the queue's
  // thread; FReadyVersion above is the worker's own guard, held under FLock.
  Post([this, info, target] {
    FReady = true;
    FReadyInfo = info;
    FReadyFile = target;
    if (OnLog) OnLog(Format("Update %s ist geprüft und bereit.", info.Version));
    if (OnReady) OnReady();
  });
}

bool TqxUpdateAgent::Apply(const std::string& AExtraArguments, std::string& AError) {
  int64_t size = 0;
  // Needs a verified update whose file still exists.
  if (!FReady || !FileSize(FReadyFile, size)) {
    AError = "Kein geprüftes Update vorhanden.";
    return false;
  }
  const std::string program = FPlatform->ProgramFile();
  std::string oldPath;
  if (!ReplaceProgramFile(program, FReadyFile, oldPath, AError)) return false;
  std::string error;
  // The marker records the old file's path, the running version and the new version. If the marker
  // cannot be written, the old program is put back.
  if (!WriteUpdateMarker(program, {oldPath, FPlatform->RunningVersion(), FReadyInfo.Version, 0}, error)) {
    RestoreOldVersion(program, oldPath);
    AError = "Die Update-Marke ließ sich nicht schreiben: " + error;
    return false;
  }
  const std::string arguments =
      RestartArguments(FPlatform->Arguments(), AExtraArguments, Format(" /updated:%u", FPlatform->ProcessId()));
  if (FPlatform->StartProgram(program, arguments, error)) return true;
  AError = "Die neue Fassung ließ sich nicht starten: " + error;
  // When the new program fails to start, the marker is removed and the old version restored, so
  // the next start runs the old program with no marker.
  DeleteQuietly(UpdateMarkerFile(program));
  RestoreOldVersion(program, oldPath);
  return false;
}

}  // namespace qx
