import { readFileSync } from "node:fs";
import { join } from "node:path";

// The fixed protocol vectors that the host's tests check as well.
export const vectors = JSON.parse(readFileSync(join(import.meta.dirname, "..", "..", "tests", "data", "protocol_vectors.json"), "utf8"));
