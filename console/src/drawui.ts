import {
  AnnotBoard,
  AnnotMessage,
  annotPoint,
  AnnotPoint,
  AnnotTool,
  ASSIGNMENT_ORDER,
  buildAnnotMessage,
  buildLaserMessage,
  cssColor,
  cutChars,
  DEFAULT_COLOR,
  MAX_POINTS,
  MAX_TEXT_CHARS,
  NO_COLOR,
  PALETTE,
  parseAnnotMessage,
  Stroke,
  strokeMessages,
} from "./annotation.js";

export type Tool = "steer" | "pen" | "marker" | "rect" | "arrow" | "text" | "laser";

// What the drawing tools need of the session and the page.
export interface DrawChannel {
  readonly role: string;
  readonly secure: boolean;
  readonly peerId: string;
  sendReliable(topic: string, payload: Uint8Array): Promise<boolean>;
  publishConflated(topic: string, payload: Uint8Array): Promise<void>;
  roleOf(peer: string): string;
  problem(text: string): void;
}

const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;

// The technician's drawing tools: strokes and shapes on the user's screen, the laser dot,
// undo and clear, the colour from the host's palette and the host's drawing state.
export class DrawingTools {
  tool: Tool = "steer";
  enabled = true;
  exclude = false;
  color = DEFAULT_COLOR;
  screen = "*";
  private readonly board = new AnnotBoard();
  private current?: { tool: AnnotTool; id: string; points: AnnotPoint[]; sent: number };
  private counter = 0;
  private readonly prefix = Math.random().toString(36).slice(2, 8);
  private flushTimer?: ReturnType<typeof setTimeout>;
  private laserAt?: AnnotPoint;
  private laserShown = false;
  private colors = new Map<string, number>();
  private readonly resize = new ResizeObserver(() => this.render());

  constructor(
    private readonly channel: DrawChannel,
    private readonly canvas: HTMLCanvasElement,
    private readonly overlay: HTMLCanvasElement,
  ) {
    this.resize.observe(canvas);
    this.showState();
    this.buildPalette();
  }

  // The session ended: this board no longer paints.
  dispose(): void {
    this.resize.disconnect();
    this.select("steer");
    this.board.strokes = [];
    this.current = undefined;
    this.render();
  }

  get drawing(): boolean {
    return this.tool !== "steer";
  }

  select(tool: Tool): void {
    if (tool !== "steer" && !this.enabled) return;
    if (this.tool === "laser" && tool !== "laser") this.hideLaser();
    this.tool = tool;
    for (const b of document.querySelectorAll<HTMLButtonElement>("#tools button"))
      b.setAttribute("aria-pressed", String(b.dataset.tool === tool));
    this.canvas.classList.toggle("drawing", tool !== "steer");
  }

  private send(m: AnnotMessage): void {
    if (!this.channel.secure) return;
    this.channel.sendReliable("annot", buildAnnotMessage(m)).then(
      (ok) => {
        if (!ok) this.channel.problem("Die Zeichnung konnte nicht vollständig gesendet werden, der PC des Kunden antwortet langsam.");
      },
      (e) => this.channel.problem((e as Error).message),
    );
  }

  // Pointer events on the picture while a drawing tool is chosen; positions are 0..1.
  down(x: number, y: number): void {
    if (!this.enabled) return;
    if (this.tool === "laser") return this.move(x, y);
    if (this.tool === "steer") return;
    const id = `${this.prefix}-${++this.counter}`;
    if (this.tool === "text") {
      const text = (prompt("Text für den Bildschirm des Kunden (höchstens 200 Zeichen):") ?? "").trim();
      if (!text) return;
      const m: AnnotMessage = { op: "shape", id, tool: "text", width: 4, fade: 0, screen: this.screen, points: [annotPoint(x, y)], text: cutChars(text, MAX_TEXT_CHARS) };
      this.send(m);
      this.own(m);
      return;
    }
    this.current = { tool: this.tool, id, points: [annotPoint(x, y)], sent: 0 };
    if (this.tool === "pen" || this.tool === "marker") {
      // Strokes show on the user's screen while they are drawn.
      this.send(strokeMessages(this.tool, id, this.screen, this.current.points, this.width())[0]);
      this.current.sent = 1;
    }
    this.render();
  }

  move(x: number, y: number): void {
    if (this.tool === "laser") {
      const first = !this.laserAt;
      this.laserAt = annotPoint(x, y);
      if (first) requestAnimationFrame(() => this.sendLaser());
      return;
    }
    const c = this.current;
    if (!c) return;
    const p = annotPoint(x, y);
    const last = c.points[c.points.length - 1];
    if (last.x === p.x && last.y === p.y) return;
    if (c.tool === "rect" || c.tool === "arrow") c.points = [c.points[0], p];
    else if (c.points.length < MAX_POINTS) {
      c.points.push(p);
      if (!this.flushTimer) this.flushTimer = setTimeout(() => this.flush(), 50);
    }
    this.render();
  }

