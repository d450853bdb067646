#pragma once
#include "files/desktop_user_folders.h"

namespace qx {

// The folders of the user who owns the desktop shell (Explorer), read with that user's
// token; all empty when there is no shell or its token cannot be had.
TqxDesktopUserFolders DesktopUserFolders();

}  // namespace qx
