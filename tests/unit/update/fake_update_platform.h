/*
 * Stands in for the update platform so a test decides every outside answer. Program path, running
 * version, download folder and arguments come straight from public fields. File versions are
 * looked up by a file's whole content. Signature and brand checks fail exactly when their error
 * field is non-empty. Starts are either refused or recorded in Started, and waits are recorded in
 * WaitedFor for the test to inspect afterwards.
 */
#pragma once
#include <map>
#include <string>
#include <vector>

#include "update/update_platform.h"
#include "utils/file_io.h"

namespace qx::test {

// Versions, signature verdicts and process starts as a test wants them.
class TFakeUpdatePlatform : public IqxUpdatePlatform {
 public:
  std::string Program;
  std::string Running = "1.0.0.0";
  std::map<std::string, std::string> Versions;  // by file content
  std::string SignatureError;
  std::string SignatureNotice;
  std::string BrandError;
  std::string Folder;
  std::vector<std::string> Args;
  bool StartFails = false;
  std::vector<std::string> Started;
  std::vector<uint32_t> WaitedFor;

  std::string ProgramFile() override { return Program; }
  std::string RunningVersion() override { return Running; }
  std::string FileVersion(const std::string& AFile) override {
    TBytes bytes;
    if (!ReadFileBytes(AFile, bytes)) return "0.0.0.0";
    // The map key is the full file text, so a file holding "new program" reports whatever version
    // the test mapped to it; unreadable or unmapped files report 0.0.0.0.
    auto it = Versions.find(std::string(bytes.begin(), bytes.end()));
    return it == Versions.end() ? "0.0.0.0" : it->second;
  }
  bool VerifySignature(const std::string&, std::string& AError, std::string& ANotice) override {
    AError = SignatureError;
    ANotice = SignatureNotice;
    return SignatureError.empty();
  }
  bool CheckBrandCompatible(const std::string&, const std::string&, std::string& AError) override {
    AError = BrandError;
    return BrandError.empty();
  }
  std::string DownloadFolder() override { return Folder; }
  // A fixed id, which the agent's tests expect to see again as /updated:4242.
  uint32_t ProcessId() override { return 4242; }
  std::vector<std::string> Arguments() override { return Args; }
  bool StartProgram(const std::string& AProgram, const std::string& AArguments, std::string& AError) override {
    if (StartFails) {
      AError = "Zugriff verweigert";
      return false;
    }
    // Program and arguments are joined with '|' so a test compares one string per start.
    Started.push_back(AProgram + "|" + AArguments);
    return true;
  }
  void WaitForProcessEnd(uint32_t AProcessId, int) override { WaitedFor.push_back(AProcessId); }
};

}  // namespace qx::test
