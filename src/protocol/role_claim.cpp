#include "protocol/role_claim.h"

#include "utils/format.h"

namespace qx {

TBytes TqxRoleClaim::SigningBytes() const {
  return BytesOf(
      Format("%s|%s|%s|%s|%s", SessionID, PeerID, RoleName(Role), FormatIsoUtc(NotBefore), FormatIsoUtc(NotAfter)));
}

PJSON TqxRoleClaim::ToJSON() const {
  PJSON o = NewJSONObject();
  o->PutS("session", SessionID);
  o->PutS("peer", PeerID);
  o->PutS("role", RoleName(Role));
  // A date of 0 means "no limit"; written out it would read as a date in 1899 to any
  // reader that takes it literally, so it is left out (absent reads as 0).
  if (!NotBefore.IsZero()) o->PutS("nbf", FormatIsoUtc(NotBefore));
  if (!NotAfter.IsZero()) o->PutS("exp", FormatIsoUtc(NotAfter));
  o->PutBytes("sig", Signature);
  return o;
}

TqxRoleClaim TqxRoleClaim::FromJSON(const PJSON& AJSON) {
  TqxRoleClaim c;
  if (!AJSON) return c;
  c.SessionID = AJSON->GetSDefault("session", "");
  c.PeerID = AJSON->GetSDefault("peer", "");
  c.Role = ParseRole(AJSON->GetSDefault("role", ""));
  c.NotBefore = ParseISODateTime(AJSON->GetSDefault("nbf", ""), true);
  c.NotAfter = ParseISODateTime(AJSON->GetSDefault("exp", ""), true);
  c.Signature = AJSON->GetBytes("sig");
  return c;
}

}  // namespace qx
