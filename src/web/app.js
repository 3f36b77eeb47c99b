"use strict";
// The launcher's page. It keeps no state that matters: it polls the launcher's status record
// every second, draws it, and turns each click into one API call. Every text that comes from
// outside (server names, descriptions, player and mod names, notes) is inserted as text.
(function () {
  // ---- constants ---------------------------------------------------------------------------
  const POLL_MS = 1000;
  const LIST_MAX_AGE_MS = 30000;
  const LOG_KEEP = 1500;
  const TOAST_MS = 4500;
  const ROWS_FIRST = 40;
  const ROWS_MORE = 60;

  const MAP_NAMES = {
    west_coast_usa: "West Coast, USA", east_coast_usa: "East Coast, USA", utah: "Utah, USA", italy: "Italy",
    hirochi_raceway: "Hirochi Raceway", industrial: "Industrial Site", jungle_rock_island: "Jungle Rock Island",
    johnson_valley: "Johnson Valley", derby: "Derby Arenas", gridmap_v2: "Gridmap", gridmap: "Gridmap",
    automation_test_track: "Automation Test Track", small_island: "Small Island, USA",
    driver_training: "Driver Training", cliff: "Cliff", smallgrid: "Small Grid", garage_v2: "Garage",
    showroom_v2: "Showroom",
  };
  const MODES = [
    ["general", "General"], ["drift", "Drift"], ["drag", "Drag"], ["racing", "Racing"],
    ["offroad", "Off-road"], ["derby", "Derby"], ["roleplay", "Roleplay"],
  ];
  const MODE_LABEL = Object.fromEntries(MODES);
  const MODE_ORDER = Object.fromEntries(MODES.map((m, i) => [m[0], i]));
  const STATE_LABEL = {
    connecting: "Joining", password: "Waiting for you", downloading: "Getting mods", consent: "Waiting for you",
    loading: "Loading", ingame: "Driving now", error: "Couldn't join",
  };
  const BUSY = new Set(["connecting", "password", "downloading", "consent", "loading", "ingame"]);
  const COVER_STATES = new Set(["connecting", "downloading", "loading"]);
  const TAB_TITLE = { all: "All servers", fav: "Favourites", played: "Played before" };
  const EMPTY_TITLE = { all: "No servers online", fav: "No favourites yet", played: "Nothing played yet" };
  const EMPTY_TEXT = {
    all: "Nobody is hosting right now. Refresh in a moment, or join a server by its address.",
    fav: "Star a server in the list to keep it here.",
    played: "Servers you join show up here.",
  };
  const ROAD_SEGMENTS = 34;

  // ---- page state (memory only) ------------------------------------------------------------
  const S = {
    token: "",
    servedVersion: "",
    status: null,
    failures: 0,
    closed: false,
    updateGraceUntil: 0,
    servers: [],
    serversLoaded: 0,
    serversVersion: 0,
    serversError: "",
    serversLoading: false,
    firstListDone: false,
    favorites: [],
    played: [],
    known: {},
    view: "servers",
    tab: "all",
    search: "",
    mapFilter: "",
    modeFilter: "",
    sortKey: "players",
    sortDesc: true,
    picked: "",
    pics: {},          // map key → object URL, false (none) or "" (asking)
    picWaits: [],
    logs: [],
    logSeq: 0,
    logsLoading: false,
    wantSignIn: false,
    dismissedSince: "",
    joinPending: false,
    linkBusy: false,
    linkAutoAnswered: 0,
    lastStateKey: "",
    windowReadySent: false,
    shell: null,
    voice: null,       // the voice record (settings, state, device lists) while settings show
    voiceTesting: false,
  };

  // ---- small helpers -----------------------------------------------------------------------
  const $ = (id) => document.getElementById(id);

  // Builds an element; string children become text nodes, never markup.
  function h(tag, attrs, ...kids) {
    const el = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === "class") el.className = v;
        else if (k === "text") el.textContent = v;
        else if (k.startsWith("data-")) el.setAttribute(k, v);
        else if (k === "title") el.title = v;
        else el.setAttribute(k, v === true ? "" : v);
      }
    }
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
    }
    return el;
  }

  function icon(name, cls) {
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("class", "ic" + (cls ? " " + cls : ""));
    svg.setAttribute("aria-hidden", "true");
    const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
    use.setAttribute("href", "#i-" + name);
    svg.append(use);
    return svg;
  }

  function setText(el, text) {
    text = text == null ? "" : String(text);
    if (el.textContent !== text) el.textContent = text;
  }
  function show(el, on) {
    if (el.hidden === !!on) el.hidden = !on;
  }
  function setDisabled(el, on) {
    if (el.disabled !== !!on) el.disabled = !!on;
  }
  function setTitle(el, t) {
    t = t || "";
    if (el.title !== t) el.title = t;
  }
  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }

  // Sizes the way the launcher writes them in its own messages.
  function humanBytes(n) {
    n = Number(n) || 0;
    if (n >= 1073741824) return (n / 1073741824).toFixed(2) + " GB";
    if (n >= 1048576) return (n / 1048576).toFixed(1) + " MB";
    if (n < 1024) return Math.trunc(n) + " B";
    return (n / 1024).toFixed(0) + " KB";
  }

  function mapKey(path) {
    const p = String(path || "").replace(/\\/g, "/");
    const m = /(?:^|\/)levels\/([^/]*)/.exec(p);
    if (m) return m[1];
    return p.replace(/^\/+/, "").split("/")[0] || "";
  }

  function mapName(key) {
    if (!key) return "—";
    if (MAP_NAMES[key]) return MAP_NAMES[key];
    return key.replace(/[_-]+/g, " ").trim().split(/\s+/)
      .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w)).join(" ") || "—";
  }

  function mapInitials(name) {
    const words = String(name).replace(/[^\p{L}\p{N}\s]/gu, " ").trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) return "—";
    if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
    return (words[0][0] + words[1][0]).toUpperCase();
  }

  // One collator for every name comparison (much faster than localeCompare on long lists).
  const collate = new Intl.Collator(undefined, { numeric: true }).compare;

  function modeLabel(mode) {
    return MODE_LABEL[String(mode || "").toLowerCase()] || "";
  }

  function serverAddress(s) {
    const host = String(s.host || "");
    return (host.includes(":") ? "[" + host + "]" : host) + ":" + s.port;
  }

  // ---- API ---------------------------------------------------------------------------------
  async function api(path, body) {
    const opt = {
      headers: { "X-Drovelin-Token": S.token, "X-Drovelin-Hidden": document.hidden ? "1" : "0" },
      cache: "no-store",
    };
    if (body !== undefined) {
      opt.method = "POST";
      opt.headers["Content-Type"] = "application/json";
      opt.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, opt);
    } catch (e) {
      throw new Error("could not reach Drovelin");
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) throw new Error(data && typeof data.error === "string" ? data.error : "HTTP " + res.status);
    return data;
  }

  // ---- toasts ------------------------------------------------------------------------------
  function toast(text, kind) {
    const el = h("div", { class: "toast" + (kind ? " " + kind : ""), role: "status" }, String(text));
    $("toasts").append(el);
    setTimeout(() => el.classList.add("gone"), TOAST_MS - 300);
    setTimeout(() => el.remove(), TOAST_MS);
  }
  function toastError(e) {
    toast(e && e.message ? e.message : String(e), "bad");
  }

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      const ta = h("textarea", { class: "offscreen" });
      ta.value = text;
      document.body.append(ta);
      ta.select();
      let ok = false;
      try {
        ok = document.execCommand("copy");
      } catch (e2) {
        ok = false;
      }
      ta.remove();
      return ok;
    }
  }

  // ---- the launcher window ---------------------------------------------------------------------
  function postShell(text) {
    try {
      if (S.shell && window.chrome && window.chrome.webview) window.chrome.webview.postMessage(text);
    } catch (e) {
      /* not in the launcher's window */
    }
  }

  function setupShell() {
    if (!window.drovelinShell) return;
    S.shell = window.drovelinShell;
    document.body.classList.add("has-titlebar");
    show($("titlebar"), true);
    $("win-min").addEventListener("click", () => postShell("window:minimize"));
    $("win-max").addEventListener("click", () => postShell("window:maximize"));
    $("win-close").addEventListener("click", () => postShell("window:close"));
    const drag = $("titlebar-drag");
    drag.addEventListener("mousedown", (e) => {
      if (e.button !== 0 || S.shell.nativeDrag) return;
      if (e.detail >= 2) postShell("window:maximize");
      else postShell("window:drag");
    });
    drag.addEventListener("dblclick", () => {
      if (S.shell.nativeDrag) postShell("window:maximize");
    });
    try {
      window.chrome.webview.addEventListener("message", (ev) => {
        let m = ev.data;
        if (typeof m === "string") {
          try {
            m = JSON.parse(m);
          } catch (e) {
            return;
          }
        }
        if (!m || typeof m !== "object") return;
        if (typeof m.window === "string") {
          const max = m.window === "maximized";
          document.body.classList.toggle("maximized", max);
          const b = $("win-max");
          b.title = max ? "Restore" : "Maximize";
          b.querySelector("use").setAttribute("href", max ? "#i-restore" : "#i-max");
        }
        if (typeof m.active === "boolean") document.body.classList.toggle("inactive", !m.active);
      });
    } catch (e) {
      /* no message channel */
    }
    postShell("window:state");
  }

  // Tells the launcher's window that it can show itself: once the first status is drawn, the
  // fonts and the map pictures asked for so far are in, and two frames have passed (at most 1.5 s).
  function windowReady() {
    if (S.windowReadySent) return;
    S.windowReadySent = true;
    if (!S.shell) return;
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const all = Promise.all([document.fonts.ready, Promise.allSettled(S.picWaits)]).then(frames);
    Promise.race([all, new Promise((r) => setTimeout(r, 1500))]).then(() => postShell("window:ready"));
  }

  // ---- covers ------------------------------------------------------------------------------
  function closeWith(text, sub) {
    S.closed = true;
    setText($("closed-text"), text);
    setText($("closed-sub"), sub || "");
    renderScreen();
  }

  // ---- status polling ----------------------------------------------------------------------
  let pollTimer = 0;
  let polling = false;

  function schedulePoll(ms) {
    clearTimeout(pollTimer);
    if (!S.closed) pollTimer = setTimeout(poll, ms);
  }

  async function poll() {
    if (S.closed) return;
    if (polling) return;
    polling = true;
    clearTimeout(pollTimer);
    try {
      const st = await api("/api/status");
      onStatus(st);
    } catch (e) {
      onStatusFailure(e);
    } finally {
      polling = false;
      schedulePoll(POLL_MS);
    }
  }

  function updateBusy(st) {
    const u = st && st.update;
    return !!(u && (u.state === "installing" || u.state === "restarting"));
  }

  function onStatusFailure(e) {
    const msg = String((e && e.message) || e);
    if (msg.includes("forbidden")) {
      closeWith("This window is no longer valid. Use the window the launcher opened.");
      return;
    }
    if (updateBusy(S.status)) {
      if (!S.updateGraceUntil) S.updateGraceUntil = Date.now() + 45000;
      if (Date.now() < S.updateGraceUntil) return;
      closeWith("Drovelin opened in a new window.");
      return;
    }
    S.failures++;
    if (S.failures >= 3) closeWith("Drovelin has closed", "Start Drovelin again to keep playing.");
  }

  function onStatus(st) {
    if (!st || typeof st !== "object") return;
    if (!S.servedVersion) S.servedVersion = st.version;
    else if (st.version !== S.servedVersion) {
      location.reload();
      return;
    }
    S.failures = 0;
    S.updateGraceUntil = 0;
    const prev = S.status;
    S.status = st;
    S.favorites = Array.isArray(st.favorites) ? st.favorites : [];
    S.played = Array.isArray(st.played) ? st.played : [];
    S.known = st.known && typeof st.known === "object" ? st.known : {};

    // Player counts change when the connection changes: refresh the list shortly after.
    const stateKey = (st.state && st.state.state) + "|" + ((st.state && st.state.server && st.state.server.id) || "");
    if (prev && stateKey !== S.lastStateKey && st.user) setTimeout(() => loadServers(), 1500);
    S.lastStateKey = stateKey;

    if (prev && !prev.user && st.user) {
      S.wantSignIn = false;
      loadServers();
    }
    if (!st.user) S.firstListDone = false;
    render();
    autoAnswerLink(st);
    if (st.logSeq > S.logSeq) loadLogs();
    windowReady();
  }

  async function loadLogs() {
    if (S.logsLoading) return;
    S.logsLoading = true;
    try {
      const d = await api("/api/logs?after=" + S.logSeq);
      const lines = (d && Array.isArray(d.lines)) ? d.lines : [];
      const fresh = lines.filter((l) => l.seq > S.logSeq);
      if (fresh.length) {
        S.logSeq = fresh[fresh.length - 1].seq;
        S.logs.push(...fresh);
        if (S.logs.length > LOG_KEEP) S.logs.splice(0, S.logs.length - LOG_KEEP);
        appendLogLines(fresh);
      }
    } catch (e) {
      /* the next status tries again */
    } finally {
      S.logsLoading = false;
    }
  }

  // ---- server list -------------------------------------------------------------------------
  async function loadServers() {
    if (S.serversLoading || !S.status || !S.status.user) return;
    S.serversLoading = true;
    $("refresh").classList.add("spin");
    try {
      const d = await api("/api/servers");
      S.servers = (d && Array.isArray(d.servers)) ? d.servers : [];
      S.serversError = "";
    } catch (e) {
      S.serversError = e.message;
    } finally {
      S.serversLoading = false;
      S.serversLoaded = Date.now();
      S.serversVersion++;
      $("refresh").classList.remove("spin");
    }
    if (!S.firstListDone && !S.serversError) {
      S.firstListDone = true;
      const listed = new Set(S.servers.map((s) => s.id));
      const first = S.played.find((id) => listed.has(id));
      if (first && !S.picked) S.picked = first;
    }
    render();
  }

  function currentServerId() {
    const st = S.status && S.status.state;
    if (!st || !BUSY.has(st.state)) return "";
    return (st.server && st.server.id) || "";
  }
  function joining() {
    const st = S.status && S.status.state;
    return S.joinPending || !!(st && BUSY.has(st.state) && st.state !== "ingame");
  }
  function onServer() {
    const st = S.status && S.status.state;
    return !!(st && BUSY.has(st.state));
  }

  // One entry of the pool: a listed server, or an offline entry from remembered details.
  function entryOf(s) {
    const key = mapKey(s.map);
    const e = {
      id: String(s.id || ""), s, offline: false, key, mapName: mapName(key), name: String(s.name || ""),
      mode: modeLabel(s.mode), players: Number(s.players) || 0, max: Number(s.maxPlayers) || 0,
      names: Array.isArray(s.playerNames) ? s.playerNames.map(String) : [],
      mods: Number(s.modsCount) || 0, modsSize: Number(s.modsTotalSize) || 0,
    };
    e.full = e.max > 0 && e.players >= e.max;
    e.hay = [s.name, s.description, s.map, e.mapName, e.mode, e.names.join(" "), s.owner, s.host]
      .map((x) => String(x || "")).join("\n").toLowerCase();
    return e;
  }

  function offlineEntry(id, k) {
    const e = entryOf({ id, name: k.name || id, map: k.map, host: k.host, port: k.port, mode: k.mode });
    e.offline = true;
    return e;
  }

  let entryCache = { version: -1, entries: [], byId: new Map() };
  function listedEntries() {
    if (entryCache.version !== S.serversVersion) {
      const entries = S.servers.map(entryOf);
      // Name order once per list, so that sorting compares numbers.
      entries.slice().sort((a, b) => collate(a.name, b.name)).forEach((e, i) => { e.nameRank = i; });
      entryCache = { version: S.serversVersion, entries, byId: new Map(entries.map((e) => [e.id, e])) };
    }
    return entryCache;
  }

  function tabEntries(tab) {
    const { entries, byId } = listedEntries();
    if (tab === "all") return entries;
    const ids = tab === "fav" ? S.favorites : S.played;
    const out = [];
    const seen = new Set();
    for (const id of ids) {
      if (seen.has(id)) continue;
      seen.add(id);
      const e = byId.get(id);
      if (e) out.push(e);
      else if (S.known[id]) out.push(offlineEntry(id, S.known[id]));
    }
    return out;
  }

  function tabCount(tab) {
    if (tab === "all") return S.servers.length;
    return tabEntries(tab).length;
  }

  function byName(a, b) {
    if (a.nameRank !== undefined && b.nameRank !== undefined) return a.nameRank - b.nameRank;
    return collate(a.name, b.name);
  }

  function compareEntries(a, b, favs) {
    if (a.offline !== b.offline) return a.offline ? 1 : -1;
    const fa = favs.has(a.id), fb = favs.has(b.id);
    if (fa !== fb) return fa ? -1 : 1;
    let c = 0;
    const dir = S.sortDesc ? -1 : 1;
    switch (S.sortKey) {
      case "players": c = (a.players - b.players) * dir; break;
      case "mods": c = (a.modsSize - b.modsSize || a.mods - b.mods) * dir; break;
      case "map": c = collate(a.mapName, b.mapName) * dir; break;
      case "name": c = byName(a, b) * dir; break;
    }
    if (c) return c;
    return byName(a, b);
  }

  // Filters and orders the tab's entries; also builds the filter choices, which come from the
  // whole pool: every listed server, plus the tab's offline entries.
  function listModel() {
    const base = tabEntries(S.tab);
    const q = S.search.trim().toLowerCase();
    const searched = q ? base.filter((e) => e.hay.includes(q)) : base;
    const pool = S.tab === "all" ? base : listedEntries().entries.concat(base.filter((e) => e.offline));

    const maps = new Map();
    const modes = new Map();
    for (const e of pool) {
      const m = maps.get(e.key) || { key: e.key, name: e.mapName, count: 0, players: 0 };
      m.count++;
      m.players += e.players;
      maps.set(e.key, m);
      const mk = String(e.s.mode || "").toLowerCase();
      if (MODE_LABEL[mk]) modes.set(mk, (modes.get(mk) || 0) + 1);
    }
    if (S.mapFilter && !maps.has(S.mapFilter)) S.mapFilter = "";
    if (S.modeFilter && !modes.has(S.modeFilter)) S.modeFilter = "";
    const mapChoices = [...maps.values()].sort((a, b) => b.players - a.players || collate(a.name, b.name));
    const modeChoices = [...modes.entries()].sort((a, b) => MODE_ORDER[a[0]] - MODE_ORDER[b[0]]);

    let shown = searched;
    if (S.mapFilter) shown = shown.filter((e) => e.key === S.mapFilter);
    if (S.modeFilter) shown = shown.filter((e) => String(e.s.mode || "").toLowerCase() === S.modeFilter);
    if (S.tab !== "played") {
      const favs = new Set(S.favorites);
      shown = shown.slice().sort((a, b) => compareEntries(a, b, favs));
    }
    return { base, shown, mapChoices, modeChoices, filtered: !!(q || S.mapFilter || S.modeFilter) };
  }

  function fillSelect(sel, allText, choices, value) {
    const sig = JSON.stringify([allText, choices, value]);
    if (sel.dataset.sig === sig) return;
    sel.dataset.sig = sig;
    sel.replaceChildren(h("option", { value: "" }, allText),
      ...choices.map(([v, label]) => h("option", { value: v }, label)));
    sel.value = value;
  }

  let listRenderKey = "";
  // Everything the drawn rows depend on; the rows are drawn again only when it changes.
  function listKey() {
    const st = S.status;
    return JSON.stringify([S.serversVersion, S.serversError, S.tab, S.search, S.mapFilter, S.modeFilter,
      S.sortKey, S.sortDesc, S.picked, S.favorites, S.played, S.known, currentServerId(), joining(),
      st && st.user && st.user.username]);
  }
  let listShown = [];
  let listRendered = 0;

  function renderServers() {
    // Everything below depends only on what the key holds: skip it all when nothing changed.
    const key = listKey();
    if (key === listRenderKey) return;
    listRenderKey = key;
    const m = listModel();
    const driving = m.base.reduce((n, e) => n + (e.offline ? 0 : e.players), 0);
    let title = TAB_TITLE[S.tab];
    if (S.mapFilter) title = mapName(S.mapFilter);
    else if (S.modeFilter) title = MODE_LABEL[S.modeFilter];
    setText($("list-title"), title);
    const serverCount = m.base.length;
    let meta = plural(serverCount, "server", "servers") + " · " + plural(driving, "driver", "drivers") + " online";
    if (m.filtered) meta += " · showing " + m.shown.length;
    setText($("list-meta"), meta);

    fillSelect($("filter-map"), "All maps", m.mapChoices.map((c) => [c.key, c.name + " (" + c.count + ")"]), S.mapFilter);
    fillSelect($("filter-mode"), "All modes", m.modeChoices.map(([k, n]) => [k, MODE_LABEL[k] + " (" + n + ")"]),
      S.modeFilter);

    for (const b of document.querySelectorAll("#cols .col[data-sort]")) {
      const on = S.tab !== "played" && b.dataset.sort === S.sortKey;
      b.classList.toggle("sorted", on);
      b.classList.toggle("down", on && S.sortDesc);
    }

    const list = $("list");
    const scroller = $("list-scroll");
    const top = scroller.scrollTop;
    listShown = m.shown;
    const want = Math.min(listShown.length, Math.max(ROWS_FIRST, listRendered));
    const frag = document.createDocumentFragment();
    for (let i = 0; i < want; i++) frag.append(rowFor(listShown[i]));
    list.replaceChildren(frag);
    listRendered = want;
    scroller.scrollTop = top;

    const empty = listShown.length === 0;
    show($("list-empty"), empty);
    if (empty) {
      if (S.serversError) {
        setText($("empty-title"), "No server list");
        setText($("empty-text"), "Could not load the server list: " + S.serversError);
      } else if (m.filtered && m.base.length) {
        setText($("empty-title"), "No servers match");
        setText($("empty-text"), "Try another search or filter.");
      } else {
        setText($("empty-title"), EMPTY_TITLE[S.tab]);
        setText($("empty-text"), EMPTY_TEXT[S.tab]);
      }
    }
  }

  function renderMoreRows() {
    if (listRendered >= listShown.length) return;
    const end = Math.min(listShown.length, listRendered + ROWS_MORE);
    const frag = document.createDocumentFragment();
    for (let i = listRendered; i < end; i++) frag.append(rowFor(listShown[i]));
    $("list").append(frag);
    listRendered = end;
  }

  function picture(key, cls) {
    const name = mapName(key);
    const box = h("div", { class: "pic " + (cls || ""), "data-map": key });
    fillPicture(box, key, name);
    askPicture(key);
    return box;
  }

  function fillPicture(box, key, name) {
    const url = S.pics[key];
    if (url) {
      const img = h("img", { src: url, alt: "", draggable: "false" });
      img.addEventListener("error", () => {
        S.pics[key] = false;
        fillPicture(box, key, name);
      }, { once: true });
      box.replaceChildren(img);
      box.classList.remove("initials");
    } else {
      box.replaceChildren(h("span", null, mapInitials(name)));
      box.classList.add("initials");
    }
  }

  // Asks for a map's picture once while the page lives.
  function askPicture(key) {
    if (!key || key in S.pics) return;
    S.pics[key] = "";
    const p = (async () => {
      try {
        const res = await fetch("/api/map/preview?name=" + encodeURIComponent(key), {
          headers: { "X-Drovelin-Token": S.token, "X-Drovelin-Hidden": document.hidden ? "1" : "0" },
        });
        if (!res.ok) throw new Error("HTTP " + res.status);
        const blob = await res.blob();
        if (!blob.type.startsWith("image/")) throw new Error("not a picture");
        S.pics[key] = URL.createObjectURL(blob);
      } catch (e) {
        S.pics[key] = false;
      }
      for (const box of document.querySelectorAll('.pic[data-map="' + CSS.escape(key) + '"]')) {
        fillPicture(box, key, mapName(key));
      }
    })();
    S.picWaits.push(p);
  }

  function forgetPictures() {
    for (const v of Object.values(S.pics)) if (v) URL.revokeObjectURL(v);
    S.pics = {};
    listRenderKey = "";
  }

  function rowFor(e) {
    const s = e.s;
    const favs = S.favorites;
    const isFav = favs.includes(e.id);
    const current = currentServerId() === e.id && !!e.id;
    const picked = S.picked === e.id;
    const row = h("div", {
      class: "row" + (picked ? " picked" : "") + (e.offline ? " offline" : "") + (current ? " current" : ""),
      "data-id": e.id, role: "listitem",
    });
    if (e.names.length) row.title = e.names.join(", ");

    const name = h("div", { class: "name" }, h("span", { class: "nm" }, String(s.name || "")));
    if (s.password) name.append(icon("lock", "lock"));
    if (isFav) name.append(icon("star", "star"));
    const mapCell = h("div", { class: "c-map cell" }, picture(e.key, "thumb"),
      h("div", { class: "map-text" }, h("b", null, e.mapName), e.mode ? h("span", { class: "mono tag" }, e.mode) : null));
    const nameCell = h("div", { class: "c-name cell" }, name,
      h("span", { class: "desc" }, String(s.description || "")));

    let players;
    if (e.offline) players = h("div", { class: "c-players cell" }, h("span", { class: "mono offline-tag" }, "Offline"));
    else {
      const pct = e.max > 0 ? Math.min(100, Math.round((e.players / e.max) * 100)) : 0;
      const bar = h("div", { class: "bar" + (e.full ? " full" : "") }, h("i"));
      bar.firstChild.style.width = pct + "%";
      players = h("div", { class: "c-players cell" },
        h("span", { class: "num" }, h("b", null, String(e.players)), " / " + e.max), bar);
    }
    const mods = h("div", { class: "c-mods cell" },
      e.offline ? "" : (e.mods ? h("span", null, plural(e.mods, "mod", "mods")) : h("span", { class: "muted" }, "No mods")));

    const act = h("div", { class: "c-act cell" });
    if (current) act.append(h("span", { class: "pill on" }, "Joined"));
    else if (!e.offline && e.full) act.append(h("span", { class: "pill" }, "Full"));
    else if (picked && !e.offline) {
      const b = h("button", { type: "button", class: "btn primary small cut", "data-act": "join" }, "Join");
      b.disabled = joining();
      act.append(b);
    }
    row.append(mapCell, nameCell, players, mods, act);
    if (picked) row.append(detailFor(e, isFav));
    return row;
  }

  function detailFor(e, isFav) {
    const s = e.s;
    const me = S.status && S.status.user ? S.status.user.username : "";
    const tags = h("div", { class: "tags" });
    if (e.mode) tags.append(h("span", { class: "tag mono" }, e.mode));
    if (s.password) tags.append(h("span", { class: "tag mono" }, icon("lock"), "Password"));
    if (s.verified) tags.append(h("span", { class: "tag mono ok", title: "Listed with a server key from the Drovelin team" },
      icon("check"), "Verified"));

    const drivers = h("p", { class: "drivers" });
    if (e.names.length) {
      drivers.append(h("span", { class: "mono label" }, "Driving now"), " ");
      const names = e.names.slice(0, 3);
      names.forEach((n, i) => {
        if (i) drivers.append(i === names.length - 1 && e.names.length <= 3 ? " and " : ", ");
        drivers.append(n === me ? h("b", null, n) : h("span", null, n));
      });
      if (e.names.length > 3) drivers.append(" and " + (e.names.length - 3) + " more");
    } else if (!e.offline) {
      drivers.append(h("span", { class: "mono label" }, "Driving now"), " ", h("span", { class: "muted" }, "Nobody yet"));
    }

    const facts = h("dl", { class: "facts" });
    if (!e.offline) {
      facts.append(h("div", null, h("dt", { class: "mono label" }, "Mods"),
        h("dd", null, e.mods ? plural(e.mods, "mod", "mods") + " · " + humanBytes(e.modsSize) + " to download" : "No mods")));
    }
    facts.append(h("div", null, h("dt", { class: "mono label" }, "Address"), h("dd", { class: "mono" }, serverAddress(s))));

    const buttons = h("div", { class: "row-buttons" },
      h("button", { type: "button", class: "btn" + (isFav ? " on" : ""), "data-act": "fav" },
        icon("star"), isFav ? "Favourite" : "Add to favourites"),
      h("button", { type: "button", class: "btn", "data-act": "copy" }, icon("copy"), "Copy address"));

    return h("div", { class: "detail" },
      picture(e.key, "large"),
      h("div", { class: "detail-body" },
        h("h3", null, String(s.name || "")),
        s.description ? h("p", { class: "description" }, String(s.description)) : null,
        tags, drivers, s.owner ? h("p", { class: "owner" }, "Run by " + s.owner) : null, facts, buttons));
  }

  // Picks a row (or none): only the rows that change are drawn again.
  function pick(id) {
    const before = S.picked;
    if (before === id) return;
    S.picked = id;
    for (const rid of [before, id]) {
      if (!rid) continue;
      const old = $("list").querySelector('.row[data-id="' + CSS.escape(rid) + '"]');
      const e = old && listShown.find((x) => x.id === rid);
      if (e) old.replaceWith(rowFor(e));
    }
    if (listRenderKey) listRenderKey = listKey();
    render();
  }

  function entryById(id) {
    const { byId } = listedEntries();
    if (byId.has(id)) return byId.get(id);
    if (S.known[id]) return offlineEntry(id, S.known[id]);
    return null;
  }

  async function toggleFavourite(id) {
    const had = S.favorites.includes(id);
    const next = had ? S.favorites.filter((f) => f !== id) : [...S.favorites, id];
    try {
      await api("/api/settings", { favorites: next });
      S.favorites = next;
      if (S.status) S.status.favorites = next;
      render();
      poll();
    } catch (e) {
      toastError(e);
    }
  }

  // ---- joining -------------------------------------------------------------------------------
  async function confirmSheet(text, yes) {
    return new Promise((resolve) => {
      setText($("confirm-text"), text);
      setText($("confirm-yes"), yes || "OK");
      openSheet("sheet-confirm");
      const done = (v) => {
        $("confirm-yes").removeEventListener("click", onYes);
        $("confirm-no").removeEventListener("click", onNo);
        sheetOnClose = null;
        closeSheet("sheet-confirm");
        resolve(v);
      };
      const onYes = () => done(true);
      const onNo = () => done(false);
      $("confirm-yes").addEventListener("click", onYes);
      $("confirm-no").addEventListener("click", onNo);
      sheetOnClose = () => done(false);
      $("confirm-yes").focus();
    });
  }

  // Joins a listed server or an address; asks first when that means leaving the current server.
  async function join(target, name, errorEl) {
    if (!S.status || !S.status.user) {
      S.wantSignIn = true;
      render();
      return false;
    }
    const body = Object.assign({}, target);
    if (onServer()) {
      const cur = (S.status.state.server && S.status.state.server.name) || "the server";
      if (!(await confirmSheet("Leave " + cur + " and join " + name + "?", "Leave and join"))) return false;
      body.switch = true;
    }
    S.joinPending = true;
    render();
    try {
      await api("/api/join", body);
      S.dismissedSince = "";
      return true;
    } catch (e) {
      if (errorEl) {
        setText(errorEl, e.message);
        show(errorEl, true);
      } else toastError(e);
      return false;
    } finally {
      S.joinPending = false;
      await poll();
    }
  }

  function joinEntry(e) {
    if (!e || e.offline || e.full || currentServerId() === e.id || joining()) return;
    join({ serverId: e.id }, String(e.s.name || e.id));
  }

  async function disconnect() {
    try {
      await api("/api/disconnect", {});
    } catch (e) {
      toastError(e);
    }
    poll();
  }

  // ---- sheets ------------------------------------------------------------------------------
  let openSheetId = "";
  let sheetOnClose = null;
  const STICKY_SHEETS = new Set(["sheet-password", "sheet-consent"]);

  function openSheet(id) {
    if (openSheetId && openSheetId !== id) {
      const prevClose = sheetOnClose;
      sheetOnClose = null;
      show($(openSheetId), false);
      if (prevClose) prevClose();
    }
    openSheetId = id;
    show($(id), true);
    show($("scrim"), true);
  }
  function closeSheet(id) {
    if (id && openSheetId !== id) {
      show($(id), false);
      return;
    }
    if (!openSheetId) return;
    show($(openSheetId), false);
    show($("scrim"), false);
    openSheetId = "";
  }

  // ---- the password question ---------------------------------------------------------------
  let passwordShownId = null;
  let passwordBusy = false;

  function renderPassword(st) {
    const req = st.password;
    const visible = !!req && st.state.state !== "error";
    if (!visible) {
      if (passwordShownId !== null) {
        passwordShownId = null;
        closeSheet("sheet-password");
      }
      return;
    }
    const info = req.server || {};
    if (passwordShownId !== req.id) {
      passwordShownId = req.id;
      passwordBusy = false;
      $("password").value = "";
      show($("password-error"), false);
      setText($("password-title"), info.name || info.address || "Server");
      setText($("password-server-addr"), info.address || "");
      openSheet("sheet-password");
      setTimeout(() => $("password").focus(), 0);
    }
    show($("password-wrong"), !!req.wrong);
    setDisabled($("password-join"), passwordBusy);
    setDisabled($("password-cancel"), passwordBusy);
  }

  async function answerPassword(cancel) {
    const st = S.status;
    if (!st || !st.password || passwordBusy) return;
    const pw = cancel ? "" : $("password").value;
    if (!cancel && !pw.trim()) {
      $("password").focus();
      return;
    }
    passwordBusy = true;
    renderPassword(st);
    try {
      await api("/api/password", { id: st.password.id, password: pw });
      show($("password-error"), false);
    } catch (e) {
      passwordBusy = false;
      setText($("password-error"), e.message);
      show($("password-error"), true);
      renderPassword(st);
      return;
    }
    await poll();
  }

  // ---- the consent question ----------------------------------------------------------------
  let consentShownId = null;
  let consentBusy = false;

  function modIcon(c) {
    if (c.scripts > 0 || c.uiCode > 0) return "code";
    if (c.levels) return "map";
    if (c.vehicles) return "car";
    return "box";
  }

  function contentsLine(c) {
    const parts = [];
    if (c.levels) parts.push("A map");
    if (c.vehicles) parts.push("Vehicles");
    if (c.scripts > 0) parts.push(plural(c.scripts, "Lua script", "Lua scripts"));
    if (c.uiCode > 0) parts.push(plural(c.uiCode, "UI code file", "UI code files"));
    if (!(c.scripts > 0) && !(c.uiCode > 0)) parts.push("no scripts");
    return parts.join(", ") + " · " + plural(Number(c.files) || 0, "file", "files");
  }

  function hasScripts(m) {
    const c = m.contents || {};
    return c.scripts > 0 || c.uiCode > 0;
  }

  function renderConsent(st) {
    const req = st.consent;
    const visible = !!req && st.state.state !== "error";
    if (!visible) {
      if (consentShownId !== null) {
        consentShownId = null;
        closeSheet("sheet-consent");
      }
      return;
    }
    if (consentShownId !== req.id) {
      consentShownId = req.id;
      consentBusy = false;
      show($("consent-error"), false);
      const info = req.server || {};
      const mods = Array.isArray(req.mods) ? req.mods : [];
      const fresh = mods.filter((m) => !m.allowed);
      setText($("consent-server"), info.name || info.address || "Server");
      setText($("consent-addr"), info.address || "");
      setText($("consent-title"), fresh.length ? "Allow " + plural(fresh.length, "mod", "mods") + "?" : "Allow these mods?");
      let owner = "";
      if (req.owner) owner = "Run by " + req.owner;
      else if (!req.listed && !req.registered) owner = "Not checked (developer connection).";
      setText($("consent-owner"), owner);
      const scripted = fresh.filter(hasScripts);
      if (scripted.length) {
        const who = scripted.length === 1 ? String(scripted[0].name) + " has" : scripted.length + " mods have";
        setText($("consent-warning"), who + " scripts that run inside BeamNG.drive. Only allow " +
          (scripted.length === 1 ? "it" : "them") + " if you trust " + (req.owner || "this server") + ".");
        show($("consent-warning"), true);
      } else show($("consent-warning"), false);
      $("consent-mods").replaceChildren(...mods.map((m) => {
        const c = m.contents || {};
        const pill = m.allowed ? h("span", { class: "pill mono" }, "Allowed before")
          : (hasScripts(m) ? h("span", { class: "pill mono warn" }, "Scripts") : null);
        return h("li", { class: "mod" + (m.allowed ? " allowed" : "") },
          h("span", { class: "mod-ic" }, icon(modIcon(c))),
          h("div", { class: "mod-text" }, h("div", { class: "mod-name" }, h("b", null, String(m.name || "")), pill),
            h("span", { class: "mod-contents" }, contentsLine(c))),
          h("span", { class: "mod-size mono" }, humanBytes(m.size)));
      }));
      setText($("consent-total"), humanBytes(req.total));
      openSheet("sheet-consent");
    }
    setDisabled($("consent-allow"), consentBusy);
    setDisabled($("consent-deny"), consentBusy);
  }

  async function answerConsent(allow) {
    const st = S.status;
    if (!st || !st.consent || consentBusy) return;
    consentBusy = true;
    renderConsent(st);
    renderDash();
    try {
      await api("/api/consent", { id: st.consent.id, allow });
    } catch (e) {
      consentBusy = false;
      setText($("consent-error"), e.message);
      show($("consent-error"), true);
      renderConsent(st);
      renderDash();
      toastError(e);
      return;
    }
    await poll();
  }

  // ---- join cover --------------------------------------------------------------------------
  function buildRoad() {
    const road = $("road");
    const frag = document.createDocumentFragment();
    for (let i = 0; i < ROAD_SEGMENTS; i++) frag.append(h("i"));
    road.replaceChildren(frag);
  }

  let coverPicKey = null;
  function renderJoinCover(st) {
    const state = st.state || {};
    const on = COVER_STATES.has(state.state);
    show($("join-cover"), on);
    if (!on) return;
    const info = state.server || {};
    const listed = info.id ? listedEntries().byId.get(info.id) : null;
    const key = state.map ? mapKey(state.map) : (listed ? listed.key : "");
    if (coverPicKey !== key) {
      coverPicKey = key;
      $("join-pic").replaceChildren(key ? picture(key, "cover-pic") : h("div", { class: "pic cover-pic initials" }));
    }
    const parts = ["Joining"];
    if (key) parts.push(mapName(key));
    if (listed && !listed.offline) parts.push(listed.players + " of " + listed.max + " driving");
    setText($("join-line"), parts.join(" · "));
    setText($("join-name"), info.name || info.address || "Server");

    const modOn = !!(st.bridge && st.bridge.modConnected);
    let pct = 4;
    const prog = state.progress;
    if (state.state === "downloading") {
      const share = prog && prog.total > 0 ? Math.min(1, prog.bytes / prog.total) : 0;
      pct = 8 + 62 * share;
    } else if (state.state === "loading") pct = modOn ? 90 : 76;
    pct = Math.round(pct);
    setText($("join-pct"), pct + "%");
    const lit = Math.round((pct / 100) * ROAD_SEGMENTS);
    const segs = $("road").children;
    for (let i = 0; i < segs.length; i++) {
      const want = i < lit;
      if (segs[i].classList.contains("lit") !== want) segs[i].classList.toggle("lit", want);
    }

    const order = ["connect", "mods", "start", "map"];
    let at = 0;
    if (state.state === "downloading") at = 1;
    else if (state.state === "loading") at = modOn ? 3 : 2;
    for (const li of $("join-steps").children) {
      const i = order.indexOf(li.dataset.step);
      li.classList.toggle("done", i < at);
      li.classList.toggle("now", i === at);
      const d = li.querySelector(".d");
      let text = "";
      if (li.dataset.step === "mods" && state.state === "downloading" && prog) {
        text = "file " + prog.fileIndex + " of " + prog.fileCount + " · " + humanBytes(prog.bytes) + " of " + humanBytes(prog.total);
      }
      setText(d, text);
      if (li.dataset.step === "map") setText(li.querySelector(".t"), key ? "Loading " + mapName(key) : "Loading the map");
    }
    setText($("join-detail"), state.detail || "");
  }

  // ---- dash --------------------------------------------------------------------------------
  let dashAction = null;

  function renderDash() {
    const st = S.status;
    if (!st) return;
    const user = st.user;
    // Account
    const name = user ? String(user.username || "") : "Signed out";
    setText($("account-name"), name);
    const role = user && user.role && user.role !== "user" ? String(user.role) : "";
    setText($("account-role"), role);
    show($("account-role"), !!role);
    setText($("avatar-letter"), name ? Array.from(name)[0].toUpperCase() : "?");
    renderAvatar(user);

    // Session panel
    const state = st.state || {};
    const info = state.server || {};
    const label = $("session-label");
    let lbl = "", nm = "", det = "";
    const errorShown = state.state === "error" && S.dismissedSince !== state.since;
    const picked = S.picked ? entryById(S.picked) : null;
    if (errorShown) {
      lbl = STATE_LABEL.error;
      nm = info.name || info.address || "";
      det = state.detail || "Something went wrong.";
    } else if (BUSY.has(state.state)) {
      lbl = STATE_LABEL[state.state];
      nm = info.name || info.address || "";
      if (state.state === "ingame") det = voiceLine(st.voice) || (state.map ? mapName(mapKey(state.map)) : "");
      else if (state.state === "consent") det = "Allow its mods to join";
      else if (state.state === "password") det = "Type its password to join";
      else det = state.detail || (state.map ? mapName(mapKey(state.map)) : "");
    } else if (picked) {
      lbl = "Picked server";
      nm = String(picked.s.name || "");
      const bits = [picked.mapName];
      if (!picked.offline) {
        bits.push(picked.players + " of " + picked.max + " driving");
        bits.push(picked.mods ? plural(picked.mods, "mod", "mods") : "No mods");
      } else bits.push("Offline");
      det = bits.join(" · ");
    } else {
      lbl = "";
      nm = "Pick a server";
      det = "Or just drive";
    }
    setText(label, lbl);
    show(label, !!lbl);
    setText($("session-name"), nm);
    setText($("session-detail"), det);
    $("session").classList.toggle("bad", errorShown);
    $("session").classList.toggle("live", state.state === "ingame");

    // The one big button
    const btn = $("dash-btn");
    let text, act, disabled = false, kind = "primary";
    if (errorShown) {
      text = "Dismiss"; act = "dismiss"; kind = "";
    } else if (state.state === "consent") {
      text = "Allow and join"; act = "consent"; disabled = consentBusy || !st.consent;
    } else if (BUSY.has(state.state)) {
      text = "Disconnect"; act = "disconnect"; kind = "";
    } else if (picked) {
      if (!picked.offline && picked.full) {
        text = "Full"; act = null; disabled = true;
      } else {
        text = "Join"; act = "join"; disabled = !user || picked.offline || S.joinPending;
      }
    } else {
      const running = !!(st.game && st.game.running);
      text = running ? "Game running" : "Start game"; act = "play"; disabled = running;
    }
    setText(btn, text);
    setDisabled(btn, disabled);
    btn.classList.toggle("primary", kind === "primary");
    dashAction = act;
  }

  let avatarUrl = "";
  function renderAvatar(user) {
    const url = user && typeof user.avatar === "string" && user.avatar.startsWith("https://") ? user.avatar : "";
    if (url === avatarUrl) return;
    avatarUrl = url;
    const box = $("avatar");
    const old = box.querySelector("img");
    if (old) old.remove();
    box.classList.remove("has-img");
    if (!url) return;
    const img = h("img", { alt: "", referrerpolicy: "no-referrer", draggable: "false" });
    img.addEventListener("load", () => box.classList.add("has-img"), { once: true });
    img.addEventListener("error", () => {
      img.remove();
      box.classList.remove("has-img");
    }, { once: true });
    img.src = url;
    box.append(img);
  }

  async function dashClick() {
    const st = S.status;
    switch (dashAction) {
      case "dismiss":
        S.dismissedSince = st.state.since;
        render();
        break;
      case "consent":
        answerConsent(true);
        break;
      case "disconnect":
        disconnect();
        break;
      case "join":
        joinEntry(entryById(S.picked));
        break;
      case "play":
        try {
          await api("/api/play", {});
          toast("Starting BeamNG.drive…");
        } catch (e) {
          toastError(e);
        }
        poll();
        break;
    }
  }

  // ---- notice strips -------------------------------------------------------------------------
  // Update and link banners take their places in front of the warnings (see renderStrips).
  let stripsKey = "";
  function renderStrips(st) {
    const warnings = Array.isArray(st.warnings) ? st.warnings : [];
    const upd = updateBanner(st);
    const link = linkBanner(st);
    const key = JSON.stringify([upd && upd.key, link && link.key, warnings]);
    if (key === stripsKey) return;
    stripsKey = key;
    $("strips").replaceChildren(...(upd ? [upd.el()] : []), ...(link ? [link.el()] : []), ...warnings.map((w) =>
      h("div", { class: "strip warn" }, icon("warn"), h("span", null, String(w)))));
  }

  let signinStripsKey = "";
  function renderSignInStrips(st) {
    const upd = updateBanner(st);
    const link = linkBanner(st);
    const key = JSON.stringify([upd && upd.key, link && link.key]);
    if (key === signinStripsKey) return;
    signinStripsKey = key;
    $("signin-strips").replaceChildren(...(upd ? [upd.el()] : []), ...(link ? [link.el()] : []));
  }

  // ---- update banner -------------------------------------------------------------------------
  // A ready release (with "Restart now"), a failed one (with its page when known), or a running
  // version that servers no longer accept. Null when there is nothing to say.
  function updateBanner(st) {
    const u = st.update;
    if (!u || typeof u !== "object") return null;
    let text = "";
    let restart = false;
    let page = "";
    if (u.state === "ready") {
      text = "Drovelin " + String(u.latest || "") + " is ready to install" + (u.required ? ". Servers need this version." : ".");
      let note = String(u.notes || "").split("\n")[0].trim();
      if (note.length > 160) note = note.slice(0, 157) + "…";
      if (note) text += " " + note;
      restart = true;
    } else if (u.state === "failed") {
      text = String(u.error || "The update failed.");
      page = String(u.page || "");
    } else if (u.required) {
      text = "Servers no longer accept Drovelin " + String(u.current || "");
      if (u.state === "downloading") text += ". Getting " + String(u.latest || "") + "…";
      else if (u.state === "error") text += ", and the update failed: " + String(u.error || "");
      else text += ".";
    } else {
      return null;
    }
    return {
      key: [text, restart, page],
      el() {
        const buttons = [];
        if (restart) {
          const b = h("button", { type: "button", class: "btn primary small", "data-update": "restart" }, "Restart now");
          b.addEventListener("click", async () => {
            try {
              await api("/api/update", { action: "restart" });
            } catch (e) {
              toastError(e);
            }
            poll();
          });
          buttons.push(b);
        }
        if (page) buttons.push(h("a", { class: "btn ghost small", href: page, target: "_blank", rel: "noopener" }, "Download page"));
        return h("div", { class: "strip acc update-strip" }, icon(restart ? "check" : "warn"),
          h("span", { class: "strip-text" }, text), h("span", { class: "strip-buttons" }, ...buttons));
      },
    };
  }

  // ---- join link banner ----------------------------------------------------------------------
  // The waiting join link: its text and buttons follow who is signed in and whether a server is
  // current. `key` tells when the strip has to be built again; `el` builds it.
  function linkBanner(st) {
    const l = st.link;
    if (!l || typeof l !== "object") return null;
    const id = l.id;
    const name = String(l.name || l.address || "");
    const server = onServer() ? st.state.server || {} : null;
    let text;
    let label;
    let yes;
    if (!st.user) {
      text = "Sign in to join " + name + ".";
      label = "Sign in";
      yes = steamStart;
    } else if (server) {
      text = "Join " + name + "? You'll leave " + String(server.name || server.address || "the server") + ".";
      label = "Leave and join";
      yes = () => answerLink(id, true);
    } else {
      text = "Join " + name + " from your link?";
      label = "Join";
      yes = () => answerLink(id, true);
    }
    const busy = S.linkBusy;
    return {
      key: [id, text, label, busy],
      el() {
        const join = h("button", { type: "button", class: "btn primary small", "data-link": "join", disabled: busy }, label);
        const cancel = h("button", { type: "button", class: "btn ghost small", "data-link": "cancel", disabled: busy }, "Cancel");
        join.addEventListener("click", yes);
        cancel.addEventListener("click", () => answerLink(id, false));
        return h("div", { class: "strip acc link-strip", "data-link-id": String(id) },
          icon("link"), h("span", { class: "strip-text" }, text), h("span", { class: "strip-buttons" }, join, cancel));
      },
    };
  }

  async function answerLink(id, join) {
    if (S.linkBusy) return;
    S.linkBusy = true;
    if (S.status) render();
    try {
      await api("/api/link", { id, join });
    } catch (e) {
      toastError(e);
    } finally {
      S.linkBusy = false;
    }
    poll();
  }

  // A link that only waited for the sign-in is answered yes once the player is signed in and on no
  // server; once per link, so that a failed join leaves the banner for the player to answer.
  function autoAnswerLink(st) {
    const l = st.link;
    if (!l || typeof l !== "object" || l.reason !== "login" || !st.user || onServer()) return;
    if (S.linkAutoAnswered === l.id) return;
    S.linkAutoAnswered = l.id;
    answerLink(l.id, true);
  }

  // ---- sign-in -----------------------------------------------------------------------------
  function renderSignIn(st) {
    const pending = !!st.steamPending;
    show($("signin-idle"), !pending);
    show($("signin-pending"), pending);
    const note = st.authNote || "";
    setText($("auth-note"), note);
    show($("auth-note"), !!note && !pending);
    setText($("signin-version"), "Drovelin " + (st.version || ""));
  }

  let signinBusy = false;
  async function steamStart() {
    if (signinBusy) return;
    signinBusy = true;
    setDisabled($("steam-start"), true);
    try {
      await api("/api/steam/start", { remember: $("steam-remember").checked });
    } catch (e) {
      toastError(e);
    } finally {
      signinBusy = false;
      setDisabled($("steam-start"), false);
    }
    poll();
  }

  async function signOut() {
    show($("account-menu"), false);
    try {
      await api("/api/logout", {});
      S.servers = [];
      S.serversVersion++;
      S.picked = "";
      S.view = "servers";
    } catch (e) {
      toastError(e);
    }
    poll();
  }

  // ---- settings view -------------------------------------------------------------------------
  async function openSettings() {
    if (!S.status || !S.status.user) {
      S.wantSignIn = true;
      render();
      return;
    }
    S.view = "settings";
    const u = S.status && S.status.user;
    $("username").value = u ? String(u.username || "") : "";
    show($("username-error"), false);
    show($("folders-saved"), false);
    show($("folders-error"), false);
    render();
    try {
      const d = await api("/api/settings");
      $("install-dir").value = (d && d.installDir) || "";
      $("user-folder").value = (d && d.userFolder) || "";
    } catch (e) {
      toastError(e);
    }
    loadVoice();
  }

  // ---- voice chat ----------------------------------------------------------------------------
  // The session panel's line while in game on a server with voice chat; empty otherwise, so
  // that the map's name shows there instead.
  function voiceLine(v) {
    if (!v || !v.server) return "";
    if (!v.enabled) return "Voice chat is off in your settings";
    if (v.error) return "Voice chat can't use your sound devices";
    if (v.sending) return "Voice chat on, you're talking";
    const n = (v.talking || []).length;
    return n ? "Voice chat on, " + plural(n, "driver", "drivers") + " talking" : "Voice chat on";
  }

  async function loadVoice() {
    try {
      S.voice = await api("/api/voice");
      renderVoice(true);
      scheduleMeter();
    } catch (e) {
      toastError(e);
    }
  }

  // A device list: the system's default, the devices, and a saved one that is missing.
  function fillDevices(sel, names, saved) {
    sel.textContent = "";
    sel.appendChild(h("option", { value: "" }, "Windows default"));
    for (const n of names || []) sel.appendChild(h("option", { value: n }, n));
    if (saved && !(names || []).includes(saved)) sel.appendChild(h("option", { value: saved }, saved + " (not connected)"));
    sel.value = saved || "";
  }

  function renderVoice(fill) {
    const v = S.voice;
    if (!v) return;
    const set = v.settings || {};
    if (fill) {
      $("voice-enabled").checked = !!set.enabled;
      $("voice-mode").value = set.mode === "vad" ? "vad" : "ptt";
      fillDevices($("voice-input"), v.inputs, set.input);
      fillDevices($("voice-output"), v.outputs, set.output);
      $("voice-threshold").value = String(set.threshold);
      $("voice-volume").value = String(Math.round((set.volume || 0) * 100));
      $("voice-mic-volume").value = String(Math.round((set.micVolume || 0) * 100));
    }
    const vad = $("voice-mode").value === "vad";
    show($("voice-ptt-hint"), !vad);
    show($("voice-threshold-field"), vad);
    setText($("voice-threshold-value"), $("voice-threshold").value + " dB");
    setText($("voice-volume-value"), $("voice-volume").value + " %");
    setText($("voice-mic-volume-value"), $("voice-mic-volume").value + " %");
    renderVoiceState(v.state || {});
  }

  function renderVoiceState(st) {
    const pct = (db) => Math.max(0, Math.min(100, ((Number(db) + 80) / 80) * 100));
    $("voice-meter-fill").style.width = pct(st.level === undefined ? -100 : st.level) + "%";
    $("voice-meter-mark").style.left = pct($("voice-threshold").value) + "%";
    show($("voice-meter-mark"), $("voice-mode").value === "vad");
    S.voiceTesting = !!st.testing;
    setText($("voice-test"), S.voiceTesting ? "Stop the test" : "Test microphone");
    const err = st.error ? "Voice chat can't use your sound devices: " + st.error : "";
    setText($("voice-error"), err);
    show($("voice-error"), !!err);
  }

  let voiceSaveTimer = 0;
  // Saves the whole voice settings 200 ms after the last change.
  function voiceChanged() {
    renderVoice(false);
    clearTimeout(voiceSaveTimer);
    voiceSaveTimer = setTimeout(async () => {
      const body = {
        enabled: $("voice-enabled").checked,
        mode: $("voice-mode").value,
        input: $("voice-input").value,
        output: $("voice-output").value,
        threshold: Number($("voice-threshold").value),
        volume: Number($("voice-volume").value) / 100,
        micVolume: Number($("voice-mic-volume").value) / 100,
      };
      try {
        S.voice = await api("/api/voice", body);
        renderVoice(false);
      } catch (e) {
        toastError(e);
      }
    }, 200);
  }

  let meterTimer = 0;
  // The meter: the voice state every 120 ms while the settings view shows and the page is visible.
  function scheduleMeter() {
    clearTimeout(meterTimer);
    if (S.view !== "settings" || document.hidden) return;
    meterTimer = setTimeout(async () => {
      try {
        const st = await api("/api/voice/state");
        if (S.voice) S.voice.state = st;
        renderVoiceState(st);
      } catch (e) {
        // the next status poll reports a launcher that is gone
      }
      scheduleMeter();
    }, 120);
  }

  async function testVoice(on) {
    try {
      await api("/api/voice/test", { on: on });
      S.voiceTesting = on;
      setText($("voice-test"), on ? "Stop the test" : "Test microphone");
    } catch (e) {
      toastError(e);
    }
  }

  // Ends a running test in a way that survives the page going away.
  function stopVoiceTestQuietly() {
    if (!S.voiceTesting) return;
    S.voiceTesting = false;
    fetch("/api/voice/test", {
      method: "POST", keepalive: true, cache: "no-store",
      headers: { "X-Drovelin-Token": S.token, "Content-Type": "application/json" },
      body: JSON.stringify({ on: false }),
    }).catch(() => {});
  }

  function renderSettings(st) {
    const u = st.user;
    setText($("account-line"), u ? "Signed in with Steam" + (u.role && u.role !== "user" ? " · " + u.role : "") : "Not signed in");
    show($("settings-signout"), !!u);
    show($("settings-signin"), !u);
    const g = st.game || {};
    const det = g.detected || {};
    $("install-dir").placeholder = det.installDir || "Not found.";
    $("user-folder").placeholder = det.userFolder || "%LOCALAPPDATA%\\BeamNG\\BeamNG.drive\\current";
    setText($("install-hint"), g.installDir ? "Using " + g.installDir : "Not found yet.");
    setText($("user-hint"), g.userFolder ? "Using " + g.userFolder : "Not found yet.");
    const n = Number(st.allowedMods) || 0;
    setText($("allowed-line"), n ? "You've allowed " + plural(n, "mod", "mods") + "." : "None yet.");
    setDisabled($("forget-mods"), n === 0);
    setText($("about-version"), st.version || "");
    setText($("about-update"), updateStateText(st.update));
    show($("update-check"), updateCanCheck(st.update));
    show($("update-restart"), !!(st.update && st.update.state === "ready"));
  }

  // The self-updater's state in words; without an updater the launcher updates nothing itself.
  function updateStateText(u) {
    if (!u) return "off (not available)";
    switch (u.state) {
      case "disabled": return "off (" + (u.error || "not available") + ")";
      case "checking": return "checking…";
      case "uptodate": {
        const at = u.checkedAt ? new Date(u.checkedAt) : null;
        return "up to date" + (at && !isNaN(at) ? ", checked " + String(at.getHours()).padStart(2, "0") + ":" +
          String(at.getMinutes()).padStart(2, "0") : "");
      }
      case "downloading":
        return "getting " + (u.latest || "") + ", " + (u.total ? Math.floor(100 * (u.bytes || 0) / u.total) : 0) + "%";
      case "ready": return (u.latest || "") + " is ready";
      case "installing": return "installing " + (u.latest || "") + "…";
      case "failed": return u.error || "The update failed.";
      case "error": return "the last check failed: " + (u.error || "");
      default: return "automatic";
    }
  }
  function updateCanCheck(u) {
    return !!u && !["disabled", "downloading", "installing", "restarting", "ready"].includes(u.state);
  }

  async function saveName() {
    const name = $("username").value.trim();
    const err = $("username-error");
    if (!/^[A-Za-z0-9_]{3,20}$/.test(name)) {
      setText(err, "Use 3 to 20 letters, digits or _.");
      show(err, true);
      return;
    }
    show(err, false);
    setDisabled($("username-save"), true);
    try {
      const u = await api("/api/username", { username: name });
      toast("Your player name is now " + ((u && u.username) || name) + ".");
    } catch (e) {
      setText(err, e.message);
      show(err, true);
    } finally {
      setDisabled($("username-save"), false);
    }
    poll();
  }

  async function saveFolders() {
    show($("folders-saved"), false);
    show($("folders-error"), false);
    try {
      const d = await api("/api/settings", {
        installDir: $("install-dir").value.trim(), userFolder: $("user-folder").value.trim(),
      });
      $("install-dir").value = (d && d.installDir) || "";
      $("user-folder").value = (d && d.userFolder) || "";
      show($("folders-saved"), true);
      forgetPictures();
    } catch (e) {
      setText($("folders-error"), e.message);
      show($("folders-error"), true);
    }
    poll();
  }

  async function detectAgain() {
    try {
      const st = await api("/api/detect", {});
      forgetPictures();
      onStatus(st);
      toast("Looked for BeamNG.drive again.");
    } catch (e) {
      toastError(e);
    }
  }

  async function forgetMods() {
    if (!(await confirmSheet("Forget the mods you allowed?", "Forget them"))) return;
    try {
      await api("/api/mods/forget", {});
      toast("Drovelin will ask again before loading any server mod.");
    } catch (e) {
      toastError(e);
    }
    poll();
  }

  function copyLogsText() {
    const st = S.status || {};
    const b = st.bridge || {};
    const g = st.game || {};
    const state = st.state || {};
    const lines = ["Drovelin " + (st.version || "")];
    if (!b.listening) lines.push("game link off (port " + b.port + ")");
    else if (b.modConnected) lines.push("game linked" + (b.modVersion ? ", mod " + b.modVersion : ""));
    else lines.push("waiting for the game on port " + b.port);
    lines.push(g.running ? "BeamNG.drive running" + (b.gameVersion ? " " + b.gameVersion : "") : "BeamNG.drive not running");
    if (BUSY.has(state.state)) lines.push(state.state + ": " + ((state.server && (state.server.name || state.server.address)) || ""));
    else lines.push("not on a server");
    lines.push("");
    for (const l of S.logs) lines.push(l.time + " [" + l.level + "] " + l.msg);
    return lines.join("\n") + "\n";
  }

  function logLine(l) {
    const lvl = String(l.level || "");
    return h("div", { class: "ln lv-" + lvl.toLowerCase() },
      h("span", { class: "t" }, String(l.time || "")), h("span", { class: "l" }, lvl), h("span", { class: "m" }, String(l.msg || "")));
  }

  function appendLogLines(lines) {
    const box = $("log");
    const frag = document.createDocumentFragment();
    for (const l of lines) frag.append(logLine(l));
    box.append(frag);
    while (box.childElementCount > LOG_KEEP) box.firstElementChild.remove();
    if ($("log-follow").checked) box.scrollTop = box.scrollHeight;
  }

  function followSettingsIndex() {
    const scroller = $("set-scroll");
    const top = scroller.getBoundingClientRect().top;
    let current = null;
    for (const sec of scroller.querySelectorAll(".set-sec")) {
      if (sec.getBoundingClientRect().top - top <= 80) current = sec.id;
    }
    if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 4) {
      const all = scroller.querySelectorAll(".set-sec");
      current = all[all.length - 1].id;
    }
    current = current || "sec-online";
    for (const a of document.querySelectorAll("#set-index a")) a.classList.toggle("active", a.dataset.sec === current);
  }

  // ---- render --------------------------------------------------------------------------------
  function renderScreen() {
    const st = S.status;
    let screen = "none";
    if (S.closed) screen = "closed";
    else if (!st) screen = "none";
    else if (st.signingIn && !st.user && !S.wantSignIn) screen = "signing";
    else if (!st.user) screen = "signin";
    else screen = "main";
    show($("closed-cover"), screen === "closed");
    show($("signing-cover"), screen === "signing");
    show($("signin"), screen === "signin");
    show($("main"), screen === "main");
    if (screen === "closed") {
      show($("join-cover"), false);
      closeSheet();
    }
    document.body.classList.remove("booting");
    return screen;
  }

  function render() {
    const st = S.status;
    const screen = renderScreen();
    if (screen === "closed" || !st) return;
    document.title = st.update && st.update.state === "ready" ? "Drovelin · Update ready" : "Drovelin";
    if (screen === "signin") {
      renderSignIn(st);
      renderSignInStrips(st);
      show($("join-cover"), false);
      return;
    }
    if (screen !== "main") return;

    for (const t of document.querySelectorAll(".tab")) {
      t.classList.toggle("active", S.view === "servers" && t.dataset.tab === S.tab);
      t.setAttribute("aria-selected", String(S.view === "servers" && t.dataset.tab === S.tab));
    }
    setText($("count-all"), tabCount("all"));
    setText($("count-fav"), tabCount("fav"));
    setText($("count-played"), tabCount("played"));
    renderStrips(st);
    show($("view-servers"), S.view === "servers");
    show($("view-settings"), S.view === "settings");
    $("open-settings").classList.toggle("on", S.view === "settings");
    if (S.view === "servers") {
      renderServers();
      if (Date.now() - S.serversLoaded > LIST_MAX_AGE_MS && !S.serversLoading) loadServers();
    } else renderSettings(st);
    renderDash();
    renderJoinCover(st);
    renderPassword(st);
    renderConsent(st);
  }

  // ---- events --------------------------------------------------------------------------------
  function wire() {
    // Sign-in
    $("steam-start").addEventListener("click", steamStart);
    $("steam-open").addEventListener("click", async () => {
      try {
        await api("/api/steam/open", {});
      } catch (e) {
        toastError(e);
      }
    });
    $("steam-copy").addEventListener("click", async () => {
      const url = S.status && S.status.steamUrl;
      if (url && (await copyText(url))) toast("Copied the link. Open it in your browser.");
      else toast("Could not copy the link.", "bad");
    });
    $("steam-cancel").addEventListener("click", async () => {
      try {
        await api("/api/steam/cancel", {});
      } catch (e) {
        toastError(e);
      }
      poll();
    });
    $("signing-skip").addEventListener("click", () => {
      S.wantSignIn = true;
      render();
    });

    // Top bar
    for (const t of document.querySelectorAll(".tab")) {
      t.addEventListener("click", () => {
        if (!S.status || !S.status.user) {
          S.wantSignIn = true;
          render();
          return;
        }
        const changed = S.view !== "servers";
        S.view = "servers";
        S.tab = t.dataset.tab;
        render();
        if (changed) loadServers();
      });
    }
    let searchTimer = 0;
    $("search").addEventListener("input", () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        S.search = $("search").value;
        if (S.view !== "servers") S.view = "servers";
        render();
      }, 80);
    });
    $("open-address").addEventListener("click", () => {
      if (!S.status || !S.status.user) {
        S.wantSignIn = true;
        render();
        return;
      }
      $("address").value = (S.status && S.status.lastDirect) || "";
      show($("address-error"), false);
      openSheet("sheet-address");
      $("address").focus();
      $("address").select();
    });
    $("open-settings").addEventListener("click", () => {
      if (S.view === "settings") {
        S.view = "servers";
        stopVoiceTestQuietly();
        render();
        loadServers();
      } else openSettings();
    });
    $("settings-back").addEventListener("click", () => {
      S.view = "servers";
      stopVoiceTestQuietly();
      render();
      loadServers();
    });
    $("quit").addEventListener("click", async () => {
      if (onServer() && !(await confirmSheet("You are on a server. Quit Drovelin and leave it?", "Quit"))) return;
      try {
        await api("/api/quit", {});
      } catch (e) {
        toastError(e);
        return;
      }
      closeWith("Drovelin has closed");
      setTimeout(() => window.close(), 300);
    });

    // List
    $("filter-map").addEventListener("change", (e) => {
      S.mapFilter = e.target.value;
      render();
    });
    $("filter-mode").addEventListener("change", (e) => {
      S.modeFilter = e.target.value;
      render();
    });
    $("refresh").addEventListener("click", () => loadServers());
    for (const c of document.querySelectorAll("#cols .col[data-sort]")) {
      c.addEventListener("click", () => {
        const k = c.dataset.sort;
        if (S.sortKey === k) S.sortDesc = !S.sortDesc;
        else {
          S.sortKey = k;
          S.sortDesc = k === "players" || k === "mods";
        }
        render();
      });
    }
    const list = $("list");
    list.addEventListener("click", async (ev) => {
      const row = ev.target.closest(".row");
      if (!row) return;
      const id = row.dataset.id;
      const actEl = ev.target.closest("[data-act]");
      if (actEl) {
        ev.stopPropagation();
        const e = entryById(id);
        if (actEl.dataset.act === "join") joinEntry(e);
        else if (actEl.dataset.act === "fav") toggleFavourite(id);
        else if (actEl.dataset.act === "copy" && e) {
          if (await copyText(serverAddress(e.s))) toast("Copied " + serverAddress(e.s) + ".");
          else toast("Could not copy the address.", "bad");
        }
        return;
      }
      if (ev.target.closest(".detail")) return;
      if (ev.detail === 2) {
        // The second click of a double click: the first one picked the row; join it.
        const e = entryById(id);
        if (!e) return;
        pick(e.id);
        joinEntry(e);
        return;
      }
      pick(S.picked === id ? "" : id);
    });
    const more = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) renderMoreRows();
    }, { root: $("list-scroll"), rootMargin: "600px" });
    more.observe($("list-more"));
    // The observer reports changes only: a scroll to the end that lands while rows are being added
    // (the marker in view before and after) would leave the list short, so scrolling near the end
    // adds rows too.
    $("list-scroll").addEventListener("scroll", () => {
      const s = $("list-scroll");
      if (s.scrollTop + s.clientHeight >= s.scrollHeight - 600) renderMoreRows();
    }, { passive: true });

    // Address sheet
    const addressJoin = async () => {
      const text = $("address").value.trim();
      const err = $("address-error");
      if (!text) {
        setText(err, "Type the server's address.");
        show(err, true);
        return;
      }
      show(err, false);
      setDisabled($("address-join"), true);
      const ok = await join({ address: text }, text, err);
      setDisabled($("address-join"), false);
      if (ok) closeSheet("sheet-address");
    };
    $("address-join").addEventListener("click", addressJoin);
    $("address").addEventListener("keydown", (e) => {
      if (e.key === "Enter") addressJoin();
    });

    // Password sheet
    $("password-join").addEventListener("click", () => answerPassword(false));
    $("password-cancel").addEventListener("click", () => answerPassword(true));
    $("password").addEventListener("keydown", (e) => {
      if (e.key === "Enter") answerPassword(false);
    });

    // Consent sheet
    $("consent-allow").addEventListener("click", () => answerConsent(true));
    $("consent-deny").addEventListener("click", () => answerConsent(false));

    // Join cover
    $("join-cover").querySelector("#join-cancel").addEventListener("click", disconnect);

    // Scrim and sheet close buttons
    $("scrim").addEventListener("click", () => {
      if (STICKY_SHEETS.has(openSheetId)) return;
      const cb = sheetOnClose;
      if (cb) cb();
      else closeSheet();
    });
    for (const b of document.querySelectorAll("[data-close]")) b.addEventListener("click", () => closeSheet());

    // Dash
    $("dash-btn").addEventListener("click", dashClick);
    $("account-btn").addEventListener("click", (e) => {
      e.stopPropagation();
      if (!S.status || !S.status.user) return;
      show($("account-menu"), $("account-menu").hidden);
    });
    $("menu-signout").addEventListener("click", signOut);
    document.addEventListener("click", (e) => {
      if (!e.target.closest(".account")) show($("account-menu"), false);
    });

    // Settings
    $("username-save").addEventListener("click", saveName);
    $("username").addEventListener("keydown", (e) => {
      if (e.key === "Enter") saveName();
    });
    $("settings-signout").addEventListener("click", signOut);
    $("settings-signin").addEventListener("click", () => {
      S.wantSignIn = true;
      render();
    });
    $("folders-save").addEventListener("click", saveFolders);
    $("detect").addEventListener("click", detectAgain);
    $("forget-mods").addEventListener("click", forgetMods);
    $("copy-logs").addEventListener("click", async () => {
      if (await copyText(copyLogsText())) toast("Copied the log.");
      else toast("Could not copy the log.", "bad");
    });
    $("licences").addEventListener("click", () => window.open("licenses.txt", "_blank", "noopener"));
    $("update-check").addEventListener("click", async () => {
      toast("Checking for updates…");
      try {
        await api("/api/update", { action: "check" });
      } catch (e) {
        toastError(e);
      }
    });
    $("update-restart").addEventListener("click", async () => {
      try {
        await api("/api/update", { action: "restart" });
      } catch (e) {
        toastError(e);
      }
    });
    for (const a of document.querySelectorAll("#set-index a")) {
      a.addEventListener("click", (e) => {
        e.preventDefault();
        $(a.dataset.sec).scrollIntoView({ behavior: "smooth", block: "start" });
      });
    }
    $("set-scroll").addEventListener("scroll", followSettingsIndex, { passive: true });
    $("log").addEventListener("scroll", () => {
      const box = $("log");
      const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
      if ($("log-follow").checked !== atEnd) $("log-follow").checked = atEnd;
    }, { passive: true });
    $("log-follow").addEventListener("change", () => {
      if ($("log-follow").checked) $("log").scrollTop = $("log").scrollHeight;
    });

    // Refresh at once when shown again: a hidden window's timers may run only once a minute.
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) poll();
      if (document.hidden) stopVoiceTestQuietly();
      else scheduleMeter();
    });
    for (const id of ["voice-enabled", "voice-mode", "voice-input", "voice-output"])
      $(id).addEventListener("change", voiceChanged);
    for (const id of ["voice-threshold", "voice-volume", "voice-mic-volume"]) $(id).addEventListener("input", voiceChanged);
    $("voice-test").addEventListener("click", () => testVoice(!S.voiceTesting));
    window.addEventListener("focus", () => poll());
  }

  // The page behaves like an application, not a web page.
  function appFeel() {
    const isField = (t) => t && t.closest && t.closest("input, textarea, select, [contenteditable]");
    document.addEventListener("contextmenu", (e) => {
      if (!isField(e.target)) e.preventDefault();
    });
    document.addEventListener("dragstart", (e) => e.preventDefault());
    document.addEventListener("drop", (e) => e.preventDefault());
    document.addEventListener("dragover", (e) => e.preventDefault());
    window.addEventListener("wheel", (e) => {
      if (e.ctrlKey) e.preventDefault();
    }, { passive: false });
    const ctrlKeys = new Set(["+", "=", "-", "_", "0", "r", "p", "f", "g", "u", "s", "o", "j", "h", "d", "n", "t"]);
    document.addEventListener("keydown", (e) => {
      const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      if ((e.ctrlKey || e.metaKey) && k === "k") {
        e.preventDefault();
        if (S.status && S.status.user && !S.closed) {
          if (S.view !== "servers") {
            S.view = "servers";
            render();
          }
          $("search").focus();
          $("search").select();
        }
        return;
      }
      if (["F3", "F5", "F7", "BrowserBack", "BrowserForward"].includes(e.key) ||
          (e.altKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) ||
          ((e.ctrlKey || e.metaKey) && ctrlKeys.has(k))) {
        e.preventDefault();
        return;
      }
      if (e.key === "Escape") {
        if (openSheetId === "sheet-password") answerPassword(true);
        else if (openSheetId && !STICKY_SHEETS.has(openSheetId)) {
          const cb = sheetOnClose;
          if (cb) cb();
          else closeSheet();
        } else if (!$("account-menu").hidden) show($("account-menu"), false);
        else if (document.activeElement === $("search") && $("search").value) {
          $("search").value = "";
          S.search = "";
          render();
        }
      }
    });
    window.addEventListener("mouseup", (e) => {
      if (e.button === 3 || e.button === 4) e.preventDefault();
    });
  }

  // ---- start -----------------------------------------------------------------------------------
  function readToken() {
    const frag = location.hash.replace(/^#/, "");
    const m = /(?:^|&)t=([0-9a-f]+)(?:&|$)/.exec(frag);
    if (m) {
      try {
        sessionStorage.setItem("dvToken", m[1]);
      } catch (e) {
        /* storage off: the token lives in memory only */
      }
      history.replaceState(null, "", location.pathname + location.search);
      return m[1];
    }
    try {
      return sessionStorage.getItem("dvToken") || "";
    } catch (e) {
      return "";
    }
  }

  // The sign-in screen's slanted slices of three of the game's maps.
  function fillSlices() {
    for (const slice of document.querySelectorAll(".slice[data-map]")) {
      const key = slice.dataset.map;
      slice.replaceChildren(picture(key, "slice-pic"), h("span", { class: "cap" }, mapName(key)));
    }
  }

  function start() {
    appFeel();
    S.token = readToken();
    if (!S.token) {
      closeWith("Open Drovelin from its own window.");
      return;
    }
    setupShell();
    buildRoad();
    fillSlices();
    wire();
    poll().then(() => {
      if (S.status && S.status.user) loadServers();
    });
  }

  start();
})();
