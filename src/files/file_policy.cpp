/*
 * Decides which paths a remote peer may list, read or write on this machine, and carries file
 * times and attribute bits between machines. A peer's path is first screened character by
 * character and made lexically full by PeerFullPath. TqxFileTransferPolicy then compares it with
 * the shared roots and one-time grants, first as written and then with links resolved. Roots,
 * grants, switches and the size limit sit behind one mutex; the checks copy what they need under
 * it and ask the disk outside it. Relative paths from dropped folders are checked segment by
 * segment before JoinRelativePath builds a target, and CollectFolder walks a local folder within
 * file-count and byte limits.
 */
#include "files/file_policy.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "files/file_platform.h"
#include "utils/error_text.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The largest date-time the calendar helpers handle (9999-12-31); beyond it a peer's
// value is treated as unknown rather than overflowing a conversion.
constexpr double kLastDate = 2958465.0;

// Zero, negative values and values past kLastDate all become a default TDateTime, which ApplyTo
// skips because its Value is not above 0; for example, -1 and 3000000 both read as unknown.
TDateTime PlausibleDate(double AValue) { return AValue > 0 && AValue <= kLastDate ? TDateTime(AValue) : TDateTime(); }

// Returns true for control characters below 32 and the nine characters Windows refuses in a name.
// The list includes '/' and '\\', so a single segment can never hold a separator; PeerFullPath
// lets these two through before it asks this function.
bool IsForbiddenNameChar(unsigned char AChar) {
  if (AChar < 32) return true;
  switch (AChar) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

// Both separators count on every platform, because peers may send paths in Windows form.
bool IsSeparator(char AChar) { return AChar == '/' || AChar == '\\'; }

// preferred_separator is wchar_t on Windows and char elsewhere; the narrowing works because it is
// '\\' or '/' in either case.
char PreferredSeparator() { return static_cast<char>(fs::path::preferred_separator); }

// An empty input becomes just the separator. The trailing separator makes prefix tests stop at a
// segment boundary, so the root "C:\Data\" does not match "C:\Database\x".
std::string WithTrailingSeparator(std::string APath) {
  if (APath.empty() || (APath.back() != '/' && APath.back() != PreferredSeparator())) APath += PreferredSeparator();
  return APath;
}

// Case follows SamePath; callers give both sides a trailing separator, so a match always ends at a
// whole segment.
bool StartsWithPath(std::string_view APath, std::string_view APrefix) {
  return APath.size() >= APrefix.size() && SamePath(APath.substr(0, APrefix.size()), APrefix);
}

// The full path with every link resolved: the longest part that exists is asked of the
// file system, the rest is appended as written.
std::string ResolveLinks(const std::string& AFullPath) {
  // Walks upward from the full path until PlatformTryFinalPath succeeds, collecting the names it
  // strips in rest, then re-appends them in reverse order. Example: with only "C:\Share" present,
  // "C:\Share\new\f.txt" gives rest = ["f.txt", "new"], and the result is the resolved "C:\Share"
  // followed by "new\f.txt".
  fs::path existing = PathFromUtf8(AFullPath);
  std::vector<fs::path> rest;
  for (;;) {
    std::string final;
    if (PlatformTryFinalPath(Utf8FromPath(existing), final)) {
      fs::path r = PathFromUtf8(final);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) r /= *it;
      return Utf8FromPath(r.lexically_normal());
    }
    // At a root, or at a path that ends in a separator and so has an empty filename, nothing is
    // left to strip, and the input comes back unresolved.
    if (!existing.has_relative_path() || existing.filename().empty()) return AFullPath;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

// Lexically full form of a trusted path (configuration, the user's own drag).
std::string FullPathOf(const std::string& APath) {
  std::error_code ec;
  // fs::absolute only joins the path to the current directory and follows no link; a failure
  // surfaces as EqxFileTransfer carrying the system text.
  fs::path p = fs::absolute(PathFromUtf8(APath), ec);
  if (ec) throw EqxFileTransfer(Format("%s: %s", APath, ErrorCodeText(ec)));
  // lexically_normal removes "." and ".." textually, so "C:\a\..\b" becomes "C:\b" without
  // touching the disk.
  std::string r = Utf8FromPath(p.lexically_normal());
  // No trailing separator except on a root such as "C:\" or "/".
  while (r.size() > 1 && IsSeparator(r.back()) && PathFromUtf8(r).has_relative_path()) r.pop_back();
  return r;
}

}  // namespace

// Writes the raw double Value of each time and the attribute bits under the short keys FromJSON
// reads.
PJSON TqxFileAttributes::ToJSON() const {
  PJSON r = NewJSONObject();
  r->PutD("c", CreatedUtc.Value).PutD("m", ModifiedUtc.Value).PutI("a", Attributes);
  return r;
}

TqxFileAttributes TqxFileAttributes::FromJSON(const PJSON& AJSON) {
  TqxFileAttributes r;
  if (!AJSON || !AJSON->IsObject()) return r;
  r.CreatedUtc = PlausibleDate(AJSON->GetDDefault("c", 0));
  r.ModifiedUtc = PlausibleDate(AJSON->GetDDefault("m", 0));
  // The mask keeps only the read-only, hidden and system bits, so a peer cannot set any other
  // attribute through ApplyTo.
  r.Attributes =
      static_cast<int32_t>(AJSON->GetIDefault("a", 0) & (kFileAttrReadOnly | kFileAttrHidden | kFileAttrSystem));
  return r;
}

TqxFileAttributes TqxFileAttributes::FromFile(const std::string& AFileName) {
  TqxFileAttributes r;
  TDateTime created, modified;
  // If the times cannot be read, every field stays 0, attributes included.
  if (!PlatformReadFileTimes(AFileName, created, modified)) return r;
  r.CreatedUtc = created;
  r.ModifiedUtc = modified;
  int32_t bits = 0;
  // A failed attribute read leaves Attributes at 0 but keeps the times that were read.
  if (PlatformReadAttributeBits(AFileName, bits)) r.Attributes = bits;
  return r;
}

void TqxFileAttributes::ApplyTo(const std::string& AFileName) const {
  // Times first: a read-only file would refuse them afterwards.
  PlatformWriteFileTimes(AFileName, CreatedUtc.Value > 0 ? CreatedUtc : TDateTime(),
                         ModifiedUtc.Value > 0 ? ModifiedUtc : TDateTime());
  // Zero skips the call; bits are only ever added, so a peer cannot make a file writable that
  // already is read-only.
  if (Attributes != 0) PlatformAddAttributeBits(AFileName, Attributes);
}

// Empty paths, paths that are not existing folders and paths fs::absolute cannot handle are
// dropped without a message. Duplicates are not filtered. The stored form is full and ends in a
// separator so it can serve as a prefix.
void TqxFileTransferPolicy::AddRoot(const std::string& APath) {
  std::error_code ec;
  if (APath.empty() || !fs::is_directory(PathFromUtf8(APath), ec)) return;
  std::string root;
  try {
    root = WithTrailingSeparator(FullPathOf(APath));
  } catch (const EqxFileTransfer&) {
    return;
  }
  // The lock covers only the push; the disk checks above run without it.
  std::lock_guard<std::mutex> lock(FLock);
  FRoots.push_back(std::move(root));
}

void TqxFileTransferPolicy::ClearRoots() {
  std::lock_guard<std::mutex> lock(FLock);
  FRoots.clear();
}

// Returns a copy, so callers can iterate and touch the disk without holding FLock.
std::vector<std::string> TqxFileTransferPolicy::Roots() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRoots;
}

