import { fromBase64, fromUtf8, utf8 } from "./bytes.js";
import { ClipboardSync, ClipText } from "./clipboard.js";
import { Identity } from "./crypto.js";
import { activeScreen } from "./annotation.js";
import { CursorShapes, parseCursor } from "./cursor.js";
import { DrawingTools, Tool } from "./drawui.js";
import { FileTransfers } from "./files.js";
import { droppedFiles, FilesPanel } from "./filesui.js";
import { ChannelKind } from "./envelope.js";
import { hostCommands, hostEventLine, restartName, RestartMode } from "./hostevents.js";
import { Action, buttonOf, event, InputEvent, keyEvents, payloadOf, wheelDelta } from "./input.js";
import { Member, Role, TechnicianSession } from "./session.js";
import { ScreenPainter } from "./tiles.js";
import { RelayTransport } from "./transport.js";

const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;

let csrf = "";
let operator = "";
let session: TechnicianSession | undefined;
let clipboard: ClipboardSync | undefined;
let painter: ScreenPainter | undefined;
let drawing: DrawingTools | undefined;
let files: FileTransfers | undefined;
let filesPanel: FilesPanel | undefined;
let cursors = new CursorShapes();
let lastKeyframeAsk = 0;
const names = new Map<string, string>();

function show(view: "login" | "join" | "session"): void {
  for (const v of ["login", "join", "session"]) $(`view-${v}`).hidden = v !== view;
  document.body.dataset.view = view;
}

let lastLine = "";
function line(kind: "chat" | "event" | "info" | "error", text: string): void {
  // The host repeats some events for every technician who joins; once is enough to read.
  if (kind === "event" && text === lastLine) return;
  lastLine = kind === "event" ? text : "";
  const li = document.createElement("li");
  li.className = kind;
  const time = new Date().toLocaleTimeString("de-DE");
  li.textContent = `${time}  ${text}`;
  const list = $("log");
  list.appendChild(li);
  list.scrollTop = list.scrollHeight;
}

function setStatus(text: string): void {
  $("status").textContent = text;
}

