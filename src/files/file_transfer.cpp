/*
 * Runs the file-transfer protocol of one reliable channel, on either the host side or the peer
 * side. Each payload is a JSON object with its type in "t"; HandlePayload drops malformed ones and
 * those addressed elsewhere, checks the sender's role through OnResolveRole, and dispatches. The
 * host answers list, request, roots and droplist through TqxFileTransferPolicy. An offer becomes a
 * TqxIncomingTransfer stored in FIncoming under its id, which chunk, done and abort then drive to
 * the end. Outgoing files go to TqxTransferSender, whose callbacks send messages and report back
 * through this service's events. FLock guards folders, event handlers, closed groups and
 * FIncoming; handlers are copied out under it and called without it.
 */
#include "files/file_transfer.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/clock.h"
#include "utils/date_utils.h"
#include "utils/error_text.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// These texts go to the peer as reason or error members, and some are also logged here.
constexpr std::string_view kOnlyController = "Der Dateizugriff ist nur für den steuernden Techniker freigegeben.";
constexpr std::string_view kChannelBusy = "Der Dateikanal ist ausgelastet.";
constexpr std::string_view kAborted = "Abgebrochen.";
constexpr std::string_view kBadDropPath = "Der Pfad einer Datei im gezogenen Ordner ist nicht zulässig.";

// Every protocol message starts as an object whose "t" member names its type.
PJSON Message(std::string_view AType) {
  PJSON r = NewJSONObject();
  r->PutS("t", std::string(AType));
  return r;
}

// Meta and attribute members count only as objects.
PJSON ObjectMember(const PJSON& AMessage, std::string_view AName) {
  // A missing member and one that is not an object both give nullptr, so callers test a single
  // pointer.
  PJSON r = AMessage->GetN(AName);
  return r && r->IsObject() ? r : nullptr;
}

std::string FileNameOf(const std::string& APath) { return Utf8FromPath(PathFromUtf8(APath).filename()); }

// "slot" as a sub-folder: only a canonical non-negative decimal number.
bool IsCanonicalSlot(const std::string& ASlot) {
  // At most nine digits and no leading zero: "0" and "12" pass, while "", "007", "-1" and "1.5"
  // fail. Being digits only, a slot can never climb out of the drag-out folder.
  if (ASlot.empty() || ASlot.size() > 9 || (ASlot.size() > 1 && ASlot[0] == '0')) return false;
  return std::all_of(ASlot.begin(), ASlot.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string LocalTimestamp(TDateTime AUtc) {
  // A zero time becomes an empty string; other times are shown in local time, using the offset
  // that held at that instant.
  return AUtc.IsZero() ? std::string() : FormatRequestTimestamp(AUtc, LocalUtcOffsetMs(AUtc));
}

std::string ErrorText(const std::exception& AError) { return AError.what(); }

}  // namespace

TqxFileTransferService::TqxFileTransferService(std::shared_ptr<IqxReliableChannel> AChannel, bool AIsHost,
                                               std::shared_ptr<IqxRemoteClock> AClock, bool AStartSenderThread)
    : FChannel(std::move(AChannel)), FClock(AClock ? std::move(AClock) : DefaultClock()), FIsHost(AIsHost) {
  // There is no fallback channel: construction fails instead of leaving a service that could never
  // send.
  if (!FChannel) throw EqxFileTransfer("Der Dateitransfer benötigt einen zuverlässigen Kanal.");
  const std::string documents = PlatformUserFolder(ufDocuments);
  // The default download folder is a sub-folder of Documents; if no Documents folder is known, it
  // stays empty and TargetFolder falls back.
  if (!documents.empty()) FDownloadFolder = Utf8FromPath(PathFromUtf8(documents) / "Fernwartung");
  // The callbacks below capture this, which is why the destructor resets FSender before anything
  // else.
  FSender = std::make_unique<TqxTransferSender>(kChunkSize, FClock, AStartSenderThread);
  // The empty peer id means TrySendMessage adds no "to" of its own; a refusal from the channel
  // comes back to the sender as false.
  FSender->SetOnSend([this](const PJSON& AMessage) { return TrySendMessage(AMessage, TqxPeerID()); });
  FSender->SetOnCredit([this] { return FChannel->GetAvailableCredit(); });
  FSender->SetOnProgress([this](const TqxSendJobInfo& AInfo) {
    Progress(AInfo.TransferID, AInfo.Name, AInfo.SentBytes, AInfo.Size, AInfo.State);
  });
  FSender->SetOnLog([this](const std::string& AText) { Log(AText); });
  FSender->SetOnFailed([this](const std::string& AID, const std::string& AReason) { Failed(AID, AReason); });
  // Offers of queued jobs go out here with the job's own target; false tells the sender the
  // channel refused, and the log line is written only after a send succeeds.
  FSender->SetOnOffer([this](const TqxSendJobInfo& AInfo, const PJSON& AMeta, const TqxPeerID& ATarget) {
    if (!TrySendMessage(OfferMessage(AInfo, AMeta), ATarget)) return false;
    Log(Format("Datei \"%s\" angeboten (%d Byte).", AInfo.Name, AInfo.Size));
    return true;
  });
}

TqxFileTransferService::~TqxFileTransferService() {
  // Resetting the sender first stops its callbacks, which capture this, before the rest of the
  // service is taken down.
  FSender.reset();
  std::map<std::string, PqxIncomingTransfer> incoming;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The map is swapped out under the lock and each transfer is aborted outside it, so Abort
    // never runs while FLock is held.
    incoming.swap(FIncoming);
  }
  for (auto& [id, transfer] : incoming) transfer->Abort();
}

// --- properties and events ---

#define QX_SERVICE_PROPERTY(Name, Type)                        \
  Type TqxFileTransferService::Get##Name() {                   \
    std::lock_guard<std::mutex> lock(FLock);                   \
    return F##Name;                                            \
  }                                                            \
  void TqxFileTransferService::Set##Name(const Type& AValue) { \
    std::lock_guard<std::mutex> lock(FLock);                   \
    F##Name = AValue;                                          \
  }
// Each property gets a getter and setter that both take FLock; the getter returns a copy.
QX_SERVICE_PROPERTY(DownloadFolder, std::string)
QX_SERVICE_PROPERTY(ClipboardFolder, std::string)
QX_SERVICE_PROPERTY(DropFolder, std::string)
QX_SERVICE_PROPERTY(DragOutFolder, std::string)
QX_SERVICE_PROPERTY(DiagnosticsFolder, std::string)
QX_SERVICE_PROPERTY(OwnPeerID, TqxPeerID)
#undef QX_SERVICE_PROPERTY

