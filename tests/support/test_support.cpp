/*
 * Provides test helpers: a temporary folder made on construction and removed on destruction, and
 * random bytes and byte mutations drawn from a caller-owned mt19937, so a seed repeats a run. Off
 * Windows, RunningUnderWine is always false.
 */
#include "test_support.h"

#include <filesystem>

#include "utils/file_io.h"

namespace qx::test {

#ifndef _WIN32
bool RunningUnderWine() { return false; }
#endif

TTempDir::TTempDir() {
  // The process-wide counter keeps two folders in one process apart even if random_device repeats
  // a value.
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto base =
      std::filesystem::temp_directory_path() / ("qxtest-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(base);
  FPath = Utf8FromPath(base);
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload lets a failed removal pass silently instead of throwing from the
  // destructor.
  std::filesystem::remove_all(PathFromUtf8(FPath), ec);
}

std::string TTempDir::File(const std::string& AName) const {
  return Utf8FromPath(PathFromUtf8(FPath) / PathFromUtf8(AName));
}

TBytes RandomTestBytes(std::mt19937& ARng, size_t AMaxSize) {
  // The length is drawn from 0 to AMaxSize inclusive, so an empty result is possible.
  std::uniform_int_distribution<size_t> len(0, AMaxSize);
  TBytes r(len(ARng));
  for (auto& b : r) b = static_cast<uint8_t>(ARng());
  return r;
}

TBytes Mutate(std::mt19937& ARng, TBytes AInput) {
  int edits = 1 + static_cast<int>(ARng() % 4);
  for (int i = 0; i < edits; ++i) {
    // On empty input `at` is 0 and only the insert case changes anything.
    size_t at = AInput.empty() ? 0 : ARng() % AInput.size();
    switch (ARng() % 4) {
      case 0:
        if (!AInput.empty()) AInput[at] ^= static_cast<uint8_t>(1u << (ARng() % 8));
        break;
      case 1: AInput.insert(AInput.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(ARng())); break;
      case 2:
        if (!AInput.empty()) AInput.erase(AInput.begin() + static_cast<ptrdiff_t>(at));
        break;
      default:
        if (!AInput.empty()) AInput[at] = static_cast<uint8_t>(ARng());
        break;
    }
  }
  return AInput;
}

}  // namespace qx::test
