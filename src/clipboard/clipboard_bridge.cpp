/*
 * Connects the local clipboard to the remote side in both directions. The sync's local-content
 * event runs SendLocal on the main thread. SendLocal sends short texts as one channel message,
 * writes longer texts and pictures into a private temp folder for the file-transfer service, and
 * queues files as one group. Channel payloads and completed transfers arrive on other threads and
 * are checked there. They then reach the main thread as queued closures that find the bridge only
 * through the weak FAlive pointer, so none of them acts after destruction. Received file groups
 * are collected under FLock until their announced count is complete.
 */
#include "clipboard/clipboard_bridge.h"

#include <filesystem>
#include <system_error>

#include "utils/datetime.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/json.h"

namespace qx {

namespace fs = std::filesystem;

namespace {
constexpr int64_t kMiB = 1048576;
// Put in front of every notice that passes on an exception text or an apply error.
constexpr char kPrefix[] = "Zwischenablage: ";
}  // namespace

TqxClipboardBridge::TqxClipboardBridge(std::unique_ptr<IqxClipboardSync> ASync,
                                       std::shared_ptr<IqxReliableChannel> AChannel,
                                       std::shared_ptr<TqxFileTransferService> ATransfer,
                                       std::shared_ptr<IqxMainThreadQueue> AQueue)
    : FSync(std::move(ASync)),
      FChannel(std::move(AChannel)),
      FTransfer(std::move(ATransfer)),
      FQueue(std::move(AQueue)),
      FAlive(std::make_shared<TqxClipboardBridge*>(this)) {
  if (FSync) {
    // The sync calls back through this raw pointer; the destructor clears the handler before FSync
    // is destroyed.
    FSync->SetOnLocalContent([this](const TqxClipboardContent& AContent) { return SendLocal(AContent); });
    // Pushed at once, so even the default FMaxBytes of 10485760 gives the sync a picture limit of
    // 64 MiB.
    FSync->SetPictureLimit(UnpackedPictureLimit());
  }
  if (FChannel) {
    // Parsed on the delivery thread; only the queued closure touches the bridge.
    FChannel->SetOnPayloadFrom([queue = FQueue, alive = std::weak_ptr<TqxClipboardBridge*>(FAlive),
                                mayWrite = FMayWrite](const TqxPeerID& ASender, const TBytes& APayload) {
      // A missing queue or an unparseable payload drops the message without a notice; parsing
      // comes first, so an invalid payload never reaches the write check.
      TqxClipboardContent content;
      if (!queue || !TryParseClipboardMessage(APayload, content)) return;
      {
        std::lock_guard<std::mutex> lock(mayWrite->Lock);
        // No check set means every sender is accepted; holding the lock keeps SetMayWrite from
        // swapping Check during the call.
        if (mayWrite->Check && !mayWrite->Check(ASender)) return;
      }
      // The content travels by value; if the bridge is gone when the main thread runs this, lock()
      // fails and the content is discarded.
      queue->Queue([alive, content = std::move(content)] {
        std::string error;  // a text that could not be written is not reported
        if (auto self = alive.lock()) (*self)->Apply(content, error);
      });
    });
  }
}

TqxClipboardBridge::~TqxClipboardBridge() {
  // Reset first, so closures already queued find alive expired and do nothing.
  FAlive.reset();
  // Unhooked so later payloads no longer queue work for this bridge.
  if (FChannel) FChannel->SetOnPayloadFrom(nullptr);
  if (FSync) {
    // Stopped before the event is cleared, so the listener and timer no longer call SendLocal on
    // an object being destroyed.
    FSync->Stop();
    FSync->SetOnLocalContent(nullptr);
  }
  // The service may still read an outgoing file; without our reference it can end first.
  FTransfer.reset();
  // Recursive removal of the folder and any outgoing files; errors are swallowed through ec.
  if (!FTempFolder.empty()) {
    std::error_code ec;
    fs::remove_all(PathFromUtf8(FTempFolder), ec);
  }
}

// Replaces the check under the same shared mutex the channel handler takes, so it may be called
// from any thread.
void TqxClipboardBridge::SetMayWrite(std::function<bool(const TqxPeerID& ASender)> AValue) {
  std::lock_guard<std::mutex> lock(FMayWrite->Lock);
  FMayWrite->Check = std::move(AValue);
}

void TqxClipboardBridge::Start() {
  if (FSync) FSync->Start();
}

void TqxClipboardBridge::Stop() {
  if (FSync) FSync->Stop();
}

void TqxClipboardBridge::Notice(const std::string& AText) {
  if (FOnNotice) FOnNotice(AText);
}

void TqxClipboardBridge::SetMaxBytes(int64_t AValue) {
  // Example: 0 or -5 restores 10485760 (10 MiB), and the sync's picture limit then becomes the 64
  // MiB floor.
  FMaxBytes = AValue > 0 ? AValue : kDefaultMaxBytes;
  if (FSync) FSync->SetPictureLimit(UnpackedPictureLimit());
}

bool TqxClipboardBridge::Apply(const TqxClipboardContent& AContent, std::string& AError) {
  // Empty content is refused without touching the clipboard; AError stays empty, so callers report
  // nothing.
  if (!FSync || AContent.Kind == ckNone) return false;
  try {
    FSync->ApplyRemote(AContent);
    return true;
  } catch (const std::exception& e) {
    // A clipboard held open by another program: this content is lost, the next one comes.
    AError = e.what();
    return false;
  }
}

size_t TqxClipboardBridge::OpenGroupCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FGroups.size();
}