bool TqxFileTransferService::GetAcceptUnaddressed() {
  std::lock_guard<std::mutex> lock(FLock);
  return FAcceptUnaddressed;
}
void TqxFileTransferService::SetAcceptUnaddressed(bool AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FAcceptUnaddressed = AValue;
}

#define QX_SERVICE_EVENT(Name, Type)                    \
  void TqxFileTransferService::Set##Name(Type AValue) { \
    std::lock_guard<std::mutex> lock(FLock);            \
    FEvents.Name = std::move(AValue);                   \
  }
// Handlers are replaced under FLock; a call already running keeps the copy it took through Events.
QX_SERVICE_EVENT(OnProgress, TqxTransferProgress)
QX_SERVICE_EVENT(OnListing, TqxListingEvent)
QX_SERVICE_EVENT(OnRoots, TqxRootsEvent)
QX_SERVICE_EVENT(OnCompleted, TqxTransferCompletedEvent)
QX_SERVICE_EVENT(OnFailed, TqxTransferFailedEvent)
QX_SERVICE_EVENT(OnDragFiles, TqxDragFilesEvent)
QX_SERVICE_EVENT(OnDropList, TqxDropListEvent)
QX_SERVICE_EVENT(OnLog, TqxLogEvent)
QX_SERVICE_EVENT(OnResolveRole, TqxResolveRoleFunc)
#undef QX_SERVICE_EVENT

TqxFileTransferService::TEvents TqxFileTransferService::Events() {
  // Returns a copy so handlers run without FLock. FLock is a plain std::mutex, so a handler that
  // calls back into the service would deadlock if it were still held.
  std::lock_guard<std::mutex> lock(FLock);
  return FEvents;
}

void TqxFileTransferService::Log(const std::string& AText) {
  if (auto onLog = Events().OnLog) onLog(AText);
}

void TqxFileTransferService::Progress(const std::string& AID, const std::string& AName, int64_t ABytes, int64_t ATotal,
                                      TqxTransferState AState) {
  if (auto onProgress = Events().OnProgress) onProgress(AID, AName, ABytes, ATotal, AState);
}

void TqxFileTransferService::Failed(const std::string& AID, const std::string& AReason) {
  if (auto onFailed = Events().OnFailed) onFailed(AID, AReason);
}

void TqxFileTransferService::SetRoots(const std::vector<std::string>& AFolders) {
  // AddRoot drops folders that do not exist, so the resulting roots can be fewer than AFolders.
  FPolicy.ClearRoots();
  for (const auto& folder : AFolders) FPolicy.AddRoot(folder);
}

// --- sending ---

bool TqxFileTransferService::TrySendMessage(const PJSON& AMessage, const TqxPeerID& ATo) {
  // The "to" member is written into the caller's message itself.
  if (!ATo.empty()) AMessage->PutS("to", ATo);
  try {
    return FChannel->TrySend(AMessage->AsJSONBytes());
  } catch (const std::exception&) {
    return false;  // a session that cannot send now; the caller treats it as refused
  }
}

// Used by the peer-side requests: a busy channel becomes EqxRemoteBackPressure, and exceptions
// from TrySend pass through unchanged.
void TqxFileTransferService::SendOrRaise(const PJSON& AMessage) {
  if (!FChannel->TrySend(AMessage->AsJSONBytes())) throw EqxRemoteBackPressure(std::string(kChannelBusy));
}

void TqxFileTransferService::SendAbort(const std::string& AID, const std::string& AReason, const TqxPeerID& ATo) {
  PJSON m = Message("abort");
  // An empty id marks a refusal that belongs to no transfer, as for a refused request; HandleAbort
  // accepts it.
  m->PutS("id", AID).PutS("reason", AReason);
  TrySendMessage(m, ATo);
}

PJSON TqxFileTransferService::OfferMessage(const TqxSendJobInfo& AInfo, const PJSON& AMeta) {
  PJSON offer = Message("offer");
  // No "to" is set here: BeginSend adds it itself, and the OnOffer callback adds it through
  // TrySendMessage.
  offer->PutS("id", AInfo.TransferID).PutS("name", AInfo.Name).PutI("size", AInfo.Size).PutS("hash", AInfo.Hash);
  offer->PutO("attr", AInfo.Attributes.ToJSON());
  if (AMeta) offer->PutO("meta", AMeta);
  return offer;
}

void TqxFileTransferService::CheckFileExists(const std::string& AFileName) {
  std::error_code ec;
  // Folders and missing files both fail, before any job is created.
  if (!fs::is_regular_file(PathFromUtf8(AFileName), ec))
    throw EqxFileTransfer(Format("Die Datei \"%s\" wurde nicht gefunden.", AFileName));
}

std::string TqxFileTransferService::BeginSend(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo) {
  CheckFileExists(AFileName);
  // The job is registered first so it has an id; the offer is then sent directly instead of
  // through the sender's OnOffer callback.
  const TqxSendJobInfo info = FSender->Add(AFileName, AMeta, ATo);
  PJSON offer = OfferMessage(info, AMeta);
  // Needed here because the direct FChannel->TrySend below bypasses TrySendMessage, which would
  // otherwise add it.
  if (!ATo.empty()) offer->PutS("to", ATo);
  bool taken = false;
  try {
    taken = FChannel->TrySend(offer->AsJSONBytes());
  } catch (...) {
    // The job is removed before rethrowing, so an exception leaves no job whose offer never went
    // out.
    FSender->Remove(info.TransferID);
    throw;
  }
  if (!taken) {
    // Nobody will ever accept an offer that never left.
    FSender->Remove(info.TransferID);
    throw EqxRemoteBackPressure(std::string(kChannelBusy));
  }
  Log(Format("Datei \"%s\" angeboten (%d Byte).", info.Name, info.Size));
  return info.TransferID;
}

std::string TqxFileTransferService::QueueSend(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo) {
  CheckFileExists(AFileName);
  // Unlike BeginSend, this sends no offer itself; the job is offered later through the OnOffer
  // callback set in the constructor.
  const std::string id = FSender->Queue(AFileName, AMeta, ATo);
  Pump();
  return id;
}

void TqxFileTransferService::Pump() {
  // Chunks are read on the sender's thread, not on the caller's; without one (tests that
  // step by hand) the pass runs here.
  if (FSender->HasThread())
    FSender->Wake();
  else
    FSender->Pump();
}

// --- receiving ---

