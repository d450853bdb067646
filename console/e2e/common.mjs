// Shared by the console's browser drivers: one JSON line per step on standard output, waiting
// for a condition, and a console page that is logged in and joined to a session.
import { chromium, firefox } from "playwright-core";
import { readFileSync } from "node:fs";

export const job = JSON.parse(process.argv[2]);
export const say = (event, more = {}) => console.log(JSON.stringify({ event, ...more }));
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether a file the test program or the test writes has the line yet (false while it is missing).
export function fileHasLine(path, line) {
  try {
    return readFileSync(path, "utf8").split(/\r?\n/).includes(line);
  } catch {
    return false;
  }
}

export async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(200);
  }
  throw new Error(`${what}: nicht eingetreten`);
}

// Runs ASteps(browser) in a headless Chromium, or in Firefox when the job names one (driven
// over WebDriver BiDi); a failure is reported as the step "failed" and ends the process with 1.
export async function runInBrowser(ASteps) {
  const browser = job.firefox
    ? await firefox.launch({ channel: "moz-firefox", executablePath: job.firefox, headless: true })
    : await chromium.launch({ executablePath: job.chromium, headless: true, args: ["--no-sandbox", "--lang=de-DE"] });
  let exitCode = 0;
  try {
    await ASteps(browser);
  } catch (e) {
    say("failed", { text: String(e?.message ?? e) });
    exitCode = 1;
  } finally {
    await browser.close();
  }
  process.exit(exitCode);
}

export function newConsoleContext(browser) {
  return browser.newContext({ viewport: { width: 1400, height: 860 }, locale: "de-DE" });
}

// Log-in with the job's operator and join its session under its name.
export async function logInAndJoin(page) {
  await page.goto(`${job.url}/console/`);
  await page.fill("#login-user", job.user);
  await page.fill("#login-secret", job.secret);
  await page.click("#login-form button[type=submit]");
  await page.waitForSelector("#view-join:not([hidden])");
  await page.fill("#join-session", job.session);
  await page.fill("#join-name", job.name);
  await page.click("#join-form button[type=submit]");
  await page.waitForSelector("#view-session:not([hidden])", { timeout: 60000 });
}