// The folder name is fixed once per bridge with a fresh GUID; create_directories runs on every
// call in case the folder has been removed since.
std::string TqxClipboardBridge::NewTempFile(const std::string& AExtension) {
  if (FTempFolder.empty()) {
    std::error_code ec;
    FTempFolder = Utf8FromPath(fs::temp_directory_path(ec) / ("qxRemoteClipboard-{" + NewGuidText() + "}"));
  }
  std::error_code ec;
  fs::create_directories(PathFromUtf8(FTempFolder), ec);
  // Local time gives a stem of the form zwischenablage-YYYYMMDD-HHMMSS-mmm.
  const TDateParts t = DecodeDateTime(NowLocalDateTime());
  const std::string stem = Format("zwischenablage-%.4d%.2d%.2d-%.2d%.2d%.2d-%.3d", t.Year, t.Month, t.Day, t.Hour,
                                  t.Minute, t.Second, t.Millisecond);
  // Two copies within one millisecond must not share a file.
  std::string name = Utf8FromPath(PathFromUtf8(FTempFolder) / (stem + AExtension));
  // While the name exists, -2, -3 and so on go before the extension: stem.png, then stem-2.png,
  // then stem-3.png.
  for (int n = 2; fs::exists(PathFromUtf8(name), ec); ++n)
    name = Utf8FromPath(PathFromUtf8(FTempFolder) / Format("%s-%d%s", stem, n, AExtension));
  return name;
}

