// The clipboard between the user's PC under wine and a technician with the real qxviewer
// through the real qxgateway. Wine shares its clipboard with the X server, so the test
// looks at and writes the user's clipboard from outside with xclip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "peer_process.h"
#include "screen/posix/png_reader.h"
#include "screen/posix/png_writer.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/hash.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

std::string Sha256Hex(const std::string& AFile) {
  TBytes data;
  if (!ReadFileBytes(AFile, data)) return "missing " + AFile;
  std::string r;
  for (uint8_t b : Sha256(data)) r += Format("%.2x", b);
  return r;
}

// A BMP file as wine offers CF_DIB to X: 24 or 32 bits, bottom-up or top-down.
bool TryDecodeBmp(const TBytes& ABmp, TqxPicture& APicture) {
  if (ABmp.size() < 54 || ABmp[0] != 'B' || ABmp[1] != 'M') return false;
  const auto u32 = [&](size_t AAt) {
    return uint32_t(ABmp[AAt]) | ABmp[AAt + 1] << 8 | ABmp[AAt + 2] << 16 | uint32_t(ABmp[AAt + 3]) << 24;
  };
  const uint32_t offset = u32(10);
  const int32_t width = int32_t(u32(18)), height = int32_t(u32(22));
  const int bits = ABmp[28] | ABmp[29] << 8;
  if (width <= 0 || height == 0 || (bits != 24 && bits != 32)) return false;
  const int32_t rows = height < 0 ? -height : height;
  const size_t stride = (size_t(width) * bits / 8 + 3) & ~size_t(3);
  if (offset + stride * rows > ABmp.size()) return false;
  APicture.Resize(width, rows);
  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* line = ABmp.data() + offset + stride * (height < 0 ? y : rows - 1 - y);
    for (int32_t x = 0; x < width; ++x)
      std::memcpy(APicture.Pixels.data() + (size_t(y) * width + x) * 4, line + size_t(x) * bits / 8, 3);
  }
  return true;
}

// "file:///%2f..." lines as paths.
std::vector<std::string> DecodeUriList(const std::string& AList) {
  std::vector<std::string> r;
  size_t start = 0;
  while (start < AList.size()) {
    size_t end = AList.find_first_of("\r\n", start);
    if (end == std::string::npos) end = AList.size();
    std::string line = AList.substr(start, end - start), path;
    start = end + 1;
    if (!line.starts_with("file://")) continue;
    for (size_t i = 7; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size()) {
        path += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += line[i];
      }
    }
    r.push_back(path);
  }
  return r;
}

bool HaveXclip() { return ::access(FindProgram("xclip").c_str(), X_OK) == 0; }

// The X clipboard as one target's bytes (empty when nobody offers it).
TBytes XClipboard(const std::string& ATarget, const std::string& AScratch) {
  ::unlink(AScratch.c_str());
  TPeerProcess xclip(FindProgram("sh"),
                     {"-c", "xclip -selection clipboard -o -t '" + ATarget + "' > '" + AScratch + "'"});
  xclip.Wait(kStepMs);
  TBytes b;
  ReadFileBytes(AScratch, b);
  return b;
}

class ClipboardEndToEnd : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::unique_ptr<TGatewayProcess> Gateway;
  std::unique_ptr<TWineHost> Host;

  std::string Start() {
    Gateway = std::make_unique<TGatewayProcess>();
    const std::string ini = Dir.File("host.ini");
    EXPECT_TRUE(
        WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=" + Gateway->Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                                    "\r\nApiSecret=" + TGatewayProcess::kApiSecret + "\r\n")));
    Host = std::make_unique<TWineHost>(ini, std::vector<std::string>{"-AUTORUN"});
    if (!WaitUntil([&] { return !GatewaySessions(Gateway->Process()).empty(); }, kStartMs)) {
      ADD_FAILURE() << "the host did not register\n" << Gateway->Process().Output();
      return {};
    }
    return GatewaySessions(Gateway->Process()).back();
  }

  std::unique_ptr<TPeerProcess> Technician(const std::string& ASession, const std::string& AScript) {
    return StartViewer(Args(Gateway->ViewerArgs(), {"--join", ASession, "--role", "controller"}), AScript);
  }

  void TearDown() override {
    if (Host) {
      Host->Process().Signal(SIGKILL);
      Host->Process().Wait(kStepMs);
    }
  }
};

}  // namespace

