#pragma once
#include <string>
#include <vector>

namespace qx {

// The signed-in desktop user's own folders; empty where unknown.
struct TqxDesktopUserFolders {
  std::string Desktop;
  std::string Documents;
  std::string Downloads;
  std::string LocalAppData;
};

// What an elevated host changes before its configuration is read.
struct TqxElevatedFolderPlan {
  std::vector<std::string> Shares;  // empty: the shared folders stay
  std::string Incoming;             // empty: the incoming folder stays
  std::string ClipboardRoot;        // empty: received clipboard files stay in the own temp folder
  std::string LogLine;
};

// A host elevated with another account's rights works in that account's profile, which the
// desktop user's Explorer usually cannot read: what lands for the user, and what he shares,
// stays with the desktop user.
TqxElevatedFolderPlan PlanElevatedFolders(bool AOtherAccount, const TqxDesktopUserFolders& AUser);

}  // namespace qx
