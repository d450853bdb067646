import { utf8 } from "./bytes.js";
import { Body, bytes, str } from "./control.js";
import { verifySignature } from "./crypto.js";

// The gateway's signed statement that a peer holds a role in a session for a time window.
export interface RoleClaim {
  session: string;
  peer: string;
  role: string;
  notBefore: number | undefined; // UTC milliseconds; undefined = no limit
  notAfter: number | undefined;
  signature: Uint8Array;
}

const ROLES = ["host", "controller", "viewer"];
// What a date of "no limit" is written as in the signed text.
const ZERO_DATE = "1899-12-30T00:00:00.000Z";

function parseDate(text: string): number | undefined {
  if (!text) return undefined;
  // Only ISO 8601 texts; a date without zone is taken as UTC.
  if (!/^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?)?(Z|[+-]\d{2}:?\d{2})?$/.test(text)) return undefined;
  const withZone = /T.*(Z|[+-]\d{2}:?\d{2})$/.test(text) || !text.includes("T") ? text : text + "Z";
  const ms = Date.parse(withZone.length === 10 ? withZone + "T00:00:00Z" : withZone);
  return Number.isNaN(ms) ? undefined : ms;
}

export function canonicalDate(ms: number | undefined): string {
  return ms === undefined ? ZERO_DATE : new Date(ms).toISOString();
}

export function claimFromJson(body: Body | undefined): RoleClaim {
  const b = body ?? {};
  const role = str(b, "role").toLowerCase();
  return {
    session: str(b, "session"),
    peer: str(b, "peer"),
    role: ROLES.includes(role) ? role : "",
    notBefore: parseDate(str(b, "nbf")),
    notAfter: parseDate(str(b, "exp")),
    signature: bytes(b, "sig"),
  };
}

// Rebuilt from the parsed fields, so the form the gateway wrote its dates in does not matter.
export function claimSigningBytes(c: RoleClaim): Uint8Array {
  return utf8(
    [c.session, c.peer, c.role, canonicalDate(c.notBefore), canonicalDate(c.notAfter)].join("|"),
  );
}

export async function verifyClaim(c: RoleClaim, gatewayKey: Uint8Array, nowMs: number): Promise<boolean> {
  if (!c.role || gatewayKey.length === 0) return false;
  if (c.notAfter !== undefined && nowMs > c.notAfter) return false;
  if (c.notBefore !== undefined && nowMs < c.notBefore) return false;
  return verifySignature(gatewayKey, claimSigningBytes(c), c.signature);
}
