#pragma once

namespace qx {

// The peers build and parse bodies of several hundred KiB per request. glibc hands such
// blocks back to the system on every free and the next request faults every page in again,
// which costs more than the work on the bytes (measured: a 256 KiB relay body took 2.7 ms
// to write instead of 0.4 ms). Freed memory is kept for reuse instead; the process keeps
// its peak size. Call once at start-up; a no-op outside glibc.
void qxKeepFreedMemoryForReuse();

}  // namespace qx