void TqxFileTransferService::HandlePayload(const TqxPeerID& ASenderID, const TBytes& APayload) {
  const std::string_view text(reinterpret_cast<const char*>(APayload.data()), APayload.size());
  // A payload that is not valid UTF-8 is dropped without a reply or a log line.
  if (!IsValidUtf8(text)) return;
  bool ok = false;
  PJSON message = ParseJSONText(text, ok);
  if (!ok || !message || !message->IsObject()) return;
  const std::string type = message->GetSDefault("t", "");
  const std::string to = message->GetSDefault("to", "");
  const TqxPeerID own = GetOwnPeerID();
  // A message is dropped as misaddressed only when both ids are known and differ. Example with own
  // id "A": to "" passes with addressed false, to "A" passes with addressed true, and to "B" is
  // dropped.
  if (!to.empty() && !own.empty() && to != own) return;
  const bool addressed = !to.empty() && to == own;

  // Requests are served only by the host; a peer receiving them ignores them.
  if (type == "list" || type == "request" || type == "roots") {
    if (!FIsHost) return;
    std::string reason;
    if (!PassesControllerCheck(ASenderID, reason)) {
      Log(Format("Dateizugriff von %s abgewiesen (%s): %s", ASenderID, type, reason));
      // A refused list still gets a listing with an error, so the requester's listing gets its
      // answer; refused request and roots messages get an abort with an empty id.
      if (type == "list") {
        PJSON answer = Message("listing");
        answer->PutS("path", message->GetSDefault("path", "")).PutS("error", reason);
        TrySendMessage(answer, ASenderID);
      } else {
        SendAbort("", reason, ASenderID);
      }
      return;
    }
    if (type == "list")
      HandleList(ASenderID, message);
    else if (type == "request")
      HandleRequest(ASenderID, message);
    else
      HandleRoots(ASenderID);
  } else if (type == "listing" || type == "rootlist" || type == "dragfiles") {
    // Answers to requests are only taken by the peer side.
    if (FIsHost) return;
    const TEvents events = Events();
    if (type == "listing") {
      if (events.OnListing)
        events.OnListing(message->GetSDefault("path", ""), message->GetN("entries"), message->GetSDefault("error", ""));
    } else if (type == "rootlist") {
      if (events.OnRoots) events.OnRoots(message->GetN("roots"));
    } else if (events.OnDragFiles && (addressed || PassesUnaddressedCheck(ASenderID))) {
      // "entries" is preferred when present as an array; AnnounceDragFiles sends it only for
      // folder drags, so a plain drag falls back to "files".
      PJSON entries = message->_hasArray("entries") ? message->GetN("entries") : message->GetN("files");
      events.OnDragFiles(entries, message->GetSDefault("reason", ""));
    }
  } else if (type == "droplist") {
    // A refused drop list is only logged; no answer goes back.
    if (!FIsHost) return;
    std::string reason;
    if (!PassesControllerCheck(ASenderID, reason)) {
      Log(Format("Ablage von %s abgewiesen: %s", ASenderID, reason));
      return;
    }
    if (auto onDropList = Events().OnDropList) onDropList(ASenderID, message);
  } else if (type == "offer") {
    const std::string name = message->GetSDefault("name", "");
    // Offers travel both ways, so the addressing check applies on both sides, while the controller
    // check only refuses on the host.
    if (!addressed && !PassesUnaddressedCheck(ASenderID)) {
      Log(Format("Angebot \"%s\" ist nicht für diese Gegenstelle bestimmt - ignoriert.", name));
      return;
    }
    std::string reason;
    if (!PassesControllerCheck(ASenderID, reason)) {
      Log(Format("Upload \"%s\" von %s abgewiesen: %s", name, ASenderID, reason));
      SendAbort(message->GetSDefault("id", ""), reason, ASenderID);
      return;
    }
    HandleOffer(ASenderID, message);
  } else if (type == "accept") {
    // A missing id or "from" reads as "" or 0; the sender decides what to do with an id it does
    // not know.
    FSender->MarkAccepted(message->GetSDefault("id", ""), message->GetIDefault("from", 0), ASenderID);
  } else if (type == "chunk") {
    HandleChunk(ASenderID, message);
  } else if (type == "done") {
    HandleDone(ASenderID, message);
  } else if (type == "abort") {
    HandleAbort(ASenderID, message, addressed);
  }
}

bool TqxFileTransferService::PassesControllerCheck(const TqxPeerID& ASender, std::string& AReason) {
  // The peer side accepts every sender here.
  if (!FIsHost) return true;
  // The host fails closed: a payload without a sender, or no way to ask for roles, is
  // nobody's to act on.
  const TqxResolveRoleFunc resolve = Events().OnResolveRole;
  // Only a non-empty sender that the resolver reports as controller passes; every other case
  // fails.
  if (!ASender.empty() && resolve && resolve(ASender) == rrController) return true;
  AReason = std::string(kOnlyController);
  return false;
}

bool TqxFileTransferService::PassesUnaddressedCheck(const TqxPeerID& ASender) {
  // The host passes every sender here; on the peer, unaddressed messages need AcceptUnaddressed.
  if (FIsHost) return true;
  if (!GetAcceptUnaddressed()) return false;
  const TqxResolveRoleFunc resolve = Events().OnResolveRole;
  // On the peer side an empty sender or a missing resolver passes; otherwise only the host role
  // does.
  return ASender.empty() || !resolve || resolve(ASender) == rrHost;
}

