#include "files/desktop_user_folders.h"

#include <gtest/gtest.h>

using namespace qx;

// Administrator rights of another account: shares, incoming and clipboard files go to the
// desktop user's folders, as far as they are known; with the user's own rights nothing moves.
TEST(ElevatedFolders, TheDesktopUsersFoldersServeWhenTheRightsAreAnotherAccounts) {
  const TqxDesktopUserFolders all{"C:\\Users\\jörg\\Desktop", "C:\\Users\\jörg\\Documents",
                                  "C:\\Users\\jörg\\Downloads", "C:\\Users\\jörg\\AppData\\Local"};
  TqxElevatedFolderPlan plan = PlanElevatedFolders(true, all);
  EXPECT_EQ(plan.Shares, (std::vector<std::string>{all.Desktop, all.Documents, all.Downloads}));
  EXPECT_EQ(plan.Incoming, all.Desktop);
  EXPECT_EQ(plan.ClipboardRoot, "C:\\Users\\jörg\\AppData\\Local\\Temp");
  EXPECT_EQ(plan.LogLine,
            "Die Administratorrechte gehören einem anderen Konto - Ablage und Freigaben bleiben beim angemeldeten "
            "Benutzer (C:\\Users\\jörg\\Desktop).");

  TqxDesktopUserFolders some = all;
  some.Documents.clear();
  plan = PlanElevatedFolders(true, some);
  EXPECT_EQ(plan.Shares, (std::vector<std::string>{all.Desktop, all.Downloads}));

  // Without the Desktop the folders stay; the clipboard files still move when they can.
  some.Desktop.clear();
  plan = PlanElevatedFolders(true, some);
  EXPECT_TRUE(plan.Shares.empty());
  EXPECT_TRUE(plan.Incoming.empty());
  EXPECT_EQ(plan.ClipboardRoot, "C:\\Users\\jörg\\AppData\\Local\\Temp");
  some.LocalAppData.clear();
  EXPECT_TRUE(PlanElevatedFolders(true, some).ClipboardRoot.empty());

  plan = PlanElevatedFolders(false, all);
  EXPECT_TRUE(plan.Shares.empty() && plan.Incoming.empty() && plan.ClipboardRoot.empty() && plan.LogLine.empty());
}
