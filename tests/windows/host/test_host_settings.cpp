/*
 * Checks the host's Windows settings layer against the real system. A file-based profile reader is
 * compared key by key with the in-memory reader, and host flags are read and written under the
 * current user's registry key. The single-instance mutex is checked for sharing by name and for
 * its access list. Brand configuration is loaded from other program files, and the built-in agent
 * pictures are decoded from the host program's resources. Registry tests put back the values they
 * touch through a guard object, and file tests work inside a temporary directory.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/win/win_text.h"
#include "host/host_config.h"
#include "host/win/brand_resource.h"
#include "host/win/gdiplus_picture.h"
#include "host/win/host_settings.h"
#include "host/win/instance_guard.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;

namespace {

// The build hands over paths of the build machine; wine shows its root as drive Z:.
std::string WinePath(std::string APath) {
  // Turns every forward slash into a backslash before the drive is prefixed, so /build/host.exe
  // becomes Z:\build\host.exe.
  for (char& c : APath)
    if (c == '/') c = '\\';
  return "Z:" + APath;
}

void WriteText(const std::string& AFile, const std::string& AText) {
  ASSERT_TRUE(WriteFileBytes(AFile, BytesOf(AText)));
}

// Saves the host key's values and puts them back afterwards.
class TRegistryGuard {
 public:
  TRegistryGuard() {
    // Reads the two values in a fixed order; the destructor walks its own array of the same names
    // by index, so both lists must keep the same order.
    for (const char* name : {kRegistryLogFile, kRegistryCaptureGdiOnly}) FSaved.push_back(Read(name));
  }
  ~TRegistryGuard() {
    const char* names[] = {kRegistryLogFile, kRegistryCaptureGdiOnly};
    for (size_t i = 0; i < FSaved.size(); ++i) {
      // A value that existed is written back as a flag, so any nonzero DWORD returns as whatever
      // the writer stores for true; a value that was absent, or held another type, is deleted.
      if (FSaved[i].present)
        WriteHostRegistryFlag(names[i], FSaved[i].value != 0);
      else
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kHostRegistryKey, WideFromUtf8(names[i]).c_str());
    }
  }

 private:
  struct TSaved {
    bool present = false;
    DWORD value = 0;
  };
  static TSaved Read(const char* AName) {
    TSaved s;
    // RegGetValueW needs the buffer size on entry; with RRF_RT_REG_DWORD it fails for a missing
    // value and for one of another type, and both leave present false.
    DWORD size = sizeof s.value;
    s.present = RegGetValueW(HKEY_CURRENT_USER, kHostRegistryKey, WideFromUtf8(AName).c_str(), RRF_RT_REG_DWORD,
                             nullptr, &s.value, &size) == ERROR_SUCCESS;
    return s;
  }
  std::vector<TSaved> FSaved;
};

}  // namespace

TEST(HostSettings, ProfileReaderAgreesWithTheTestReader) {
  test::TTempDir dir;
  // Both readers must treat these cases alike: padding around a value, a quoted value, an empty
  // value, a second section whose name differs only in case, a negative number, a list with empty
  // entries, a 600-character value and dotted section names.
  const std::string text =
      "[Gateway]\r\nUrl =  https://gw.example/remote  \r\nApiKey=\"quoted key\"\r\nApiSecret=\r\n"
      "[gateway]\r\nApiSecret=second-section\r\n"
      "[Video]\r\nJpegQuality=70\r\nTileSize=-5\r\n"
      "[Files]\r\nSharedFolders=C:\\A; ;C:\\B\r\nUploadFolder=" +
      std::string(600, 'u') +
      "\r\n"
      "[Gateways]\r\nSites= Nord ;; Sued\r\n[Gateway.Nord]\r\nUrl=https://nord.example\r\n";
  const std::string file = dir.File("host.ini");
  WriteText(file, text);
  TqxPrivateProfileIni real(file);
  TqxMemIniFile mem(text);
  // Some pairs use other letter case, and some name a missing key or section, where both readers
  // must fall back to the default.
  const std::pair<const char*, const char*> keys[] = {
      {"Gateway", "Url"},    {"GATEWAY", "apikey"},      {"Gateway", "ApiSecret"},  {"Gateway", "Missing"},
      {"Video", "TileSize"}, {"Files", "SharedFolders"}, {"Files", "UploadFolder"}, {"Gateways", "Sites"},
      {"Nowhere", "Url"},    {"Gateway.Nord", "Url"},    {"Gateway.Sued", "Url"},
  };
  for (const auto& [section, key] : keys)
    EXPECT_EQ(real.ReadString(section, key, "<default>"), mem.ReadString(section, key, "<default>"))
        << section << "/" << key;
  EXPECT_EQ(real.ReadString("Files", "UploadFolder", "").size(), 600u);

  // A file that does not exist reads as defaults rather than failing.
  TqxPrivateProfileIni missing(dir.File("none.ini"));
  EXPECT_EQ(missing.ReadString("Gateway", "Url", "d"), "d");
  real.WriteString("Connection", "AutoReconnect", "1");
  // A fresh reader on the same file proves that the write reached the disk and not just this
  // object.
  EXPECT_EQ(TqxPrivateProfileIni(file).ReadString("Connection", "AutoReconnect", ""), "1");
}

TEST(HostSettings, RegistryFlagsUnderTheHostKey) {
  TRegistryGuard guard;
  // Deleting the value first means the default decides both reads that follow.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kHostRegistryKey, L"LogFile");
  EXPECT_FALSE(ReadHostRegistryFlag(kRegistryLogFile, false));
  EXPECT_TRUE(ReadHostRegistryFlag(kRegistryLogFile, true));
  WriteLogFileFlag(true);
  EXPECT_TRUE(ReadHostRegistryFlag(kRegistryLogFile, false));
  DWORD value = 0, size = sizeof value;
  // The key path is spelled out here, so the constant's value is checked along with the flag,
  // which must be stored as DWORD 1.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\velmora\\Fernwartung\\Host", L"LogFile", RRF_RT_REG_DWORD,
                         nullptr, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  WriteLogFileFlag(false);
  EXPECT_FALSE(ReadHostRegistryFlag(kRegistryLogFile, true));

  // A value of another type reads as the default.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kHostRegistryKey, L"CaptureGdiOnly", REG_SZ, L"1", 4), ERROR_SUCCESS);
  EXPECT_FALSE(ReadHostRegistryFlag(kRegistryCaptureGdiOnly, false));
  // Any nonzero DWORD counts as true, so 7 reads as set.
  value = 7;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kHostRegistryKey, L"CaptureGdiOnly", REG_DWORD, &value, sizeof value),
            ERROR_SUCCESS);
  EXPECT_TRUE(ReadHostRegistryFlag(kRegistryCaptureGdiOnly, false));

  // The store the window uses reads the same values.
  TqxWinHostSettingsStore store;
  EXPECT_TRUE(store.ReadHostRegistryFlag(kRegistryCaptureGdiOnly, false));
  store.WriteLogFileFlag(true);
  EXPECT_TRUE(ReadHostRegistryFlag(kRegistryLogFile, false));
}

TEST(HostSettings, InstanceMutexIsSharedAndProtected) {
  // The process id makes the name unique per run, so parallel test processes do not share a mutex.
  const std::wstring name = L"Local\\quandor.Fernwartung.Host.Test." + std::to_wstring(GetCurrentProcessId());
  TqxInstanceMutex first = CreateInstanceMutex(name.c_str());
  ASSERT_NE(first.Handle, nullptr);
  EXPECT_FALSE(first.AlreadyExisted);
  TqxInstanceMutex second = CreateInstanceMutex(name.c_str());
  ASSERT_NE(second.Handle, nullptr);
  EXPECT_TRUE(second.AlreadyExisted);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // GetSecurityInfo allocates the descriptor with the DACL inside it, so dacl stays valid only
  // until descriptor is freed after the loop.
  ASSERT_EQ(GetSecurityInfo(first.Handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  std::vector<std::wstring> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &text));
    sids.push_back(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  // The list compares in order and must hold exactly LocalSystem, the built-in Administrators
  // group and interactive users.
  EXPECT_EQ(sids, (std::vector<std::wstring>{L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-4"}));
  CloseHandle(second.Handle);
  CloseHandle(first.Handle);

  EXPECT_NE(ActivationMessage(), 0u);
  // Registering the same message name returns the same id in any process, so the host and other
  // processes agree on it; zero would mean registration failed.
  EXPECT_EQ(ActivationMessage(), RegisterWindowMessageW(L"quandor.Fernwartung.Host.Activate"));
}

TEST(HostSettings, CustomerConfigurationOfOtherProgramFiles) {
  const std::string general = WinePath(QX_HOST_EXE), customer = WinePath(QX_CUSTOMER_EXE),
                    broken = WinePath(QX_BROKEN_EXE);
  TqxBrandConfig c;
  std::string error;
  // The general program carries no customer configuration, the customer program a valid one, and
  // the broken program one that fails validation.
  EXPECT_EQ(LoadBrandConfigFromFile(general, c, error), blNone);
  ASSERT_EQ(LoadBrandConfigFromFile(customer, c, error), blValid) << error;
  EXPECT_EQ(c.CustomerId, "acme-test");
  ASSERT_EQ(c.Sites.size(), 3u);
  EXPECT_EQ(c.Sites[2].Name, "Süd");
  EXPECT_EQ(c.ProductName, "Acme Hilfe & Service");
  EXPECT_EQ(LoadBrandConfigFromFile(broken, c, error), blInvalid);
  EXPECT_EQ(error, "Standort 2: bei mehreren Standorten ist \"name\" Pflicht.");

  test::TTempDir dir;
  const std::string text = dir.File("kein-programm.exe");
  WriteText(text, "MZ? nein.");
  // A missing file and a file of plain text both count as invalid, with an error that starts with
  // the fixed prefix naming the file and goes on with a reason.
  for (const std::string& file : {dir.File("fehlt.exe"), text}) {
    EXPECT_EQ(LoadBrandConfigFromFile(file, c, error), blInvalid);
    const std::string prefix = "Die Datei " + file + " lässt sich nicht als Programm lesen: ";
    // rfind with start 0 can only match at the beginning, so a result of 0 means the error starts
    // with the prefix.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size()) << error;
  }

  // The first argument is the new program and the second the installed one, as the message below
  // shows for a customer program over the general one; the same kind on both sides passes.
  EXPECT_TRUE(CheckBrandCompatible(customer, customer, error)) << error;
  EXPECT_TRUE(CheckBrandCompatible(general, general, error)) << error;
  EXPECT_FALSE(CheckBrandCompatible(customer, general, error));
  EXPECT_EQ(
      error,
      "Die neue Fassung gehört nicht zu dieser Installation (neu: Kunde acme-test, installiert: allgemeine Fassung "
      "von velmora).");
  EXPECT_FALSE(CheckBrandCompatible(general, customer, error));
  EXPECT_FALSE(CheckBrandCompatible(broken, general, error));
  EXPECT_EQ(error,
            "Die Kundenkonfiguration der neuen Fassung ist ungültig: Standort 2: bei mehreren Standorten ist \"name\" "
            "Pflicht.");
  EXPECT_TRUE(CheckBrandCompatible(general, dir.File("fehlt.exe"), error)) << error;  // absent counts as general

  // This test program has no customer configuration and no version information.
  EXPECT_EQ(LoadBrandConfig(c, error), blNone);
  EXPECT_EQ(BrandProductName(), "velmora Fernwartung");
  EXPECT_TRUE(ReadBrandResource("QXCONFIG").empty());
  EXPECT_EQ(FileVersionText(general, "0.0.0.0"), QX_HOST_VERSION);
  // This program has no version resource, so the first call takes the default it is given.
  EXPECT_EQ(AppVersion("9.9.9.9"), "9.9.9.9");
  EXPECT_EQ(AppVersion("1.1.1.1"), "9.9.9.9");  // the first answer stays
}

TEST(HostSettings, BuiltInAgentPictures) {
  // Loading as data file and image resource maps the program for its resources only, without
  // running any of its code.
  HMODULE module = LoadLibraryExW(WideFromUtf8(WinePath(QX_HOST_EXE)).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  TmodHostImagesModule images(DecodeGdiPlusPicture, 3);
  EXPECT_EQ(LoadBuiltInAgents(module, images), 17);
  FreeLibrary(module);
  const auto names = images.AgentNames();
  ASSERT_EQ(names.size(), 17u);
  for (const auto& n : names) {
    EXPECT_NE(n.rfind("agent", 0), 0u) << n;
    EXPECT_NE(n.find("headset"), std::string::npos) << n;
    auto picture = images.Agent(n);
    ASSERT_NE(picture, nullptr) << n;
    // Width and height must stand in the ratio 193:228, so a 193 by 228 or 386 by 456 picture
    // passes while a square one fails.
    EXPECT_EQ(picture->Width() * 228, picture->Height() * 193) << n;  // the welcome panel's proportions
  }
  EXPECT_FALSE(images.RandomAgentName().empty());

  std::string error;
  // Bytes that are not a picture give no object and a nonempty error.
  EXPECT_EQ(DecodeGdiPlusPicture(BytesOf("Dies ist kein Bild."), error), nullptr);
  EXPECT_FALSE(error.empty());
}