async function api(path: string, body?: unknown): Promise<Record<string, unknown>> {
  const r = await fetch(`/console/api/${path}`, {
    method: body === undefined ? "GET" : "POST",
    credentials: "same-origin",
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8", "X-qx-Csrf": csrf },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let answer: Record<string, unknown> = {};
  try {
    answer = (await r.json()) as Record<string, unknown>;
  } catch {
    answer = {};
  }
  if (!r.ok || answer.success !== true)
    throw new Error(typeof answer.errorMessage === "string" ? answer.errorMessage : `Gateway antwortet mit HTTP ${r.status}.`);
  return answer;
}

function loggedIn(a: Record<string, unknown>): void {
  csrf = String(a.csrf ?? "");
  operator = String(a.user ?? "");
  $("operator").textContent = `Angemeldet als ${operator}`;
  ($("join-name") as HTMLInputElement).value ||= operator;
  show("join");
  ($("join-session") as HTMLInputElement).focus();
}

async function login(ev: Event): Promise<void> {
  ev.preventDefault();
  $("login-error").textContent = "";
  try {
    loggedIn(
      await api("login", { user: ($("login-user") as HTMLInputElement).value, secret: ($("login-secret") as HTMLInputElement).value }),
    );
    ($("login-secret") as HTMLInputElement).value = "";
  } catch (e) {
    $("login-error").textContent = (e as Error).message;
  }
}

async function logout(): Promise<void> {
  session?.leave();
  try {
    await api("logout", {});
  } catch {
    // the cookie is gone either way once it expires
  }
  csrf = "";
  show("login");
}

function sendInput(events: InputEvent[]): void {
  if (!session || !session.secure || session.role !== "controller" || events.length === 0) return;
  session.sendReliable("input", utf8(payloadOf(events))).then(
    (ok) => {
      if (!ok) setStatus("Eingaben stauen sich, der PC des Kunden antwortet langsam.");
    },
    (e) => line("error", (e as Error).message),
  );
}

function askKeyframe(reason: string): void {
  const now = Date.now();
  if (!session || now - lastKeyframeAsk < 1000) return;
  lastKeyframeAsk = now;
  session.requestResync("desktop").catch(() => undefined);
  void reason;
}

function memberName(peer: string): string {
  return names.get(peer) ?? "Unbekannt";
}

async function join(ev: Event): Promise<void> {
  ev.preventDefault();
  $("join-error").textContent = "";
  const sessionId = ($("join-session") as HTMLInputElement).value.replace(/\s+/g, "");
  const name = ($("join-name") as HTMLInputElement).value.trim();
  const role = (($("join-watch") as HTMLInputElement).checked ? "viewer" : "controller") as Role;
  if (!/^[0-9A-Za-z-]{1,64}$/.test(sessionId)) {
    $("join-error").textContent = "Bitte die Sitzungsnummer des Kunden eingeben.";
    return;
  }
  if (!name) {
    $("join-error").textContent = "Bitte einen Namen eingeben, den der Kunde sieht.";
    return;
  }
  try {
    const health = (await (await fetch("/health")).json()) as Record<string, unknown>;
    const gatewayKey = fromBase64(String(health.gatewayKey ?? ""));
    const identity = await Identity.create(crypto.randomUUID().toUpperCase());
    const transport = new RelayTransport("", identity, csrf);
    const canvas = $("screen") as HTMLCanvasElement;
    painter = new ScreenPainter(canvas, askKeyframe);
    cursors = new CursorShapes();
    $("log").replaceChildren();
    session = new TechnicianSession(transport, identity, gatewayKey, {
      log: (t) => console.info(t),
      state: (t) => setStatus(t),
      joined: (id) => {
        show("session");
        $("session-title").textContent = `Sitzung ${id}`;
        $("controls").dataset.role = session?.role ?? "";
        $("side").dataset.role = session?.role ?? "";
        // A watching technician has nothing to steer: the same button only ends drawing.
        document.querySelector<HTMLButtonElement>('#tools button[data-tool="steer"]')!.textContent =
          session?.role === "viewer" ? "Nur ansehen" : "Steuern";
        line("info", session?.role === "viewer" ? "Sie schauen zu." : "Sie steuern den PC des Kunden.");
      },
      failed: (t) => {
        show("join");
        $("join-error").textContent = t;
      },
      membership: (m: Member, joined: boolean, info: Record<string, unknown>) => {
        if (m.name) names.set(m.peer, m.name);
        if (!joined) drawing?.forget(m.peer);
        if (!joined && m.role === "host") files?.hostLeft();
        // A handover: the host's successor takes the session over, nothing ends.
        if (m.role === "host" && !joined && info.handover === true) {
          setStatus("Übergabe an die neu gestartete Fernwartung ...");
          line("event", "Die Fernwartung beim Kunden wird neu gestartet, die Sitzung bleibt bestehen.");
          return;
        }
        if (m.role === "host" && joined && info.resumed === true) {
          line("event", "Die Fernwartung beim Kunden ist zurück.");
          return;
        }
        const who = m.role === "host" ? `Kunde (${m.name || "PC"})` : `${m.name || "Servicemitarbeiter"}`;
        line("event", joined ? `${who} ist der Sitzung beigetreten.` : `${who} hat die Sitzung verlassen.`);
      },
      payload: (topic, from, payload) => onPayload(topic, from, payload),
      gap: (topic) => {
        if (topic === "desktop") painter?.invalidate("gap");
      },
      secure: () => {
        setStatus("verbunden, verschlüsselt");
        // The pointer's shape is sent only when it changes: ask for it once.
        session?.requestResync("cursor").catch(() => undefined);
      },
      closed: (reason) => {
        line("info", reason);
        setStatus("getrennt");
        session = undefined;
        clipboard = undefined;
        drawing?.dispose();
        drawing = undefined;
        files?.stop();
        files = undefined;
        show("join");
        $("join-error").textContent = reason;
      },
    }, role);
    clipboard = new ClipboardSync(session, showClip);
    drawing?.dispose();
    files?.stop();
    drawing = newDrawingTools(session);
    files = newFileTransfers(session);
    filesPanel?.reset();
    selectTab("log");
    resetClip();
    await session.join(sessionId, name, operator);
  } catch (e) {
    $("join-error").textContent = (e as Error).message;
  }
}

function onPayload(topic: string, from: string, payload: Uint8Array): void {
  switch (topic) {
    case "desktop":
      painter?.offer(payload);
      return;
    case "annot":
      if (!drawing?.offer(from, payload)) line("error", "Eine unlesbare Zeichennachricht wurde verworfen.");
      return;
    case "file":
      void files?.offer(from, payload);
      return;
    case "clip":
      if (!clipboard?.offer(from, payload)) line("error", "Eine unlesbare Nachricht der Zwischenablage wurde verworfen.");
      return;
    case "chat":
      line("chat", `${memberName(from)}: ${fromUtf8(payload)}`);
      return;
    case "hostevent":
      try {
        line("event", hostEventLine(JSON.parse(fromUtf8(payload))));
      } catch {
        // not for display
      }
      return;
    case "cursor":
      try {
        ($("screen") as HTMLCanvasElement).style.cursor = cursors.apply(parseCursor(JSON.parse(fromUtf8(payload))));
      } catch {
        // an unreadable pointer message leaves the pointer as it is
      }
      return;
    case "screens":
      try {
        showScreens(JSON.parse(fromUtf8(payload)));
      } catch {
        // likewise
      }
      return;
    default:
      return;
  }
}

function pointerPosition(ev: MouseEvent): { x: number; y: number } {
  const c = $("screen") as HTMLCanvasElement;
  const r = c.getBoundingClientRect();
  return {
    x: Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width)),
    y: Math.min(1, Math.max(0, (ev.clientY - r.top) / r.height)),
  };
}