void TqxFileTransferService::HandleList(const TqxPeerID& ASender, const PJSON& AMessage) {
  const std::string path = AMessage->GetSDefault("path", "");
  std::string full, reason;
  try {
    // Everything below works on the full form, never on the peer's text.
    full = PeerFullPath(path);
    if (!FPolicy.MayList(full, reason)) {
      PJSON answer = Message("listing");
      answer->PutS("path", path).PutS("error", reason);
      TrySendMessage(answer, ASender);
      return;
    }
  } catch (const EqxFileTransfer& e) {
    Log(Format("Dateizugriff von %s abgewiesen (%s): %s", ASender, "list", ErrorText(e)));
    return;
  }
  PJSON folders = NewJSONArray(), files = NewJSONArray();
  std::string error;
  std::error_code ec;
  // An error from opening or stepping the iterator ends the loop; whatever was listed up to then
  // is still sent, together with the error text.
  fs::directory_iterator it(PathFromUtf8(full), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = Utf8FromPath(it->path().filename());
    std::error_code typeError;
    PJSON entry = NewJSONObject();
    entry->PutS("name", name);
    // typeError is not checked: an entry whose type cannot be read is listed as a file. Folders
    // carry only their name and "dir".
    if (it->is_directory(typeError)) {
      entry->PutB("dir", true);
      folders->Add(entry);
      continue;
    }
    std::error_code sizeError;
    const auto size = it->file_size(sizeError);
    TDateTime created, modified;
    // When the times cannot be read, modified stays zero and is sent as an empty string; the
    // created time is not sent.
    PlatformReadFileTimes(Utf8FromPath(it->path()), created, modified);
    entry->PutB("dir", false).PutI("size", sizeError ? 0 : static_cast<int64_t>(size));
    entry->PutS("modified", LocalTimestamp(modified));
    files->Add(entry);
  }
  if (ec) error = Format("%s: %s", full, ErrorCodeText(ec));
  PJSON entries = NewJSONArray();
  // Folders come first, then files, each in the order the directory iterator gave them.
  folders->ForEachInArray([&](const PJSON& e) { entries->Add(e); });
  files->ForEachInArray([&](const PJSON& e) { entries->Add(e); });
  PJSON answer = Message("listing");
  // The answer repeats the peer's own path text, not the full form, so the peer can match it to
  // its request.
  answer->PutS("path", path).PutO("entries", entries);
  if (!error.empty()) answer->PutS("error", error);
  TrySendMessage(answer, ASender);
}

void TqxFileTransferService::HandleRequest(const TqxPeerID& ASender, const PJSON& AMessage) {
  const std::string file = AMessage->GetSDefault("file", "");
  std::string full, reason;
  bool may = false;
  try {
    full = PeerFullPath(file);
    may = FPolicy.MayRead(full, reason);
  } catch (const EqxFileTransfer& e) {
    Log(Format("Dateizugriff von %s abgewiesen (%s): %s", ASender, "request", ErrorText(e)));
    return;
  }
  if (!may) {
    Log(Format("Anforderung für \"%s\" abgelehnt: %s", file, reason));
    // The abort has an empty id because no transfer exists yet.
    SendAbort("", reason, ASender);
    return;
  }
  Log(Format("Anforderung für \"%s\" erhalten, Datei wird angeboten.", file));
  try {
    // The file is offered to the requester with the meta from the request; a busy channel or a
    // vanished file becomes an abort carrying the exception text.
    BeginSend(full, ObjectMember(AMessage, "meta"), ASender);
  } catch (const std::exception& e) {
    SendAbort("", ErrorText(e), ASender);
  }
}

void TqxFileTransferService::HandleRoots(const TqxPeerID& ASender) {
  PJSON roots = NewJSONArray();
  for (const auto& root : FPolicy.Roots()) {
    std::string trimmed = root;
    while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
    std::string name = FileNameOf(trimmed);
    // A root has no folder name: "C:\" trims to "C:", whose filename is empty, so the full root is
    // shown instead.
    if (name.empty() || name == trimmed) name = root;
    PJSON entry = NewJSONObject();
    entry->PutS("path", root).PutS("name", name);
    roots->Add(entry);
  }
  PJSON answer = Message("rootlist");
  answer->PutO("roots", roots);
  TrySendMessage(answer, ASender);
}

void TqxFileTransferService::HandleOffer(const TqxPeerID& ASender, const PJSON& AMessage) {
  const std::string id = AMessage->GetSDefault("id", "");
  // Only the last component of the sender's name is kept, so "sub/x.txt" and "C:\t\x.txt" both
  // become "x.txt".
  const std::string name = ExtractFileNameAny(AMessage->GetSDefault("name", ""));
  const int64_t size = AMessage->GetIDefault("size", 0);
  // An offer with no id or no name is ignored without an abort.
  if (id.empty() || name.empty()) return;
  // "." or ".." would name the folder itself or its parent, a device name no file at all.
  if (!IsValidFileNameSegment(name)) throw EqxFileTransfer(Format("Der Dateiname \"%s\" ist nicht zulässig.", name));
  std::string reason;
  // MayWrite looks only at the switch and the size; the folder is chosen below by purpose, not by
  // the sender.
  if (!FPolicy.MayWrite(name, size, reason)) {
    SendAbort(id, reason, ASender);
    return;
  }
  try {
    // Any failure from here on, such as a folder that cannot be created, becomes an abort carrying
    // the exception text.
    AcceptOffer(ASender, AMessage, id, name, size);
  } catch (const std::exception& e) {
    SendAbort(id, ErrorText(e), ASender);
  }
}

std::string TqxFileTransferService::TargetFolder(const PJSON& AMeta, const std::string& APurpose) {
  std::lock_guard<std::mutex> lock(FLock);
  if (APurpose == "clipboard") {
    if (!FClipboardFolder.empty()) return FClipboardFolder;
    std::error_code ec;
    // Without a configured folder, clipboard files go to a fixed sub-folder of the temporary
    // directory.
    return Utf8FromPath(fs::temp_directory_path(ec) / "Fernwartung-Zwischenablage");
  }
  if (APurpose == "dragout" && !FDragOutFolder.empty()) {
    const std::string slot = AMeta ? AMeta->GetSDefault("slot", "") : std::string();
    // A canonical slot becomes a sub-folder; any other slot, or none, uses the drag-out folder
    // itself.
    return IsCanonicalSlot(slot) ? Utf8FromPath(PathFromUtf8(FDragOutFolder) / slot) : FDragOutFolder;
  }
  if (APurpose == "drop" && !FDropFolder.empty()) return FDropFolder;
  if (APurpose == "diagnostics" && !FDiagnosticsFolder.empty()) return FDiagnosticsFolder;
  // Other purposes, and purposes whose folder is not set, fall back to the download folder, then
  // to Documents.
  return FDownloadFolder.empty() ? PlatformUserFolder(ufDocuments) : FDownloadFolder;
}

std::string TqxFileTransferService::FreeTargetName(const std::function<std::string(int AIndex)>& ACandidate,
                                                   const std::string& AName) {
  // Candidates 1 to 9999 are tried in turn. A candidate counts as taken when it exists, when its
  // partial file exists, or when an incoming transfer already targets it; past 9999 the offer
  // fails.
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = ACandidate(n);
    std::error_code ec;
    bool taken = fs::exists(PathFromUtf8(candidate), ec) ||
                 fs::exists(PathFromUtf8(candidate + std::string(kPartialFileSuffix)), ec);
    // IncomingTransfers is taken afresh for each candidate, so targets of transfers accepted
    // meanwhile count as well.
    for (const auto& [id, transfer] : IncomingTransfers())
      taken = taken || SamePath(transfer->GetTargetName(), candidate);
    if (!taken) return candidate;
  }
  throw EqxFileTransfer(Format("Die Datei \"%s\" ist schon vorhanden.", AName));
}

