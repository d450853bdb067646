/*
 * Tests for the clipboard bridge and its helpers: the content digest and size estimate, the JSON
 * message format, the echo rule that stops a remote content from coming back, and the bridge
 * between a clipboard sync, a reliable channel, a file transfer service and a main-thread queue.
 * Fakes replace the channel, queue and clipboard, so each test drives the bridge by calling the
 * fake clipboard's Copy or by delivering a payload, then drains the queue and inspects what was
 * applied, sent, offered or noticed. Short content goes out as one channel message. Long text,
 * pictures and copied files go as file-transfer offers. Incoming work runs only when the queue is
 * drained.
 */
#include "clipboard/clipboard_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <vector>

#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/json.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// A reliable channel that keeps what was sent and lets the test deliver payloads.
class TFakeChannel : public IqxReliableChannel {
 public:
  // Refuses when told to or when the window is full; otherwise it counts the payload as
  // unacknowledged and keeps it parsed, so tests can read the JSON the bridge produced.
  bool TrySend(const TBytes& APayload) override {
    if (Refuse || (Window > 0 && Unacknowledged >= Window)) return false;
    ++Unacknowledged;
    Sent.push_back(ParseJSONText(TextOf(APayload)));
    return true;
  }
  void Send(const TBytes& APayload) override {
    // The blocking variant turns a refusal into the back-pressure exception rather than returning
    // false.
    if (!TrySend(APayload)) throw EqxRemoteBackPressure("voll");
  }
  void Acknowledge(uint64_t) override {}
  TqxTopicID GetTopic() override { return "test"; }
  // Without a window the credit reported is a fixed 64; with one it is what is left of the window.
  int GetAvailableCredit() override { return Window > 0 ? Window - Unacknowledged : 64; }
  int GetPendingCount() override { return 0; }
  uint64_t GetHighWaterMark() override { return 0; }
  void SetHighWaterMark(uint64_t) override {}
  void SetOnPayload(TqxTransportMessageEvent) override {}
  // The bridge registers its receive handler here; Deliver calls it to simulate an incoming
  // payload.
  void SetOnPayloadFrom(TqxPayloadFromEvent AEvent) override { OnPayload = std::move(AEvent); }

  std::vector<PJSON> Sent;
  TqxPayloadFromEvent OnPayload;
  bool Refuse = false;
  // With a window, sends are refused while that many wait for their acknowledgement.
  int Window = 0;
  // Only TrySend raises this, and nothing here lowers it; the thousand-file test resets it to zero
  // to stand for acknowledgements.
  int Unacknowledged = 0;
};

// Collects queued work instead of running it, so a test controls when the "main thread" runs.
class TFakeQueue : public IqxMainThreadQueue {
 public:
  void Queue(std::function<void()> AProc) override { FItems.push_back(std::move(AProc)); }
  // The list is moved out before running, so work queued by a running item waits for the next
  // Drain instead of growing the list being iterated.
  void Drain() {
    auto items = std::move(FItems);
    FItems.clear();
    for (auto& p : items) p();
  }

 private:
  std::vector<std::function<void()>> FItems;
};

// A clipboard that behaves like the system's: writing it raises a change, and the change
// is reported through the same echo rule the Windows sync uses.
class TFakeSync : public IqxClipboardSync {
 public:
  void Start() override { Running = true; }
  void Stop() override { Running = false; }
  // Throws when FailApply is set, before anything is noted or recorded. Otherwise it notes the
  // content as applied before writing it, so the change it raises is recognised as an echo and not
  // sent back.
  void ApplyRemote(const TqxClipboardContent& AContent) override {
    if (!FailApply.empty()) throw EqxRemote(FailApply);
    FEcho.NoteApplied(AContent);
    Applied.push_back(AContent);
    Copy(AContent);
  }
  void SetOnLocalContent(TqxClipboardContentEvent AEvent) override { FOnLocal = std::move(AEvent); }
  // The user (or ApplyRemote) put AContent on the clipboard.
  void Copy(const TqxClipboardContent& AContent) {
    // The content is reported only when the echo rule calls it news, and it is noted as sent only
    // when the handler returns true. This is how a refused or switched-off send stays news for the
    // next copy.
    if (FOnLocal && FEcho.IsNews(AContent) && FOnLocal(AContent)) FEcho.NoteSent(AContent);
  }

  bool Running = false;
  std::vector<TqxClipboardContent> Applied;
  std::string FailApply;  // as a clipboard held open by another program

 private:
  TqxClipboardEcho FEcho;
  TqxClipboardContentEvent FOnLocal;
};