let pendingMove: { x: number; y: number } | undefined;
function wireInput(): void {
  const c = $("screen") as HTMLCanvasElement;
  c.addEventListener("contextmenu", (e) => e.preventDefault());
  c.addEventListener("pointermove", (e) => {
    if (drawing?.drawing) {
      const p = pointerPosition(e);
      drawing.move(p.x, p.y);
      return;
    }
    if (!pendingMove) requestAnimationFrame(() => {
      if (pendingMove) sendInput([event(Action.Move, pendingMove)]);
      pendingMove = undefined;
    });
    pendingMove = pointerPosition(e);
  });
  c.addEventListener("pointerdown", (e) => {
    c.focus();
    e.preventDefault();
    if (drawing?.drawing) {
      if (e.button !== 0) return;
      c.setPointerCapture(e.pointerId);
      const p = pointerPosition(e);
      drawing.down(p.x, p.y);
      return;
    }
    pendingMove = undefined;
    sendInput([event(Action.Down, { ...pointerPosition(e), b: buttonOf(e.button) })]);
  });
  c.addEventListener("pointerup", (e) => {
    e.preventDefault();
    if (drawing?.drawing) {
      const p = pointerPosition(e);
      drawing.up(p.x, p.y);
      return;
    }
    sendInput([event(Action.Up, { ...pointerPosition(e), b: buttonOf(e.button) })]);
  });
  c.addEventListener("pointerleave", () => drawing?.leave());
  c.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      const w = wheelDelta(e.deltaY);
      if (w) sendInput([event(Action.Wheel, { ...pointerPosition(e), w })]);
    },
    { passive: false },
  );
  c.addEventListener("keydown", (e) => {
    const events = keyEvents(e);
    if (events.length > 0) {
      e.preventDefault();
      sendInput(events);
    }
  });
  $("cad").addEventListener("click", () => sendInput([event(Action.SecureAttention)]));
  $("fit").addEventListener("change", () => {
    c.classList.toggle("actual", !($("fit") as HTMLInputElement).checked);
  });
}

function hostCommand(command: Record<string, unknown>): void {
  if (!session || !session.secure || session.role !== "controller") return;
  session.sendReliable("hostctl", utf8(JSON.stringify(command))).catch((e) => line("error", (e as Error).message));
}

function newDrawingTools(s: TechnicianSession): DrawingTools {
  const tools = new DrawingTools(
    {
      get role() {
        return s.role;
      },
      get secure() {
        return s.secure;
      },
      peerId: s.identity.peerId,
      sendReliable: (topic, payload) => s.sendReliable(topic, payload),
      publishConflated: (topic, payload) => s.publishConflated(topic, payload),
      roleOf: (peer) => s.memberList().find((m) => m.peer === peer)?.role ?? "",
      problem: (text) => line("error", text),
    },
    $("screen") as HTMLCanvasElement,
    $("overlay") as HTMLCanvasElement,
  );
  tools.select("steer");
  return tools;
}

