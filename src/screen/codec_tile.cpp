/*
 * Finds the changed tiles of a captured surface and packs encoded tiles into a small binary frame
 * format. TqxTileGrid splits the surface into square tiles, keeps one hash per tile and reports
 * tiles whose hash differs, either over all tiles or over candidate tiles derived from dirty
 * rectangles; a pass without a valid previous state is a keyframe. Full-size tiles of one band are
 * hashed side by side through SSE4.1 or multi-lane paths, each lane feeding its tile's bytes in
 * the serial order. TqxTileFrameWriter writes a header whose tile count is filled in at the end,
 * TryReadTileFrame parses it back with bounds checks, and TqxTileFrameBacklog queues frames until
 * a keyframe supersedes them.
 */
#include "screen/codec_tile.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "utils/format.h"

namespace qx {

namespace {

// Every frame opens with these four bytes, and readers reject any other start.
constexpr uint8_t kMagic[4] = {'Q', 'X', 'T', 'F'};
// Caps the columns and rows a reader accepts, which keeps their product within 32 bits for the
// count check.
constexpr int kMaxGridSide = 4096;

// Serial chain: each byte is xored in and then multiplied by the prime, row by row over ARowBytes
// bytes, stepping AStride between rows; AHash lets a caller continue a chain.
uint32_t HashRows(const uint8_t* AFirst, ptrdiff_t AStride, size_t ARowBytes, int32_t ARows, uint32_t AHash) {
  for (int32_t y = 0; y < ARows; ++y, AFirst += AStride)
    for (size_t j = 0; j < ARowBytes; ++j) AHash = (AHash ^ AFirst[j]) * TileHashPrime;
  return AHash;
}

// FNV-1a is one serial multiply chain per tile. Side-by-side tiles of one band are
// hashed in lockstep instead, so N independent chains keep the multiplier busy; each
// lane still sees exactly its own tile's bytes in the usual order. With the row length
// known at compile time the lanes need no offset registers.
template <int N, size_t RowBytes>
void HashLanesFixed(const uint8_t* AFirst, ptrdiff_t AStride, int32_t ARows, uint32_t* AOut) {
  uint32_t h[N];
  for (int k = 0; k < N; ++k) h[k] = TileHashSeed;
  for (int32_t y = 0; y < ARows; ++y, AFirst += AStride) {
    const uint8_t* p = AFirst;
    for (size_t j = 0; j < RowBytes; ++j) {
#pragma GCC unroll 16
      // Tile k starts k*RowBytes bytes after the first, so the tiles must be adjacent in one band
      // and each exactly RowBytes wide.
      for (int k = 0; k < N; ++k) h[k] = (h[k] ^ p[k * RowBytes + j]) * TileHashPrime;
    }
  }
  for (int k = 0; k < N; ++k) AOut[k] = h[k];
}

template <int N>
void HashLanes(const uint8_t* AFirst, size_t ARowBytes, ptrdiff_t AStride, int32_t ARows, uint32_t* AOut) {
  uint32_t h[N];
  for (int k = 0; k < N; ++k) h[k] = TileHashSeed;
  for (int32_t y = 0; y < ARows; ++y, AFirst += AStride) {
    const uint8_t* p = AFirst;
    for (size_t j = 0; j < ARowBytes; ++j, ++p) {
#pragma GCC unroll 16
      // The same lanes with a runtime row length: p advances one byte per step and tile k is
      // ARowBytes*k further on.
      for (int k = 0; k < N; ++k) h[k] = (h[k] ^ p[k * ARowBytes]) * TileHashPrime;
    }
  }
  for (int k = 0; k < N; ++k) AOut[k] = h[k];
}

template <size_t RowBytes>
void HashBandFixed(const uint8_t* AFirst, ptrdiff_t AStride, int32_t ARows, int32_t ACount, uint32_t* AOut) {
  int32_t k = 0;
  // Blocks of eight tiles first, then one instantiation for a remainder of 1 to 7; 30 tiles run
  // three blocks of eight and one of six.
  for (; k + 8 <= ACount; k += 8) HashLanesFixed<8, RowBytes>(AFirst + k * RowBytes, AStride, ARows, AOut + k);
  const uint8_t* first = AFirst + k * RowBytes;
  switch (ACount - k) {
    case 7: HashLanesFixed<7, RowBytes>(first, AStride, ARows, AOut + k); break;
    case 6: HashLanesFixed<6, RowBytes>(first, AStride, ARows, AOut + k); break;
    case 5: HashLanesFixed<5, RowBytes>(first, AStride, ARows, AOut + k); break;
    case 4: HashLanesFixed<4, RowBytes>(first, AStride, ARows, AOut + k); break;
    case 3: HashLanesFixed<3, RowBytes>(first, AStride, ARows, AOut + k); break;
    case 2: HashLanesFixed<2, RowBytes>(first, AStride, ARows, AOut + k); break;
    case 1: HashLanesFixed<1, RowBytes>(first, AStride, ARows, AOut + k); break;
    default: break;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define QX_TILE_HASH_SSE41 1
#include <immintrin.h>

// Sixteen tiles in four vectors of four 32-bit lanes: each row chunk of 16 bytes per tile
// is transposed so that one vector holds the same pixel of four tiles, then each of its
// four bytes goes through xor and multiply in all lanes at once. Lanes beyond ACount
// repeat the last tile and are discarded.
__attribute__((target("sse4.1"))) void HashLanes16Sse41(const uint8_t* AFirst, size_t ARowBytes, ptrdiff_t AStride,
                                                        int32_t ARows, int32_t ACount, uint32_t* AOut) {
  size_t offset[16];
  // Lanes past ACount point at the last real tile again, so every load stays on a tile of the
  // band; ACount 5 gives tiles 0..4 and then tile 4 repeated.
  for (int k = 0; k < 16; ++k) offset[k] = static_cast<size_t>(std::min(k, ACount - 1)) * ARowBytes;
  const __m128i prime = _mm_set1_epi32(static_cast<int>(TileHashPrime));
  const __m128i pick0 = _mm_set1_epi32(0x000000FF);
  // pick0 keeps byte 0 of each 32-bit pixel, pick1 and pick2 move bytes 1 and 2 down to the low
  // byte with zeros above, and the shift by 24 below takes byte 3, matching the serial byte order.
  const __m128i pick1 = _mm_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
  const __m128i pick2 = _mm_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
  __m128i h[4];
  for (int v = 0; v < 4; ++v) h[v] = _mm_set1_epi32(static_cast<int>(TileHashSeed));
  for (int32_t y = 0; y < ARows; ++y, AFirst += AStride) {
    // Each row is taken in 16-byte chunks, which is why HashBand sends only row lengths that are
    // multiples of 16.
    for (size_t c = 0; c < ARowBytes; c += 16) {
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        const uint8_t* q = AFirst + c;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + offset[4 * v]));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + offset[4 * v + 1]));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + offset[4 * v + 2]));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + offset[4 * v + 3]));
        // Two unpack stages transpose a 4x4 block of 32-bit pixels, so that p[px] holds pixel px
        // of the four tiles, one per lane.
        const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(d, e);
        const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(d, e);
        const __m128i p[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                              _mm_unpackhi_epi64(t2, t3)};
        __m128i x = h[v];
