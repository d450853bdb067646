/*
 * Decides which of the signed-in desktop user's folders an elevated host running under another
 * account uses instead of its own: the shares, the incoming folder and the clipboard root.
 */
#include "files/desktop_user_folders.h"

#include "utils/format.h"

namespace qx {

TqxElevatedFolderPlan PlanElevatedFolders(bool AOtherAccount, const TqxDesktopUserFolders& AUser) {
  TqxElevatedFolderPlan r;
  if (!AOtherAccount) return r;
  // Without a known desktop folder, the shares and the incoming folder stay as they are and no log
  // line is written, but the clipboard root is still planned.
  if (!AUser.Desktop.empty()) {
    for (const std::string* folder : {&AUser.Desktop, &AUser.Documents, &AUser.Downloads})
      if (!folder->empty()) r.Shares.push_back(*folder);
    r.Incoming = AUser.Desktop;
    r.LogLine = Format(
        "Die Administratorrechte gehören einem anderen Konto - Ablage und Freigaben bleiben beim angemeldeten "
        "Benutzer (%s).",
        AUser.Desktop);
  }
  // Received clipboard files must be readable by the Explorer that pastes them.
  if (!AUser.LocalAppData.empty()) {
    const char last = AUser.LocalAppData.back();
    // The separator is added only when LocalAppData lacks one, so a path with or without a
    // trailing backslash gives the same "...\Temp".
    r.ClipboardRoot = AUser.LocalAppData + (last == '\\' || last == '/' ? "" : "\\") + "Temp";
  }
  return r;
}

}  // namespace qx