// Builds a text content; empty RTF or HTML strings give empty byte parts.
TqxClipboardContent Text(const std::string& AText, const std::string& ARtf = "", const std::string& AHtml = "") {
  TqxClipboardContent c;
  c.Kind = ckText;
  c.Text = AText;
  c.Rtf = BytesOf(ARtf);
  c.Html = BytesOf(AHtml);
  return c;
}

class ClipboardBridgeTest : public ::testing::Test {
 protected:
  ClipboardBridgeTest() {
    Channel = std::make_shared<TFakeChannel>();
    FileChannel = std::make_shared<TFakeChannel>();
    Transfer = std::make_shared<TqxFileTransferService>(FileChannel, true, nullptr, false);
    Queue = std::make_shared<TFakeQueue>();
    auto sync = std::make_unique<TFakeSync>();
    Sync = sync.get();
    // The fixture keeps a raw pointer to the sync, which the bridge owns, so tests can drive Copy
    // and read Applied.
    Bridge = std::make_unique<TqxClipboardBridge>(std::move(sync), Channel, Transfer, Queue);
    Bridge->SetOnNotice([this](const std::string& AText) { Notices.push_back(AText); });
  }
  // The offers file transfer sent: their meta objects.
  std::vector<PJSON> Offers() {
    std::vector<PJSON> r;
    for (const auto& m : FileChannel->Sent)
      if (m && m->GetSDefault("t", "") == "offer") r.push_back(m);
    return r;
  }
  void Deliver(const std::string& AJson, const TqxPeerID& AFrom = "controller") {
    Channel->OnPayload(AFrom, BytesOf(AJson));
  }

  TTempDir Dir;
  std::shared_ptr<TFakeChannel> Channel, FileChannel;
  std::shared_ptr<TqxFileTransferService> Transfer;
  std::shared_ptr<TFakeQueue> Queue;
  TFakeSync* Sync = nullptr;
  std::unique_ptr<TqxClipboardBridge> Bridge;
  std::vector<std::string> Notices;
};