  up(x: number, y: number): void {
    const c = this.current;
    if (!c) return;
    this.move(x, y);
    this.current = undefined;
    if (c.tool === "rect" || c.tool === "arrow") {
      if (c.points.length > 1) for (const m of strokeMessages(c.tool, c.id, this.screen, c.points, this.width())) this.send(m);
    } else {
      this.flushStroke(c);
      this.send({ op: "end", id: c.id });
    }
    this.own({ op: c.tool === "rect" || c.tool === "arrow" ? "shape" : "begin", id: c.id, tool: c.tool, width: this.width(), screen: this.screen, points: c.points });
    this.render();
  }

  leave(): void {
    if (this.tool === "laser") this.hideLaser();
  }

  private width(): number {
    return this.current?.tool === "marker" || this.tool === "marker" ? 16 : 4;
  }

  private flush(): void {
    this.flushTimer = undefined;
    if (this.current) this.flushStroke(this.current);
  }

  private flushStroke(c: { id: string; points: AnnotPoint[]; sent: number }): void {
    if (this.flushTimer) clearTimeout(this.flushTimer);
    this.flushTimer = undefined;
    const fresh = c.points.slice(c.sent);
    c.sent = c.points.length;
    if (fresh.length > 0) this.send({ op: "pts", id: c.id, points: fresh });
  }

  private sendLaser(): void {
    const at = this.laserAt;
    this.laserAt = undefined;
    if (!at || !this.channel.secure || this.tool !== "laser") return;
    this.laserShown = true;
    this.channel
      .publishConflated("laser", buildLaserMessage({ screen: this.screen, x: at.x, y: at.y, visible: true }))
      .catch((e) => this.channel.problem((e as Error).message));
  }

  private hideLaser(): void {
    this.laserAt = undefined;
    if (!this.laserShown || !this.channel.secure) return;
    this.laserShown = false;
    this.channel.publishConflated("laser", buildLaserMessage({ screen: this.screen, x: 0, y: 0, visible: false })).catch(() => undefined);
  }

  undo(): void {
    this.send({ op: "undo" });
    this.own({ op: "undo" });
  }

  clear(all: boolean): void {
    this.send({ op: "clear", all });
    this.own({ op: "clear", all });
  }

  private own(m: AnnotMessage): void {
    this.board.apply(this.channel.peerId, m, this.color, this.channel.role === "controller");
    this.render();
  }

  // A message of the host or another technician on "annot"; false when unreadable.
  offer(from: string, payload: Uint8Array): boolean {
    const m = parseAnnotMessage(payload);
    if (!m) return false;
    const role = this.channel.roleOf(from);
    if (m.op === "state" || m.op === "colors") {
      if (role !== "host") return true;
      if (m.op === "state") {
        this.enabled = m.enabled !== false;
        this.exclude = m.exclude === true;
        if (!this.enabled) {
          this.select("steer");
          this.board.strokes = [];
        }
        this.showState();
      } else {
        this.colors = new Map((m.colors ?? []).map((e) => [e.peer, e.color]));
        const mine = this.colors.get(this.channel.peerId);
        if (mine !== undefined && mine !== NO_COLOR) this.color = mine;
        this.showColor();
      }
      this.render();
      return true;
    }
    if (m.op === "color") return true;
    const color = this.colors.get(from) ?? DEFAULT_COLOR;
    if (this.board.apply(from, m, color, role === "controller" || role === "host")) this.render();
    // Like on the user's screen, a stroke with a fade goes that long after it was finished.
    const fading = this.board.fading(from, m);
    if (fading)
      setTimeout(() => {
        this.board.remove(fading);
        this.render();
      }, fading.fade);
    return true;
  }

  forget(peer: string): void {
    this.board.removeAuthor(peer);
    this.render();
  }

  wish(color: number): void {
    this.send({ op: "color", color });
  }

  private showState(): void {
    const text = !this.enabled
      ? "Zeichnen ist beim Kunden ausgeschaltet."
      : this.exclude
        ? "Zeichnen erlaubt (nicht im übertragenen Bild)."
        : "Zeichnen erlaubt (im übertragenen Bild).";
    const el = $("draw-state");
    el.textContent = text;
    // The host keeps its overlay out of the picture: the console draws the strokes in itself.
    el.title = this.enabled && this.exclude ? "Der PC des Kunden nimmt die Zeichnungen nicht mit ins Bild; die Konsole zeichnet sie hier selbst ein." : "";
    el.classList.toggle("off", !this.enabled);
    for (const b of document.querySelectorAll<HTMLButtonElement>("#tools button, #undo, #clear-own, #clear-all, #colors summary"))
      if (b.dataset.tool !== "steer") b.toggleAttribute("disabled", !this.enabled);
  }

