/*
 * Serves a published product update through the gateway. FindPublishedUpdate finds the product's
 * program file in a folder and hashes it. It merges the file's size, checksum and version with an
 * optional "<product>.json" description. AnswerGatewayUpdate then answers with either that
 * description as JSON or the file itself. ProgramFileVersion supplies the version when the
 * description leaves it out.
 */
#include "gateway_update.h"

#include <cstring>
#include <filesystem>

#include "files/file_types.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// Reads the four bytes at AAt as a little-endian value; the caller must keep AAt + 4 within AData.
uint32_t ReadU32(const TBytes& AData, size_t AAt) {
  return static_cast<uint32_t>(AData[AAt]) | static_cast<uint32_t>(AData[AAt + 1]) << 8 |
         static_cast<uint32_t>(AData[AAt + 2]) << 16 | static_cast<uint32_t>(AData[AAt + 3]) << 24;
}

}  // namespace

std::string ProgramFileVersion(const std::string& AFile) {
  TBytes data;
  if (!ReadFileBytes(AFile, data)) return {};
  // The fixed part of a version resource starts with this signature and structure version.
  static const uint8_t kSignature[] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00};
  // Scans every byte offset, and the first match wins; at + 16 covers the signature and the two
  // 32-bit words read after it.
  for (size_t at = 0; at + 16 <= data.size(); ++at) {
    if (std::memcmp(&data[at], kSignature, sizeof(kSignature)) != 0) continue;
    const uint32_t ms = ReadU32(data, at + 8), ls = ReadU32(data, at + 12);
    return Format("%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  }
  return {};
}

bool FindPublishedUpdate(const std::string& AFolder, const std::string& AProduct, TqxUpdateInfo& AInfo,
                         std::string& AFile, std::string& AError) {
  // The product is matched in lower case, so "ABC" and "abc" find the same file and the same
  // description.
  const std::string product = AsciiLower(AProduct);
  const std::string fileName = FileNameForProduct(product);
  if (AFolder.empty() || fileName.empty()) {
    AError = Format("Für \"%s\" gibt es kein Update.", AProduct);
    return false;
  }
  const std::filesystem::path folder = PathFromUtf8(AFolder);
  AFile = Utf8FromPath(folder / fileName);
  std::error_code ec;
  // A missing or unreadable program file shows up here as ec and is reported as no update.
  const auto size = std::filesystem::file_size(PathFromUtf8(AFile), ec);
  if (ec) {
    AError = Format("Für \"%s\" gibt es kein Update.", product);
    return false;
  }
  std::string hash;
  if (!TryFileSha256Hex(AFile, hash, AError)) return false;
  PJSON info = NewJSONObject();
  TBytes described;
  const std::string infoFile = Utf8FromPath(folder / (product + ".json"));
  // Without a description file, info stays an empty object, and every member below comes from the
  // file.
  if (ReadFileBytes(infoFile, described)) {
    bool ok = false;
    info = ParseJSONText(TextOf(described), ok);
    if (!ok || !info || !info->IsObject()) {
      AError = Format("%s ist kein JSON-Objekt.", infoFile);
      return false;
    }
  }
  // These calls only fill gaps: a value given in the JSON is kept, and its size and checksum are
  // checked against the file below.
  if (!info->Has("product")) info->PutS("product", product);
  if (!info->Has("version")) info->PutS("version", ProgramFileVersion(AFile));
  if (!info->Has("size")) info->PutI("size", static_cast<int64_t>(size));
  if (!info->Has("sha256")) info->PutS("sha256", hash);
  if (!TqxUpdateInfo::TryFromJSON(info, product, AInfo, AError)) return false;
  // A description that no longer fits the file would only make every host refuse it.
  if (AInfo.Size != static_cast<int64_t>(size) || AInfo.Sha256 != hash) {
    AError = Format("%s passt nicht zu %s (Größe oder SHA-256).", infoFile, AFile);
    return false;
  }
  return true;
}

void AnswerGatewayUpdate(const std::string& AFolder, bool ADownload, const std::string& AProduct,
                         TqxGatewayResponse& AResponse) {
  TqxUpdateInfo info;
  std::string file, error;
  // Every failed lookup, including a malformed description, is answered with 404 and the reason in
  // errorMessage.
  if (!FindPublishedUpdate(AFolder, AProduct, info, file, error)) {
    PJSON body = NewJSONObject();
    body->PutB("success", false).PutS("errorMessage", error);
    AResponse.Status = 404;
    AResponse.SetContent(body->AsJSON(), kJsonType);
    return;
  }
  if (!ADownload) return AResponse.SetContent(info.ToJSON()->AsJSON(), kJsonType);
  // Streamed from the file; the checksum above was taken from the same file.
  AResponse.File = file;
  AResponse.SetHeader("Content-Type", "application/octet-stream");
}

}  // namespace qx