function newFileTransfers(s: TechnicianSession): FileTransfers {
  return new FileTransfers(
    {
      peerId: s.identity.peerId,
      hostPeer: () => s.memberList().find((m) => m.role === "host")?.peer ?? "",
      sendReliable: (topic, payload) => s.sendReliable(topic, payload),
      pendingCount: (topic) => s.pendingCount(topic),
    },
    {
      roots: (r) => filesPanel?.showRoots(r),
      listing: (path, entries, error) => filesPanel?.showListing(path, entries, error),
      refused: (reason) => filesPanel?.refused(reason),
      changed: (t) => filesPanel?.changed(t),
    },
  );
}

function selectTab(tab: string): void {
  for (const b of document.querySelectorAll<HTMLButtonElement>("#side-tabs button"))
    b.setAttribute("aria-selected", String(b.dataset.tab === tab));
  $("tab-log").hidden = tab !== "log";
  $("tab-files").hidden = tab !== "files";
}

function wireFiles(): void {
  filesPanel = new FilesPanel(() => files, (kind, text) => line(kind, text));
  for (const b of document.querySelectorAll<HTMLButtonElement>("#side-tabs button"))
    b.addEventListener("click", () => {
      selectTab(b.dataset.tab ?? "log");
      if (b.dataset.tab === "files" && filesPanel && filesPanel.roots.length === 0) filesPanel.start();
    });
  // Files dragged from the technician's desktop onto the picture (or anywhere on the page) go
  // to the user; a file dropped elsewhere must not make the browser leave the session to show it.
  const box = $("screen-box");
  const hasFiles = (e: DragEvent): boolean => [...(e.dataTransfer?.types ?? [])].includes("Files");
  const canDrop = (): boolean => !!session && session.role === "controller" && document.body.dataset.view === "session";
  document.addEventListener("dragover", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer!.dropEffect = canDrop() ? "copy" : "none";
    box.classList.toggle("dropping", canDrop());
  });
  document.addEventListener("dragleave", (e) => {
    if (!e.relatedTarget) box.classList.remove("dropping");
  });
  document.addEventListener("drop", (e) => {
    box.classList.remove("dropping");
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (!canDrop()) return;
    const list = droppedFiles(e, (text) => line("error", text));
    if (list.length === 0) return;
    selectTab("files");
    filesPanel?.upload(list);
  });
}

function wireDrawing(): void {
  for (const b of document.querySelectorAll<HTMLButtonElement>("#tools button"))
    b.addEventListener("click", () => drawing?.select(b.dataset.tool as Tool));
  $("undo").addEventListener("click", () => drawing?.undo());
  $("clear-own").addEventListener("click", () => drawing?.clear(false));
  $("clear-all").addEventListener("click", () => drawing?.clear(true));
  window.addEventListener("resize", () => drawing?.render());
}

function showScreens(o: Record<string, unknown>): void {
  if (drawing) drawing.screen = activeScreen(o);
  const select = $("monitor") as HTMLSelectElement;
  const screens = Array.isArray(o.screens) ? (o.screens as Record<string, unknown>[]) : [];
  select.replaceChildren();
  for (const sc of screens) {
    const option = document.createElement("option");
    option.value = String(sc.index ?? 0);
    option.textContent = `Bildschirm ${Number(sc.index ?? 0) + 1}${sc.primary ? " (Haupt)" : ""}: ${sc.width} x ${sc.height}`;
    option.selected = sc.active === true;
    select.appendChild(option);
  }
  select.disabled = screens.length < 2;
  // Only the restart that changes something is offered.
  const elevated = o.elevated === true;
  ($("more").querySelector('button[data-restart="elevate"]') as HTMLButtonElement).hidden = elevated;
  ($("more").querySelector('button[data-restart="unelevate"]') as HTMLButtonElement).hidden = !elevated;
  if (typeof o.transferScale === "number") ($("scale") as HTMLSelectElement).value = String(o.transferScale);
}

function sendHostCommand(payload: Uint8Array, done: string): void {
  if (!session) return;
  if (session.role !== "controller") return line("error", "Nur wer den PC steuert, kann Befehle senden.");
  if (!session.secure) return line("error", "Die Verbindung ist noch nicht verschlüsselt. Bitte einen Moment warten.");
  session.sendReliable("hostctl", payload).then(
    (ok) => line(ok ? "info" : "error", ok ? done : "Der Befehl konnte noch nicht gesendet werden, der PC des Kunden antwortet langsam."),
    (e) => line("error", (e as Error).message),
  );
}