// Stores the lexically full form. A second grant of the same path (as SamePath sees it) adds
// nothing, so one MayRead consumes it. The file need not lie under a root or even exist yet.
void TqxFileTransferPolicy::GrantFileOnce(const std::string& AFileName) {
  std::string full;
  try {
    full = FullPathOf(AFileName);
  } catch (const EqxFileTransfer&) {
    return;
  }
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& g : FGrantedFiles)
    if (SamePath(g, full)) return;
  FGrantedFiles.push_back(std::move(full));
}

// Only roots that match the path as written lead to ResolveLinks calls. Example: with root
// "C:\Share\" and "C:\Share\lnk" linking to "D:\Other", the path "C:\Share\lnk\x.txt" matches as
// written, but its resolved form "D:\Other\x.txt\" is not under the resolved root, so the answer
// is false unless another root covers it.
bool TqxFileTransferPolicy::UnderSomeRoot(const std::vector<std::string>& ARoots, const std::string& AFullPath) {
  // The trailing separator lets the root folder itself match: "C:\Share" becomes "C:\Share\",
  // which equals the stored root.
  const std::string path = WithTrailingSeparator(AFullPath);
  std::string resolved;
  for (const auto& root : ARoots) {
    // As written first, so that nothing outside the roots is ever opened (a UNC path
    // would make the host connect to another machine).
    if (!StartsWithPath(path, root)) continue;
    // The path is resolved lazily and at most once, however many roots match as written.
    if (resolved.empty()) resolved = WithTrailingSeparator(ResolveLinks(AFullPath));
    if (StartsWithPath(resolved, WithTrailingSeparator(ResolveLinks(root)))) return true;
  }
  return false;
}