// The expected values are fixed MD5 hex digests; even empty content has a digest.
TEST(ClipboardContent, DigestFollowsFieldOrderAndLeavesEmptyPartsOut) {
  // Expected values: md5sum over the joined bytes.
  TqxClipboardContent image;
  image.Kind = ckImage;
  image.Png = BytesOf("PNGDATA");
  TqxClipboardContent files;
  files.Kind = ckFiles;
  files.Files = {"C:\\a.txt", "C:\\b.txt"};
  const struct {
    const char* Name;
    TqxClipboardContent Content;
    const char* Md5;
  } cases[] = {
      {"plain text", Text("abc"), "146446df67738e076aecef6cb1d7b8df"},
      {"umlauts and emoji as UTF-8", Text("Grüße 😀"), "552f2defc0747910e8f47cd9fba82d7a"},
      {"rtf then html", Text("t", "{\\rtf1}", "<b>t</b>"), "04ae9214a9e250ba95097923887646f1"},
      {"picture bytes after the head", image, "508a9f4474e0d5ed288cdaac1f439b4a"},
      {"paths joined with bars", files, "ec20f947db3714b9e0b48dc773a0d03b"},
      {"nothing", TqxClipboardContent(), "8c9bb6069afd0eb00ed08e61b2875a67"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Content.ContentHash(), c.Md5) << c.Name;
  // The parts are not told apart: the same bytes as RTF or as HTML give one digest.
  EXPECT_EQ(Text("t", "x").ContentHash(), Text("t", "", "x").ContentHash());
  EXPECT_NE(Text("t", "x").ContentHash(), Text("t").ContentHash());
}

TEST(ClipboardContent, SizeCountsTwoBytesPerUtf16CharacterPlusRawParts) {
  // Text counts two bytes per UTF-16 unit: "abc" is 3 units, so 6; "ä" is 1 unit, so 2; the emoji
  // is 2 units, so 4.
  EXPECT_EQ(Text("abc").ApproximateSize(), 6);
  EXPECT_EQ(Text("ä").ApproximateSize(), 2);
  EXPECT_EQ(Text("😀").ApproximateSize(), 4);  // a surrogate pair
  // The RTF and HTML parts are counted by their raw byte length: 2 units × 2 + 3 + 5.
  EXPECT_EQ(Text("ab", "rtf", "html!").ApproximateSize(), 4 + 3 + 5);
  TqxClipboardContent files;
  files.Kind = ckFiles;
  files.Files = {"C:\\big.iso"};
  // A file list counts as nothing, however large the files are.
  EXPECT_EQ(files.ApproximateSize(), 0);
}

TEST(ClipboardContent, MessageCarriesRichPartsAsBase64AndRejectsWhatIsNotAText) {
  const TqxClipboardContent sent = Text("Grüße 😀", "{\\rtf1 x}", "<b>x</b>");
  const PJSON m = ParseJSONText(TextOf(BuildClipboardMessage(sent)));
  EXPECT_EQ(m->GetSDefault("kind", ""), "text");
  EXPECT_EQ(m->GetSDefault("rtf", ""), Base64Encode(BytesOf("{\\rtf1 x}")));
  // An empty HTML part leaves the "html" key out of the message entirely.
  EXPECT_FALSE(ParseJSONText(TextOf(BuildClipboardMessage(Text("plain"))))->Has("html"));
  TqxClipboardContent got;
  ASSERT_TRUE(TryParseClipboardMessage(BuildClipboardMessage(sent), got));
  EXPECT_EQ(got.Kind, ckText);
  EXPECT_EQ(got.ContentHash(), sent.ContentHash());

  // In order: empty input, a JSON array, an empty text, a non-string text, an RTF part that is not
  // valid Base64, and truncated JSON.
  const char* bad[] = {"",      "[]", "{\"kind\":\"text\",\"t\":\"\"}", "{\"t\":5}", "{\"t\":\"x\",\"rtf\":\"***\"}",
                       "{\"t\""};
  for (const char* b : bad) {
    TqxClipboardContent keep = Text("unchanged");
    EXPECT_FALSE(TryParseClipboardMessage(BytesOf(b), keep)) << b;
    // A rejected message must leave the output untouched.
    EXPECT_EQ(keep.Text, "unchanged") << b;
  }
  // Any kind is taken as long as there is a text.
  ASSERT_TRUE(TryParseClipboardMessage(BytesOf("{\"kind\":\"other\",\"t\":\"x\"}"), got));
  EXPECT_EQ(got.Text, "x");
}

TEST(ClipboardEcho, APictureReadBackWithOtherBytesIsNoNews) {
  const auto image = [](const char* APng) {
    TqxClipboardContent c;
    c.Kind = ckImage;
    c.Png = BytesOf(APng);
    return c;
  };
  TqxClipboardEcho echo;
  // The picture read back from the clipboard after applying may have different bytes; both the
  // applied and the read-back bytes count as echoes.
  echo.NoteApplied(image("sent png"));
  echo.NoteReadBack(image("re-encoded png"));
  EXPECT_FALSE(echo.IsNews(image("re-encoded png")));
  EXPECT_FALSE(echo.IsNews(image("sent png")));
  EXPECT_TRUE(echo.IsNews(image("the user's own")));
  // Only what went out is not news again.
  EXPECT_TRUE(echo.IsNews(image("the user's own")));
  echo.NoteSent(image("the user's own"));
  EXPECT_FALSE(echo.IsNews(image("the user's own")));
  // The next remote content forgets the old read-back.
  echo.NoteApplied(Text("x"));
  // After a new remote content, the old read-back bytes are news again.
  EXPECT_TRUE(echo.IsNews(image("re-encoded png")));
}

TEST_F(ClipboardBridgeTest, ShortTextGoesAsOneMessageAndTheSameCopyOnlyOnce) {
  // The second identical copy is no news because the first went out.
  Sync->Copy(Text("Passwort: Grüße 😀", "{\\rtf1 P}"));
  Sync->Copy(Text("Passwort: Grüße 😀", "{\\rtf1 P}"));
  ASSERT_EQ(Channel->Sent.size(), 1u);
  EXPECT_EQ(Channel->Sent[0]->GetSDefault("t", ""), "Passwort: Grüße 😀");
  EXPECT_TRUE(Channel->Sent[0]->Has("rtf"));
  EXPECT_TRUE(Offers().empty());
  // Copying something else and then the first again sends both.
  Sync->Copy(Text("anders"));
  // The echo rule only remembers the last content sent, so A, B, A sends three times.
  Sync->Copy(Text("Passwort: Grüße 😀", "{\\rtf1 P}"));
  EXPECT_EQ(Channel->Sent.size(), 3u);
}

TEST_F(ClipboardBridgeTest, RemoteTextIsAppliedOnTheMainThreadAndNotSentBack) {
  // A remote text with an HTML part in Base64; the bridge only parses here and queues the
  // clipboard write.
  Deliver(R"({"kind":"text","t":"vom Techniker","html":")" + Base64Encode(BytesOf("<i>v</i>")) + "\"}");
  EXPECT_TRUE(Sync->Applied.empty());  // only parsed so far
  Queue->Drain();
  ASSERT_EQ(Sync->Applied.size(), 1u);
  EXPECT_EQ(Sync->Applied[0].Text, "vom Techniker");
  EXPECT_EQ(TextOf(Sync->Applied[0].Html), "<i>v</i>");
  // The applied content raises a local change, but the echo rule keeps it from going back.
  EXPECT_TRUE(Channel->Sent.empty());
  // The user copying an earlier text again after that is sent: the other side no longer has it.
  Sync->Copy(Text("eigener Text"));
  Deliver(R"({"t":"zweiter"})");
  Queue->Drain();
  // The remote content replaced the echo state, so the same own text goes out again: two sends in
  // all.
  Sync->Copy(Text("eigener Text"));
  EXPECT_EQ(Channel->Sent.size(), 2u);
  // An empty text is ignored.
  Deliver(R"({"kind":"text","t":""})");
  Queue->Drain();
  EXPECT_EQ(Sync->Applied.size(), 2u);
}