TqxFreeNamePicker TqxFileTransferService::FreeNamePicker(const std::string& AFolder, const std::string& AName) {
  // The folder and name are copied into the picker, so the transfer can call it again later
  // through SetKeepExisting; it still calls FreeTargetName on this service.
  const fs::path name = PathFromUtf8(AName);
  const std::string stem = Utf8FromPath(name.stem()), extension = Utf8FromPath(name.extension());
  return [this, AFolder, AName, stem, extension] {
    return FreeTargetName(
        [&](int AIndex) {
          // Example with "report.pdf": "report.pdf", then "report (2).pdf", "report (3).pdf";
          // "notes" without an extension gives "notes (2)".
          return JoinRelativePath(AFolder, AIndex == 1 ? AName : Format("%s (%d)%s", stem, AIndex, extension));
        },
        AName);
  };
}

TqxFreeNamePicker TqxFileTransferService::GroupNamePicker(const std::string& AGroupFolder, const std::string& AName) {
  return [this, AGroupFolder, AName] {
    return FreeTargetName(
        [&](int AIndex) {
          // The index goes into the folder, not the name: "g1\a.txt", then "g1\2\a.txt",
          // "g1\3\a.txt" under the clipboard folder.
          return JoinRelativePath(AIndex == 1 ? AGroupFolder : JoinRelativePath(AGroupFolder, std::to_string(AIndex)),
                                  AName);
        },
        AName);
  };
}

void TqxFileTransferService::AcceptOffer(const TqxPeerID& ASender, const PJSON& AMessage, const std::string& AID,
                                         const std::string& AName, int64_t ASize) {
  const PJSON meta = ObjectMember(AMessage, "meta");
  const std::string purpose = meta ? meta->GetSDefault("purpose", "") : std::string();
  // Without an object "meta" the purpose is empty, and the file goes to the download folder with a
  // free name.
  const std::string folder = TargetFolder(meta, purpose);
  // Creation errors throw; HandleOffer turns them into an abort to the sender.
  const auto makeFolder = [&](const std::string& AFolder) {
    std::error_code ec;
    fs::create_directories(PathFromUtf8(AFolder), ec);
    if (ec)
      throw EqxFileTransfer("Der Zielordner konnte nicht angelegt werden: " + AFolder + " (" + ErrorCodeText(ec) + ")");
  };
  makeFolder(folder);

  std::string target;
  // Set where the folder is the user's: nothing there is ever replaced.
  TqxFreeNamePicker pickFree;
  const std::string group = meta ? meta->GetSDefault("group", "") : std::string();
  if (purpose == "drop" && !group.empty()) {
    const std::string rawRel = meta->GetSDefault("rel", "");
    std::string rel;
    // The group must be a valid id, rel must normalise, and its last segment must equal the
    // offered name (ASCII case ignored), so rel cannot name a file other than the one announced.
    if (!IsValidGroupID(group) || !TryNormalizeRelativePath(rawRel, rel) ||
        !SameTextAscii(ExtractFileNameAny(rel), AName)) {
      Log(Format("Ordner per Drag&Drop: unzulässiger Pfad \"%s\" abgewiesen.", rawRel));
      SendAbort(AID, std::string(kBadDropPath), ASender);
      return;
    }
    bool closed = false;
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (const auto& g : FClosedGroups) closed = closed || SameTextAscii(g, group);
    }
    // Once AbortGroup has closed a group, later offers for it are refused as aborted.
    if (closed) {
      SendAbort(AID, std::string(kAborted), ASender);
      return;
    }
    // The target is folder\group\rel, and the sub-folders rel names are created next. No picker is
    // set, so a file of the same name takes the same target.
    target = JoinRelativePath(JoinRelativePath(folder, group), rel);
    makeFolder(Utf8FromPath(PathFromUtf8(target).parent_path()));
  } else if (purpose == "clipboard" && IsValidGroupID(group)) {
    // Files copied together keep their names side by side: one folder per group, and a
    // second file of the same name from another folder in a sub-folder of its own.
    pickFree = GroupNamePicker(JoinRelativePath(folder, group), AName);
    target = pickFree();
  } else if (purpose == "clipboard" || (purpose == "drop" && !GetDropFolder().empty())) {
    // Folders of this process: an earlier file of ours with that name makes room.
    target = JoinRelativePath(folder, AName);
  } else {
    // The user's own folder, also as the fall-back of other purposes: nothing is replaced.
    pickFree = FreeNamePicker(folder, AName);
    target = pickFree();
  }

  // One file, one writer: an older transfer with the same id is replaced, another one to
  // the same file is aborted (its partner learns of it) before the new file is created.
  std::vector<std::string> older;
  PqxIncomingTransfer replaced;
  // Works on a snapshot of FIncoming, so the loop can call DropIncoming and AbortTransfer, which
  // lock FLock themselves.
  for (const auto& [id, transfer] : IncomingTransfers()) {
    if (id == AID)
      replaced = transfer;
    else if (SamePath(transfer->GetTargetName(), target))
      older.push_back(id);
  }
  // The replaced transfer is dropped without an abort message, since its partner is the one that
  // sent the new offer under the same id.
  if (replaced) DropIncoming(AID, replaced);
  for (const auto& id : older) AbortTransfer(id);

  auto transfer =
      std::make_shared<TqxIncomingTransfer>(AID, target, ASize, AMessage->GetSDefault("hash", ""), FClock->ElapsedMs());
  transfer->SetMeta(meta);
  transfer->SetPartner(ASender);
  // A picker is passed only where the folder is the user's, so that a file there is not replaced.
  if (pickFree) transfer->SetKeepExisting(pickFree);
  if (const PJSON attr = ObjectMember(AMessage, "attr")) transfer->SetAttributes(TqxFileAttributes::FromJSON(attr));
  {
    std::lock_guard<std::mutex> lock(FLock);
    // operator[] overwrites any entry that was added for this id meanwhile.
    FIncoming[AID] = transfer;
  }
  PJSON accept = Message("accept");
  // "from" is always 0 here.
  accept->PutS("id", AID).PutI("from", 0);
  TrySendMessage(accept, ASender);
  Log(Format("Datei \"%s\" wird empfangen (%d Byte).", AName, ASize));
}