#pragma GCC unroll 4
        for (int px = 0; px < 4; ++px) {
          // The low 32 bits of each lane product equal the wrapping uint32 multiply of the serial
          // hash, so each lane ends with the HashRows value.
          x = _mm_mullo_epi32(_mm_xor_si128(x, _mm_and_si128(p[px], pick0)), prime);
          x = _mm_mullo_epi32(_mm_xor_si128(x, _mm_shuffle_epi8(p[px], pick1)), prime);
          x = _mm_mullo_epi32(_mm_xor_si128(x, _mm_shuffle_epi8(p[px], pick2)), prime);
          x = _mm_mullo_epi32(_mm_xor_si128(x, _mm_srli_epi32(p[px], 24)), prime);
        }
        h[v] = x;
      }
    }
  }
  uint32_t all[16];
  for (int v = 0; v < 4; ++v) _mm_storeu_si128(reinterpret_cast<__m128i*>(all + 4 * v), h[v]);
  // Only the lanes of real tiles are written out.
  for (int k = 0; k < ACount; ++k) AOut[k] = all[k];
}

bool CpuHasSse41() {
  // The CPU is asked once, on the first call, and the answer is cached.
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

// Switch for the vector path, read relaxed; a change affects only later hashing calls.
std::atomic<bool> GVectorHash{true};

// Hashes ACount side-by-side tiles of equal width starting at AFirst.
void HashBand(const uint8_t* AFirst, size_t ARowBytes, ptrdiff_t AStride, int32_t ARows, int32_t ACount,
              uint32_t* AOut) {
#ifdef QX_TILE_HASH_SSE41
  // The vector path needs whole 16-byte chunks per tile row, as with 64-pixel tiles at 4 bytes per
  // pixel, which give 256.
  if (ARowBytes % 16 == 0 && ACount > 0 && GVectorHash.load(std::memory_order_relaxed) && CpuHasSse41()) {
    for (int32_t k = 0; k < ACount; k += 16)
      HashLanes16Sse41(AFirst + k * ARowBytes, ARowBytes, AStride, ARows, std::min(16, ACount - k), AOut + k);
    return;
  }
#endif
  // Common row lengths use compile-time instantiations, which need no offset registers.
  switch (ARowBytes) {
    case 256: return HashBandFixed<256>(AFirst, AStride, ARows, ACount, AOut);
    case 512: return HashBandFixed<512>(AFirst, AStride, ARows, ACount, AOut);
    case 1024: return HashBandFixed<1024>(AFirst, AStride, ARows, ACount, AOut);
    default: break;
  }
  int32_t k = 0;
  // Any other row length uses groups of eight, then four, then single serial chains.
  for (; k + 8 <= ACount; k += 8) HashLanes<8>(AFirst + k * ARowBytes, ARowBytes, AStride, ARows, AOut + k);
  for (; k + 4 <= ACount; k += 4) HashLanes<4>(AFirst + k * ARowBytes, ARowBytes, AStride, ARows, AOut + k);
  for (; k < ACount; ++k) AOut[k] = HashRows(AFirst + k * ARowBytes, AStride, ARowBytes, ARows, TileHashSeed);
}

// Lowest byte first; bits above ABytes bytes are dropped.
void PutLE(TBytes& AOut, uint64_t AValue, int ABytes) {
  for (int i = 0; i < ABytes; ++i) AOut.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
}

// Reads up to 4 bytes into 32 bits, lowest byte first.
uint32_t GetLE(const uint8_t* AData, int ABytes) {
  uint32_t r = 0;
  for (int i = 0; i < ABytes; ++i) r |= static_cast<uint32_t>(AData[i]) << (8 * i);
  return r;
}

}  // namespace

