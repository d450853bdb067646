// The technician's side of clipboard synchronisation: texts on the "clip" channel, pictures
// and file lists through the file service with purpose "clipboard".
#include <filesystem>

#include "clipboard/clipboard_content.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/json.h"
#include "viewer.h"

namespace qx {

namespace {

// Splits on "|" and drops empty parts: "a||b|" gives a and b, and an empty string gives nothing,
// which StepClip reports as naming no file.
std::vector<std::string> SplitFiles(const std::string& AList) {
  std::vector<std::string> r;
  size_t start = 0;
  while (start <= AList.size()) {
    const size_t bar = AList.find('|', start);
    const std::string part = AList.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!part.empty()) r.push_back(part);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return r;
}

}  // namespace

void TqxViewerRunner::WireClip(const TSession& ASession) {
  // When the clip topic is listed, every payload also goes to OnMessage first, before parsing, so
  // even unusable messages reach it.
  const bool listed = FTopics.count(std::string(TopicClip)) > 0;
  ASession->ReliableChannel(std::string(TopicClip))
      ->SetOnPayloadFrom([this, listed](const TqxPeerID& AFrom, const TBytes& APayload) {
        if (listed) OnMessage(std::string(TopicClip), ckReliable, AFrom, APayload);
        TqxClipboardContent content;
        if (!TryParseClipboardMessage(APayload, content)) {
          Emit("log", [&](IJSONObject& o) { o.PutS("text", "Zwischenablage: unbrauchbare Nachricht"); });
          return;
        }
        {
          // Only the plain text is queued for StepExpectClip; RTF and HTML appear only in the
          // event. notify_all wakes the waiters on FChanged.
          std::lock_guard<std::mutex> lock(FLock);
          FClips.push_back({"text", content.Text, {}});
        }
        FChanged.notify_all();
        Emit("clip", [&](IJSONObject& o) {
          o.PutS("kind", "text").PutS("text", content.Text);
          if (!content.Rtf.empty()) o.PutBytes("rtf", content.Rtf);
          if (!content.Html.empty()) o.PutBytes("html", content.Html);
        });
      });
}

void TqxViewerRunner::NoteClipFile(const std::string& ATarget, const PJSON& AMeta) {
  // Only files whose metadata names purpose clipboard count as offers; any other received file is
  // ignored here.
  if (!AMeta || !AMeta->IsObject() || AMeta->GetSDefault("purpose", "") != "clipboard") return;
  const std::string kind = AMeta->GetSDefault("kind", "");
  TClip clip;
  if (kind == "file") {
    const std::string group = AMeta->GetSDefault("group", "");
    std::lock_guard<std::mutex> lock(FLock);
    // Files of one list arrive one at a time under a shared group and wait here until count of
    // them have come. With count=3 the first two return, and the third makes one "files" clip and
    // drops the group.
    auto& list = FClipGroups[group];
    list.push_back(ATarget);
    if (static_cast<int64_t>(list.size()) < AMeta->GetIDefault("count", 1)) return;
    clip = {"files", "", std::move(list)};
    FClipGroups.erase(group);
  } else if (kind == "image" || kind == "text") {
    clip.Kind = kind;
    clip.Files = {ATarget};
    TBytes data;
    // A text clip carries the file's content; if it cannot be read, the text is empty but the clip
    // is still queued.
    if (kind == "text" && ReadFileBytes(ATarget, data)) clip.Text.assign(data.begin(), data.end());
  } else {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FClips.push_back(clip);
  }
  FChanged.notify_all();
  Emit("clip", [&](IJSONObject& o) {
    o.PutS("kind", clip.Kind);
    if (clip.Kind == "text") o.PutI("length", static_cast<int64_t>(clip.Text.size()));
    PJSON files = NewJSONArray();
    for (const auto& f : clip.Files) files->AddS(f);
    o.PutO("files", files);
  });
}

TqxViewerRunner::TStepResult TqxViewerRunner::SendClipFile(const TqxScriptStep& AStep, const std::string& AFile,
                                                           const PJSON& AMeta) {
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  // WaitSent waits for the transfer. An error text it sets wins over the state, any state but
  // completed fails, and success reports the transfer id.
  const std::string id = files->BeginSend(AFile, AMeta, TqxPeerID());
  std::string error;
  const TqxTransferState state = WaitSent(AStep, {id}, error);
  if (!error.empty()) return {false, error};
  if (state != tfCompleted) return {false, Format("%s ist nicht fertig gesendet (Zustand %d)", AFile, state)};
  return {true, id};
}

TqxViewerRunner::TStepResult TqxViewerRunner::StepClip(const TqxScriptStep& AStep) {
  const std::string& v = AStep.Verb;
  if (v == "expect-clip") return StepExpectClip(AStep);
  if (v == "clip-send") {
    TqxClipboardContent c;
    c.Kind = ckText;
    c.Text = AStep.Text("text");
    c.Rtf = BytesOf(AStep.Text("rtf"));
    c.Html = BytesOf(AStep.Text("html"));
    if (c.Text.empty()) return {false, "text= ist leer"};
    // Text, RTF and HTML travel together in one message on the clip channel; an empty text is
    // refused before anything is sent.
    return SendControlled(AStep, std::string(TopicClip), BuildClipboardMessage(c), c.Text);
  }
  try {
    PJSON meta = NewJSONObject();
    meta->PutS("purpose", "clipboard");
    if (v == "clip-send-image") {
      meta->PutS("kind", "image");
      return SendClipFile(AStep, AStep.Text("file"), meta);
    }
    const std::vector<std::string> list = SplitFiles(AStep.Text("files"));
    if (list.empty()) return {false, "files= nennt keine Datei"};
    // All files of a step share this metadata, a fresh braced GUID as group and the file count, so
    // the receiver can join them. They go one by one, the first failure ends the step with earlier
    // files already sent, and the ids are joined by commas.
    meta->PutS("kind", "file")
        .PutS("group", "{" + NewGuidText() + "}")
        .PutI("count", static_cast<int64_t>(list.size()));
    std::string ids;
    for (const auto& f : list) {
      TStepResult r = SendClipFile(AStep, f, meta);
      if (!r.Ok) return r;
      ids += (ids.empty() ? "" : ",") + r.Detail;
    }
    return {true, ids};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

TqxViewerRunner::TStepResult TqxViewerRunner::StepExpectClip(const TqxScriptStep& AStep) {
  std::string kind = "text";
  // files= wins over image= when both are given. Text is compared only when text= is given, and a
  // files clip must hold exactly files= files.
  if (AStep.Has("image")) kind = "image";
  if (AStep.Has("files")) kind = "files";
  const std::string text = AStep.Text("text");
  const int64_t count = AStep.Number("files", 0);
  TClip found;
  bool ok = WaitFor(Timeout(AStep), [&] {
    // Older offers that do not match are passed over: the host may offer more than asked.
    while (!FClips.empty()) {
      // A clip taken off the queue is gone whether it matched or not, so a later expect-clip sees
      // only later offers.
      TClip c = std::move(FClips.front());
      FClips.pop_front();
      const bool match = c.Kind == kind && (kind != "text" || !AStep.Has("text") || c.Text == text) &&
                         (kind != "files" || static_cast<int64_t>(c.Files.size()) == count);
      if (match) {
        found = std::move(c);
        return true;
      }
    }
    return false;
  });
  if (!ok) return {false, Format("Die Zwischenablage des Kunden bot kein passendes %s an", kind)};
  // Texts up to 80 bytes are reported whole, longer ones only by their length, e.g. "120 Bytes";
  // file clips are reported by their paths joined with "|".
  if (kind == "text") return {true, found.Text.size() <= 80 ? found.Text : Format("%d Bytes", found.Text.size())};
  std::string detail;
  for (const auto& f : found.Files) detail += (detail.empty() ? "" : "|") + f;
  return {true, detail};
}

}  // namespace qx