function wireHostCommands(): void {
  const menu = $("more") as HTMLDetailsElement;
  $("diag").addEventListener("click", () => {
    menu.open = false;
    sendHostCommand(hostCommands.diagRequest(`diag-${crypto.randomUUID().slice(0, 8)}`), "Anfrage nach einem Diagnosepaket gesendet.");
  });
  for (const b of menu.querySelectorAll<HTMLButtonElement>("button[data-restart]"))
    b.addEventListener("click", () => {
      menu.open = false;
      const mode = b.dataset.restart as RestartMode;
      if (mode === "reboot" && !confirm("Den PC des Kunden wirklich neu starten? Der Kunde wird vorher gefragt.")) return;
      sendHostCommand(hostCommands.restartRequest(mode), `Anfrage gesendet: ${restartName(mode)}.`);
    });
  $("scale").addEventListener("change", (e) =>
    hostCommand({ cmd: "scale", percent: Number((e.target as HTMLSelectElement).value) }),
  );
  $("monitor").addEventListener("change", (e) =>
    hostCommand({ cmd: "monitor", index: Number((e.target as HTMLSelectElement).value) }),
  );
  $("wallpaper").addEventListener("change", (e) =>
    hostCommand({ cmd: "wallpaper", hide: (e.target as HTMLInputElement).checked }),
  );
}

function wireChat(): void {
  $("chat-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const input = $("chat-text") as HTMLInputElement;
    const text = input.value.trim();
    if (!text || !session) return;
    session.sendReliable("chat", utf8(text)).then(
      (ok) => {
        if (ok) {
          line("chat", `Sie: ${text}`);
          input.value = "";
        } else line("error", "Die Nachricht konnte noch nicht gesendet werden.");
      },
      (err) => line("error", (err as Error).message),
    );
  });
}

function clipNote(text: string, error = false): void {
  const note = $("clip-note");
  note.textContent = text;
  note.classList.toggle("error", error);
}

function resetClip(): void {
  const shown = $("clip-received");
  shown.textContent = "Noch kein Text.";
  shown.classList.add("empty");
  delete shown.dataset.from;
  ($("clip-copy") as HTMLButtonElement).disabled = true;
  clipNote("");
}

function showClip(c: ClipText, from: string): void {
  const shown = $("clip-received");
  shown.textContent = c.text;
  shown.classList.remove("empty");
  shown.dataset.from = from;
  ($("clip-copy") as HTMLButtonElement).disabled = false;
  clipNote(`Text aus der Zwischenablage des Kunden (${[...c.text].length} Zeichen) erhalten.`);
}

function wireClipboard(): void {
  $("clip-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const input = $("clip-text") as HTMLTextAreaElement;
    const text = input.value;
    if (!clipboard) return;
    clipboard.send(text).then(
      (problem) => {
        if (problem) return clipNote(problem, true);
        clipNote("Text an den Kunden gesendet.");
        line("info", `Text an die Zwischenablage des Kunden gesendet (${[...text].length} Zeichen).`);
        input.value = "";
      },
      (err) => clipNote((err as Error).message, true),
    );
  });
  $("clip-copy").addEventListener("click", () => {
    const text = clipboard?.last?.text;
    if (!text) return;
    // Browsers allow this only on secure pages and after a click; say so instead of failing silently.
    if (!navigator.clipboard?.writeText) {
      clipNote("Dieser Browser erlaubt hier kein Kopieren. Bitte den Text markieren und mit Strg+C kopieren.", true);
      return;
    }
    navigator.clipboard.writeText(text).then(
      () => clipNote("In Ihre Zwischenablage kopiert."),
      () => clipNote("Der Browser hat das Kopieren abgelehnt. Bitte den Text markieren und mit Strg+C kopieren.", true),
    );
  });
}

async function start(): Promise<void> {
  $("login-form").addEventListener("submit", login);
  $("join-form").addEventListener("submit", join);
  $("logout").addEventListener("click", logout);
  $("leave").addEventListener("click", () => {
    session?.leave();
  });
  wireInput();
  wireChat();
  wireClipboard();
  wireHostCommands();
  wireDrawing();
  wireFiles();
  try {
    loggedIn(await api("me"));
  } catch {
    show("login");
  }
}

void start();
