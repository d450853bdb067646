#pragma once
#include <string>

#include "diagnostics/diag_collectors.h"

namespace qx {

// The Win32 collectors: each reads the PC and hands what it found to the portable rules.
// All run on a collector thread of their own and keep nothing beyond one Collect call.

class TqxSysInfoCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("sysinfo", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

class TqxEventLogCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("eventlog", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

class TqxAppsCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("apps", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

class TqxNetCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("net", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

class TqxDisksCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("disks", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

class TqxProcessesCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("processes", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

class TqxServicesCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("services", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

class TqxHotfixesCollector : public TqxCollectorBase {
 public:
  using TqxCollectorBase::TqxCollectorBase;
  std::string Describe() override { return DiagDescribe("hotfixes", FConfig); }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override;
};

// Registers the nine collector types with their titles (once per process is enough;
// repeating it replaces the registrations).
void RegisterDiagCollectors();

// Name resolution, then a non-blocking connect to each address in turn (Winsock must be
// started).
TqxProbeResult ProbeTarget(const std::string& AHost, int APort, int ATimeoutMs);

// The uninstall entries of HKLM (64- and 32-bit views) and HKCU, unsorted.
std::vector<TqxAppInfo> ReadInstalledApps();

}  // namespace qx