// Stores the setting either way and returns whether the vector path will actually run, which also
// needs x86 and SSE4.1.
bool UseVectorTileHash(bool AEnabled) {
#ifdef QX_TILE_HASH_SSE41
  GVectorHash = AEnabled;
  return AEnabled && CpuHasSse41();
#else
  GVectorHash = AEnabled;
  return false;
#endif
}

uint32_t TileHash(const TqxPixelSurface& ASurface, const TRect& ARect) {
  // An empty rectangle or a surface without a pixel size hashes to the seed, so such tiles always
  // compare equal.
  if (ARect.IsEmpty() || ASurface.BytesPerPixel <= 0) return TileHashSeed;
  const uint8_t* first = ASurface.RowPtr(ARect.Top) + static_cast<ptrdiff_t>(ARect.Left) * ASurface.BytesPerPixel;
  return HashRows(first, ASurface.Stride, static_cast<size_t>(ARect.Width()) * ASurface.BytesPerPixel, ARect.Height(),
                  TileHashSeed);
}

// A tile size below 1 falls back to 64.
TqxTileGrid::TqxTileGrid(int32_t ATileSize) : FTileSize(ATileSize < 1 ? 64 : ATileSize) {}

void TqxTileGrid::Reset() {
  FValid = false;
  FHashes.clear();
  FWidth = FHeight = FColumns = FRows = 0;
}

