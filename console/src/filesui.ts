import { FileEntry, FileTransfers, joinPath, LocalFile, parentPath, Root, sizeText, Transfer } from "./files.js";

const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;

const STATE_TEXT: Record<Transfer["state"], string> = {
  waiting: "wartet",
  running: "läuft",
  done: "fertig",
  failed: "fehlgeschlagen",
};

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls = "", text = ""): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text) e.textContent = text;
  return e;
}

// Hands a finished download to the browser as a file.
export function saveBlob(blob: Blob, name: string): void {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// The file browser of the user's shared folders, the transfer list, and uploads by picking
// or dropping files.
export class FilesPanel {
  roots: Root[] = [];
  path = "";
  private readonly rows = new Map<string, HTMLLIElement>();

  constructor(
    private readonly files: () => FileTransfers | undefined,
    private readonly log: (kind: "info" | "error", text: string) => void,
  ) {
    $("files-root").addEventListener("change", (e) => this.open((e.target as HTMLSelectElement).value));
    $("files-up").addEventListener("click", () => {
      const up = parentPath(this.path, this.roots);
      if (up) this.open(up);
    });
    $("files-refresh").addEventListener("click", () => (this.path ? this.open(this.path) : this.start()));
    $("files-input").addEventListener("change", (e) => {
      const input = e.target as HTMLInputElement;
      this.upload([...(input.files ?? [])]);
      input.value = "";
    });
  }

  note(text: string, error = false): void {
    const n = $("files-note");
    n.textContent = text;
    n.classList.toggle("error", error);
  }

  reset(): void {
    this.roots = [];
    this.path = "";
    this.rows.clear();
    $("files-root").replaceChildren();
    $("files-list").replaceChildren();
    $("transfers").replaceChildren();
    $("files-path").textContent = "";
    this.note("");
  }

  private call(what: Promise<boolean> | undefined): void {
    if (!what) return;
    what.then(
      (ok) => {
        if (!ok) this.note("Der Dateikanal ist ausgelastet. Bitte gleich noch einmal versuchen.", true);
      },
      (e) => this.note((e as Error).message, true),
    );
  }

  start(): void {
    this.note("Die freigegebenen Ordner werden abgefragt ...");
    this.call(this.files()?.requestRoots());
  }

  open(path: string): void {
    this.path = path;
    $("files-path").textContent = path;
    this.note("Der Ordner wird gelesen ...");
    this.call(this.files()?.list(path));
  }

  showRoots(roots: Root[]): void {
    this.roots = roots;
    const select = $("files-root") as HTMLSelectElement;
    select.replaceChildren();
    for (const r of roots) {
      const o = el("option", "", r.name);
      o.value = r.path;
      o.title = r.path;
      select.appendChild(o);
    }
    if (roots.length === 0) {
      this.note("Der Kunde gibt keine Ordner frei.");
      $("files-list").replaceChildren();
      return;
    }
    this.open(roots[0].path);
  }

  showListing(path: string, entries: FileEntry[], error: string): void {
    if (path !== this.path) return;
    const list = $("files-list");
    list.replaceChildren();
    ($("files-up") as HTMLButtonElement).disabled = !parentPath(path, this.roots);
    if (error) {
      this.note(`Der Ordner lässt sich nicht anzeigen: ${error}`, true);
      return;
    }
    this.note(entries.length === 0 ? "Der Ordner ist leer." : "");
    const sorted = [...entries].sort((a, b) => Number(b.dir) - Number(a.dir) || a.name.localeCompare(b.name, "de"));
    for (const e of sorted) {
      const li = el("li", e.dir ? "dir" : "file");
      const name = el("button", "name", e.name);
      name.type = "button";
      const changed = e.modified ? new Date(e.modified) : undefined;
      const when = changed && !Number.isNaN(changed.getTime()) ? `, geändert am ${changed.toLocaleString("de-DE", { dateStyle: "short", timeStyle: "short" })}` : "";
      name.title = e.dir ? `Ordner „${e.name}“ öffnen` : `„${e.name}“ herunterladen (${sizeText(e.size)}${when})`;
      name.dataset.name = e.name;
      name.addEventListener("click", () => (e.dir ? this.open(joinPath(path, e.name)) : this.download(joinPath(path, e.name))));
      li.appendChild(name);
      if (!e.dir) li.appendChild(el("span", "meta", sizeText(e.size)));
      list.appendChild(li);
    }
  }

  download(path: string): void {
    this.note(`${path.split(/[\\/]/).pop()} wird angefordert ...`);
    this.call(this.files()?.download(path));
  }

  refused(reason: string): void {
    this.note(reason, true);
    this.log("error", `Dateizugriff abgelehnt: ${reason}`);
  }

  upload(list: LocalFile[]): void {
    const files = this.files();
    if (!files || list.length === 0) return;
    for (const f of list)
      files.upload(f).catch((e) => this.note((e as Error).message, true));
  }

  // One row per transfer, updated in place.
  changed(t: Transfer): void {
    let li = this.rows.get(t.id);
    const fresh = !li;
    if (!li) {
      li = el("li");
      li.dataset.id = t.id;
      this.rows.set(t.id, li);
      $("transfers").prepend(li);
    }
    const before = li.dataset.state;
    if (t.direction === "down" && t.state !== "waiting" && fresh === false && before === "waiting") this.note("");
    li.dataset.state = t.state;
    li.replaceChildren();
    const head = el("div", "head");
    head.appendChild(el("span", "name", `${t.direction === "down" ? "⬇" : "⬆"} ${t.name}`));
    const percent = t.size > 0 ? Math.floor((t.bytes * 100) / t.size) : t.state === "done" ? 100 : 0;
    head.appendChild(el("span", "state", t.state === "running" ? `${percent} %` : STATE_TEXT[t.state]));
    li.appendChild(head);
    const bar = el("progress");
    bar.max = 100;
    bar.value = percent;
    li.appendChild(bar);
    const info = el("div", "info");
    info.appendChild(el("span", "", `${sizeText(t.bytes)} von ${sizeText(Math.max(0, t.size))}`));
    if (t.state === "waiting" || t.state === "running") {
      const cancel = el("button", "", "Abbrechen");
      cancel.type = "button";
      cancel.addEventListener("click", () => this.files()?.cancel(t.id));
      info.appendChild(cancel);
    }
    if (t.state === "done" && t.blob) {
      // The file's address is made when it is asked for (and given back after a while), not
      // at every redraw of the row: each address would hold the whole file until the page goes.
      const blob = t.blob;
      const a = el("a", "save", "Speichern");
      a.href = "#";
      a.addEventListener("click", (e) => {
        e.preventDefault();
        saveBlob(blob, t.name);
      });
      info.appendChild(a);
    }
    li.appendChild(info);
    if (t.state === "failed") li.appendChild(el("div", "error", t.error ?? ""));
    if (before === t.state && !fresh) return;
    // Lines for the history once per state.
    const what = t.purpose === "diagnostics" ? "Diagnosepaket" : "Datei";
    if (t.state === "done" && t.direction === "down") {
      this.log("info", `${what} „${t.name}“ empfangen (${sizeText(t.size)}).`);
      if (t.blob) saveBlob(t.blob, t.name);
    } else if (t.state === "done") {
      this.log("info", `Datei „${t.name}“ an den Kunden gesendet (${sizeText(t.size)}).`);
      // The upload folder may be the one shown.
      if (this.path) this.open(this.path);
    }
    else if (t.state === "failed") this.log("error", `Übertragung von „${t.name}“ fehlgeschlagen: ${t.error ?? ""}`);
  }
}

// Files dropped from the technician's desktop; folders are named instead of sent.
export function droppedFiles(e: DragEvent, refuse: (text: string) => void): LocalFile[] {
  const out: LocalFile[] = [];
  const items = e.dataTransfer?.items;
  const files = e.dataTransfer?.files;
  if (!files) return out;
  for (let i = 0; i < files.length; i++) {
    const entry = items?.[i]?.webkitGetAsEntry?.();
    if (entry?.isDirectory) {
      refuse(`„${files[i].name}“ ist ein Ordner. Bitte die Dateien darin einzeln ziehen.`);
      continue;
    }
    out.push(files[i]);
  }
  return out;
}
