/*
 * Drives TqxUpdateSchedule one tick per second and records which actions each tick requests, then
 * checks the gate that decides when an update may be offered and the extra restart argument.
 */
#include <gtest/gtest.h>

#include <vector>

#include "update/update_schedule.h"

using namespace qx;

// With updates on, the first check comes at tick 5 and then every 3600 ticks, the confirmation
// comes once at tick 20, and the brand notice comes at tick 1. The second Tick argument turns true
// at tick 30, and offers then come every ten ticks until TakeOffer succeeds at tick 45. With
// updates off there is no check or offer, yet the confirmation still arrives within 30 ticks.
TEST(UpdateSchedule, TicksConfirmOnceCheckHourlyAndOfferEveryTenSeconds) {
  TqxUpdateSchedule schedule;
  std::vector<int64_t> checks, offers, confirms, notices;
  for (int64_t s = 1; s <= 7300; ++s) {
    const TqxUpdateTickActions a = schedule.Tick(true, s >= 30);
    if (a.Check) checks.push_back(s);
    if (a.Offer) offers.push_back(s);
    if (a.Confirm) confirms.push_back(s);
    if (a.LogBrand) notices.push_back(s);
    if (s == 45) {
      EXPECT_TRUE(schedule.TakeOffer({true, false, false, false, false}));
    }
  }
  EXPECT_EQ(checks, (std::vector<int64_t>{5, 3605, 7205}));
  EXPECT_EQ(confirms, std::vector<int64_t>{20});
  EXPECT_EQ(notices, std::vector<int64_t>{1});
  EXPECT_EQ(offers, (std::vector<int64_t>{30, 40})) << "no more tries once offered";

  TqxUpdateSchedule off;
  bool anyCheck = false, confirmed = false;
  for (int s = 1; s <= 30; ++s) {
    const TqxUpdateTickActions a = off.Tick(false, true);
    anyCheck = anyCheck || a.Check || a.Offer;
    confirmed = confirmed || a.Confirm;
  }
  EXPECT_FALSE(anyCheck) << "disabled updates neither check nor offer";
  EXPECT_TRUE(confirmed) << "a fresh update is confirmed even with checks off";
}

// TakeOffer succeeds only with the first flag set and the other four clear, and only once per
// schedule. UpdateRestartExtra gives -AUTORUN only for true, false.
TEST(UpdateSchedule, OfferWaitsForAQuietMomentAndComesOnce) {
  struct TCase {
    const char* what;
    TqxOfferState state;
  };
  const TCase blocked[] = {
      {"nothing ready", {false, false, false, false, false}}, {"technician", {true, true, false, false, false}},
      {"handover", {true, false, true, false, false}},        {"diagnostics", {true, false, false, true, false}},
      {"quitting", {true, false, false, false, true}},
  };
  TqxUpdateSchedule schedule;
  for (const TCase& c : blocked) EXPECT_FALSE(schedule.TakeOffer(c.state)) << c.what;
  EXPECT_TRUE(schedule.TakeOffer({true, false, false, false, false}));
  EXPECT_FALSE(schedule.TakeOffer({true, false, false, false, false}));

  EXPECT_EQ(UpdateRestartExtra(true, false), "-AUTORUN");
  EXPECT_EQ(UpdateRestartExtra(true, true), "");
  EXPECT_EQ(UpdateRestartExtra(false, false), "");
}