std::vector<std::pair<std::string, PqxIncomingTransfer>> TqxFileTransferService::IncomingTransfers() {
  std::lock_guard<std::mutex> lock(FLock);
  // Returns a copy of the pairs, so callers can iterate without FLock while other threads change
  // FIncoming.
  return {FIncoming.begin(), FIncoming.end()};
}

PqxIncomingTransfer TqxFileTransferService::FindIncoming(const std::string& AID) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FIncoming.find(AID);
  return it == FIncoming.end() ? nullptr : it->second;
}

void TqxFileTransferService::DropIncoming(const std::string& AID, const PqxIncomingTransfer& ATransfer) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FIncoming.find(AID);
    // The entry is erased only while it still holds this same transfer, so a newer transfer
    // registered under the same id stays.
    if (it != FIncoming.end() && it->second == ATransfer) FIncoming.erase(it);
  }
  // A completed transfer is left alone; every other state is aborted.
  if (ATransfer->GetState() != tfCompleted) ATransfer->Abort();
}

void TqxFileTransferService::HandleChunk(const TqxPeerID& ASender, const PJSON& AMessage) {
  const std::string id = AMessage->GetSDefault("id", "");
  const PqxIncomingTransfer transfer = FindIncoming(id);
  if (!transfer) return;
  const TqxPeerID partner = transfer->GetPartner();
  // Chunks from anyone but the partner are ignored; the check is skipped when either id is empty.
  if (!partner.empty() && !ASender.empty() && partner != ASender) return;
  // A missing idx reads as -1.
  const int64_t index = AMessage->GetIDefault("idx", -1);
  const std::string name = FileNameOf(transfer->GetTargetName());
  try {
    // The expected index is read before AcceptChunk so the error text shows what was awaited, not
    // what came after.
    const int64_t expected = transfer->GetNextIndex();
    if (!transfer->AcceptChunk(index, AMessage->GetBytes("d"))) {
      const std::string text = Format("Die Blockfolge ist gestört (Block %d erwartet, %d erhalten).", expected, index);
      SendAbort(id, text, ASender);
      Log(Format("Der Empfang von \"%s\" ist gescheitert: %s", name, text));
      DropIncoming(id, transfer);
      Failed(id, text);
      return;
    }
  } catch (const std::exception& e) {
    const std::string text = ErrorText(e);
    SendAbort(id, text, ASender);
    Log(Format("Der Empfang ist gescheitert: %s", text));
    DropIncoming(id, transfer);
    Failed(id, text);
    return;
  }
  // Progress is reported after every accepted chunk.
  Progress(id, name, transfer->GetReceivedBytes(), transfer->GetExpectedSize(), transfer->GetState());
}

void TqxFileTransferService::HandleDone(const TqxPeerID& ASender, const PJSON& AMessage) {
  const std::string id = AMessage->GetSDefault("id", "");
  const PqxIncomingTransfer transfer = FindIncoming(id);
  if (!transfer) return;
  const TqxPeerID partner = transfer->GetPartner();
  if (!partner.empty() && !ASender.empty() && partner != ASender) return;
  const std::string name = FileNameOf(transfer->GetTargetName());
  std::string error;
  // Finish reports in error why the file could not be completed.
  const bool ok = transfer->Finish(error);
  if (ok) {
    Log(Format("Datei \"%s\" vollständig empfangen: %s.", name,
               TransferThroughputText(transfer->GetReceivedBytes(), FClock->ElapsedMs() - transfer->GetStartedMs(),
                                      kChunkSize)));
  } else {
    // Nothing half-checked stays behind, and the progress shows the end.
    transfer->Abort();
    SendAbort(id, error, ASender);
    Log(Format("Der Empfang ist gescheitert: %s", error));
    Failed(id, error);
  }
  // Progress is reported in both outcomes, so it shows the final state.
  Progress(id, name, transfer->GetReceivedBytes(), transfer->GetExpectedSize(), transfer->GetState());
  if (ok) {
    // OnCompleted runs before DropIncoming, so the transfer is still listed while the handler
    // runs.
    if (auto onCompleted = Events().OnCompleted) onCompleted(id, transfer->GetTargetName(), transfer->GetMeta());
  }
  DropIncoming(id, transfer);
}

void TqxFileTransferService::HandleAbort(const TqxPeerID& ASender, const PJSON& AMessage, bool AAddressed) {
  const std::string id = AMessage->GetSDefault("id", "");
  const std::string reason = AMessage->GetSDefault("reason", "");
  TqxPeerID partner;
  TqxSendJobInfo outgoing;
  // The id is looked up among both outgoing jobs and incoming transfers; an empty id finds
  // neither.
  const bool isOutgoing = !id.empty() && FSender->TryGetInfo(id, outgoing);
  const PqxIncomingTransfer incoming = id.empty() ? nullptr : FindIncoming(id);
  if (isOutgoing)
    FSender->TryGetTarget(id, partner);
  else if (incoming)
    partner = incoming->GetPartner();
  // For a known transfer, an abort from anyone but its partner is ignored; an empty id on either
  // side skips the check.
  if (!partner.empty() && !ASender.empty() && partner != ASender) return;
  const bool known = isOutgoing || incoming;
  // An abort with an unknown non-empty id counts only when addressed to this side; one with an
  // empty id, such as a refused request, always passes.
  if (!known && !id.empty() && !AAddressed) return;
  FSender->Remove(id);
  if (incoming) DropIncoming(id, incoming);
  Log(Format("Übertragung abgebrochen: %s", reason));
  // OnFailed is raised even for an empty or unknown id, so a refused request still reaches the
  // requester's window.
  Failed(id, reason);
  if (isOutgoing)
    Progress(id, outgoing.Name, outgoing.SentBytes, outgoing.Size, tfAborted);
  else if (incoming)
    Progress(id, FileNameOf(incoming->GetTargetName()), incoming->GetReceivedBytes(), incoming->GetExpectedSize(),
             tfAborted);
}

// --- operations of the window ---

