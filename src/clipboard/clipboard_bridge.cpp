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
  if (FSync) FSync->SetOnLocalContent([this](const TqxClipboardContent& AContent) { SendLocal(AContent); });
  if (FChannel) {
    // Parsed on the delivery thread; only the queued closure touches the bridge.
    FChannel->SetOnPayloadFrom([queue = FQueue, alive = std::weak_ptr<TqxClipboardBridge*>(FAlive),
                                mayWrite = FMayWrite](const TqxPeerID& ASender, const TBytes& APayload) {
      TqxClipboardContent content;
      if (!queue || !TryParseClipboardMessage(APayload, content)) return;
      {
        std::lock_guard<std::mutex> lock(mayWrite->Lock);
        if (mayWrite->Check && !mayWrite->Check(ASender)) return;
      }
      queue->Queue([alive, content = std::move(content)] {
        if (auto self = alive.lock()) (*self)->Apply(content);
      });
    });
  }
}

TqxClipboardBridge::~TqxClipboardBridge() {
  FAlive.reset();
  if (FChannel) FChannel->SetOnPayloadFrom(nullptr);
  if (FSync) {
    FSync->Stop();
    FSync->SetOnLocalContent(nullptr);
  }
  // The service may still read an outgoing file; without our reference it can end first.
  FTransfer.reset();
  if (!FTempFolder.empty()) {
    std::error_code ec;
    fs::remove_all(PathFromUtf8(FTempFolder), ec);
  }
}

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

void TqxClipboardBridge::Apply(const TqxClipboardContent& AContent) {
  if (!FSync || AContent.Kind == ckNone) return;
  try {
    FSync->ApplyRemote(AContent);
  } catch (const std::exception&) {
    // A clipboard held open by another program: this content is lost, the next one comes.
  }
}

size_t TqxClipboardBridge::OpenGroupCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FGroups.size();
}

std::string TqxClipboardBridge::NewTempFile(const std::string& AExtension) {
  if (FTempFolder.empty()) {
    std::error_code ec;
    FTempFolder = Utf8FromPath(fs::temp_directory_path(ec) / ("qxRemoteClipboard-{" + NewGuidText() + "}"));
  }
  std::error_code ec;
  fs::create_directories(PathFromUtf8(FTempFolder), ec);
  const TDateParts t = DecodeDateTime(NowLocalDateTime());
  const std::string stem = Format("zwischenablage-%.4d%.2d%.2d-%.2d%.2d%.2d-%.3d", t.Year, t.Month, t.Day, t.Hour,
                                  t.Minute, t.Second, t.Millisecond);
  // Two copies within one millisecond must not share a file.
  std::string name = Utf8FromPath(PathFromUtf8(FTempFolder) / (stem + AExtension));
  for (int n = 2; fs::exists(PathFromUtf8(name), ec); ++n)
    name = Utf8FromPath(PathFromUtf8(FTempFolder) / Format("%s-%d%s", stem, n, AExtension));
  return name;
}

void TqxClipboardBridge::SendFile(const std::string& AFileName, const PJSON& AMeta) {
  if (!FTransfer) throw EqxRemote("ohne Dateiübertragung lassen sich nur kurze Texte übertragen.");
  FTransfer->BeginSend(AFileName, AMeta, TqxPeerID());
}

