#pragma once

namespace qx {

// Whether the process token is elevated (runs with administrator rights).
bool IsProcessElevated();

}  // namespace qx