void TqxFileTransferService::AbortTransfer(const std::string& ATransferID) {
  TqxSendJobInfo outgoing;
  TqxPeerID partner;
  const bool isOutgoing = FSender->TryGetInfo(ATransferID, outgoing);
  // An id is looked up as incoming only when no outgoing job has it.
  const PqxIncomingTransfer incoming = isOutgoing ? nullptr : FindIncoming(ATransferID);
  std::string name;
  int64_t bytes = 0, total = 0;
  if (isOutgoing) {
    FSender->TryGetTarget(ATransferID, partner);
    name = outgoing.Name;
    bytes = outgoing.SentBytes;
    total = outgoing.Size;
  } else if (incoming) {
    partner = incoming->GetPartner();
    name = FileNameOf(incoming->GetTargetName());
    bytes = incoming->GetReceivedBytes();
    total = incoming->GetExpectedSize();
  }
  // Both kinds are removed whatever the lookup found, and incoming is looked up again because it
  // may have been registered meanwhile.
  FSender->Remove(ATransferID);
  if (const PqxIncomingTransfer other = FindIncoming(ATransferID)) DropIncoming(ATransferID, other);
  // The abort is sent even for an unknown id; with no partner found it goes out without "to".
  SendAbort(ATransferID, std::string(kAborted), partner);
  // Progress is reported only when the transfer was found, because only then are the name and
  // sizes known.
  if (isOutgoing || incoming) Progress(ATransferID, name, bytes, total, tfAborted);
}

void TqxFileTransferService::AbortGroup(const std::string& AGroup) {
  if (AGroup.empty()) return;
  {
    // The group is closed before its transfers are aborted, so an offer arriving meanwhile is
    // already refused by AcceptOffer; a group is recorded once, ignoring ASCII case.
    std::lock_guard<std::mutex> lock(FLock);
    bool known = false;
    for (const auto& g : FClosedGroups) known = known || SameTextAscii(g, AGroup);
    if (!known) FClosedGroups.push_back(AGroup);
  }
  for (const auto& [id, transfer] : IncomingTransfers()) {
    const PJSON meta = transfer->GetMeta();
    if (meta && SameTextAscii(meta->GetSDefault("group", ""), AGroup)) AbortTransfer(id);
  }
}

// Copies the transfer's state at one moment into a plain value.
TqxIncomingInfo TqxFileTransferService::Describe(const PqxIncomingTransfer& ATransfer) {
  TqxIncomingInfo r;
  r.TransferID = ATransfer->GetTransferID();
  r.TempName = ATransfer->GetTempName();
  r.TargetName = ATransfer->GetTargetName();
  r.ExpectedSize = ATransfer->GetExpectedSize();
  r.ReceivedBytes = ATransfer->GetReceivedBytes();
  r.State = ATransfer->GetState();
  return r;
}

bool TqxFileTransferService::HasIncomingInGroup(const std::string& AGroup) {
  if (AGroup.empty()) return false;
  for (const auto& [id, transfer] : IncomingTransfers()) {
    const PJSON meta = transfer->GetMeta();
    // The group is compared exactly here, including case.
    if (meta && meta->GetSDefault("group", "") == AGroup) return true;
  }
  return false;
}

bool TqxFileTransferService::TryFindIncomingByGroup(const std::string& AGroup, const std::string& ARelPath,
                                                    TqxIncomingInfo& AInfo) {
  for (const auto& [id, transfer] : IncomingTransfers()) {
    const PJSON meta = transfer->GetMeta();
    std::string rel;
    if (!meta || meta->GetSDefault("group", "") != AGroup) continue;
    // The stored rel is normalised before comparing, so "a/b.txt" in meta matches "a\b.txt";
    // ARelPath must already be in the normalised form.
    if (!TryNormalizeRelativePath(meta->GetSDefault("rel", ""), rel) || !SameTextAscii(rel, ARelPath)) continue;
    AInfo = Describe(transfer);
    return true;
  }
  return false;
}

bool TqxFileTransferService::TryFindIncomingByName(const std::string& AFileName, TqxIncomingInfo& AInfo) {
  for (const auto& [id, transfer] : IncomingTransfers()) {
    // The first match in id order wins, since FIncoming is a map sorted by id.
    if (!SameTextAscii(FileNameOf(transfer->GetTargetName()), AFileName)) continue;
    AInfo = Describe(transfer);
    return true;
  }
  return false;
}

bool TqxFileTransferService::TryDescribeIncoming(const std::string& ATransferID, TqxIncomingInfo& AInfo) {
  const PqxIncomingTransfer transfer = FindIncoming(ATransferID);
  if (!transfer) return false;
  AInfo = Describe(transfer);
  return true;
}

void TqxFileTransferService::AnnounceDragFiles(const std::vector<std::string>& AFiles, const std::string& AReason,
                                               int64_t& AFileCount, int64_t& ABytes) {
  std::string reason = AReason;
  std::vector<TqxCollectedFile> files;
  std::vector<std::string> folders;
  int64_t bytes = 0;
  bool failed = false, anyFolder = false;
  // The "2" in the message is fixed text and does not follow kMaxCollectedBytes.
  const auto tooLarge = [](const std::string& AFolder) {
    return Format(
        "Der Ordner \"%s\" ist zu groß zum Ziehen (höchstens %d Dateien bzw. %d GB) - bitte den "
        "Dateimanager verwenden.",
        AFolder, static_cast<int64_t>(kMaxCollectedFiles), 2);
  };
  for (const auto& path : AFiles) {
    std::error_code ec;
    const fs::path p = PathFromUtf8(path);
    if (fs::is_directory(p, ec)) {
      anyFolder = true;
      std::string folder = path;
      // Trailing separators are trimmed, except on a root, so FileNameOf gives the folder's own
      // name, which becomes the first segment of every rel below.
      while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') &&
             PathFromUtf8(folder).has_relative_path())
        folder.pop_back();
      const std::string name = FileNameOf(folder);
      bool ok = false;
      if (!name.empty()) {
        try {
          ok = CollectFolder(folder, name, files, folders, bytes);
        } catch (const std::exception& e) {
          reason = Format("Der Ordner \"%s\" konnte beim Kunden nicht gelesen werden: %s", name, ErrorText(e));
          failed = true;
          // The first folder that cannot be read ends the loop; the error text replaces the
          // caller's reason.
          break;
        }
      }
      // Files and bytes add up over every dragged item, so the limits cover the whole drag,
      // including single files added before this folder.
      if (!ok || files.size() > kMaxCollectedFiles || bytes > kMaxCollectedBytes) {
        if (reason.empty()) reason = tooLarge(folder);
        failed = true;
        break;
      }
    } else if (fs::is_regular_file(p, ec)) {
      std::error_code sizeError;
      const auto size = fs::file_size(p, sizeError);
      // A single file's rel is just its name, so it counts as a top-level file below.
      files.push_back({path, FileNameOf(path), sizeError ? 0 : static_cast<int64_t>(size)});
      bytes += files.back().Size;
    }
  }
  // After a failure, both counts stay 0 and no file is granted.
  AFileCount = 0;
  ABytes = 0;
  PJSON topFiles = NewJSONArray(), entries = NewJSONArray();
  if (!failed) {
    for (const auto& rel : folders) {
      PJSON e = NewJSONObject();
      e->PutS("rel", rel).PutB("dir", true);
      entries->Add(e);
    }
    for (const auto& f : files) {
      // Each announced file is granted once, so a request for it passes MayRead even outside the
      // shared roots.
      FPolicy.GrantFileOnce(f.Path);
      PJSON e = NewJSONObject();
      e->PutS("path", f.Path).PutS("rel", f.Rel).PutI("size", f.Size);
      e->PutO("attr", TqxFileAttributes::FromFile(f.Path).ToJSON());
      entries->Add(e);
      // Top-level files are those whose rel has no "\"; they are the same objects that appear in
      // entries.
      if (f.Rel.find('\\') == std::string::npos) topFiles->Add(e);
    }
    AFileCount = static_cast<int64_t>(files.size());
    ABytes = bytes;
  }
  PJSON m = Message("dragfiles");
  if (!reason.empty()) m->PutS("reason", reason);
  m->PutO("files", topFiles);
  // On failure the message still goes out with the reason and an empty file list; entries are sent
  // only for folder drags that succeeded.
  if (anyFolder && !failed) m->PutO("entries", entries);
  // The announcement goes out without "to".
  TrySendMessage(m, TqxPeerID());
}