// True only when the content went out on the channel or to file transfer; the sync marks only such
// content as sent, so a false result lets the same copy count as news later.
bool TqxClipboardBridge::SendLocal(const TqxClipboardContent& AContent) {
  if (!FEnabled || !FChannel) return false;
  // Turns every failure into a notice and false: no transfer service, an unwritable file, or an
  // exception from BeginSend.
  const auto sendAsFile = [&](const TBytes& AData, const std::string& AExtension, const char* AKind) {
    try {
      if (!FTransfer) throw EqxRemote("ohne Dateiübertragung lassen sich nur kurze Texte übertragen.");
      const std::string file = NewTempFile(AExtension);
      if (!WriteFileBytes(file, AData)) throw EqxRemote("Die Datei " + file + " ließ sich nicht schreiben.");
      PJSON meta = NewJSONObject();
      meta->PutS("purpose", "clipboard").PutS("kind", AKind);
      FTransfer->BeginSend(file, meta, TqxPeerID());
      return true;
    } catch (const std::exception& e) {
      Notice(kPrefix + std::string(e.what()));
      return false;
    }
  };
  switch (AContent.Kind) {
    case ckText: {
      // Two bytes per UTF-16 unit plus the rich parts: 150,000 characters count 300,000 bytes and
      // exceed kMessageLimit (262144), so the text goes as a .txt file holding only the plain
      // text, without RTF or HTML.
      const int64_t size = AContent.ApproximateSize();
      if (size > FMaxBytes) {
        // Example: a 12 MiB text against the default limit reports 12288 KB and 10 MB.
        Notice(Format("Zwischenablage: Text mit %d KB überschreitet die Grenze von %d MB.", size / 1024,
                      FMaxBytes / kMiB));
        return false;
      }
      if (size > kMessageLimit) return sendAsFile(TBytes(AContent.Text.begin(), AContent.Text.end()), ".txt", "text");
      try {
        // A short text goes as one message, with RTF and HTML as Base64; TrySend's result is
        // returned unchanged.
        return FChannel->TrySend(BuildClipboardMessage(AContent));
      } catch (const std::exception&) {
        return false;  // a session that cannot send now: as refused
      }
    }
    case ckImage: {
      // Only the encoded PNG size counts here, and every picture goes as a file, however small.
      // The unpacked size is judged on the receiving side.
      const int64_t size = static_cast<int64_t>(AContent.Png.size());
      if (size > FMaxBytes) {
        Notice(Format("Zwischenablage: Bild mit %d KB überschreitet die Grenze von %d MB.", size / 1024,
                      FMaxBytes / kMiB));
        return false;
      }
      return sendAsFile(AContent.Png, ".png", "image");
    }
    case ckFiles: return SendFiles(AContent.Files);
    case ckNone: break;
  }
  return false;
}

// Entries that are not regular files, such as folders or vanished paths, and files whose size
// cannot be read are skipped without a notice. The limit applies to the sum of the rest: three
// files of 4 MiB make 12 MiB, over the default 10 MiB, so none is sent.
bool TqxClipboardBridge::SendFiles(const std::vector<std::string>& AFiles) {
  std::vector<std::string> files;
  int64_t total = 0;
  for (const auto& f : AFiles) {
    std::error_code ec;
    const fs::path p = PathFromUtf8(f);
    if (!fs::is_regular_file(p, ec)) continue;
    const auto size = fs::file_size(p, ec);
    if (ec) continue;
    files.push_back(f);
    total += static_cast<int64_t>(size);
  }
  // Nothing sendable gives false without a notice.
  if (files.empty()) return false;
  if (total > FMaxBytes) {
    Notice(Format("Zwischenablage: %d Dateien mit %d MB überschreiten die Grenze von %d MB.",
                  static_cast<int64_t>(files.size()), total / kMiB, FMaxBytes / kMiB));
    return false;
  }
  if (!FTransfer) {
    Notice(kPrefix + std::string("ohne Dateiübertragung lassen sich nur kurze Texte übertragen."));
    return false;
  }
  // More files than the channel's window holds: the offers go as it makes room, from the
  // transfer's own thread, so the group is never cut short.
  const std::string group = "{" + NewGuidText() + "}";
  // Every member carries the same group id and the total count, which the receiver's
  // NotifyTransferCompleted uses to wait for all of them.
  std::vector<std::string> queued;
  for (const auto& f : files) {
    try {
      PJSON meta = NewJSONObject();
      meta->PutS("purpose", "clipboard").PutS("kind", "file").PutS("group", group);
      meta->PutI("count", static_cast<int64_t>(files.size()));
      // Each returned id is kept, so members already queued can be aborted when a later one
      // throws.
      queued.push_back(FTransfer->QueueSend(f, meta, TqxPeerID()));
    } catch (const std::exception& e) {
      // A group that cannot be whole would wait at the other side for ever.
      for (const auto& id : queued) FTransfer->AbortTransfer(id);
      Notice(kPrefix + std::string(e.what()));
      return false;
    }
  }
  return true;
}

