/*
 * Tests the host image module, which keeps decoded agent pictures by name and picks one at random,
 * a brand picture, or the picture for one technician. One further test covers the closure queue's
 * wake-and-drain order. Module builds a seeded module with a decoder that accepts anything
 * starting with PIC, and it adds every given name with the same picture.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/main_queue.h"
#include "host/host_images.h"

using namespace qx;

namespace {

class TFakePicture : public IqxPicture {
 public:
  int Width() const override { return 1; }
  int Height() const override { return 1; }
};

// Reads anything that starts with "PIC".
std::shared_ptr<IqxPicture> Decode(const TBytes& ABytes, std::string& AError) {
  // Only the first three bytes decide; shorter input gets an error text.
  if (ABytes.size() >= 3 && TextOf(TBytes(ABytes.begin(), ABytes.begin() + 3)) == "PIC")
    return std::make_shared<TFakePicture>();
  AError = "kein Bild";
  return nullptr;
}

const TBytes kPicture = BytesOf("PIC1");

TmodHostImagesModule Module(const std::vector<std::string>& ANames, uint32_t ASeed = 1) {
  TmodHostImagesModule m(Decode, ASeed);
  std::string error;
  for (const auto& n : ANames) EXPECT_TRUE(m.AddAgent(n, kPicture, error)) << n;
  return m;
}

}  // namespace

TEST(HostImages, RandomChoiceSkipsTechnicianPictures) {
  auto m = Module({"agent-maier", "freundliche_beraterin_mit_headset", "Agent-gross", "ruhiger_berater_mit_headset",
                   "agentin_ohne_trennstrich"});
  std::map<std::string, int> seen;
  // Names starting with lowercase "agent-" are technician pictures and are never drawn. Over 400
  // draws the three remaining names should each get more than 80.
  for (int i = 0; i < 400; ++i) ++seen[m.RandomAgentName()];
  EXPECT_EQ(seen.count("agent-maier"), 0u);
  EXPECT_EQ(seen.count("agentin_ohne_trennstrich"), 0u);
  EXPECT_EQ(seen.size(), 3u);  // "Agent-gross" counts: the rule is case-sensitive
  for (const auto& s : seen) EXPECT_GT(s.second, 80) << s.first;

  EXPECT_EQ(Module({}).RandomAgentName(), "");
  // When only technician pictures exist, the random choice returns an empty name.
  EXPECT_EQ(Module({"agent-a", "agent-b"}).RandomAgentName(), "");  // ends instead of drawing forever
}

TEST(HostImages, BrandAgentIsAlwaysChosen) {
  auto m = Module({"freundliche_beraterin_mit_headset", "ruhiger_berater_mit_headset"});
  // Empty bytes and bytes the decoder refuses do not set a brand picture.
  EXPECT_FALSE(m.UseBrandAgent({}));
  EXPECT_FALSE(m.UseBrandAgent(BytesOf("GIF89a")));
  EXPECT_EQ(m.Agent("kundenkonfiguration"), nullptr);
  EXPECT_EQ(m.BrandAgentName(), "");
  ASSERT_TRUE(m.UseBrandAgent(kPicture));
  EXPECT_EQ(m.BrandAgentName(), "kundenkonfiguration");
  EXPECT_NE(m.Agent("kundenkonfiguration"), nullptr);
  // Once a brand picture is set, it replaces the random choice on every draw.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(m.RandomAgentName(), "kundenkonfiguration");
}

TEST(HostImages, PictureForOneTechnician) {
  auto m = Module({"agent-jmeier", "beraterin_mit_headset"});
  // The operator name is trimmed and matched without case against the part after "agent-". Near
  // misses, blanks and names without the prefix give an empty result.
  EXPECT_EQ(m.AgentNameForOperator("  JMeier "), "agent-jmeier");
  EXPECT_EQ(m.AgentNameForOperator("jmeier2"), "");
  EXPECT_EQ(m.AgentNameForOperator("   "), "");
  EXPECT_EQ(m.AgentNameForOperator("beraterin_mit_headset"), "");
}

TEST(MainQueue, DrainRunsInOrderAndLeavesLaterWorkForTheNextWake) {
  int wakes = 0;
  // Each non-null Queue wakes once: a and b give 2, and c, queued while draining, gives the third.
  TqxClosureQueue q([&] { ++wakes; });
  std::string order;
  q.Queue([&] {
    order += "a";
    q.Queue([&] { order += "c"; });
  });
  q.Queue([&] { order += "b"; });
  q.Queue(nullptr);
  EXPECT_EQ(wakes, 2);
  // Drain runs only what was queued before it began, so c waits for the second Drain.
  EXPECT_EQ(q.Drain(), 2u);
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(q.Drain(), 1u);
  EXPECT_EQ(order, "abc");
}