TEST_F(ClipboardBridgeTest, OnlyAllowedSendersWriteTheClipboard) {
  // Senders the predicate rejects are dropped before anything is queued.
  Bridge->SetMayWrite([](const TqxPeerID& ASender) { return ASender == "controller"; });
  Deliver(R"({"t":"vom Zuschauer"})", "viewer");
  Deliver(R"({"t":"vom Steuernden"})", "controller");
  Queue->Drain();
  ASSERT_EQ(Sync->Applied.size(), 1u);
  EXPECT_EQ(Sync->Applied[0].Text, "vom Steuernden");
}

TEST_F(ClipboardBridgeTest, SizeLimitIsInclusiveAndARefusalOnlyGivesANotice) {
  // The limit is 2,097,152 bytes; 1,048,576 characters at two bytes each equal it exactly and
  // still pass.
  Bridge->SetMaxBytes(2 * 1048576);  // 1,048,576 characters pass exactly
  const std::string exact(1048576, 'a');
  Sync->Copy(Text(exact));
  ASSERT_EQ(Offers().size(), 1u);  // over the message limit: as a file
  EXPECT_TRUE(Notices.empty());
  // One character more is 2,097,154 bytes; integer division by 1024 gives the 2048 KB in the
  // notice, and no offer is made.
  Sync->Copy(Text(exact + "b"));
  EXPECT_EQ(Offers().size(), 1u);
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_EQ(Notices[0], "Zwischenablage: Text mit 2048 KB überschreitet die Grenze von 2 MB.");
  // The default limit with 6,000,000 characters.
  Bridge->SetMaxBytes(0);
  EXPECT_EQ(Bridge->MaxBytes(), TqxClipboardBridge::kDefaultMaxBytes);
  Sync->Copy(Text(std::string(6000000, 'x')));
  // 6,000,000 characters are 12,000,000 bytes; 12,000,000 / 1024 = 11718.75, reported as 11718 KB.
  EXPECT_EQ(Notices.back(), "Zwischenablage: Text mit 11718 KB überschreitet die Grenze von 10 MB.");
  // A picture one byte over.
  Bridge->SetMaxBytes(1048576);
  TqxClipboardContent image;
  image.Kind = ckImage;
  // 1,048,577 bytes against a 1,048,576 limit: 1024 KB in the notice, neither a message nor a new
  // offer.
  image.Png = TBytes(1048577, 7);
  Sync->Copy(image);
  EXPECT_EQ(Notices.back(), "Zwischenablage: Bild mit 1024 KB überschreitet die Grenze von 1 MB.");
  EXPECT_EQ(Offers().size(), 1u);
  EXPECT_TRUE(Channel->Sent.empty());
}

