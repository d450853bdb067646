/*
 * Holds helpers that both sides share: a hash that tells one clipboard state from the next, a size
 * estimate that decides between message and file, the JSON form of the text message, a PNG header
 * reader, and the folder layout for received files. The folder functions all build on one root
 * override guarded by GRootLock, so SetClipboardRoot affects every later call of
 * ClipboardRootFolder and of the folders built from it.
 */
#include "clipboard/clipboard_content.h"

#include <gcrypt.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

// Kind, text and file names are joined with "|" and hashed, then the RTF, HTML and PNG bytes
// follow without separators. The result is an empty string when the digest cannot be opened.
std::string TqxClipboardContent::ContentHash() const {
  EnsureGcrypt();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_MD5, 0) != 0) return std::string();
  std::string head = std::to_string(static_cast<int>(Kind)) + "|" + Text + "|";
  for (size_t i = 0; i < Files.size(); ++i) head += (i ? "|" : "") + Files[i];
  gcry_md_write(h, head.data(), head.size());
  for (const TBytes* part : {&Rtf, &Html, &Png})
    if (!part->empty()) gcry_md_write(h, part->data(), part->size());
  const unsigned char* digest = gcry_md_read(h, GCRY_MD_MD5);
  static const char kHex[] = "0123456789abcdef";
  std::string r;
  for (int i = 0; i < 16; ++i) {
    r += kHex[digest[i] >> 4];
    r += kHex[digest[i] & 15];
  }
  gcry_md_close(h);
  return r;
}

int64_t TqxClipboardContent::ApproximateSize() const {
  // Counted in UTF-16 units, as the Windows clipboard holds the text.
  return 2 * static_cast<int64_t>(Utf16Length(Text)) + static_cast<int64_t>(Rtf.size() + Html.size() + Png.size());
}

// Only Text, Rtf and Html go in, with kind fixed to "text"; Png and Files are never part of this
// message.
TBytes BuildClipboardMessage(const TqxClipboardContent& AContent) {
  PJSON m = NewJSONObject();
  m->PutS("kind", "text").PutS("t", AContent.Text);
  if (!AContent.Rtf.empty()) m->PutS("rtf", Base64Encode(AContent.Rtf));
  if (!AContent.Html.empty()) m->PutS("html", Base64Encode(AContent.Html));
  return m->AsJSONBytes();
}

// The view covers exactly the payload bytes, so the payload needs no terminator.
bool TryParseClipboardMessage(const TBytes& APayload, TqxClipboardContent& AContent) {
  bool ok = false;
  const std::string_view text(reinterpret_cast<const char*>(APayload.data()), APayload.size());
  PJSON m = ParseJSONText(text, ok);
  if (!ok || !m || !m->IsObject()) return false;
  PJSON t = m->Get("t");
  // A missing, non-string or empty "t" rejects the whole message.
  if (!t || !t->IsString() || m->GetSDefault("t", "").empty()) return false;
  TqxClipboardContent c;
  c.Kind = ckText;
  c.Text = m->GetSDefault("t", "");
  // A rich part that is absent or empty is accepted, but one that is present must be strict
  // Base64. Otherwise the whole message fails and AContent keeps its old value.
  const auto decode = [&](const char* AName, TBytes& AInto) {
    const std::string b64 = m->GetSDefault(AName, "");
    return b64.empty() || TryBase64DecodeStrict(b64, AInto);
  };
  if (!decode("rtf", c.Rtf) || !decode("html", c.Html)) return false;
  AContent = std::move(c);
  return true;
}

// Example: after NoteApplied(A) and NoteReadBack(A2), neither A nor A2 is news; after NoteSent(B),
// B is not news either, while A stays blocked until the next NoteApplied replaces its hash.
bool TqxClipboardEcho::IsNews(const TqxClipboardContent& AContent) const {
  const std::string hash = AContent.ContentHash();
  return hash != FLastAppliedHash && hash != FReadBackHash && hash != FLastSentHash;
}

bool TryReadPngSize(const TBytes& APng, uint32_t& AWidth, uint32_t& AHeight) {
  // Signature, then the first chunk, which must be IHDR: length 13, width, height (big-endian).
  static const uint8_t kHead[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // At least 24 bytes are needed: the 16 fixed bytes, then two 4-byte words read most significant
  // byte first, so 00 00 04 00 gives 1024.
  if (APng.size() < sizeof kHead + 8 || !std::equal(std::begin(kHead), std::end(kHead), APng.begin())) return false;
  const auto word = [&](size_t AAt) {
    return uint32_t(APng[AAt]) << 24 | uint32_t(APng[AAt + 1]) << 16 | uint32_t(APng[AAt + 2]) << 8 | APng[AAt + 3];
  };
  AWidth = word(sizeof kHead);
  AHeight = word(sizeof kHead + 4);
  return true;
}

namespace {
// An empty override means the system temp folder is used as the base.
std::mutex GRootLock;
std::string GRootOverride;
}  // namespace

void SetClipboardRoot(const std::string& APath) {
  std::lock_guard<std::mutex> lock(GRootLock);
  GRootOverride = APath;
}

std::string ClipboardRootFolder() {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(GRootLock);
    base = GRootOverride;
  }
  if (base.empty()) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // The long form, so the folder names the user sees are the real ones.
    if (fs::path full = fs::weakly_canonical(temp, ec); !ec) temp = full;
    base = Utf8FromPath(temp);
  }
  return Utf8FromPath(PathFromUtf8(base) / "Fernwartung-Zwischenablage");
}

std::string ClipboardProcessFolder(uint32_t AProcessID) {
  return Utf8FromPath(PathFromUtf8(ClipboardRootFolder()) / std::to_string(AProcessID));
}

std::string ClipboardDropFolder(uint32_t AProcessID) {
  return Utf8FromPath(PathFromUtf8(ClipboardProcessFolder(AProcessID)) / "Ablage");
}

void CleanUpClipboardFolders(uint32_t AOwnProcessID, const std::function<bool(uint32_t APid)>& AIsRunning) {
  std::error_code ec;
  const fs::path root = PathFromUtf8(ClipboardRootFolder());
  if (!fs::is_directory(root, ec)) return;
  // The own folder goes first and unconditionally, whatever AIsRunning would say about it.
  fs::remove_all(PathFromUtf8(ClipboardProcessFolder(AOwnProcessID)), ec);
  std::vector<fs::path> ended;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Utf8FromPath(it->path().filename());
    // Only names of 1 to 10 decimal digits count as process ids; ten digits fit in 64 bits, so
    // stoull cannot overflow, and 0 or values above 32 bits are skipped next.
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const uint64_t pid = std::stoull(name);
    if (pid == 0 || pid > 0xFFFFFFFFull || !it->is_directory(ec)) continue;
    // Without AIsRunning every numbered folder counts as ended. Removal waits until the iteration
    // is over, so the directory does not change while it is read.
    if (!AIsRunning || !AIsRunning(static_cast<uint32_t>(pid))) ended.push_back(it->path());
  }
  for (const auto& folder : ended) fs::remove_all(folder, ec);
  // The root is removed only when nothing else is left in it.
  if (fs::is_empty(root, ec) && !ec) fs::remove(root, ec);
}

}  // namespace qx