void TqxTileGrid::Configure(int32_t AWidth, int32_t AHeight) {
  // An unchanged size keeps the hashes; a change zeros them and clears FValid, so the next Diff is
  // a keyframe.
  if (AWidth == FWidth && AHeight == FHeight && FValid) return;
  FWidth = std::max(0, AWidth);
  FHeight = std::max(0, AHeight);
  // Rounding up counts a partial edge tile: width 1930 with tile 64 gives 31 columns, the last 10
  // pixels wide.
  FColumns = (FWidth + FTileSize - 1) / FTileSize;
  FRows = (FHeight + FTileSize - 1) / FTileSize;
  FHashes.assign(static_cast<size_t>(FColumns) * FRows, 0);
  FValid = false;
}

TRect TqxTileGrid::TileRect(int32_t AIndex) const {
  // An index outside the grid gives an empty rectangle.
  if (AIndex < 0 || AIndex >= TileCount()) return TRect{};
  TRect r;
  r.Left = (AIndex % FColumns) * FTileSize;
  r.Top = (AIndex / FColumns) * FTileSize;
  r.Right = std::min(r.Left + FTileSize, FWidth);
  r.Bottom = std::min(r.Top + FTileSize, FHeight);
  return r;
}

// Fresh hashes go to FFresh, not FHashes; Diff decides which of them to store.
void TqxTileGrid::HashAll(const TqxPixelSurface& ASurface) {
  FFresh.resize(TileCount());
  const int32_t bpp = ASurface.BytesPerPixel;
  // Only full-width tiles go through HashBand; the narrower last column, if any, is hashed on its
  // own, and the bottom band is cut to the remaining height.
  const int32_t fullColumns = FWidth / FTileSize;
  for (int32_t row = 0; row < FRows; ++row) {
    const int32_t top = row * FTileSize;
    const int32_t rows = std::min(top + FTileSize, FHeight) - top;
    uint32_t* out = FFresh.data() + static_cast<size_t>(row) * FColumns;
    HashBand(ASurface.RowPtr(top), static_cast<size_t>(FTileSize) * bpp, ASurface.Stride, rows, fullColumns, out);
    if (fullColumns < FColumns) out[fullColumns] = TileHash(ASurface, TileRect(row * FColumns + fullColumns));
  }
}

std::vector<int32_t> TqxTileGrid::Diff(const TqxPixelSurface& ASurface, bool AForceAll, bool& AIsKeyframe) {
  Configure(ASurface.Width, ASurface.Height);
  // A forced pass, a first pass or one after a size change reports every tile.
  AIsKeyframe = AForceAll || !FValid;
  std::vector<int32_t> result;
  const int32_t count = TileCount();
  if (count > 0 && ASurface.IsValid()) HashAll(ASurface);
  for (int32_t i = 0; i < count && ASurface.IsValid(); ++i) {
    ++FComparedTiles;
    // A reported tile has its stored hash replaced, so the next pass compares against this frame.
    if (AIsKeyframe || FFresh[i] != FHashes[i]) {
      FHashes[i] = FFresh[i];
      result.push_back(i);
      ++FChangedTiles;
    }
  }
  FValid = true;
  return result;
}