TEST_F(ClipboardBridgeTest, LongTextAndPicturesTravelAsFilesInTheBridgesFolder) {
  Sync->Copy(Text(std::string(100000, 'k')));
  // 100,000 characters are 200,000 bytes and still fit a message. The 1,048,576-character text
  // above went as a file, so the message limit lies between those sizes.
  EXPECT_EQ(Channel->Sent.size(), 1u);  // 200,000 bytes: still a message
  // 300,000 characters become a text file; the RTF part is dropped, so the offered size is the
  // 300,000 UTF-8 bytes.
  Sync->Copy(Text(std::string(300000, 'l'), "{\\rtf1 dropped}"));
  TqxClipboardContent image;
  image.Kind = ckImage;
  image.Png = BytesOf("\x89PNG fake");
  Sync->Copy(image);
  const auto offers = Offers();
  ASSERT_EQ(offers.size(), 2u);
  const PJSON textMeta = offers[0]->Get("meta");
  EXPECT_EQ(textMeta->GetSDefault("purpose", ""), "clipboard");
  EXPECT_EQ(textMeta->GetSDefault("kind", ""), "text");
  EXPECT_EQ(offers[1]->Get("meta")->GetSDefault("kind", ""), "image");
  const std::string name = offers[0]->GetSDefault("name", "");
  // The name pattern is a fixed prefix, eight digits, six digits and three digits, then ".txt".
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(zwischenablage-\d{8}-\d{6}-\d{3}\.txt)"))) << name;
  EXPECT_EQ(offers[0]->GetIDefault("size", 0), 300000);  // UTF-8 text only, no RTF
  EXPECT_TRUE(offers[1]->GetSDefault("name", "").ends_with(".png"));
  // The folder goes with the bridge.
  const std::string folder = Bridge->TempFolder();
  EXPECT_NE(folder.find("qxRemoteClipboard-{"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(PathFromUtf8(folder)));
  // The session's file service goes first (an open file cannot be deleted on Windows).
  Transfer.reset();
  Bridge.reset();
  EXPECT_FALSE(fs::exists(PathFromUtf8(folder)));
}

TEST_F(ClipboardBridgeTest, CopiedFilesGoAsOneGroupLeavingFoldersOut) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(WriteFileBytes(Dir.File(n), BytesOf(n)));
  fs::create_directories(PathFromUtf8(Dir.File("ordner")));
  TqxClipboardContent folderOnly;
  folderOnly.Kind = ckFiles;
  folderOnly.Files = {Dir.File("ordner")};
  // A copy of only a folder gives no offer and no notice; folders are skipped, not refused.
  Sync->Copy(folderOnly);
  EXPECT_TRUE(Offers().empty());
  EXPECT_TRUE(Notices.empty());

  TqxClipboardContent files;
  files.Kind = ckFiles;
  files.Files = {Dir.File("a.txt"), Dir.File("ordner"), Dir.File("b.txt"), Dir.File("c.txt")};
  Sync->Copy(files);
  const auto offers = Offers();
  ASSERT_EQ(offers.size(), 3u);
  const std::string group = offers[0]->Get("meta")->GetSDefault("group", "");
  // All offers of one copy share a 38-character group id and the count of files actually sent,
  // three once the folder is left out.
  EXPECT_EQ(group.size(), 38u);
  for (const auto& o : offers) {
    EXPECT_EQ(o->Get("meta")->GetSDefault("group", ""), group);
    EXPECT_EQ(o->Get("meta")->GetIDefault("count", 0), 3);
    EXPECT_EQ(o->Get("meta")->GetSDefault("kind", ""), "file");
  }
  // Over the limit: a notice with count and sizes, nothing sent (the same files once more
  // would be no news: they went out).
  Bridge->SetMaxBytes(5);
  Sync->Copy(folderOnly);
  // Without the folder the list differs from the one sent before, so it is news and reaches the
  // size check. Three files of 5 bytes each exceed 5, and 15 bytes in whole MB gives the "0 MB" in
  // the notice.
  files.Files.erase(files.Files.begin() + 1);
  Sync->Copy(files);
  EXPECT_EQ(Offers().size(), 3u);
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_EQ(Notices[0], "Zwischenablage: 3 Dateien mit 0 MB überschreiten die Grenze von 0 MB.");
}

TEST_F(ClipboardBridgeTest, NothingGoesOutWhileSwitchedOff) {
  // While disabled the temp folder is not even created, as the empty TempFolder below shows.
  Bridge->SetEnabled(false);
  Sync->Copy(Text("geheim"));
  TqxClipboardContent image;
  image.Kind = ckImage;
  image.Png = BytesOf("png");
  Sync->Copy(image);
  EXPECT_TRUE(Channel->Sent.empty());
  EXPECT_TRUE(Offers().empty());
  EXPECT_TRUE(Bridge->TempFolder().empty());
  // Incoming still works.
  Deliver(R"({"t":"rein"})");
  Queue->Drain();
  EXPECT_EQ(Sync->Applied.size(), 1u);
}

TEST_F(ClipboardBridgeTest, WithoutFileTransferOnlyShortTextsGo) {
  auto sync = std::make_unique<TFakeSync>();
  TFakeSync* s = sync.get();
  // A null file transfer service: content too long for a message can only give a notice.
  Bridge = std::make_unique<TqxClipboardBridge>(std::move(sync), Channel, nullptr, Queue);
  Bridge->SetOnNotice([this](const std::string& AText) { Notices.push_back(AText); });
  Sync = s;
  Sync->Copy(Text(std::string(300000, 'l')));
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_EQ(Notices[0], "Zwischenablage: ohne Dateiübertragung lassen sich nur kurze Texte übertragen.");
  // A refused channel drops the message silently.
  Channel->Refuse = true;
  // Refusal by the channel gives no notice, so the count stays at one.
  Sync->Copy(Text("kurz"));
  EXPECT_EQ(Notices.size(), 1u);
}

