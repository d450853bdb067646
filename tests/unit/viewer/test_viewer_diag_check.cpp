/*
 * Unit tests for checking a diagnostics package: TryCheckDiagPackage opens a zip and compares its
 * entries with the manifest and with the areas asked for, and TryCheckDiagStates checks the order
 * of states a diagnostics request went through. Packages are built with DiagPackageEntries and
 * written into a temporary directory, then altered to produce each kind of mismatch.
 */
#include <gtest/gtest.h>

#include "diag_check.h"
#include "diagnostics/diag_package.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// A package as the host writes it, with one collector "sysinfo" and one "net".
std::vector<TqxDiagFile> Package() {
  TqxDiagPackageInput in;
  in.Host = "PC";
  in.CollectedUtc = TDateTime();
  // Each collector gets one section, named by its id, with one file under collectors/<id>/ whose
  // text names the collector.
  for (const char* id : {"sysinfo", "net"}) {
    TqxDiagSection s;
    s.ID = s.TypeName = s.Title = id;
    s.Files = {std::string("collectors/") + id + "/a.txt"};
    in.Sections.push_back(s);
    in.Files.push_back({s.Files[0], BytesOf(std::string("Inhalt von ") + id)});
  }
  return DiagPackageEntries(in);
}

TEST(ViewerDiagCheck, PackageMatchesItsManifestAndTheChosenAreas) {
  TTempDir dir;
  const std::string zip = dir.File("p.zip");
  WriteDiagZip(zip, Package());
  std::string summary, error;
  // The areas asked for may come in any order; an empty list leaves the areas unchecked.
  EXPECT_TRUE(TryCheckDiagPackage(zip, {"net", "sysinfo"}, summary, error)) << error;
  EXPECT_TRUE(TryCheckDiagPackage(zip, {}, summary, error)) << error;
  // Asking for fewer areas than the package holds fails, and the error lists the package's areas
  // in package order.
  EXPECT_FALSE(TryCheckDiagPackage(zip, {"sysinfo"}, summary, error));
  EXPECT_NE(error.find("Bereiche im Paket: sysinfo,net"), std::string::npos) << error;

  // An entry changed after the manifest was written, one missing from it, and no zip at all.
  std::vector<TqxDiagFile> changed = Package();
  // Changing the sysinfo file after the entries were built must be caught, and the error must name
  // that file.
  changed[0].Data.push_back('!');
  WriteDiagZip(zip, changed);
  EXPECT_FALSE(TryCheckDiagPackage(zip, {}, summary, error));
  EXPECT_NE(error.find("collectors/sysinfo/a.txt"), std::string::npos) << error;
  std::vector<TqxDiagFile> extra = Package();
  // An entry added after the entries were built is refused because the manifest does not list it.
  extra.push_back({"fremd.txt", BytesOf("x")});
  WriteDiagZip(zip, extra);
  EXPECT_FALSE(TryCheckDiagPackage(zip, {}, summary, error));
  EXPECT_EQ(error, "fremd.txt steht nicht im Manifest");
  // A file that is not a zip at all must also fail.
  ASSERT_TRUE(WriteFileBytes(zip, BytesOf("kein zip")));
  EXPECT_FALSE(TryCheckDiagPackage(zip, {}, summary, error));
}

TEST(ViewerDiagCheck, StateOrder) {
  const struct {
    std::vector<std::string> States;
    const char* Final;
    bool Ok;
  } cases[] = {
      {{"pending", "collecting", "progress", "progress", "review", "summary", "sent"}, "sent", true},
      {{"pending", "declined"}, "declined", true},
      {{"pending", "collecting", "progress", "declined"}, "declined", true},
      {{"pending", "collecting", "progress", "failed"}, "failed", true},
      {{"declined"}, "declined", true},
      {{"failed"}, "failed", true},
      {{"pending", "collecting", "progress", "failed", "declined"}, "declined", false},
      {{"pending", "review", "summary", "sent"}, "sent", false},
      {{"pending", "collecting", "progress", "review", "sent"}, "sent", false},
      {{"pending", "declined"}, "sent", false},
  };
  // Each case gives the states in order, the final state reported, and whether that pair is valid:
  // declined or failed may end a request early, nothing may follow failed, review needs collecting
  // before it, sent needs review and summary before it, and the final state must equal the last
  // one.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(TryCheckDiagStates(c.States, c.Final, error), c.Ok) << c.States.size() << " " << error;
  }
}

}  // namespace