bool TqxFileTransferPolicy::MayList(const std::string& APath, std::string& AReason) const {
  // PeerFullPath below may throw EqxFileTransfer; a missing root list gets its own reason so the
  // technician can tell "nothing shared" from "not shared".
  const std::vector<std::string> roots = Roots();
  if (roots.empty()) {
    AReason = "Es ist kein Verzeichnis freigegeben.";
    return false;
  }
  if (UnderSomeRoot(roots, PeerFullPath(APath))) return true;
  AReason = "Dieses Verzeichnis ist nicht freigegeben.";
  return false;
}

bool TqxFileTransferPolicy::MayRead(const std::string& AFileName, std::string& AReason) {
  if (!GetAllowDownload()) {
    AReason = "Das Herunterladen ist gesperrt.";
    return false;
  }
  const std::string full = PeerFullPath(AFileName);
  bool granted = false;
  std::vector<std::string> roots;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // A granted file skips the root tests below entirely; the roots are copied in the same lock
    // section so both describe one moment.
    for (const auto& g : FGrantedFiles) granted = granted || SamePath(g, full);
    roots = FRoots;
  }
  // Paths outside the shared folders are refused before the disk is asked: the answer
  // must not tell whether a file exists there.
  if (!granted) {
    if (roots.empty()) {
      AReason = "Es ist kein Verzeichnis freigegeben.";
      return false;
    }
    bool asWritten = false;
    // The same textual prefix test UnderSomeRoot starts with; no link is resolved and the disk is
    // not asked before it passes.
    for (const auto& root : roots) asWritten = asWritten || StartsWithPath(WithTrailingSeparator(full), root);
    if (!asWritten) {
      AReason = "Dieses Verzeichnis ist nicht freigegeben.";
      return false;
    }
  }
  std::error_code ec;
  // Folders and missing files both fail here and the error code is not used; a grant whose file is
  // missing is not consumed.
  if (!fs::is_regular_file(PathFromUtf8(full), ec)) {
    AReason = "Die Datei wurde nicht gefunden.";
    return false;
  }
  // The grant is searched again under the lock, because another thread may have consumed it
  // between the two lock sections; if it has gone, the request falls through to the root test.
  if (granted) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = std::find_if(FGrantedFiles.begin(), FGrantedFiles.end(),
                           [&](const std::string& g) { return SamePath(g, full); });
    if (it != FGrantedFiles.end()) {
      // Erasing makes the grant one-time: a second MayRead for the same file needs a new grant or
      // a root.
      FGrantedFiles.erase(it);
      return true;
    }
  }
  // The file itself, links resolved: a link inside a shared folder must not lead out.
  if (UnderSomeRoot(roots, full)) return true;
  AReason = "Dieses Verzeichnis ist nicht freigegeben.";
  return false;
}

// The file name is not used. A limit of 0 or less means no limit; with a limit of 100, sizes of
// 100 and below pass and 101 is refused.
bool TqxFileTransferPolicy::MayWrite(const std::string&, int64_t ASize, std::string& AReason) const {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FAllowUpload) {
    AReason = "Das Hochladen ist gesperrt.";
    return false;
  }
  if (FMaxFileSize <= 0) return true;
  if (ASize > FMaxFileSize) {
    AReason = Format("Die Datei ist mit %d Byte zu groß.", ASize);
    return false;
  }
  return true;
}