TEST_F(ClipboardBridgeTest, ReceivedFilesAreAppliedOnceTheirGroupIsCompleteInAnyOrder) {
  const auto meta = [](const std::string& AGroup, int64_t ACount) {
    PJSON m = NewJSONObject();
    m->PutS("purpose", "clipboard").PutS("kind", "file").PutS("group", AGroup).PutI("count", ACount);
    return m;
  };
  // Meta for two groups arrives interleaved; group G1 needs three files, G2 two.
  Bridge->NotifyTransferCompleted("1", Dir.File("c.txt"), meta("{G1}", 3));
  Bridge->NotifyTransferCompleted("x", Dir.File("other.txt"), meta("{G2}", 2));
  Bridge->NotifyTransferCompleted("2", Dir.File("a.txt"), meta("{G1}", 3));
  Queue->Drain();
  EXPECT_TRUE(Sync->Applied.empty());
  Bridge->NotifyTransferCompleted("3", Dir.File("b.txt"), meta("{G1}", 3));
  Queue->Drain();
  ASSERT_EQ(Sync->Applied.size(), 1u);
  EXPECT_EQ(Sync->Applied[0].Kind, ckFiles);
  // The applied file list keeps the order in which the transfers completed, not the order of
  // names.
  EXPECT_EQ(Sync->Applied[0].Files,
            (std::vector<std::string>{Dir.File("c.txt"), Dir.File("a.txt"), Dir.File("b.txt")}));
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_EQ(Notices[0], "Zwischenablage: 3 Datei(en) empfangen - \"Einfügen\" im Explorer kopiert sie.");
  // The group whose second file never came stays waiting, applies nothing.
  EXPECT_EQ(Bridge->OpenGroupCount(), 1u);
  // Files that are not the clipboard's are none of its business.
  PJSON drop = meta("{G3}", 1);
  drop->PutS("purpose", "drop");
  Bridge->NotifyTransferCompleted("4", Dir.File("d.txt"), drop);
  // Meta with another purpose and a null meta are ignored.
  Bridge->NotifyTransferCompleted("5", Dir.File("e.txt"), nullptr);
  Queue->Drain();
  EXPECT_EQ(Sync->Applied.size(), 1u);
  // The applied file list is not sent back as a local copy.
  EXPECT_TRUE(Offers().empty());
}

TEST_F(ClipboardBridgeTest, ReceivedTextAndPictureFilesAreReadAndApplied) {
  ASSERT_TRUE(WriteFileBytes(Dir.File("t.txt"), BytesOf("lang: Grüße")));
  ASSERT_TRUE(WriteFileBytes(Dir.File("p.png"), BytesOf("\x89PNG")));
  const auto meta = [](const char* AKind) {
    PJSON m = NewJSONObject();
    m->PutS("purpose", "clipboard").PutS("kind", AKind);
    return m;
  };
  Bridge->NotifyTransferCompleted("1", Dir.File("t.txt"), meta("text"));
  Bridge->NotifyTransferCompleted("2", Dir.File("p.png"), meta("image"));
  // A missing file gives a notice naming the path; the "unknown" kind below is ignored without
  // one, so only one notice arrives.
  Bridge->NotifyTransferCompleted("3", Dir.File("fehlt.png"), meta("image"));
  Bridge->NotifyTransferCompleted("4", Dir.File("t.txt"), meta("unknown"));
  Queue->Drain();
  ASSERT_EQ(Sync->Applied.size(), 2u);
  EXPECT_EQ(Sync->Applied[0].Kind, ckText);
  EXPECT_EQ(Sync->Applied[0].Text, "lang: Grüße");
  EXPECT_EQ(Sync->Applied[1].Kind, ckImage);
  EXPECT_EQ(TextOf(Sync->Applied[1].Png), "\x89PNG");
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_TRUE(Notices[0].starts_with("Zwischenablage: ")) << Notices[0];
  EXPECT_NE(Notices[0].find("fehlt.png"), std::string::npos);
  EXPECT_TRUE(Channel->Sent.empty());
}

