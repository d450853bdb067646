#pragma once
#include <string>

#include "core/types.h"
#include "utils/bytes.h"
#include "utils/datetime.h"
#include "utils/json.h"

namespace qx {

// The gateway's signed statement that a peer holds a role in a session for a time window.
struct TqxRoleClaim {
  TqxSessionID SessionID;
  TqxPeerID PeerID;
  TqxRemoteRole Role = rrUnknown;
  TDateTime NotBefore;  // UTC; 0 = no start
  TDateTime NotAfter;   // UTC; 0 = no end
  TBytes Signature;

  // UTF-8 of "session|peer|role|nbf|exp", dates as yyyy-mm-ddThh:nn:ss.zzzZ. Rebuilt from
  // the parsed fields, so the form the gateway used in its JSON does not matter.
  TBytes SigningBytes() const;
  PJSON ToJSON() const;
  // An empty claim for an absent value; unreadable dates read as 0.
  static TqxRoleClaim FromJSON(const PJSON& AJSON);

  bool operator==(const TqxRoleClaim& O) const = default;
};

}  // namespace qx