void TqxFileTransferService::AnnounceDragFiles(const std::vector<std::string>& AFiles, const std::string& AReason) {
  int64_t count = 0, bytes = 0;
  // The counts are computed and then discarded.
  AnnounceDragFiles(AFiles, AReason, count, bytes);
}

PJSON TqxFileTransferService::Snapshot() {
  PJSON outgoing = NewJSONArray(), incoming = NewJSONArray();
  for (const auto& info : FSender->All()) {
    PJSON o = NewJSONObject();
    o->PutS("id", info.TransferID).PutS("name", info.Name).PutI("sent", info.SentBytes).PutI("size", info.Size);
    outgoing->Add(o);
  }
  for (const auto& [id, t] : IncomingTransfers()) {
    PJSON o = NewJSONObject();
    o->PutS("id", t->GetTransferID()).PutS("name", FileNameOf(t->GetTargetName()));
    o->PutI("received", t->GetReceivedBytes()).PutI("size", t->GetExpectedSize());
    incoming->Add(o);
  }
  PJSON r = NewJSONObject();
  // The credit is read from the channel when the snapshot is taken.
  r->PutO("outgoing", outgoing).PutO("incoming", incoming).PutI("credit", FChannel->GetAvailableCredit());
  return r;
}

PJSON TqxFileTransferService::ToJson() {
  // Snapshot and the policy snapshot run before FLock is taken here, because Snapshot locks FLock
  // through IncomingTransfers and the mutex is not recursive.
  PJSON r = Snapshot();
  r->PutB("isHost", FIsHost).PutO("policy", FPolicy.ToJson());
  std::lock_guard<std::mutex> lock(FLock);
  r->PutS("ownPeerId", FOwnPeerID).PutB("acceptUnaddressed", FAcceptUnaddressed);
  r->PutS("downloadFolder", FDownloadFolder).PutS("clipboardFolder", FClipboardFolder);
  r->PutS("dropFolder", FDropFolder).PutS("dragOutFolder", FDragOutFolder);
  r->PutS("diagnosticsFolder", FDiagnosticsFolder);
  PJSON closed = NewJSONArray();
  for (const auto& g : FClosedGroups) closed->AddS(g);
  r->PutO("closedGroups", closed);
  return r;
}

// --- peer side ---

void TqxFileTransferService::RequestListing(const std::string& APath) {
  // The peer-side requests raise EqxRemoteBackPressure when the channel refuses, instead of
  // returning false.
  PJSON m = Message("list");
  m->PutS("path", APath);
  SendOrRaise(m);
}

void TqxFileTransferService::RequestRoots() { SendOrRaise(Message("roots")); }

void TqxFileTransferService::RequestDownload(const std::string& AFileName, const PJSON& AMeta) {
  Log(Format("Datei \"%s\" wird angefordert.", AFileName));
  PJSON m = Message("request");
  m->PutS("file", AFileName);
  if (AMeta) m->PutO("meta", AMeta);
  SendOrRaise(m);
}

void TqxFileTransferService::AnnounceDropList(const std::string& AGroup, double ANormX, double ANormY,
                                              const PJSON& AEntries) {
  PJSON m = Message("droplist");
  // A null entries argument is sent as an empty array, so the host always finds an array.
  m->PutS("group", AGroup).PutD("x", ANormX).PutD("y", ANormY).PutO("entries", AEntries ? AEntries : NewJSONArray());
  SendOrRaise(m);
}

std::vector<std::string> DefaultSharedFolders() {
  std::vector<std::string> r;
  // Folders the platform does not know are left out; AddRoot later drops any that do not exist.
  for (TqxUserFolder f : {ufDesktop, ufDocuments, ufDownloads}) {
    std::string folder = PlatformUserFolder(f);
    if (!folder.empty()) r.push_back(std::move(folder));
  }
  return r;
}

std::string DefaultIncomingFolder() {
  const std::string desktop = PlatformUserFolder(ufDesktop);
  std::error_code ec;
  // The desktop is used only if it exists as a folder; otherwise Documents is returned, even when
  // it is empty.
  if (!desktop.empty() && fs::is_directory(PathFromUtf8(desktop), ec)) return desktop;
  return PlatformUserFolder(ufDocuments);
}

void ConnectFileTransferService(const std::shared_ptr<TqxFileTransferService>& AService,
                                const std::shared_ptr<IqxRemoteSession>& ASession) {
  // Must be called once the session's own peer id is known; HandlePayload needs it to tell which
  // messages are addressed here.
  AService->SetOwnPeerID(ASession->GetPeerID());
  std::weak_ptr<IqxRemoteSession> session = ASession;
  // Only a weak reference to the session is held, so the service does not keep the session alive;
  // once the session is gone the role is rrUnknown and the host refuses.
  AService->SetOnResolveRole([session](const TqxPeerID& APeer) {
    const auto s = session.lock();
    return s ? s->PeerRole(APeer) : rrUnknown;
  });
  std::weak_ptr<TqxFileTransferService> service = AService;
  // The channel holds only a weak reference to the service, so a payload arriving after the
  // service is destroyed is dropped.
  AService->Channel()->SetOnPayloadFrom([service](const TqxPeerID& ASender, const TBytes& APayload) {
    if (const auto s = service.lock()) s->HandlePayload(ASender, APayload);
  });
}

}  // namespace qx