// Runs on the transfer's thread. Group bookkeeping happens here under FLock, and only the
// clipboard write is queued to the main thread through the weak FAlive.
void TqxClipboardBridge::NotifyTransferCompleted(const std::string&, const std::string& AFileName, const PJSON& AMeta) {
  if (!AMeta || !AMeta->IsObject() || AMeta->GetSDefault("purpose", "") != "clipboard" || !FQueue) return;
  const std::string kind = AMeta->GetSDefault("kind", "");
  const std::weak_ptr<TqxClipboardBridge*> alive = FAlive;
  if (kind == "file") {
    const std::string group = AMeta->GetSDefault("group", "");
    // A missing count means a group of one; only the count carried by the group's first arriving
    // file is recorded.
    const int64_t count = AMeta->GetIDefault("count", 1);
    std::vector<std::string> complete;
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto& list = FGroups[group];
      // Example with count 3: the first file creates the list and records 3, the second leaves two
      // entries and returns, and the third reaches 3, so the group is removed from both maps and
      // applied.
      if (list.empty()) FGroupCounts[group] = count;
      list.push_back(AFileName);
      if (static_cast<int64_t>(list.size()) < FGroupCounts[group]) return;
      complete = std::move(list);
      FGroups.erase(group);
      FGroupCounts.erase(group);
    }
    FQueue->Queue([alive, complete = std::move(complete)] {
      if (auto self = alive.lock()) (*self)->ApplyReceivedFiles(complete);
    });
  } else if (kind == "image" || kind == "text") {
    // Pictures and long texts arrive one file at a time; any other kind is ignored.
    FQueue->Queue([alive, kind, AFileName] {
      if (auto self = alive.lock()) (*self)->ApplyReceivedFile(kind, AFileName);
    });
  }
}

// A successful write is announced with the number of files; a failure is announced only when Apply
// gave a reason.
void TqxClipboardBridge::ApplyReceivedFiles(const std::vector<std::string>& AFiles) {
  TqxClipboardContent c;
  c.Kind = ckFiles;
  c.Files = AFiles;
  std::string error;
  if (!Apply(c, error)) {
    if (!error.empty()) Notice(kPrefix + error);
    return;
  }
  Notice(Format("Zwischenablage: %d Datei(en) empfangen - \"Einfügen\" im Explorer kopiert sie.",
                static_cast<int64_t>(AFiles.size())));
}

void TqxClipboardBridge::ApplyReceivedFile(const std::string& AKind, const std::string& AFileName) {
  TBytes data;
  // The whole received file is read into memory before any check on it.
  if (!ReadFileBytes(AFileName, data)) {
    Notice(kPrefix + Format("Die Datei %s lässt sich nicht lesen.", AFileName));
    return;
  }
  TqxClipboardContent c;
  if (AKind == "image") {
    // Judged by its header before anything decodes it: a small file may unpack to gigabytes.
    uint32_t width = 0, height = 0;
    // Example: 8000 x 6000 pixels give 192,000,000 bytes, about 183 MB, over the 64 MiB floor of
    // the default limit, so the picture is refused. Bytes without a readable PNG header pass on to
    // the sync, whose decoder applies the same limit.
    if (TryReadPngSize(data, width, height) && int64_t(width) * int64_t(height) * 4 > UnpackedPictureLimit()) {
      Notice(
          Format("Zwischenablage: Bild mit %u x %u Bildpunkten wäre entpackt %d MB groß und überschreitet die "
                 "Grenze von %d MB.",
                 width, height, int64_t(width) * int64_t(height) * 4 / kMiB, UnpackedPictureLimit() / kMiB));
      return;
    }
    c.Kind = ckImage;
    c.Png = std::move(data);
  } else {
    c.Kind = ckText;
    // The file's bytes become the text unchanged, as UTF-8, with no RTF or HTML.
    c.Text.assign(data.begin(), data.end());
  }
  std::string error;
  if (!Apply(c, error) && !error.empty()) Notice(kPrefix + error);
}

}  // namespace qx
