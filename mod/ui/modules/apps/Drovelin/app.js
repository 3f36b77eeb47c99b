// The Drovelin box in the game's interface: the connection, the server, pings, the chat with its
// input, the player list with voice buttons and staff actions, and the sync note. It hears the
// engine through the game's UI events and calls into the engine only through `lua()` below.
//
// Every outside text (player and server names, chat, reasons, the launcher's detail) is bound as
// text (ng-bind, attribute interpolation), never as markup: script in the game's interface can
// run engine code.
angular.module('beamng.apps').directive('drovelinHud', ['$timeout', function ($timeout) {
  'use strict';

  var MAX_LINES = 200;
  var STORE_KEY = 'drovelin.hud.collapsed';
  var FOCUS_CHECK_MS = 250;
  var NO_KEY_MS = 10000;
  var BUSY = { connecting: 1, password: 1, downloading: 1, consent: 1, loading: 1 };
  var RANK = { admin: 2, moderator: 1 };
  var NAME_COLOURS = 6;
  var ACTIONS = [
    { label: 'Kick', command: 'kick', args: [], question: 'Kick {name}?', shown: 'always' },
    { label: 'Mute 10 min', command: 'mute', args: ['10m'], question: 'Mute {name} for 10 minutes?', shown: 'unmuted' },
    { label: 'Unmute', command: 'unmute', args: [], question: 'Unmute {name}?', shown: 'muted' },
    { label: 'Ban 1 day', command: 'ban', args: ['1d'], question: 'Ban {name} for 1 day?', shown: 'always' },
    { label: 'Ban', command: 'ban', args: [], question: 'Ban {name} for good?', shown: 'always' },
    { label: 'IP ban', command: 'ipban', args: [], question: "Ban {name}'s network address for good?", shown: 'always' }
  ];

  // A text as a quoted script string: backslashes, quotes and control characters escaped.
  function luaString(s) {
    return '"' + String(s).replace(/[\\"\u0000-\u001f\u007f]/g, function (c) {
      if (c === '\\') return '\\\\';
      if (c === '"') return '\\"';
      return '\\' + ('00' + c.charCodeAt(0)).slice(-3);
    }) + '"';
  }

  function luaValue(v) {
    if (typeof v === 'number') return isFinite(v) ? String(v) : 'nil';
    if (typeof v === 'boolean') return v ? 'true' : 'false';
    if (v === null || v === undefined) return 'nil';
    return luaString(v);
  }

  // The one way into the engine: extension.fn(args...) when the extension is loaded.
  function lua(extension, fn, args, callback) {
    var code = 'return ' + extension + ' and ' + extension + '.' + fn + '(' +
      (args || []).map(luaValue).join(', ') + ')';
    if (typeof bngApi === 'undefined') return;
    bngApi.engineLua(code, callback || function () {});
  }

  // a list from the engine (an empty one may come as an object)
  function arr(x) { return Array.isArray(x) ? x : []; }

  function nameColour(name) {
    var h = 0;
    for (var i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
    return Math.abs(h) % NAME_COLOURS;
  }

  function cleanText(s) {
    s = String(s || '').replace(/[\u0000-\u001f\u007f\u2028\u2029]/g, ' ');
    s = s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/g, '$1');
    return s.trim();
  }

  function timeLeft(seconds) {
    var minutes = Math.max(1, Math.ceil(seconds / 60));
    if (minutes < 120) return minutes + (minutes === 1 ? ' minute' : ' minutes');
    var hours = Math.round(minutes / 60);
    if (hours < 48) return hours + ' hours';
    return Math.round(hours / 24) + ' days';
  }

  function isTextField(el) {
    if (!el || !el.tagName) return false;
    var tag = el.tagName.toLowerCase();
    if (tag === 'textarea') return true;
    if (tag !== 'input') return false;
    var t = (el.getAttribute('type') || 'text').toLowerCase();
    return t === 'text' || t === 'number' || t === 'password' || t === 'search';
  }

  // The colours the box's rows carry by class: six name colours picked by a hash of the name and
  // one for the player's own lines; the speaker amber while its player talks, red and crossed
  // while muted; the ping's signal bars in the ping's colour.
  var STYLE = [
    '<style>',
    'drovelin-hud .dv-name-0 { color: #6cb6ff; }',
    'drovelin-hud .dv-name-1 { color: #7ee787; }',
    'drovelin-hud .dv-name-2 { color: #ff9bce; }',
    'drovelin-hud .dv-name-3 { color: #c9a7ff; }',
    'drovelin-hud .dv-name-4 { color: #5fd7d7; }',
    'drovelin-hud .dv-name-5 { color: #ff9e7a; }',
    'drovelin-hud .dv-name-self { color: var(--bng-orange-400, #ffbb33); font-weight: bold; }',
    'drovelin-hud .dv-speaker { background: none; border: 0; padding: 0 3px; cursor: pointer; color: var(--bng-cool-gray-100, #eee); }',
    'drovelin-hud .dv-speaker svg { width: 14px; height: 14px; vertical-align: middle; }',
    'drovelin-hud .dv-speaker .dv-cross { display: none; }',
    'drovelin-hud .dv-speaker.dv-talking { color: rgb(255, 199, 61); }',
    'drovelin-hud .dv-speaker.dv-voice-muted { color: var(--bng-add-red-500, #ee3333); }',
    'drovelin-hud .dv-speaker.dv-voice-muted .dv-cross { display: inline; }',
    'drovelin-hud .dv-speaker.dv-voice-muted .dv-waves { display: none; }',
    'drovelin-hud .dv-bars { display: inline-flex; align-items: flex-end; gap: 1px; height: 10px; margin-right: 3px; }',
    'drovelin-hud .dv-bar { display: inline-block; width: 3px; background: rgba(255, 255, 255, 0.25); }',
    'drovelin-hud .dv-bar:nth-child(1) { height: 4px; }',
    'drovelin-hud .dv-bar:nth-child(2) { height: 7px; }',
    'drovelin-hud .dv-bar:nth-child(3) { height: 10px; }',
    'drovelin-hud .dv-bar.dv-bar-on { background: currentColor; }',
    '</style>'
  ].join('\n');

  var SPEAKER = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M2 6h3l4-3v10l-4-3H2z" fill="currentColor"></path>' +
    '<path class="dv-waves" d="M11 5.5a3.5 3.5 0 0 1 0 5M12.5 3.5a6 6 0 0 1 0 9" fill="none" stroke="currentColor" stroke-width="1.3"></path>' +
    '<line class="dv-cross" x1="1.5" y1="14.5" x2="14.5" y2="1.5" stroke="currentColor" stroke-width="1.8"></line></svg>';

  var TEMPLATE = [
    STYLE,
    '<div class="dv-box" ng-show="visible()" ng-class="{\'dv-collapsed\': collapsed, \'dv-bar\': !onServer()}"',
    ' style="font-family: var(--fnt-defs, sans-serif); color: var(--bng-cool-gray-100, #eee); background: var(--bng-black-o8, rgba(0,0,0,0.8)); height: 100%; display: flex; flex-direction: column; position: relative; font-size: 13px;">',
    ' <div class="dv-sync" ng-class="{\'dv-shown\': sync.waiting > 0}" style="position: absolute; left: 0; right: 0; z-index: -1; pointer-events: none; transition: top 0.3s, opacity 0.3s; background: var(--bng-black-o8, rgba(0,0,0,0.8)); padding: 4px 8px;" ng-style="{top: sync.waiting > 0 ? \'-44px\' : \'0px\', opacity: sync.waiting > 0 ? 1 : 0}">',
    '  <span class="dv-sync-title" style="font-weight: bold;">Sync required</span> <span ng-bind="syncText()"></span>',
    ' </div>',
    ' <div class="dv-head" style="display: flex; align-items: center; gap: 6px; padding: 3px 6px;">',
    '  <span class="dv-dot" ng-class="\'dv-dot-\' + dot()" style="width: 9px; height: 9px; border-radius: 50%; display: inline-block;" ng-style="{background: dotColour()}"></span>',
    '  <span class="dv-title" ng-bind="title()" title="{{titleTip()}}" style="flex: 1; overflow: hidden; white-space: nowrap; text-overflow: ellipsis;"></span>',
    '  <span class="dv-count" ng-if="onServer()" ng-bind="countText()"></span>',
    '  <span class="dv-ping" ng-if="onServer()" title="{{pingTip()}}" ng-style="{color: pingColour()}"><span class="dv-bars"><i class="dv-bar" ng-class="{\'dv-bar-on\': pingBars() >= 1}"></i><i class="dv-bar" ng-class="{\'dv-bar-on\': pingBars() >= 2}"></i><i class="dv-bar" ng-class="{\'dv-bar-on\': pingBars() >= 3}"></i></span><span ng-bind="pingText()"></span> <span class="dv-tcp" ng-if="!status.udp">TCP</span></span>',
    '  <button class="dv-players-btn" ng-if="onServer()" title="{{tipWithKey(\'Players on this server\', status.playersKey)}}" ng-click="showPlayers(!playersView)">&#9776;</button>',
    '  <button class="dv-menu-btn" title="Server list and leave" ng-click="menuOpen = !menuOpen">&#8942;</button>',
    '  <button class="dv-collapse-btn" ng-if="onServer()" title="{{collapsed ? \'Show\' : \'Hide\'}} the chat" ng-click="setCollapsed(!collapsed)">_</button>',
    ' </div>',
    ' <div class="dv-menu" ng-if="menuOpen">',
    '  <button class="dv-serverlist" title="{{tipWithKey(\'Bring the launcher with its server list to the front\', status.serverListKey)}}" ng-click="openLauncher()">Server list</button>',
    '  <button class="dv-leave" ng-if="onServer()" ng-click="leave()">Leave server</button>',
    ' </div>',
    ' <div class="dv-offbar" ng-if="!onServer()">',
    '  <span class="dv-offtext" ng-bind="barText()"></span>',
    '  <button class="dv-serverlist-bar" title="{{tipWithKey(\'Bring the launcher with its server list to the front\', status.serverListKey)}}" ng-click="openLauncher()">Server list</button>',
    ' </div>',
    ' <div class="dv-body" ng-if="onServer() && !collapsed" style="flex: 1; display: flex; flex-direction: column; min-height: 0;">',
    '  <div class="dv-notice" ng-if="notice()" ng-bind="notice()"></div>',
    '  <div class="dv-talkers" ng-if="voiceShown() && talkers().length" title="Talking on voice chat" ng-bind="talkers().join(\', \')"></div>',
    '  <div class="dv-chat" ng-if="!playersView" style="flex: 1; display: flex; flex-direction: column; min-height: 0;">',
    '   <div class="dv-log" style="flex: 1; overflow-y: auto;">',
    '    <div class="dv-empty" ng-if="!lines.length" ng-bind="emptyText()"></div>',
    '    <div class="dv-line" style="overflow-wrap: anywhere;" ng-repeat="l in lines track by l.id" ng-class="\'dv-kind-\' + l.kind" title="{{l.tip}}">',
    '     <span class="dv-crown" ng-if="l.role" ng-class="\'dv-crown-\' + l.role" ng-style="{color: l.role === \'admin\' ? \'gold\' : \'silver\'}">&#9813;</span>',
    '     <span class="dv-name" ng-if="l.name" ng-class="\'dv-name-\' + l.colour" ng-bind="l.name + \': \'"></span>',
    '     <span class="dv-text" ng-bind="l.text"></span>',
    '    </div>',
    '   </div>',
    '   <input class="dv-input" type="text" maxlength="500" ng-model="input.text" ng-disabled="!canChat()"',
    '    placeholder="{{placeholder()}}" ng-keydown="onKey($event)" ng-focus="onInputFocus()" ng-blur="onInputBlur($event)">',
    '  </div>',
    '  <div class="dv-players" ng-if="playersView" style="flex: 1; overflow-y: auto;">',
    '   <div class="dv-player" ng-repeat="p in players.players track by $index" data-id="{{p.id}}">',
    '    <span class="dv-pname" title="{{playerTip(p)}}" ng-bind="p.name"></span>',
    '    <span class="dv-you" ng-if="p.self">You</span>',
    '    <span class="dv-badge" ng-if="badge(p)" title="{{badgeTip(p)}}">&#9813; <span ng-bind="badge(p)"></span></span>',
    '    <span class="dv-muted" ng-if="modMuted(p)">Muted</span>',
    '    <span class="dv-joining" ng-if="!p.synced">Joining</span>',
    '    <span class="dv-noudp" ng-if="p.synced && !p.udp" title="The server gets no UDP from this player, so their car does not move for others">No UDP</span>',
    '    <button class="dv-speaker" ng-if="voiceShown() && (p.self || p.id >= 0)" ng-class="{\'dv-talking\': isTalking(p), \'dv-voice-muted\': voiceMuted(p)}"',
    '     title="{{speakerTip(p)}}" ng-click="toggleVoice(p)">' + SPEAKER + '</button>',
    '    <span class="dv-pping" ng-bind="pingOf(p.ping)"></span>',
    '    <button class="dv-shield" ng-if="canAct(p)" title="{{\'Kick, mute or ban \' + p.name}}" ng-click="openActions(p)">&#128737;</button>',
    '    <div class="dv-actions" ng-if="acting && acting.id === p.id && acting.name === p.name">',
    '     <span ng-if="!confirming">',
    '      <button class="dv-action" ng-repeat="a in actionsFor(p)" ng-bind="a.label" ng-click="ask(a)"></button>',
    '     </span>',
    '     <span ng-if="confirming">',
    '      <span class="dv-question" ng-bind="question()"></span>',
    '      <button class="dv-confirm" ng-bind="confirming.label" ng-click="confirm()"></button>',
    '      <button class="dv-cancel" ng-click="cancelActions()">Cancel</button>',
    '     </span>',
    '    </div>',
    '   </div>',
    '  </div>',
    ' </div>',
    ' <div class="dv-unread" ng-if="unread > 0" ng-bind="unread > 99 ? \'99+\' : unread"></div>',
    '</div>'
  ].join('\n');

  return {
    restrict: 'E',
    template: TEMPLATE,
    replace: false,
    scope: true,
    link: function (scope, element) {
      var nextId = 1;
      var lastSeq = -1;  // the newest numbered chat line shown
      var typing = false;
      var keySeen = false;
      var noKeyTimer = null;
      var focusToken = 0;          // the chat key's press whose focus checks are pending
      scope.status = { bridge: 'disconnected', refused: false, launcherState: 'idle', detail: '', phase: 'idle',
        synced: false, hint: '', ping: -1, udp: true, count: 0, max: 0 };
      scope.players = { count: 0, max: 0, players: [] };
      scope.moderation = { role: '', commands: [], players: [] };
      scope.voice = null;
      scope.sync = { waiting: 0 };
      scope.lastWaiting = 0;
      scope.lines = [];
      scope.unread = 0;
      scope.input = { text: '' };
      scope.playersView = false;
      scope.menuOpen = false;
      scope.acting = null;
      scope.confirming = null;
      scope.collapsed = false;
      try { scope.collapsed = window.localStorage.getItem(STORE_KEY) === '1'; } catch (e) { scope.collapsed = false; }

      function store() {
        try { window.localStorage.setItem(STORE_KEY, scope.collapsed ? '1' : '0'); } catch (e) { /* stays as it is */ }
      }
      function inputEl() { return element[0].querySelector('.dv-input'); }
      // The log follows new lines while the player keeps it at its end. `atEnd` changes only
      // with scrolling: the player's scroll that ends within 24 px of the end, or not above where
      // the box last put it, keeps following; lines that come faster than the box scrolls do not
      // end it, as a height measured between a line and its scroll would.
      var atEnd = true;
      var autoTop = 0;
      var watchedLog = null;
      var logResize = null;
      function logEl() { return element[0].querySelector('.dv-log'); }
      function toEnd(log) {
        log.scrollTop = log.scrollHeight;
        autoTop = log.scrollTop;
        atEnd = true;
      }
      function scrollEnd() {
        atEnd = true;
        $timeout(function () { var log = logEl(); if (log) toEnd(log); }, 0);
      }
      element[0].addEventListener('scroll', function (ev) {
        var log = ev.target;
        if (!log || !log.classList || !log.classList.contains('dv-log')) return;
        atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= 24 || log.scrollTop >= autoTop - 1;
      }, true);
      // A log shown anew starts at its end; rows above it that take height (a notice, the
      // talkers) shrink it, and its end stays in view while it follows.
      scope.$watch(logEl, function (log) {
        if (logResize) logResize.disconnect();
        logResize = null;
        watchedLog = log || null;
        if (!log) return;
        toEnd(log);
        if (typeof window.ResizeObserver === 'function') {
          logResize = new window.ResizeObserver(function () { if (atEnd && watchedLog) toEnd(watchedLog); });
          logResize.observe(log);
        }
      });
      scope.$on('$destroy', function () { if (logResize) logResize.disconnect(); });

      // state ------------------------------------------------------------------------------
      scope.connected = function () { return scope.status.bridge === 'connected'; };
      scope.visible = function () { return scope.connected() || scope.status.refused === true; };
      scope.onServer = function () { return scope.connected() && scope.status.phase !== 'idle'; };
      scope.isSynced = function () { return scope.connected() && scope.status.synced === true; };
      scope.dot = function () {
        if (!scope.connected() || (!scope.onServer() && scope.status.launcherState === 'error')) return 'red';
        if (scope.status.synced) return 'green';
        if (scope.status.phase !== 'idle' || BUSY[scope.status.launcherState]) return 'yellow';
        return 'grey';
      };
      scope.dotColour = function () {
        return { red: 'var(--bng-add-red-500, #e33)', green: 'var(--bng-add-green-500, #3c3)',
          yellow: 'var(--bng-orange-400, #fb3)', grey: 'var(--bng-cool-gray-500, #888)' }[scope.dot()];
      };
      function serverName() { return (scope.status.server && scope.status.server.name) || 'server'; }
      scope.title = function () {
        if (!scope.onServer()) return 'Drovelin';
        return (scope.status.synced ? '' : 'Joining ') + serverName();
      };
      scope.titleTip = function () {
        if (!scope.onServer()) return 'Drovelin multiplayer';
        var s = scope.status.server || {};
        var tip = serverName();
        if (s.host) tip += ' (' + s.host + (s.port ? ':' + s.port : '') + ')';
        if (scope.status.username) tip += ', playing as ' + scope.status.username;
        return tip;
      };
      scope.countText = function () {
        var n = scope.players.count || scope.players.players.length;
        return scope.players.max > 0 ? n + '/' + scope.players.max : String(n);
      };
      scope.pingOf = function (ms) {
        if (typeof ms !== 'number' || ms < 0) return '\u2013 ms';
        if (ms < 1) return '<1 ms';
        return Math.round(ms) + ' ms';
      };
      scope.pingText = function () { return scope.pingOf(scope.status.ping); };
      scope.pingColour = function () {
        var ms = scope.status.ping;
        if (typeof ms !== 'number' || ms < 0) return 'inherit';
        return ms < 100 ? 'var(--bng-add-green-500, #3c3)' : ms < 200 ? 'var(--bng-orange-400, #fb3)' : 'var(--bng-add-red-500, #e33)';
      };
      // three, two or one signal bars as the ping is good, fair or poor; none while unknown
      scope.pingBars = function () {
        var ms = scope.status.ping;
        if (typeof ms !== 'number' || ms < 0) return 0;
        return ms < 100 ? 3 : ms < 200 ? 2 : 1;
      };
      scope.pingTip = function () {
        return 'Your round trip to the server' + (scope.status.udp ? '' : ', over TCP: UDP is blocked between you and the server');
      };
      scope.tipWithKey = function (tip, key) { return key ? tip + ' (' + String(key).toUpperCase() + ')' : tip; };
      scope.notice = function () {
        var st = scope.status;
        if (!scope.connected()) return st.refused ? st.hint : '';
        if (st.synced && !st.udp) return 'UDP is blocked between you and the server, so cars do not move. Allow Drovelin through your firewall.';
        if (st.phase === 'loading' || st.phase === 'ready') return st.detail || 'Loading the map\u2026';
        return '';
      };
      scope.barText = function () {
        var st = scope.status;
        if ((BUSY[st.launcherState] || st.launcherState === 'error') && st.detail) return st.detail;
        if (!scope.connected() && st.refused) return st.hint;
        return st.hint || 'Not on a server.';
      };
      scope.emptyText = function () { return scope.status.synced ? 'No messages yet.' : 'Chat starts once the map has loaded.'; };
      scope.syncText = function () {
        var n = scope.sync.waiting > 0 ? scope.sync.waiting : scope.lastWaiting;
        return 'Stop to load ' + n + (n === 1 ? ' car' : ' cars');
      };

      // chat ------------------------------------------------------------------------------
      function myMute() {
        var m = scope.moderation && scope.moderation.muted;
        return m && typeof m === 'object' ? m : null;
      }
      function isStaff() { return !!(scope.moderation && scope.moderation.role); }
      scope.canChat = function () { return scope.isSynced() && (!myMute() || isStaff()); };
      scope.placeholder = function () {
        if (!scope.status.synced) return 'Loading\u2026';
        var m = myMute();
        if (m) {
          var text = 'You are muted';
          var left = (m['until'] || 0) - Date.now() / 1000;
          if (m['until'] > 0 && left > 0) text += ' for ' + timeLeft(left);
          if (isStaff()) return text + '. Only commands work.';
          return m.reason ? text + ': ' + m.reason : text;
        }
        if (typing) return 'Enter sends, Esc closes';
        return scope.status.chatKey ? 'Press ' + String(scope.status.chatKey).toUpperCase() + ' to chat' : 'Click to chat';
      };
      function addLine(e) {
        if (!e || typeof e !== 'object') return;
        // a line the box already has (the history and the live line crossed on the way)
        if (typeof e.seq === 'number') {
          if (e.seq <= lastSeq) return;
          lastSeq = e.seq;
        }
        var follow = atEnd || e.kind === 'self';
        var role = e.role === 'admin' || e.role === 'moderator' ? e.role : null;
        var when = typeof e.time === 'number' ? new Date(e.time * 1000) : new Date();
        var name = typeof e.name === 'string' ? e.name : '';
        scope.lines.push({ id: nextId++, kind: String(e.kind || 'system'), name: name, text: String(e.text == null ? '' : e.text),
          role: role, tip: when.toLocaleTimeString(), colour: e.kind === 'self' ? 'self' : nameColour(name) });
        if (scope.lines.length > MAX_LINES) scope.lines.splice(0, scope.lines.length - MAX_LINES);
        if ((scope.collapsed || scope.playersView) && (e.kind === 'chat' || e.kind === 'server')) scope.unread++;
        if (follow) scrollEnd();
      }
      scope.onKey = function (ev) {
        keySeen = true;
        if (noKeyTimer) { $timeout.cancel(noKeyTimer); noKeyTimer = null; }
        ev.stopPropagation();
        if (ev.key === 'Enter') { scope.send(); endTyping(false); ev.preventDefault(); }
        else if (ev.key === 'Escape') { endTyping(false); ev.preventDefault(); }
      };
      scope.send = function () {
        var text = cleanText(scope.input.text);
        scope.input.text = '';
        if (!text) return;
        lua('drovelin_chat', 'sendFromUI', [text]);
        scrollEnd();
      };
      function startTyping(callback) {
        typing = true;
        lua('drovelin_ui', 'setTyping', [true], callback);
      }
      function endTyping(handOver) {
        var was = typing;
        typing = false;
        keySeen = false;
        focusToken++;              // a pending focus check belongs to a press that is over
        if (noKeyTimer) { $timeout.cancel(noKeyTimer); noKeyTimer = null; }
        var el = inputEl();
        if (el && document.activeElement === el) el.blur();
        if (was) lua('drovelin_ui', 'setTyping', [false, !!handOver]);
      }
      scope.endTyping = endTyping;
      scope.onInputFocus = function () { if (!typing) startTyping(); };
      scope.onInputBlur = function (ev) {
        if (!typing) return;
        endTyping(isTextField(ev && ev.relatedTarget));
      };
      function focusChat() {
        if (!scope.canChat()) return;
        scope.setCollapsed(false);
        scope.playersView = false;
        scope.menuOpen = false;
        scope.unread = 0;
        scrollEnd();
        if (typing) {
          $timeout(function () { var el = inputEl(); if (el) el.focus(); }, 0);
          return;
        }
        keySeen = false;
        var token = ++focusToken;
        startTyping(function () {
          $timeout(function () {
            if (token !== focusToken) return;
            var el = inputEl();
            if (el) el.focus();
            $timeout(function () {
              if (token !== focusToken) return;
              var page = document.hasFocus();
              if (document.activeElement !== inputEl()) {
                lua('drovelin_ui', 'typingFocus', [page, false]);
                endTyping(false);
                return;
              }
              lua('drovelin_ui', 'typingFocus', [page, true], function (first) {
                if (token !== focusToken) return;
                if ((first !== true || !page) && !keySeen) {
                  noKeyTimer = $timeout(function () { noKeyTimer = null; endTyping(false); }, NO_KEY_MS);
                }
              });
            }, FOCUS_CHECK_MS);
          }, 0);
        });
      }

      // views -----------------------------------------------------------------------------
      scope.setCollapsed = function (on) {
        if (on) endTyping(false);
        scope.collapsed = !!on;
        scope.menuOpen = false;
        if (!on && !scope.playersView) scope.unread = 0;
        store();
      };
      scope.showPlayers = function (on) {
        if (on) {
          endTyping(false);
          scope.cancelActions();
          if (scope.collapsed) scope.setCollapsed(false);
        } else {
          scope.unread = 0;
        }
        scope.playersView = !!on;
      };
      function togglePlayers() {
        if (!scope.onServer()) return;
        if (scope.collapsed && scope.playersView) { scope.setCollapsed(false); return; }
        scope.showPlayers(!scope.playersView);
      }
      scope.openLauncher = function () { scope.menuOpen = false; lua('drovelin_ui', 'openLauncher', []); };
      scope.leave = function () { scope.menuOpen = false; lua('drovelin_session', 'disconnect', []); };

      // players, staff and voice ------------------------------------------------------------
      function modEntry(p) {
        var list = arr(scope.moderation && scope.moderation.players);
        for (var i = 0; i < list.length; i++) if (list[i].id === p.id) return list[i];
        return null;
      }
      scope.playerTip = function (p) {
        var m = modEntry(p);
        return m && m.steamId ? p.name + ', SteamID64 ' + m.steamId : p.name;
      };
      scope.badge = function (p) { return p.role === 'admin' ? 'Admin' : p.role === 'moderator' ? 'Mod' : ''; };
      scope.badgeTip = function (p) { return p.role === 'admin' ? 'Admin of this server' : 'Moderator of this server'; };
      scope.modMuted = function (p) { var m = modEntry(p); return !!(m && m.muted); };
      scope.canAct = function (p) {
        if (p.self || typeof p.id !== 'number' || p.id < 0 || !isStaff()) return false;
        var m = modEntry(p);
        if (!m || m.name !== p.name) return false;
        return (RANK[m.role] || 0) < (RANK[scope.moderation.role] || 0);
      };
      scope.actionsFor = function (p) {
        var muted = scope.modMuted(p);
        var cmds = arr(scope.moderation && scope.moderation.commands);
        return ACTIONS.filter(function (a) {
          if (cmds.indexOf(a.command) < 0) return false;
          return a.shown === 'always' || (a.shown === 'muted' ? muted : !muted);
        });
      };
      scope.openActions = function (p) { scope.acting = { id: p.id, name: p.name }; scope.confirming = null; };
      scope.cancelActions = function () { scope.acting = null; scope.confirming = null; };
      scope.ask = function (a) { scope.confirming = a; };
      scope.question = function () {
        return scope.confirming ? scope.confirming.question.replace('{name}', scope.acting.name) : '';
      };
      scope.confirm = function () {
        var a = scope.confirming, target = scope.acting;
        if (!a || !target) return;
        lua('drovelin_moderation', 'runFromUI', [a.command, '#' + target.id].concat(a.args));
        scope.cancelActions();
        scope.showPlayers(false);
      };
      function checkActing() {
        if (!scope.acting) return;
        var still = scope.players.players.some(function (p) {
          return p.id === scope.acting.id && p.name === scope.acting.name && scope.canAct(p);
        });
        if (!still) scope.cancelActions();
      }
      scope.voiceShown = function () { return !!(scope.voice && scope.voice.server) && scope.onServer(); };
      function talkingIds() { return arr(scope.voice && scope.voice.talking); }
      function voiceMutedIds() { return arr(scope.voice && scope.voice.muted); }
      scope.isTalking = function (p) {
        if (p.self) return !!(scope.voice && scope.voice.sending);
        return talkingIds().indexOf(p.id) >= 0;
      };
      scope.voiceMuted = function (p) { return !p.self && voiceMutedIds().indexOf(p.id) >= 0; };
      scope.talkers = function () {
        return scope.players.players.filter(function (p) { return scope.isTalking(p) && !scope.voiceMuted(p); })
          .map(function (p) { return p.self ? 'You' : p.name; });
      };
      scope.speakerTip = function (p) {
        if (p.self) {
          if (scope.voice && scope.voice.sending) return 'You are talking';
          if (scope.voice && scope.voice.mode === 'vad') return 'Your microphone sends when you speak';
          return scope.status.talkKey ? 'Hold ' + String(scope.status.talkKey).toUpperCase() + ' to talk' : 'Bind push-to-talk in Options, Controls';
        }
        return scope.voiceMuted(p) ? 'Hear ' + p.name + ' again' : 'Mute ' + p.name + ' for you only';
      };
      scope.toggleVoice = function (p) {
        if (p.self || typeof p.id !== 'number' || p.id < 0) return;
        lua('drovelin_voice', 'setMuted', [p.id, !scope.voiceMuted(p)]);
      };

      // events from the engine ------------------------------------------------------------
      scope.$on('DrovelinStatus', function (ev, st) {
        if (!st || typeof st !== 'object') return;
        var wasOn = scope.onServer();
        scope.status = st;
        if (!(scope.connected() && st.synced)) endTyping(false);
        if (wasOn && !scope.onServer()) { scope.playersView = false; scope.unread = 0; scope.cancelActions(); }
      });
      scope.$on('DrovelinPlayers', function (ev, p) {
        if (!p || typeof p !== 'object') return;
        scope.players = { count: p.count || 0, max: p.max || 0, players: arr(p.players) };
        checkActing();
      });
      scope.$on('DrovelinSync', function (ev, s) {
        var n = s && typeof s.waiting === 'number' ? s.waiting : 0;
        if (n > 0) scope.lastWaiting = n;
        scope.sync = { waiting: n };
      });
      scope.$on('DrovelinChatMessage', function (ev, e) { addLine(e); });
      scope.$on('DrovelinChatHistory', function (ev, h) {
        scope.lines = [];
        lastSeq = -1;
        arr(h && h.messages).forEach(function (e) { addLine(e); });
        scope.unread = 0;
      });
      scope.$on('DrovelinModeration', function (ev, m) {
        scope.moderation = m && typeof m === 'object' ? m : { role: '', commands: [], players: [] };
        checkActing();
      });
      scope.$on('DrovelinVoice', function (ev, v) { scope.voice = v && typeof v === 'object' ? v : null; });
      scope.$on('DrovelinFocusChat', function () { focusChat(); });
      scope.$on('DrovelinTogglePlayers', function () { togglePlayers(); });
      scope.$on('CEFTypingLostFocus', function () { endTyping(false); });

      lua('drovelin_ui', 'requestState', []);
      lua('drovelin_moderation', 'requestState', []);
      lua('drovelin_voice', 'requestState', []);
    }
  };
}]);
