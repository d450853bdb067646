#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace qx {

enum TqxClipboardKind { ckNone, ckText, ckImage, ckFiles };

// One state of a clipboard as it travels between host and technician. Text is UTF-8;
// Rtf and Html are the raw bytes of their registered formats.
struct TqxClipboardContent {
  TqxClipboardKind Kind = ckNone;
  std::string Text;
  TBytes Rtf;
  TBytes Html;
  TBytes Png;
  std::vector<std::string> Files;

  // MD5 as 32 lower-case hex digits: tells one content from the next without keeping it.
  std::string ContentHash() const;
  // Two bytes per UTF-16 character of the text plus the raw parts; file contents are not counted.
  int64_t ApproximateSize() const;
};

// What the local clipboard now holds; true when it went out to the technicians.
using TqxClipboardContentEvent = std::function<bool(const TqxClipboardContent& AContent)>;

// The clipboard channel's message: a text with its rich forms as Base64.
TBytes BuildClipboardMessage(const TqxClipboardContent& AContent);
// False for anything that is not a JSON object with a non-empty "t" or whose rich parts
// are not Base64; AContent is then left alone.
bool TryParseClipboardMessage(const TBytes& APayload, TqxClipboardContent& AContent);

// A PNG's width and height from its header, without decoding it; false when the bytes do
// not start like a PNG.
bool TryReadPngSize(const TBytes& APng, uint32_t& AWidth, uint32_t& AHeight);

// Which local changes are worth reporting: not the one just written from remote (it would
// bounce back), and not what went out last. Only what really went out counts as sent: a
// copy made before a technician joined, or refused, is news when the user copies it again.
class TqxClipboardEcho {
 public:
  // The remote content now replaces whatever was sent last, so copying that again counts.
  void NoteApplied(const TqxClipboardContent& AContent) {
    FLastAppliedHash = AContent.ContentHash();
    FReadBackHash.clear();
    FLastSentHash.clear();
  }
  // What the clipboard gives back for the applied content when that differs from it (a
  // picture comes back as a newly encoded PNG): not news either.
  void NoteReadBack(const TqxClipboardContent& AContent) { FReadBackHash = AContent.ContentHash(); }
  // AContent is neither the last applied nor the last sent.
  bool IsNews(const TqxClipboardContent& AContent) const;
  void NoteSent(const TqxClipboardContent& AContent) { FLastSentHash = AContent.ContentHash(); }

 private:
  std::string FLastAppliedHash;
  std::string FReadBackHash;
  std::string FLastSentHash;
};

// Where received clipboard files and dropped files are kept: one folder per host process
// below a common root, so a later host can clear what an ended one left behind.
void SetClipboardRoot(const std::string& APath);
std::string ClipboardRootFolder();
std::string ClipboardProcessFolder(uint32_t AProcessID);
std::string ClipboardDropFolder(uint32_t AProcessID);
// Removes the own folder, those of processes that no longer run, and the root when it is
// empty. Errors are ignored.
void CleanUpClipboardFolders(uint32_t AOwnProcessID, const std::function<bool(uint32_t APid)>& AIsRunning);

}  // namespace qx
