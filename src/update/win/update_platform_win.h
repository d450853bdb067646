#pragma once
#include <string>

#include "update/update_platform.h"

namespace qx {

// The self-update's system side on Windows: Authenticode through the trust provider,
// version resources, process start and wait.
class TqxWinUpdatePlatform : public IqxUpdatePlatform {
 public:
  // The maker's register number and two-letter country code, as in its signing certificate.
  TqxWinUpdatePlatform(std::string ARegisterNumber, std::string ACountry);

  std::string ProgramFile() override;
  std::string RunningVersion() override;
  std::string FileVersion(const std::string& AFile) override;
  bool VerifySignature(const std::string& AFile, std::string& AError, std::string& ANotice) override;
  bool CheckBrandCompatible(const std::string& ANewFile, const std::string& AInstalledFile,
                            std::string& AError) override;
  std::string DownloadFolder() override;
  uint32_t ProcessId() override;
  std::vector<std::string> Arguments() override;
  bool StartProgram(const std::string& AProgram, const std::string& AArguments, std::string& AError) override;
  void WaitForProcessEnd(uint32_t AProcessId, int ATimeoutMs) override;

 private:
  std::string FRegisterNumber;
  std::string FCountry;
};

// The trust provider's verdict on the file and, when it has one, its signer's subject
// attributes (organisation, serial number, country). Returns the provider's result code.
uint32_t ReadAuthenticodeSigner(const std::string& AFile, bool& AHasSigner, std::string& AOrganisation,
                                std::string& ASerialNumber, std::string& ACountry);

}  // namespace qx