TEST_F(ClipboardEndToEnd, TextsBothWaysAPictureToTheUserAndFilesBothWays) {
  if (!HaveXclip()) GTEST_SKIP() << "xclip is not installed (scripts/setup installs it)";
  const std::string session = Start();
  ASSERT_FALSE(session.empty());

  // A picture the technician copied: 3 x 2 known pixels.
  TqxPicture source;
  source.Resize(3, 2);
  const uint32_t colours[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x123456};
  for (int i = 0; i < 6; ++i) {
    source.Pixels[i * 4] = uint8_t(colours[i]);
    source.Pixels[i * 4 + 1] = uint8_t(colours[i] >> 8);
    source.Pixels[i * 4 + 2] = uint8_t(colours[i] >> 16);
  }
  const std::string png = Dir.File("kopiert.png");
  std::string error;
  ASSERT_TRUE(TryWritePngFile(png, source.Surface(), error)) << error;
  ASSERT_TRUE(WriteFileBytes(Dir.File("vom Techniker.txt"), BytesOf("Anleitung")));
  ASSERT_TRUE(WriteFileBytes(Dir.File("zweite.txt"), BytesOf("Nachtrag")));

  const std::string fromTechnician = "Passwort: Grüße 😀 vom Techniker";
  const std::string fromUser = "Rückmeldung vom Kunden ✓";
  const std::string script =
      "wait state=running\nwait secure\n"
      "clip-send text=\"" +
      fromTechnician +
      "\" html=\"<b>fett</b>\"\n"
      "expect-clip text=\"" +
      fromUser +
      "\" timeout=120\n"
      "clip-send-image file=\"" +
      png +
      "\"\n"
      "mark text=image-sent\n"
      "expect-clip files=2 timeout=120\n"
      "clip-send-files files=\"" +
      Dir.File("vom Techniker.txt") + "|" + Dir.File("zweite.txt") + "\"\n" + "expect-clip image timeout=120\n";
  auto technician = Technician(session, script);

  // The technician's text lands on the user's clipboard, which X shares.
  const std::string scratch = Dir.File("x.out");
  std::string seen;
  EXPECT_TRUE(WaitUntil([&] { return (seen = TextOf(XClipboard("UTF8_STRING", scratch))) == fromTechnician; }, 90000))
      << "X clipboard: " << seen << "\n"
      << technician->Output();

  // Text the user copies (X takes the selection) reaches the technician.
  TPeerProcess copy(FindProgram("xclip"), {"-selection", "clipboard", "-i", "-quiet"}, fromUser);
  ASSERT_TRUE(technician->WaitForEvent(
      [&](const IJSONObject& e) {
        return e.GetSDefault("event", "") == "clip" && e.GetSDefault("text", "") == fromUser;
      },
      90000))
      << technician->Output();
  copy.Signal(SIGTERM);
  copy.Wait(kStepMs);

  // The picture becomes a bitmap on the user's clipboard; X reads it as a picture with
  // the same pixels.
  ASSERT_TRUE(technician->WaitForEvent("mark", 90000)) << technician->Output();
  TqxPicture got;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const char* target : {"image/png", "image/bmp"}) {
          const TBytes data = XClipboard(target, scratch);
          std::string e;
          if (std::string(target) == "image/png" ? TryDecodePng(data, got, e) : TryDecodeBmp(data, got)) {
            std::cout << "picture on the X clipboard as " << target << "\n";
            return true;
          }
        }
        return false;
      },
      60000))
      << "X offers: " << TextOf(XClipboard("TARGETS", scratch)) << "\n"
      << technician->Output();
  ASSERT_EQ(got.Width, 3);
  ASSERT_EQ(got.Height, 2);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(uint32_t(got.Pixels[i * 4 + 2]) << 16 | uint32_t(got.Pixels[i * 4 + 1]) << 8 | got.Pixels[i * 4],
              colours[i])
        << i;
  // No bounce: the technician got nothing back but the user's own text.
  EXPECT_EQ(technician->CountEvents([](const IJSONObject& e) { return e.GetSDefault("event", "") == "clip"; }), 1u)
      << technician->Output();

  // Files the user copies in Explorer reach the technician as one group, unchanged.
  const std::string first = Dir.File("Bericht März.txt"), second = Dir.File("daten.bin");
  TBytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(WriteFileBytes(first, BytesOf("Bericht über den Fehler")));
  ASSERT_TRUE(WriteFileBytes(second, big));
  ASSERT_TRUE(Host->Probe({"copy-files", WinePath(first), WinePath(second)}));
  PJSON files = technician->WaitForEvent(
      [](const IJSONObject& e) { return e.GetSDefault("event", "") == "clip" && e.GetSDefault("kind", "") == "files"; },
      120000);
  ASSERT_TRUE(files) << technician->Output();
  PJSON list = files->GetN("files");
  ASSERT_TRUE(list && list->Length() == 2) << files->AsJSON(false);
  std::vector<std::string> hashes, expected = {Sha256Hex(first), Sha256Hex(second)};
  for (size_t i = 0; i < 2; ++i) hashes.push_back(Sha256Hex(list->Item(i)->AsText()));
  std::sort(hashes.begin(), hashes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);
  // The technician's files become the user's copied files, kept in the host's own
  // clipboard folder: X sees them as a URI list (wine escapes every character).
  std::vector<std::string> paths;
  EXPECT_TRUE(WaitUntil(
      [&] {
        paths = DecodeUriList(TextOf(XClipboard("text/uri-list", scratch)));
        return paths.size() == 2;
      },
      60000))
      << "X offers: " << TextOf(XClipboard("TARGETS", scratch));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0].find("/Fernwartung-Zwischenablage/"), std::string::npos) << paths[0];
  EXPECT_TRUE(paths[0].ends_with("/vom Techniker.txt")) << paths[0];
  TBytes data;
  EXPECT_TRUE(ReadFileBytes(paths[0], data) && TextOf(data) == "Anleitung") << paths[0];
  EXPECT_TRUE(ReadFileBytes(paths[1], data) && TextOf(data) == "Nachtrag") << paths[1];

  // A picture the user copies reaches the technician as a PNG with the same pixels.
  // X programs offer pictures as PNG or BMP; wine 8 takes in the BMP form.
  const std::string bmp = Dir.File("kopiert.bmp");
  {
    TBytes b(54 + 2 * 12, 0);
    const auto put = [&](size_t AAt, uint32_t AValue) {
      for (int k = 0; k < 4; ++k) b[AAt + k] = uint8_t(AValue >> (8 * k));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, uint32_t(b.size()));
    put(10, 54);
    put(14, 40);
    put(18, 3);
    put(22, 2);
    b[26] = 1, b[28] = 24;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        uint8_t* p = b.data() + 54 + (1 - y) * 12 + x * 3;  // bottom-up, rows of 12 bytes
        p[0] = uint8_t(colours[y * 3 + x]), p[1] = uint8_t(colours[y * 3 + x] >> 8),
        p[2] = uint8_t(colours[y * 3 + x] >> 16);
      }
    ASSERT_TRUE(WriteFileBytes(bmp, b));
  }
  TPeerProcess copyImage(FindProgram("xclip"), {"-selection", "clipboard", "-t", "image/bmp", "-i", "-quiet", bmp});
  PJSON image = technician->WaitForEvent(
      [](const IJSONObject& e) { return e.GetSDefault("event", "") == "clip" && e.GetSDefault("kind", "") == "image"; },
      120000);
  ASSERT_TRUE(image) << technician->Output();
  TqxPicture received;
  ASSERT_TRUE(TryReadPngFile(image->GetN("files")->Item(0)->AsText(), received, error)) << error;
  ASSERT_EQ(received.Width, 3);
  ASSERT_EQ(received.Height, 2);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(
        uint32_t(received.Pixels[i * 4 + 2]) << 16 | uint32_t(received.Pixels[i * 4 + 1]) << 8 | received.Pixels[i * 4],
        colours[i])
        << i;
  ExpectSuccess(*technician, "technician", 120000);
}