std::vector<int32_t> TqxTileGrid::DiffCandidates(const TqxPixelSurface& ASurface,
                                                 const std::vector<int32_t>& ACandidates, bool AForceAll,
                                                 bool& AIsKeyframe) {
  Configure(ASurface.Width, ASurface.Height);
  // Without a valid state candidates cannot be trusted, so a full Diff runs and reports a
  // keyframe.
  if (AForceAll || !FValid) return Diff(ASurface, AForceAll, AIsKeyframe);
  AIsKeyframe = false;
  std::vector<int32_t> result;
  if (!ASurface.IsValid()) return result;
  // Only the listed tiles are rehashed, each with the serial hash; out-of-range indexes are
  // skipped, and a duplicate index finds the hash already updated and is not reported twice.
  for (int32_t i : ACandidates) {
    if (i < 0 || i >= TileCount()) continue;
    uint32_t h = TileHash(ASurface, TileRect(i));
    ++FComparedTiles;
    if (h != FHashes[i]) {
      FHashes[i] = h;
      result.push_back(i);
      ++FChangedTiles;
    }
  }
  return result;
}

std::vector<int32_t> TqxTileGrid::TilesInRects(const std::vector<TRect>& ARects, int32_t AMargin) const {
  std::vector<int32_t> result;
  if (FColumns == 0 || FRows == 0) return result;
  std::vector<uint8_t> marks(static_cast<size_t>(TileCount()), 0);
  const TRect bounds{0, 0, FWidth, FHeight};
  for (const TRect& r : ARects) {
    // Rectangles grow by AMargin and are clipped to the grid; marking makes the result sorted and
    // free of duplicates. With tile 64 and margin 0, a span 60..70 x 0..10 touches columns 0 and 1
    // of row 0.
    TRect grown{r.Left - AMargin, r.Top - AMargin, r.Right + AMargin, r.Bottom + AMargin};
    TRect hit = IntersectRect(grown, bounds);
    if (hit.IsEmpty()) continue;
    for (int32_t row = hit.Top / FTileSize; row <= (hit.Bottom - 1) / FTileSize; ++row)
      for (int32_t col = hit.Left / FTileSize; col <= (hit.Right - 1) / FTileSize; ++col)
        marks[static_cast<size_t>(row) * FColumns + col] = 1;
  }
  for (size_t i = 0; i < marks.size(); ++i)
    if (marks[i]) result.push_back(static_cast<int32_t>(i));
  return result;
}

TqxTileFrameWriter::TqxTileFrameWriter(bool ACodecKeyframe, int32_t ATileSize, int32_t AWidth, int32_t AHeight,
                                       int32_t AColumns, int32_t ARows) {
  FStream.reserve(64 * 1024);
  // Header layout: magic, version 1, keyframe flag, tile size in 2 bytes, width and height in 4
  // each, columns and rows in 2 each, then a 4-byte tile count placeholder, all little-endian.
  FStream.insert(FStream.end(), kMagic, kMagic + 4);
  FStream.push_back(1);
  FStream.push_back(ACodecKeyframe ? 1 : 0);
  PutLE(FStream, static_cast<uint32_t>(ATileSize), 2);
  PutLE(FStream, static_cast<uint32_t>(AWidth), 4);
  PutLE(FStream, static_cast<uint32_t>(AHeight), 4);
  PutLE(FStream, static_cast<uint32_t>(AColumns), 2);
  PutLE(FStream, static_cast<uint32_t>(ARows), 2);
  // The count's position is remembered so that ToBytes and TakeBytes can fill in the final count.
  FCountOffset = static_cast<int64_t>(FStream.size());
  PutLE(FStream, 0, 4);
}

void TqxTileFrameWriter::AddTile(int32_t AIndex, const uint8_t* AData, size_t ASize) {
  // Each tile is its index and byte length as 4-byte values, followed by the data.
  PutLE(FStream, static_cast<uint32_t>(AIndex), 4);
  PutLE(FStream, static_cast<uint32_t>(ASize), 4);
  if (ASize > 0) FStream.insert(FStream.end(), AData, AData + ASize);
  ++FTileCount;
}

