#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// What the self-update needs from the system: the Windows build checks signatures and
// starts processes for real; tests put fakes in.
class IqxUpdatePlatform {
 public:
  virtual ~IqxUpdatePlatform() = default;
  virtual std::string ProgramFile() = 0;
  // The running program's version, "0.0.0.0" without version information.
  virtual std::string RunningVersion() = 0;
  // A file's own version, "0.0.0.0" without version information.
  virtual std::string FileVersion(const std::string& AFile) = 0;
  // Authenticode and the signer's subject; ANotice carries a passed check's remark.
  virtual bool VerifySignature(const std::string& AFile, std::string& AError, std::string& ANotice) = 0;
  virtual bool CheckBrandCompatible(const std::string& ANewFile, const std::string& AInstalledFile,
                                    std::string& AError) = 0;
  // The folder the downloads go to ("qxRemoteUpdate" in the user's temporary folder).
  virtual std::string DownloadFolder() = 0;
  virtual uint32_t ProcessId() = 0;
  // The arguments this process was started with, without the program name.
  virtual std::vector<std::string> Arguments() = 0;
  virtual bool StartProgram(const std::string& AProgram, const std::string& AArguments, std::string& AError) = 0;
  virtual void WaitForProcessEnd(uint32_t AProcessId, int ATimeoutMs) = 0;
};

}  // namespace qx