void TqxClipboardBridge::SendLocal(const TqxClipboardContent& AContent) {
  if (!FEnabled || !FChannel) return;
  const auto sendAsFile = [&](const TBytes& AData, const std::string& AExtension, const char* AKind) {
    try {
      if (!FTransfer) throw EqxRemote("ohne Dateiübertragung lassen sich nur kurze Texte übertragen.");
      const std::string file = NewTempFile(AExtension);
      if (!WriteFileBytes(file, AData)) throw EqxRemote("Die Datei " + file + " ließ sich nicht schreiben.");
      PJSON meta = NewJSONObject();
      meta->PutS("purpose", "clipboard").PutS("kind", AKind);
      SendFile(file, meta);
    } catch (const std::exception& e) {
      Notice(kPrefix + std::string(e.what()));
    }
  };
  switch (AContent.Kind) {
    case ckText: {
      const int64_t size = AContent.ApproximateSize();
      if (size > FMaxBytes)
        Notice(Format("Zwischenablage: Text mit %d KB überschreitet die Grenze von %d MB.", size / 1024,
                      FMaxBytes / kMiB));
      else if (size > kMessageLimit)
        sendAsFile(TBytes(AContent.Text.begin(), AContent.Text.end()), ".txt", "text");
      else
        FChannel->TrySend(BuildClipboardMessage(AContent));
      break;
    }
    case ckImage: {
      const int64_t size = static_cast<int64_t>(AContent.Png.size());
      if (size > FMaxBytes)
        Notice(Format("Zwischenablage: Bild mit %d KB überschreitet die Grenze von %d MB.", size / 1024,
                      FMaxBytes / kMiB));
      else
        sendAsFile(AContent.Png, ".png", "image");
      break;
    }
    case ckFiles: SendFiles(AContent.Files); break;
    case ckNone: break;
  }
}

void TqxClipboardBridge::SendFiles(const std::vector<std::string>& AFiles) {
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
  if (files.empty()) return;
  if (total > FMaxBytes) {
    Notice(Format("Zwischenablage: %d Dateien mit %d MB überschreiten die Grenze von %d MB.",
                  static_cast<int64_t>(files.size()), total / kMiB, FMaxBytes / kMiB));
    return;
  }
  const std::string group = "{" + NewGuidText() + "}";
  for (const auto& f : files) {
    try {
      PJSON meta = NewJSONObject();
      meta->PutS("purpose", "clipboard").PutS("kind", "file").PutS("group", group);
      meta->PutI("count", static_cast<int64_t>(files.size()));
      SendFile(f, meta);
    } catch (const std::exception& e) {
      Notice(kPrefix + std::string(e.what()));
      return;
    }
  }
}

void TqxClipboardBridge::NotifyTransferCompleted(const std::string&, const std::string& AFileName, const PJSON& AMeta) {
  if (!AMeta || !AMeta->IsObject() || AMeta->GetSDefault("purpose", "") != "clipboard" || !FQueue) return;
  const std::string kind = AMeta->GetSDefault("kind", "");
  const std::weak_ptr<TqxClipboardBridge*> alive = FAlive;
  if (kind == "file") {
    const std::string group = AMeta->GetSDefault("group", "");
    const int64_t count = AMeta->GetIDefault("count", 1);
    std::vector<std::string> complete;
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto& list = FGroups[group];
      if (list.empty()) FGroupCounts[group] = count;
      list.push_back(AFileName);
      if (static_cast<int64_t>(list.size()) < FGroupCounts[group]) return;
      complete = std::move(list);
      FGroups.erase(group);
      FGroupCounts.erase(group);
    }
    FQueue->Queue([alive, complete = std::move(complete)] {
      auto self = alive.lock();
      if (!self) return;
      TqxClipboardContent c;
      c.Kind = ckFiles;
      c.Files = complete;
      (*self)->Apply(c);
      (*self)->Notice(Format("Zwischenablage: %d Datei(en) empfangen - \"Einfügen\" im Explorer kopiert sie.",
                             static_cast<int64_t>(complete.size())));
    });
  } else if (kind == "image" || kind == "text") {
    FQueue->Queue([alive, kind, AFileName] {
      if (auto self = alive.lock()) (*self)->ApplyReceivedFile(kind, AFileName);
    });
  }
}

void TqxClipboardBridge::ApplyReceivedFile(const std::string& AKind, const std::string& AFileName) {
  TBytes data;
  if (!ReadFileBytes(AFileName, data)) {
    Notice(kPrefix + Format("Die Datei %s lässt sich nicht lesen.", AFileName));
    return;
  }
  TqxClipboardContent c;
  if (AKind == "image") {
    c.Kind = ckImage;
    c.Png = std::move(data);
  } else {
    c.Kind = ckText;
    c.Text.assign(data.begin(), data.end());
  }
  if (!FSync) return;
  try {
    FSync->ApplyRemote(c);
  } catch (const std::exception& e) {
    Notice(kPrefix + std::string(e.what()));
  }
}

}  // namespace qx