TBytes TqxTileFrameWriter::ToBytes() {
  // ToBytes returns a copy and keeps the writer's stream; TakeBytes below moves the stream out, so
  // it is meant as the last call.
  for (int i = 0; i < 4; ++i) FStream[FCountOffset + i] = static_cast<uint8_t>(FTileCount >> (8 * i));
  return FStream;
}

TBytes TqxTileFrameWriter::TakeBytes() {
  for (int i = 0; i < 4; ++i) FStream[FCountOffset + i] = static_cast<uint8_t>(FTileCount >> (8 * i));
  return std::move(FStream);
}

bool TryReadTileFrame(const TBytes& ABuffer, TqxTileFrameHeader& AHeader, std::vector<TqxTileFrameItem>& AItems) {
  AHeader = TqxTileFrameHeader{};
  AItems.clear();
  const size_t size = ABuffer.size();
  const uint8_t* d = ABuffer.data();
  // Short buffers, a foreign magic and any version but 1 are rejected before any field is read.
  if (size < TileFrameHeaderSize) return false;
  if (std::memcmp(d, kMagic, 4) != 0) return false;
  if (d[4] != 1) return false;
  TqxTileFrameHeader h;
  h.Version = d[4];
  h.Keyframe = (d[5] & 1) != 0;
  h.TileSize = static_cast<int32_t>(GetLE(d + 6, 2));
  h.Width = static_cast<int32_t>(GetLE(d + 8, 4));
  h.Height = static_cast<int32_t>(GetLE(d + 12, 4));
  h.Columns = static_cast<int32_t>(GetLE(d + 16, 2));
  h.Rows = static_cast<int32_t>(GetLE(d + 18, 2));
  h.TileCount = GetLE(d + 20, 4);
  // Capped sides and a count no larger than the grid keep a forged count from driving the loop
  // beyond the grid size.
  if (h.Columns > kMaxGridSide || h.Rows > kMaxGridSide) return false;
  if (h.TileCount > static_cast<uint32_t>(h.Columns) * static_cast<uint32_t>(h.Rows)) return false;
  std::vector<TqxTileFrameItem> items;
  // Never trust the count for the reservation: each item needs at least 8 bytes.
  items.reserve(std::min<size_t>(h.TileCount, (size - TileFrameHeaderSize) / 8));
  size_t pos = TileFrameHeaderSize;
  for (uint32_t i = 0; i < h.TileCount; ++i) {
    // Checking the remaining size instead of pos + length cannot overflow, and a truncated item
    // fails the whole frame.
    if (size - pos < 8) return false;
    TqxTileFrameItem item;
    item.Index = static_cast<int32_t>(GetLE(d + pos, 4));
    const uint32_t length = GetLE(d + pos + 4, 4);
    pos += 8;
    if (size - pos < length) return false;
    item.Data.assign(d + pos, d + pos + length);
    pos += length;
    items.push_back(std::move(item));
  }
  // The outputs receive the parsed values only on success; on failure they stay cleared.
  AHeader = h;
  AItems = std::move(items);
  return true;
}

bool IsKeyframeTileFrame(const TBytes& ABuffer) {
  // Checks only magic, version and the flag bit, without parsing the body.
  return ABuffer.size() >= 6 && std::memcmp(ABuffer.data(), kMagic, 4) == 0 && ABuffer[4] == 1 && (ABuffer[5] & 1) != 0;
}