// Each accessor takes FLock, so a switch changed on one thread is seen whole by a check on
// another.
bool TqxFileTransferPolicy::GetAllowUpload() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAllowUpload;
}
void TqxFileTransferPolicy::SetAllowUpload(bool AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FAllowUpload = AValue;
}
bool TqxFileTransferPolicy::GetAllowDownload() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAllowDownload;
}
void TqxFileTransferPolicy::SetAllowDownload(bool AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FAllowDownload = AValue;
}
int64_t TqxFileTransferPolicy::GetMaxFileSize() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FMaxFileSize;
}
void TqxFileTransferPolicy::SetMaxFileSize(int64_t AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FMaxFileSize = AValue;
}

// One lock covers the whole snapshot, so roots, pending grants and switches belong to the same
// moment.
PJSON TqxFileTransferPolicy::ToJson() const {
  std::lock_guard<std::mutex> lock(FLock);
  PJSON r = NewJSONObject();
  PJSON roots = NewJSONArray(), granted = NewJSONArray();
  for (const auto& root : FRoots) roots->AddS(root);
  for (const auto& g : FGrantedFiles) granted->AddS(g);
  r->PutO("roots", roots).PutO("grantedFiles", granted);
  r->PutB("allowUpload", FAllowUpload).PutB("allowDownload", FAllowDownload).PutI("maxFileSize", FMaxFileSize);
  return r;
}

// find returns npos when there is no dot, and substr then keeps the whole segment. Example: " com3
// .txt" gives " com3 ", which trims to "COM3" and is reserved; "COM0", "COM10" and "CONSOLE" are
// not.
bool IsReservedDeviceName(std::string_view ASegment) {
  std::string_view base = ASegment.substr(0, ASegment.find('.'));
  while (!base.empty() && base.front() == ' ') base.remove_prefix(1);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = AsciiUpper(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) && upper[3] >= '1' &&
         upper[3] <= '9';
}

bool IsValidFileNameSegment(std::string_view ASegment) {
  // "." and ".." are refused outright, so a segment can never name the folder itself or climb out
  // of it.
  if (ASegment.empty() || ASegment == "." || ASegment == "..") return false;
  for (char c : ASegment)
    if (IsForbiddenNameChar(static_cast<unsigned char>(c))) return false;
  // A trailing blank or dot is refused because Windows strips it, so "a." and "a " would both land
  // on "a".
  if (ASegment.back() == ' ' || ASegment.back() == '.') return false;
  return !IsReservedDeviceName(ASegment);
}