// What was not sent (no technician yet, a full channel) is news when the user copies it again.
TEST_F(ClipboardBridgeTest, OnlyWhatWentOutCountsAsSent) {
  // A copy while switched off is not noted as sent, so the same copy after switching on goes out.
  Bridge->SetEnabled(false);
  Sync->Copy(Text("vor dem Beitritt"));
  Bridge->SetEnabled(true);
  Sync->Copy(Text("vor dem Beitritt"));
  ASSERT_EQ(Channel->Sent.size(), 1u);
  EXPECT_EQ(Channel->Sent[0]->GetSDefault("t", ""), "vor dem Beitritt");
  // A refused send is not noted either; the next identical copy is sent.
  Channel->Refuse = true;
  Sync->Copy(Text("abgewiesen"));
  Channel->Refuse = false;
  Sync->Copy(Text("abgewiesen"));
  ASSERT_EQ(Channel->Sent.size(), 2u);
  EXPECT_EQ(Channel->Sent[1]->GetSDefault("t", ""), "abgewiesen");
  Sync->Copy(Text("abgewiesen"));  // now it went out: once is enough
  EXPECT_EQ(Channel->Sent.size(), 2u);
}

// Received files that cannot be put on the clipboard are a failure, told as one.
TEST_F(ClipboardBridgeTest, FilesThatCannotBePutOnTheClipboardAreNoSuccess) {
  // The apply throws, and the exception text becomes the only notice, after the prefix; no
  // "received" notice follows.
  Sync->FailApply = "Die Zwischenablage ist von einem anderen Programm belegt.";
  PJSON meta = NewJSONObject();
  meta->PutS("purpose", "clipboard").PutS("kind", "file").PutS("group", "{G}").PutI("count", 1);
  Bridge->NotifyTransferCompleted("1", Dir.File("a.txt"), meta);
  Queue->Drain();
  EXPECT_EQ(Notices,
            std::vector<std::string>{"Zwischenablage: Die Zwischenablage ist von einem anderen Programm belegt."});
}

// A picture is refused by the size it would have unpacked, read from its header, before
// anything decodes it; one within the limit is applied.
TEST_F(ClipboardBridgeTest, APictureTooLargeUnpackedIsRefusedBeforeDecoding) {
  const auto png = [](uint32_t AWidth, uint32_t AHeight) {
    // Writes the fixed leading bytes, then width and height as big-endian 32-bit values via the
    // shift loop, then fixed trailing bytes.
    TBytes r = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {AWidth, AHeight})
      for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<uint8_t>(v >> shift));
    for (uint8_t b : {8, 6, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}) r.push_back(b);
    return r;
  };
  PJSON meta = NewJSONObject();
  meta->PutS("purpose", "clipboard").PutS("kind", "image");
  ASSERT_TRUE(WriteFileBytes(Dir.File("riesig.png"), png(32768, 32768)));
  // The expected notices imply four bytes per pixel: 5120 × 4096 × 4 = 83,886,080 bytes, 80 MiB,
  // over 64 MB; 32768² × 4 is 4096 MB. A 2560 × 1440 screenshot is about 14 MiB and passes.
  ASSERT_TRUE(WriteFileBytes(Dir.File("gross.png"), png(5120, 4096)));  // 80 MiB unpacked
  ASSERT_TRUE(WriteFileBytes(Dir.File("bildschirm.png"), png(2560, 1440)));
  Bridge->NotifyTransferCompleted("1", Dir.File("riesig.png"), meta);
  Bridge->NotifyTransferCompleted("2", Dir.File("bildschirm.png"), meta);
  Bridge->NotifyTransferCompleted("3", Dir.File("gross.png"), meta);
  Queue->Drain();
  ASSERT_EQ(Sync->Applied.size(), 1u) << "a screenshot larger unpacked than the 10 MB limit still arrives";
  EXPECT_EQ(Sync->Applied[0].Png, png(2560, 1440));
  EXPECT_EQ(Notices,
            (std::vector<std::string>{"Zwischenablage: Bild mit 32768 x 32768 Bildpunkten wäre entpackt 4096 MB "
                                      "groß und überschreitet die Grenze von 64 MB.",
                                      "Zwischenablage: Bild mit 5120 x 4096 Bildpunkten wäre entpackt 80 MB "
                                      "groß und überschreitet die Grenze von 64 MB."}));
  // 100 << 20 is 104,857,600 bytes, above the 80 MiB picture, so it is now applied without a
  // notice.
  Bridge->SetMaxBytes(100 << 20);  // a larger configured limit counts for pictures too
  Bridge->NotifyTransferCompleted("4", Dir.File("gross.png"), meta);
  Queue->Drain();
  EXPECT_EQ(Sync->Applied.size(), 2u);
  EXPECT_EQ(Notices.size(), 2u);
}

