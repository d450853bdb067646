#include "files/drag_catch.h"

#include <gtest/gtest.h>

using namespace qx;

// What the catch window saw decides what the technician reads.
TEST(DragCatch, TheReasonFollowsWhatTheCatchWindowSaw) {
  struct TCase {
    bool Entered, Dropped;
    size_t Files;
    std::string Reason;
  } cases[] = {
      {false, false, 0, kDragNotRunning},
      {true, false, 0, kDragNotDropped},
      {true, true, 0, kDragNoFile},  // a text selection, not files
      {true, true, 2, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DragCatchReason(c.Entered, c.Dropped, c.Files), c.Reason) << c.Entered << c.Dropped << c.Files;
}

// An elevated host cannot receive Explorer's drop itself; the technician is told why
// instead of "try again", but only when the helper was not the one who asked.
TEST(DragCatch, AnElevatedHostWithoutItsHelperExplainsWhyNothingCame) {
  EXPECT_EQ(ForwardedDragReason(true, false, 0, kDragNotRunning), kDragElevated);
  EXPECT_EQ(ForwardedDragReason(true, false, 0, kDragNotDropped), kDragElevated);
  EXPECT_EQ(ForwardedDragReason(true, false, 0, kDragNoFile), kDragNoFile);
  EXPECT_EQ(ForwardedDragReason(true, true, 0, kDragNotRunning), kDragNotRunning);
  EXPECT_EQ(ForwardedDragReason(false, false, 0, kDragNotRunning), kDragNotRunning);
  EXPECT_EQ(ForwardedDragReason(true, false, 1, kDragNotRunning), kDragNotRunning);
}

// The pointer alternates between its place and one pixel to the right; an absolute move
// maps the virtual desktop's corners onto 0 and 65535, whatever its origin.
TEST(DragCatch, TheWiggleAndTheAbsoluteMoveAddressTheRightPixels) {
  int32_t x = 0, y = 0;
  for (int32_t n = 0; n < 4; ++n) {
    DragWigglePoint(500, 300, n, x, y);
    EXPECT_EQ(x, 500 + n % 2);
    EXPECT_EQ(y, 300);
  }
  int32_t dx = -1, dy = -1;
  ASSERT_TRUE(AbsoluteMoveCoordinates(-1920, 0, -1920, 0, 3840, 1080, dx, dy));
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
  ASSERT_TRUE(AbsoluteMoveCoordinates(1919, 1079, -1920, 0, 3840, 1080, dx, dy));
  EXPECT_EQ(dx, 65535);
  EXPECT_EQ(dy, 65535);
  ASSERT_TRUE(AbsoluteMoveCoordinates(1, 1, 0, 0, 3, 3, dx, dy));
  EXPECT_EQ(dx, 32768);  // 65535 / 2 rounded, as the system rounds
  EXPECT_FALSE(AbsoluteMoveCoordinates(0, 0, 0, 0, 1, 1080, dx, dy));
  EXPECT_FALSE(AbsoluteMoveCoordinates(0, 0, 0, 0, 1920, 0, dx, dy));
}

// The helper's answer travels as compact JSON; whatever it sends, the host gets a result.
TEST(DragCatch, TheHelpersAnswerRoundTripsAndGarbleBecomesAReason) {
  const std::string answer = DragHelperAnswer({"C:\\Users\\Jörg\\a.txt", "C:\\b \"x\""}, "");
  EXPECT_EQ(answer.rfind("{\"files\":[\"C:\\\\Users", 0), 0u) << answer;
  std::vector<std::string> files;
  std::string reason = "alt";
  ReadDragHelperAnswer(answer, files, reason);
  EXPECT_EQ(files, (std::vector<std::string>{"C:\\Users\\Jörg\\a.txt", "C:\\b \"x\""}));
  EXPECT_EQ(reason, "");
  for (const char* garbled : {"", "[1,2]", "nicht json", "\"text\""}) {
    ReadDragHelperAnswer(garbled, files, reason);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(reason, kDragHelperGarbled) << garbled;
  }
  ReadDragHelperAnswer(R"({"files":[1,"C:\\a",null],"reason":"x"})", files, reason);
  EXPECT_EQ(files, std::vector<std::string>{"C:\\a"});
  EXPECT_EQ(reason, "x");
}

// The helper only talks to a pipe of this program and only catches on request.
TEST(DragCatch, TheHelperAcceptsOnlyItsPipeAndItsRequest) {
  EXPECT_TRUE(IsDragHelperPipeName("\\\\.\\pipe\\quandor.Fernwartung.6F2C0B41-5F0E-4B4E-9D3A-9C2F6B6A1D01"));
  EXPECT_TRUE(IsDragHelperPipeName("\\\\.\\PIPE\\Quandor.fernwartung.x"));
  EXPECT_FALSE(IsDragHelperPipeName("\\\\.\\pipe\\andere.x"));
  EXPECT_FALSE(IsDragHelperPipeName("\\\\server\\pipe\\quandor.Fernwartung.x"));
  EXPECT_FALSE(IsDragHelperPipeName("\\\\.\\pipe\\quandor.Fernwartung"));
  bool ignore = false;
  EXPECT_TRUE(IsDragHelperCatchRequest(kDragHelperRequest, ignore));
  EXPECT_FALSE(ignore);
  EXPECT_FALSE(IsDragHelperCatchRequest(R"({"cmd":"exit"})", ignore));
  EXPECT_FALSE(ignore);
  EXPECT_FALSE(IsDragHelperCatchRequest("Unsinn", ignore));
  EXPECT_TRUE(ignore);
}