bool TryNormalizeRelativePath(std::string_view ARaw, std::string& ANormalized) {
  std::string s(ARaw);
  // Turning every "/" into "\" first lets the loop below split on a single character and gives
  // callers one form to compare.
  std::replace(s.begin(), s.end(), '/', '\\');
  // The length as Windows counts it: UTF-16 units, not bytes.
  if (s.empty() || Utf16Length(s) > 1024 || s.front() == '\\' || s.find(':') != std::string::npos) return false;
  size_t parts = 0, start = 0;
  for (;;) {
    const size_t end = s.find('\\', start);
    // At most 64 segments pass. An empty segment, as in "a\\b" or "a\", fails
    // IsValidFileNameSegment, so doubled or trailing separators are refused.
    if (++parts > 64) return false;
    // When end is npos, substr(start, npos) takes the rest of the string as the last segment.
    if (!IsValidFileNameSegment(std::string_view(s).substr(start, end == std::string::npos ? end : end - start)))
      return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ANormalized = std::move(s);
  return true;
}

// Any character outside the listed ones is refused, so a valid id can never hold a separator, a
// dot or a colon.
bool IsValidGroupID(std::string_view AText) {
  if (AText.empty() || AText.size() > 64) return false;
  for (char c : AText) {
    const bool ok =
        c == '-' || c == '{' || c == '}' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

std::string ExtractFileNameAny(std::string_view APath) {
  // ':' also counts as a separator, so "C:x.txt" gives "x.txt"; a trailing separator gives an
  // empty name, which HandleOffer ignores.
  const size_t at = APath.find_last_of("\\/:");
  return std::string(at == std::string_view::npos ? APath : APath.substr(at + 1));
}

// Splits only on "\", so ARel must already be in the form TryNormalizeRelativePath gives. Example:
// "D:\In" and "g1\a\b.txt" give "D:\In\g1\a\b.txt" with the platform's separator.
std::string JoinRelativePath(const std::string& AFolder, const std::string& ARel) {
  fs::path r = PathFromUtf8(AFolder);
  size_t start = 0;
  for (;;) {
    const size_t end = ARel.find('\\', start);
    r /= PathFromUtf8(ARel.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Utf8FromPath(r);
}

std::string PeerFullPath(const std::string& APath) {
  const auto refuse = [&] { return EqxFileTransfer(Format("Der Pfad \"%s\" ist nicht zulässig.", APath)); };
  if (APath.empty() || !IsValidUtf8(APath)) throw refuse();
  // A colon passes only at index 1 after an ASCII letter, so "C:\x" passes while "C:\x:y" and
  // "1:\x" throw. Separators pass; every other forbidden character throws.
  for (size_t i = 0; i < APath.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(APath[i]);
    if (c == ':') {
      // Only as the drive's colon: a stream name or a second colon is no path of a file.
      const unsigned char d = static_cast<unsigned char>(APath[0]);
      if (i != 1 || !((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) throw refuse();
      continue;
    }
    if (c != '/' && c != '\\' && IsForbiddenNameChar(c)) throw refuse();
  }
  size_t start = 0;
  // The test start <= size also checks the empty segment after a trailing separator. Every
  // segment, the drive part included, is tested, so "C:\Temp\nul.txt" throws.
  while (start <= APath.size()) {
    size_t end = APath.find_first_of("\\/", start);
    if (end == std::string::npos) end = APath.size();
    if (IsReservedDeviceName(std::string_view(APath).substr(start, end - start))) throw refuse();
    start = end + 1;
  }
  // FullPathOf can still throw if fs::absolute fails.
  return FullPathOf(APath);
}

bool SamePath(std::string_view A, std::string_view B) {
  // SameTextAscii folds only ASCII letters, so names that differ only in the case of non-ASCII
  // letters count as different.
  return kPlatformPathsIgnoreCase ? SameTextAscii(A, B) : A == B;
}

bool CollectFolder(const std::string& AFolder, const std::string& ARelRoot, std::vector<TqxCollectedFile>& AFiles,
                   std::vector<std::string>& AFolders, int64_t& ABytes) {
  // The folder's own relative path goes in before it is read, so an empty folder is still
  // announced.
  AFolders.push_back(ARelRoot);
  std::error_code ec;
  fs::directory_iterator it(PathFromUtf8(AFolder), ec);
  // A folder that cannot be opened throws instead of returning false; false is kept for the size
  // limits.
  if (ec) throw EqxFileTransfer(Format("%s: %s", AFolder, ErrorCodeText(ec)));
  // increment(ec) stops the loop on an error instead of throwing; the check after the loop turns
  // that error into an exception.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string path = Utf8FromPath(it->path());
    // Joined with "\" on every platform, the form TryNormalizeRelativePath gives on the receiving
    // side.
    const std::string rel = ARelRoot + "\\" + Utf8FromPath(it->path().filename());
    std::error_code typeError;
    // typeError is not checked: an entry whose type cannot be read counts as neither kind and is
    // skipped, like any other special file.
    if (it->is_directory(typeError)) {
      // Folder links and junctions are not followed, so the walk cannot loop or leave the dragged
      // tree.
      if (PlatformIsLinkOrReparsePoint(path)) continue;
      if (!CollectFolder(path, rel, AFiles, AFolders, ABytes)) return false;
    } else if (it->is_regular_file(typeError)) {
      std::error_code sizeError;
      const auto size = it->file_size(sizeError);
      // A size that cannot be read counts as 0 bytes.
      AFiles.push_back({path, rel, sizeError ? 0 : static_cast<int64_t>(size)});
      ABytes += AFiles.back().Size;
      // Checked after each file against the running totals, so the first file past 2,000 or past
      // the byte limit ends the walk; AFiles keeps what was collected.
      if (AFiles.size() > kMaxCollectedFiles || ABytes > kMaxCollectedBytes) return false;
    }
  }
  if (ec) throw EqxFileTransfer(Format("%s: %s", AFolder, ErrorCodeText(ec)));
  return true;
}

}  // namespace qx
