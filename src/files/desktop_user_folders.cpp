#include "files/desktop_user_folders.h"

namespace qx {

TqxElevatedFolderPlan PlanElevatedFolders(bool, const TqxDesktopUserFolders&) { return {}; }

}  // namespace qx