// More copied files than the file channel's window holds: the offers go as acknowledgements
// make room, and all of them arrive at the other side as one group.
TEST_F(ClipboardBridgeTest, AThousandCopiedFilesArriveAsOneGroup) {
  // Both channels hold at most 64 unacknowledged sends, far fewer than the thousand offers.
  FileChannel->Window = 64;
  auto peerChannel = std::make_shared<TFakeChannel>();
  peerChannel->Window = 64;
  // A second transfer service plays the receiving side and stores clipboard files under its own
  // folder.
  TqxFileTransferService peer(peerChannel, false, nullptr, false);
  peer.SetClipboardFolder(Dir.File("angekommen"));
  std::vector<std::string> arrived;
  std::set<std::string> groups;
  peer.SetOnCompleted([&](const std::string&, const std::string& APath, const PJSON& AMeta) {
    arrived.push_back(APath);
    // Each arrival records group and count; a single entry at the end proves every file carried
    // the same pair.
    groups.insert(AMeta->GetSDefault("group", "") + Format("/%d", AMeta->GetIDefault("count", 0)));
  });
  TqxClipboardContent files;
  files.Kind = ckFiles;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = Format("datei-%04d.txt", i);
    ASSERT_TRUE(WriteFileBytes(Dir.File(name), BytesOf(name)));
    files.Files.push_back(Dir.File(name));
  }
  Sync->Copy(files);
  // Each round: what was sent arrives, both sides acknowledge it, the senders go on.
  size_t toPeer = 0, toHost = 0;
  // The cap of 400 rounds keeps a stalled exchange from looping forever.
  for (int round = 0; round < 400 && arrived.size() < 1000; ++round) {
    for (; toPeer < FileChannel->Sent.size(); ++toPeer)
      peer.HandlePayload("host", FileChannel->Sent[toPeer]->AsJSONBytes());
    for (; toHost < peerChannel->Sent.size(); ++toHost)
      Transfer->HandlePayload("peer", peerChannel->Sent[toHost]->AsJSONBytes());
    // Clearing the counters stands in for the acknowledgements, then Pump lets the sender send
    // what was waiting.
    FileChannel->Unacknowledged = 0;
    peerChannel->Unacknowledged = 0;
    Transfer->Pump();
  }
  EXPECT_TRUE(Notices.empty()) << Notices.front();
  EXPECT_EQ(arrived.size(), 1000u);
  // Comparing with a set proves no path arrived twice.
  EXPECT_EQ(std::set<std::string>(arrived.begin(), arrived.end()).size(), arrived.size());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups.begin()->ends_with("/1000")) << *groups.begin();
}

TEST_F(ClipboardBridgeTest, WorkQueuedForAGoneBridgeDoesNothing) {
  // The message is queued, then the bridge is destroyed before the queue runs.
  Deliver(R"({"t":"spät"})");
  Bridge.reset();
  Queue->Drain();  // must not touch the freed bridge
  // Destroying the bridge also cleared the channel's receive handler.
  EXPECT_FALSE(Channel->OnPayload);
}

TEST(ClipboardFolders, CleanUpKeepsRunningProcessesAndRemovesTheRestAndAnEmptyRoot) {
  TTempDir dir;
  // Points the clipboard folders at a temporary root; the empty string at the end undoes it for
  // other tests.
  SetClipboardRoot(dir.Path());
  const std::string root = ClipboardRootFolder();
  EXPECT_EQ(root, Utf8FromPath(PathFromUtf8(dir.Path()) / "Fernwartung-Zwischenablage"));
  EXPECT_EQ(ClipboardDropFolder(42), Utf8FromPath(PathFromUtf8(root) / "42" / "Ablage"));
  for (const char* sub : {"42/Ablage", "100", "200", "0", "abc", "12x"})
    fs::create_directories(PathFromUtf8(root) / sub);
  ASSERT_TRUE(WriteFileBytes(Utf8FromPath(PathFromUtf8(root) / "42" / "Ablage" / "f.txt"), BytesOf("x")));
  // Own process 42 and the folder of process 100, reported as not running, are removed. Folder
  // 200, whose process runs, stays. Names that are not a number, and "0", are kept as well.
  CleanUpClipboardFolders(42, [](uint32_t APid) { return APid == 200; });
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(root))) left.push_back(Utf8FromPath(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0", "12x", "200", "abc"}));
  // Once only the own folder is there, the root goes too.
  for (const char* sub : {"0", "12x", "200", "abc"}) fs::remove_all(PathFromUtf8(root) / sub);
  fs::create_directories(PathFromUtf8(ClipboardProcessFolder(42)));
  // When only the own folder is left, cleaning up removes it and then the empty root.
  CleanUpClipboardFolders(42, nullptr);
  EXPECT_FALSE(fs::exists(PathFromUtf8(root)));
  SetClipboardRoot("");
}

}  // namespace