std::string DescribeTileFrame(const TBytes& ABuffer) {
  std::string r = Format("%d Byte", ABuffer.size());
  // Header fields are shown only when more than 23 bytes exist; bytes of the magic outside
  // printable ASCII appear as '?'.
  if (ABuffer.size() > 23) {
    const uint8_t* d = ABuffer.data();
    std::string magic;
    for (int i = 0; i < 4; ++i) magic += (d[i] < 32 || d[i] > 126) ? '?' : static_cast<char>(d[i]);
    r += ", Magic \"" + magic + "\"";
    r += Format(", Version %d, Flags $%.2X, Kachel %d, %d x %d, %d Spalten x %d Zeilen, %d Kacheln", d[4], d[5],
                GetLE(d + 6, 2), static_cast<int32_t>(GetLE(d + 8, 4)), static_cast<int32_t>(GetLE(d + 12, 4)),
                GetLE(d + 16, 2), GetLE(d + 18, 2), GetLE(d + 20, 4));
  }
  return r;
}

TRect TileFrameTileRect(const TqxTileFrameHeader& AHeader, int32_t AIndex) {
  // 64-bit arithmetic keeps large indexes from overflowing, and indexes beyond the frame give an
  // empty rectangle; with 31 columns, tile 64 and width 1930, index 30 spans 1920..1930.
  if (AHeader.Columns <= 0 || AHeader.TileSize <= 0 || AIndex < 0) return TRect{};
  const int64_t left = static_cast<int64_t>(AIndex % AHeader.Columns) * AHeader.TileSize;
  const int64_t top = static_cast<int64_t>(AIndex / AHeader.Columns) * AHeader.TileSize;
  if (left >= AHeader.Width || top >= AHeader.Height) return TRect{};
  TRect r;
  r.Left = static_cast<int32_t>(left);
  r.Top = static_cast<int32_t>(top);
  r.Right = static_cast<int32_t>(std::min<int64_t>(left + AHeader.TileSize, AHeader.Width));
  r.Bottom = static_cast<int32_t>(std::min<int64_t>(top + AHeader.TileSize, AHeader.Height));
  return r;
}

// At least one frame is always allowed.
TqxTileFrameBacklog::TqxTileFrameBacklog(int32_t AMaxCount) : FMaxCount(AMaxCount < 1 ? 1 : AMaxCount) {}

bool TqxTileFrameBacklog::Push(TBytes AData) {
  bool overflow = false;
  // A keyframe supersedes everything queued, counted as dropped. A full backlog is dropped whole
  // too and returns true; with a maximum of 3, a fourth delta frame drops three and stays alone.
  if (IsKeyframeTileFrame(AData)) {
    FDropped += static_cast<int64_t>(FItems.size());
    FItems.clear();
  } else if (static_cast<int32_t>(FItems.size()) >= FMaxCount) {
    FDropped += static_cast<int64_t>(FItems.size());
    FItems.clear();
    overflow = true;
  }
  FItems.push_back(std::move(AData));
  return overflow;
}

std::vector<TBytes> TqxTileFrameBacklog::TakeAll() {
  // The frames are moved out and the backlog is left empty.
  std::vector<TBytes> r(std::make_move_iterator(FItems.begin()), std::make_move_iterator(FItems.end()));
  FItems.clear();
  return r;
}

TBytes EncodeTileFrame(const TqxTileGrid& AGrid, IqxTileEncoder& AEncoder, const TqxPixelSurface& ASurface,
                       const std::vector<int32_t>& ATiles, bool AKeyframe, int32_t AEncodedWidth,
                       int32_t AEncodedHeight, int64_t& ADirtyArea) {
  ADirtyArea = 0;
  // The header carries the encoded size, while the tile rectangles come from the grid's own
  // geometry.
  TqxTileFrameWriter writer(AKeyframe, AGrid.TileSize(), AEncodedWidth, AEncodedHeight, AGrid.Columns(), AGrid.Rows());
  for (int32_t i : ATiles) {
    const TRect r = AGrid.TileRect(i);
    writer.AddTile(i, AEncoder.EncodeTile(ASurface, r));
    // Edge tiles add their clipped area, so ADirtyArea is the number of pixels actually encoded.
    ADirtyArea += static_cast<int64_t>(r.Width()) * r.Height();
  }
  return writer.TakeBytes();
}

}  // namespace qx
