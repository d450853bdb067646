// The file transfer service's message handling on both ends: any bytes from any sender
// end without a crash, a hang or an error other than the documented one (an offered name
// no Windows file may have). Files an input makes land in a folder of the fuzzer's own,
// emptied after every input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files/file_transfer.h"
#include "utils/file_io.h"

namespace {

class TAcceptingChannel : public qx::IqxReliableChannel {
 public:
  bool TrySend(const qx::TBytes&) override { return true; }
  void Send(const qx::TBytes&) override {}
  void Acknowledge(uint64_t) override {}
  qx::TqxTopicID GetTopic() override { return "file"; }
  int GetAvailableCredit() override { return 64; }
  int GetPendingCount() override { return 0; }
  uint64_t GetHighWaterMark() override { return 0; }
  void SetHighWaterMark(uint64_t) override {}
  void SetOnPayload(qx::TqxTransportMessageEvent) override {}
  void SetOnPayloadFrom(qx::TqxPayloadFromEvent) override {}
};

std::filesystem::path Folder() {
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qxfuzz-file-" + std::to_string(std::random_device()()));
  return folder;
}

std::unique_ptr<qx::TqxFileTransferService> NewService(bool AIsHost) {
  static auto channel = std::make_shared<TAcceptingChannel>();
  auto service = std::make_unique<qx::TqxFileTransferService>(channel, AIsHost, nullptr, false);
  const std::string base = qx::Utf8FromPath(Folder());
  service->SetRoots({base});
  service->SetDownloadFolder(qx::Utf8FromPath(Folder() / "in"));
  service->SetDropFolder(qx::Utf8FromPath(Folder() / "drop"));
  service->SetClipboardFolder(qx::Utf8FromPath(Folder() / "clip"));
  service->SetDragOutFolder(qx::Utf8FromPath(Folder() / "out"));
  service->SetDiagnosticsFolder(qx::Utf8FromPath(Folder() / "diag"));
  service->SetOwnPeerID(AIsHost ? "host" : "anna");
  service->SetOnResolveRole([](const qx::TqxPeerID& APeer) {
    return APeer == "host" ? qx::rrHost : APeer == "anna" ? qx::rrController : qx::rrViewer;
  });
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::filesystem::create_directories(Folder());
  // The first byte picks the sender, the rest are messages separated by a zero byte, so
  // that one input can offer, send chunks and finish.
  static const qx::TqxPeerID kSenders[] = {"anna", "viktor", "host", ""};
  const qx::TqxPeerID sender = ASize ? kSenders[AData[0] % 4] : qx::TqxPeerID();
  std::vector<qx::TBytes> messages(1);
  for (size_t i = 1; i < ASize; ++i) {
    if (AData[i] == 0)
      messages.emplace_back();
    else
      messages.back().push_back(AData[i]);
  }
  for (bool host : {true, false}) {
    auto service = NewService(host);
    for (const auto& m : messages) {
      try {
        service->HandlePayload(sender, m);
      } catch (const qx::EqxFileTransfer&) {
        // The documented refusal of an offered name.
      }
    }
    service->Pump();
  }
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
