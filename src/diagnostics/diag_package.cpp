/*
 * Builds a diagnostics zip from one TqxDiagPackageInput: the collected files plus manifest.json,
 * summary.json and summary.txt derived from the same input. DiagPackageEntries puts these
 * together; WriteDiagZip writes them as deflated entries, and ReadDiagZip reads such a zip back.
 * Both open files through the UTF-8 file functions below, so paths are passed to minizip as UTF-8
 * strings. The manifest lists sizes and hashes of the input files only, not of the three generated
 * entries.
 */
#include "diagnostics/diag_package.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cstdio>

#include "core/types.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/hash.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// Two lowercase digits per byte, high nibble first: byte 0xA5 gives "a5".
std::string HexOf(const TBytes& AData) {
  static const char* digits = "0123456789abcdef";
  std::string r;
  r.reserve(AData.size() * 2);
  for (uint8_t b : AData) {
    r += digits[b >> 4];
    r += digits[b & 15];
  }
  return r;
}

PJSON StringArray(const std::vector<std::string>& AItems) {
  PJSON a = NewJSONArray();
  for (const std::string& s : AItems) a->AddS(s);
  return a;
}

// minizip's file functions over the project's UTF-8 paths (wide paths on Windows).
voidpf ZCALLBACK OpenFunc(voidpf, const void* AName, int AMode) {
  // Read-only opens "rb", an existing file "r+b", a new file "wb"; any other mode leaves mode null
  // and the open fails.
  const char* mode = nullptr;
  if ((AMode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    mode = "rb";
  else if (AMode & ZLIB_FILEFUNC_MODE_EXISTING)
    mode = "r+b";
  else if (AMode & ZLIB_FILEFUNC_MODE_CREATE)
    mode = "wb";
  if (!AName || !mode) return nullptr;
  return OpenFileUtf8(static_cast<const char*>(AName), mode);
}
uLong ZCALLBACK ReadFunc(voidpf, voidpf AStream, void* ABuf, uLong ASize) {
  return static_cast<uLong>(std::fread(ABuf, 1, ASize, static_cast<std::FILE*>(AStream)));
}
uLong ZCALLBACK WriteFunc(voidpf, voidpf AStream, const void* ABuf, uLong ASize) {
  return static_cast<uLong>(std::fwrite(ABuf, 1, ASize, static_cast<std::FILE*>(AStream)));
}
ZPOS64_T ZCALLBACK TellFunc(voidpf, voidpf AStream) {
#ifdef _WIN32
  const int64_t p = _ftelli64(static_cast<std::FILE*>(AStream));
#else
  const int64_t p = ftello(static_cast<std::FILE*>(AStream));
#endif
  // A failed tell is passed on as the all-ones position.
  return p < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(p);
}
long ZCALLBACK SeekFunc(voidpf, voidpf AStream, ZPOS64_T AOffset, int AOrigin) {
  int origin = SEEK_SET;
  if (AOrigin == ZLIB_FILEFUNC_SEEK_CUR) origin = SEEK_CUR;
  if (AOrigin == ZLIB_FILEFUNC_SEEK_END) origin = SEEK_END;
#ifdef _WIN32
  // minizip expects 0 on success and -1 on failure, not the C library's own values.
  return _fseeki64(static_cast<std::FILE*>(AStream), static_cast<int64_t>(AOffset), origin) == 0 ? 0 : -1;
#else
  return fseeko(static_cast<std::FILE*>(AStream), static_cast<off_t>(AOffset), origin) == 0 ? 0 : -1;
#endif
}
int ZCALLBACK CloseFunc(voidpf, voidpf AStream) { return std::fclose(static_cast<std::FILE*>(AStream)); }
int ZCALLBACK ErrorFunc(voidpf, voidpf AStream) { return std::ferror(static_cast<std::FILE*>(AStream)); }

// Shared by writing and reading so both sides open files the same way.
zlib_filefunc64_def Utf8FileFuncs() {
  zlib_filefunc64_def f{};
  f.zopen64_file = OpenFunc;
  f.zread_file = ReadFunc;
  f.zwrite_file = WriteFunc;
  f.ztell64_file = TellFunc;
  f.zseek64_file = SeekFunc;
  f.zclose_file = CloseFunc;
  f.zerror_file = ErrorFunc;
  return f;
}

// Bit 11 of the zip general-purpose flags marks entry names as UTF-8.
constexpr uLong kUtf8NamesFlag = 1u << 11;

}  // namespace

// Item captions appear under "label"; levels are written by name, not by number.
PJSON DiagSummaryDocument(const TqxDiagPackageInput& AInput) {
  PJSON doc = NewJSONObject();
  doc->PutS("host", AInput.Host)
      .PutS("collectedUtc", FormatIsoUtc(AInput.CollectedUtc))
      .PutI("maskedCount", AInput.MaskedCount)
      .PutB("truncated", AInput.Truncated);
  PJSON sections = NewJSONArray();
  for (const TqxDiagSection& s : AInput.Sections) {
    PJSON o = NewJSONObject();
    o->PutS("id", s.ID).PutS("title", s.Title).PutS("level", DiagLevelName(s.Level)).PutS("summary", s.Summary);
    PJSON items = NewJSONArray();
    for (const TqxDiagItem& i : s.Items) {
      PJSON it = NewJSONObject();
      it->PutS("label", i.Caption).PutS("value", i.Value).PutS("level", DiagLevelName(i.Level));
      items->Add(it);
    }
    o->PutO("items", items);
    sections->Add(o);
  }
  doc->PutO("sections", sections);
  return doc;
}

// "format" is fixed at 1; each input file gets its byte size and a hex SHA-256 of its data.
PJSON DiagManifestDocument(const TqxDiagPackageInput& AInput) {
  PJSON doc = NewJSONObject();
  doc->PutI("format", 1)
      .PutI("catalogVersion", AInput.CatalogVersion)
      .PutS("host", AInput.Host)
      .PutS("createdUtc", FormatIsoUtc(AInput.CollectedUtc))
      .PutI("maskedCount", AInput.MaskedCount)
      .PutB("truncated", AInput.Truncated)
      .PutI("maxPackageBytes", AInput.MaxPackageBytes);
  PJSON collectors = NewJSONArray();
  for (const TqxDiagSection& s : AInput.Sections) {
    PJSON o = NewJSONObject();
    o->PutS("id", s.ID)
        .PutS("type", s.TypeName)
        .PutS("title", s.Title)
        .PutS("level", DiagLevelName(s.Level))
        .PutI("durationMs", s.DurationMs)
        .PutB("timedOut", s.TimedOut)
        .PutO("files", StringArray(s.Files));
    collectors->Add(o);
  }
  doc->PutO("collectors", collectors);
  PJSON files = NewJSONArray();
  for (const TqxDiagFile& f : AInput.Files) {
    PJSON o = NewJSONObject();
    o->PutS("name", f.Name).PutI("size", static_cast<int64_t>(f.Data.size())).PutS("sha256", HexOf(Sha256(f.Data)));
    files->Add(o);
  }
  doc->PutO("files", files);
  return doc;
}

std::string DiagSummaryText(const TqxDiagPackageInput& AInput) {
  // CRLF line endings throughout; a section's summary line is left out when empty.
  std::string t = "Diagnosepaket " + AInput.Host + " - " + FormatIsoUtc(AInput.CollectedUtc) + " (UTC)\r\n";
  for (const TqxDiagSection& s : AInput.Sections) {
    t += "\r\n";
    t += Format("[%s] %s", AsciiUpper(DiagLevelName(s.Level)), s.Title) + "\r\n";
    if (!s.Summary.empty()) t += "  " + s.Summary + "\r\n";
    // Captions are left-aligned and padded to 28 columns so the values line up.
    for (const TqxDiagItem& i : s.Items) t += Format("  %-28s %s", i.Caption, i.Value) + "\r\n";
  }
  return t;
}

std::vector<TqxDiagFile> DiagPackageEntries(const TqxDiagPackageInput& AInput) {
  // Input files keep their order; the three generated entries follow them.
  std::vector<TqxDiagFile> entries = AInput.Files;
  entries.push_back({"manifest.json", DiagManifestDocument(AInput)->AsJSONBytes()});
  entries.push_back({"summary.json", DiagSummaryDocument(AInput)->AsJSONBytes()});
  entries.push_back({"summary.txt", BytesOf(DiagSummaryText(AInput))});
  return entries;
}

// The time is written as yyyymmdd-hhmmss with zero padding, from local time.
std::string DiagPackageFileName(const std::string& AHost, TDateTime ALocalTime) {
  const TDateParts p = DecodeDateTime(ALocalTime);
  return Format("Diagnose-%s-%s.zip", AHost,
                Format("%.4d%.2d%.2d-%.2d%.2d%.2d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second));
}

void WriteDiagZip(const std::string& AFileName, const std::vector<TqxDiagFile>& AEntries) {
  zlib_filefunc64_def funcs = Utf8FileFuncs();
  // APPEND_STATUS_CREATE starts a new archive at AFileName.
  zipFile zip = zipOpen2_64(AFileName.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
  if (!zip) throw EqxRemote(Format("Das Diagnosepaket %s konnte nicht angelegt werden.", AFileName));
  // One timestamp for all entries; tm_mon is zero-based, hence Month - 1.
  const TDateParts now = DecodeDateTime(NowLocalDateTime());
  bool ok = true;
  for (const TqxDiagFile& e : AEntries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = static_cast<uInt>(now.Year);
    info.tmz_date.tm_mon = static_cast<uInt>(now.Month - 1);
    info.tmz_date.tm_mday = static_cast<uInt>(now.Day);
    info.tmz_date.tm_hour = static_cast<uInt>(now.Hour);
    info.tmz_date.tm_min = static_cast<uInt>(now.Minute);
    info.tmz_date.tm_sec = static_cast<uInt>(now.Second);
    // Zip64 is used only when an entry reaches 0xFFFFFFFF bytes.
    const int zip64 = e.Data.size() >= 0xFFFFFFFFu ? 1 : 0;
    // Negative window bits give raw deflate data inside the zip entry; no password and no CRC
    // value are passed.
    ok = zipOpenNewFileInZip4_64(zip, e.Name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                 kUtf8NamesFlag, zip64) == ZIP_OK;
    size_t done = 0;
    while (ok && done < e.Data.size()) {
      // zipWriteInFileInZip takes an unsigned length, so data goes in pieces of at most 1 MiB.
      const unsigned part = static_cast<unsigned>(std::min<size_t>(e.Data.size() - done, 1u << 20));
      ok = zipWriteInFileInZip(zip, e.Data.data() + done, part) == ZIP_OK;
      done += part;
    }
    // The entry is closed even after a failed write, and ok keeps the earlier failure.
    ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
    if (!ok) break;
  }
  // The archive is closed in every case; on any failure the partial file is removed, a removal
  // error is ignored, and EqxRemote is thrown.
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(PathFromUtf8(AFileName), ignored);
    throw EqxRemote(Format("Das Diagnosepaket %s konnte nicht geschrieben werden.", AFileName));
  }
}

// Accepts only deflated entries; names longer than the 1024-byte buffer are cut. On false,
// AEntries keeps what was read until then.
bool ReadDiagZip(const std::string& AFileName, std::vector<TqxDiagFile>& AEntries) {
  AEntries.clear();
  zlib_filefunc64_def funcs = Utf8FileFuncs();
  unzFile zip = unzOpen2_64(AFileName.c_str(), &funcs);
  if (!zip) return false;
  bool ok = true;
  // The loop ends normally when unzGoToNextFile finds no further entry, leaving ok true.
  for (int rc = unzGoToFirstFile(zip); ok && rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[1024];
    ok = unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK &&
         info.compression_method == Z_DEFLATED && unzOpenCurrentFile(zip) == UNZ_OK;
    if (!ok) break;
    TqxDiagFile f{name, {}};
    uint8_t buf[65536];
    int n;
    while ((n = unzReadCurrentFile(zip, buf, sizeof buf)) > 0) f.Data.insert(f.Data.end(), buf, buf + n);
    // A zero read means the entry ended; a negative one is an error. The byte count must also
    // match the header's uncompressed size.
    ok = n == 0 && unzCloseCurrentFile(zip) == UNZ_OK && f.Data.size() == info.uncompressed_size;
    // The entry is appended even when its check failed, before the loop stops.
    AEntries.push_back(std::move(f));
  }
  unzClose(zip);
  return ok;
}

}  // namespace qx