  private showColor(): void {
    $("my-color").style.background = cssColor(this.color);
    for (const b of document.querySelectorAll<HTMLButtonElement>("#palette button"))
      b.setAttribute("aria-pressed", String(Number(b.dataset.color) === this.color));
  }

  private buildPalette(): void {
    const box = $("palette");
    box.replaceChildren();
    for (const i of ASSIGNMENT_ORDER) {
      const c = PALETTE[i];
      const b = document.createElement("button");
      b.type = "button";
      b.dataset.color = String(c);
      b.style.background = cssColor(c);
      b.title = cssColor(c).toUpperCase();
      b.setAttribute("aria-label", `Farbe ${cssColor(c).toUpperCase()}`);
      b.addEventListener("click", () => {
        this.wish(c);
        ($("colors") as HTMLDetailsElement).open = false;
      });
      box.appendChild(b);
    }
    this.showColor();
  }

  // The drawing in progress, and, when the host keeps drawings out of the picture, all drawings.
  render(): void {
    const o = this.overlay;
    const r = this.canvas.getBoundingClientRect();
    const box = o.parentElement!.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    o.style.left = `${r.left - box.left + o.parentElement!.scrollLeft}px`;
    o.style.top = `${r.top - box.top + o.parentElement!.scrollTop}px`;
    o.style.width = `${r.width}px`;
    o.style.height = `${r.height}px`;
    const w = Math.max(1, Math.round(r.width * ratio)), h = Math.max(1, Math.round(r.height * ratio));
    if (o.width !== w || o.height !== h) {
      o.width = w;
      o.height = h;
    }
    const g = o.getContext("2d");
    if (!g) return;
    g.clearRect(0, 0, w, h);
    // Widths are pixels of the user's screen: scale them like the picture.
    const scale = w / Math.max(1, this.canvas.width);
    const strokes: Stroke[] = this.exclude ? [...this.board.strokes] : [];
    const c = this.current;
    if (c)
      strokes.push({ author: this.channel.peerId, id: c.id, tool: c.tool, width: this.width(), screen: this.screen, points: c.points, text: "", color: this.color, fade: 0 });
    for (const s of strokes) drawStroke(g, s, w, h, scale);
  }
}

function drawStroke(g: CanvasRenderingContext2D, s: Stroke, w: number, h: number, scale: number): void {
  if (s.points.length === 0) return;
  const px = (p: AnnotPoint): [number, number] => [(p.x * w) / 65535, (p.y * h) / 65535];
  g.save();
  g.strokeStyle = cssColor(s.color);
  g.lineWidth = Math.max(1, s.width * scale);
  g.lineCap = "round";
  g.lineJoin = "round";
  if (s.tool === "marker") g.globalAlpha = 0.4;
  if (s.tool === "text") {
    // As the host writes it: bold, 2.5 % of the picture's height, from the point down.
    const [x, y] = px(s.points[0]);
    g.font = `bold ${Math.max(12, h * 0.025)}px "Segoe UI", Arial, sans-serif`;
    g.textBaseline = "top";
    g.fillStyle = "rgba(255,255,255,.6)";
    g.fillText(s.text, x + 1.5, y + 1.5);
    g.fillStyle = cssColor(s.color);
    g.fillText(s.text, x, y);
    g.restore();
    return;
  }
  const [x0, y0] = px(s.points[0]);
  const [x1, y1] = px(s.points[s.points.length - 1]);
  g.beginPath();
  if (s.tool === "rect") g.rect(Math.min(x0, x1), Math.min(y0, y1), Math.abs(x1 - x0), Math.abs(y1 - y0));
  else if (s.tool === "arrow") {
    const angle = Math.atan2(y1 - y0, x1 - x0);
    const head = Math.max(10, g.lineWidth * 3);
    g.moveTo(x0, y0);
    g.lineTo(x1, y1);
    g.moveTo(x1 - head * Math.cos(angle - 0.45), y1 - head * Math.sin(angle - 0.45));
    g.lineTo(x1, y1);
    g.lineTo(x1 - head * Math.cos(angle + 0.45), y1 - head * Math.sin(angle + 0.45));
  } else {
    g.moveTo(x0, y0);
    for (const p of s.points.slice(1)) g.lineTo(...px(p));
    if (s.points.length === 1) g.lineTo(x0 + 0.1, y0);
  }
  g.stroke();
  g.restore();
}
