-- drovelin_session: the server session inside the game. Follows the launcher's control messages
-- and the server's packets: loads the server's map when the launcher hands a session over, says
-- "H" when the world is ready, routes every server packet to the extension that owns it, and ends
-- the session on a kick, a leave, a lost launcher or a level that does not load.
--
-- Phases: "idle" -> ("join", then "M") -> "loading" -> (world ready on the level) -> "ready" ->
-- (1.0 s) -> "synced" -> ("map", then "M") -> "loading" ...; any phase -> "idle" when it ends.
-- Hooks fired for other extensions: onDrovelinSynced(), onDrovelinSessionEnded(reason).

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_bridge', 'drovelin_mods' }

local protocol = require('drovelin/protocol')

local type, tostring, floor, abs, sub, lower, format = type, tostring, math.floor, math.abs, string.sub,
  string.lower, string.format

M.loadTimeout = 180
M.settleTime = 1.0
M.levelMissingWarning = 30
M.kickToastMs = 10000
M.lostToastMs = 10000
M.notificationToastMs = 6000
M.slowMotionMessage = 'Slow motion is off on multiplayer servers'
M.lostMessage = 'Lost the connection to the Drovelin launcher, so you left the server.'

local util, bridge = nil, nil

local function fresh()
  return {
    launcherVersion = nil, username = nil,
    launcherState = nil, launcherDetail = nil, launcherStateKnown = false,
    ownName = nil, playerId = nil, server = nil, joining = false,
    phase = 'idle', map = nil, levelName = nil,
    loadStarted = false, loadTimer = 0, readyTimer = 0, worldReady = false, ownLevelLoad = false,
    levelWarned = false,
    playerCount = 0, maxPlayers = 0, players = {}, playerInfo = {},
    ping = -1, udp = true, traffic = nil,
  }
end

local S = fresh()

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function ext(name)
  local e = rawget(_G, name)
  if type(e) == 'table' then return e end
  return nil
end

-- Calls name.fn(...) of another extension when it is loaded and has that function.
local function call(name, fn, ...)
  local e = ext(name)
  if e and type(e[fn]) == 'function' then
    if util then return util.safeCall(name .. '.' .. fn, e[fn], ...) end
    return pcall(e[fn], ...)
  end
  return false
end

local function hook(name, ...)
  local exts = rawget(_G, 'extensions')
  if type(exts) == 'table' and type(exts.hook) == 'function' then pcall(exts.hook, name, ...) end
end

-- A line in the box's chat (the chat extension shows it; the log keeps it either way).
local function chatLine(text)
  log('I', 'chat: ' .. text)
  call('drovelin_chat', 'addSystemLine', text)
end

local function refreshBox()
  call('drovelin_ui', 'refresh')
end

local function takePlayerId(t)
  local id = type(t) == 'table' and t.playerId or nil
  if type(id) == 'number' and id == id and id >= 0 and id == floor(id) then S.playerId = id end
end

---------------------------------------------------------------------------------------------------
-- the game's level and speed

local function loadedLevel()
  local f = rawget(_G, 'getMissionFilename')
  if type(f) ~= 'function' then return nil end
  local ok, file = pcall(f)
  if not ok or type(file) ~= 'string' or file == '' then return nil end
  local levels = rawget(_G, 'core_levels')
  if type(levels) == 'table' and type(levels.getLevelName) == 'function' then
    local lok, name = pcall(levels.getLevelName, file)
    if lok and type(name) == 'string' and name ~= '' then return name end
  end
  return protocol.levelName(file)
end

-- The game's own spelling of a level name (levels are found in any case).
local function gameSpelling(name)
  local levels = rawget(_G, 'core_levels')
  if type(levels) == 'table' and type(levels.getLevelByName) == 'function' then
    local ok, info = pcall(levels.getLevelByName, name)
    if ok and type(info) == 'table' and type(info.levelName) == 'string' and info.levelName ~= '' then
      return info.levelName
    end
  end
  return name
end

local function levelExists(name)
  local fs = rawget(_G, 'FS')
  if type(fs) ~= 'table' or type(fs.directoryExists) ~= 'function' then return false end
  local ok, yes = pcall(fs.directoryExists, fs, '/levels/' .. name .. '/')
  return ok and yes == true
end

local function managerReady()
  local mm = rawget(_G, 'core_modmanager')
  if type(mm) ~= 'table' then return true end
  if type(mm.isReady) ~= 'function' then return true end
  local ok, ready = pcall(mm.isReady)
  return ok and ready == true
end

local function trafficOff()
  local fr = rawget(_G, 'freeroam_freeroam')
  local opts = type(fr) == 'table' and fr.spawningOptionsHelper or nil
  if type(opts) ~= 'table' then return end
  if not S.traffic then S.traffic = { trafficMode = opts.trafficMode, trafficParked = opts.trafficParked } end
  opts.trafficMode, opts.trafficParked = 'disabled', 'disabled'
end

local function trafficBack()
  if not S.traffic then return end
  local fr = rawget(_G, 'freeroam_freeroam')
  local opts = type(fr) == 'table' and fr.spawningOptionsHelper or nil
  if type(opts) == 'table' then
    opts.trafficMode, opts.trafficParked = S.traffic.trafficMode, S.traffic.trafficParked
  end
  S.traffic = nil
end

local function startLoad()
  trafficOff()
  S.ownLevelLoad = true
  S.worldReady = false
  local path = 'levels/' .. S.levelName .. '/'
  local fr = rawget(_G, 'freeroam_freeroam')
  local ok, err
  if type(fr) == 'table' and type(fr.startFreeroam) == 'function' then
    ok, err = pcall(fr.startFreeroam, path, nil, nil, false)
  else
    local levels = rawget(_G, 'core_levels')
    if type(levels) == 'table' and type(levels.startLevel) == 'function' then
      ok, err = pcall(levels.startLevel, '/' .. path .. 'main.level.json', nil, nil, false)
    else
      ok, err = false, 'the game cannot load levels'
    end
  end
  if not ok then log('E', 'could not start loading ' .. S.levelName .. ': ' .. tostring(err)) end
  S.loadStarted = true
  log('I', 'loading level ' .. S.levelName)
end

-- Simulation speed back to real time while synced; a paused game stays paused.
local function keepRealTime()
  local sta = rawget(_G, 'simTimeAuthority')
  if type(sta) ~= 'table' or type(sta.get) ~= 'function' or type(sta.setInstant) ~= 'function' then return end
  if type(sta.getPause) == 'function' then
    local ok, paused = pcall(sta.getPause)
    if ok and paused then return end
  end
  local ok, speed = pcall(sta.get)
  if not ok or type(speed) ~= 'number' then return end
  if abs(speed - 1) <= 0.001 or speed == 0 then return end
  pcall(sta.setInstant, 1)
  log('I', format('slow motion %g set back to 1 (remote cars arrive in real time)', speed))
  local um = rawget(_G, 'ui_message')
  if type(um) == 'function' then pcall(um, M.slowMotionMessage, 5, 'drovelin') end
end

---------------------------------------------------------------------------------------------------
-- ending

function M.endSession(reason, silent)
  reason = tostring(reason or 'session ended')
  local wasActive = S.phase ~= 'idle' or S.joining
  trafficBack()
  S.phase = 'idle'
  S.joining = false
  S.loadStarted, S.loadTimer, S.readyTimer, S.worldReady, S.ownLevelLoad, S.levelWarned = false, 0, 0, false, false, false
  S.map, S.levelName = nil, nil
  S.players, S.playerInfo, S.playerCount, S.maxPlayers = {}, {}, 0, 0
  S.ownName, S.playerId = nil, nil
  S.ping, S.udp = -1, true
  call('drovelin_vehicles', 'onSessionEnded', reason)
  call('drovelin_moderation', 'reset')
  call('drovelin_mods', 'leaveServer')
  if wasActive then
    log('I', 'session ended: ' .. reason)
    if not silent then chatLine('Disconnected: ' .. reason) end
    hook('onDrovelinSessionEnded', reason)
  end
  refreshBox()
  call('drovelin_ui', 'refreshPlayers')
end

function M.disconnect()
  if bridge and bridge.isConnected() then
    bridge.sendControl('leave', {})
    bridge.flush()
  end
  M.endSession('left the server')
end

---------------------------------------------------------------------------------------------------
-- control messages from the launcher

local controls = {}

function controls.hello(t)
  S.launcherVersion = type(t.launcherVersion) == 'string' and t.launcherVersion or nil
  S.username = type(t.username) == 'string' and t.username or nil
  takePlayerId(t)
end

function controls.state(t)
  S.launcherState = type(t.state) == 'string' and t.state or nil
  S.launcherDetail = type(t.detail) == 'string' and t.detail or ''
  S.launcherStateKnown = true
  takePlayerId(t)
  if (S.launcherState == 'idle' or S.launcherState == 'error') and (S.phase ~= 'idle' or S.joining) then
    local reason = S.launcherDetail ~= '' and S.launcherDetail or ('launcher ' .. S.launcherState)
    M.endSession(reason)
  end
end

function controls.join(t)
  S.server = type(t.server) == 'table' and t.server or {}
  S.joining = true
  takePlayerId(t)
  local mods = type(t.mods) == 'table' and t.mods or {}
  call('drovelin_mods', 'enterServer', mods)
  call('drovelin_ui', 'reset')
  local name = type(S.server.name) == 'string' and S.server.name ~= '' and S.server.name or 'server'
  chatLine('Joining ' .. name .. ' ...')
end

function controls.map(t)
  if S.phase == 'idle' then return end
  S.joining = true
  log('I', 'the server changes the map to ' .. tostring(type(t.map) == 'string' and t.map or '?'))
end

function controls.leave(t)
  local reason = type(t.reason) == 'string' and t.reason ~= '' and t.reason or 'left the server'
  M.endSession(reason)
end

function controls.ping(t)
  if S.phase == 'idle' and not S.joining then return end
  local ms = t.ms
  if type(ms) ~= 'number' or ms ~= ms or ms < 0 then ms = -1 else ms = floor(ms) end
  S.ping = ms
  S.udp = t.udp ~= false
end

function controls.voice(t)
  call('drovelin_voice', 'onLauncherVoice', t)
end

local function onControl(name, t, raw)
  if name == 'ping' and S.phase == 'idle' and not S.joining then return end
  local f = controls[name]
  if f then
    f(type(t) == 'table' and t or {}, raw)
  else
    log('D', 'unknown bridge control message DV:' .. tostring(name))
  end
  if name ~= 'voice' then refreshBox() end
end

---------------------------------------------------------------------------------------------------
-- server packets

local function onMap(payload)
  local path = protocol.parseMap(payload)
  if not S.joining then
    log('W', 'ignoring a map packet with no join pending: ' .. sub(payload, 1, 80))
    return
  end
  S.joining = false
  local name = protocol.levelName(path)
  if not name then
    log('E', 'invalid map from server: ' .. tostring(path))
    if util then util.toast('error', 'Server sent an invalid map: ' .. tostring(path), 10000) end
    return
  end
  S.map = path
  S.levelName = gameSpelling(name)
  S.loadTimer, S.readyTimer, S.levelWarned = 0, M.settleTime, false
  local loaded = loadedLevel()
  local modsChanged = select(2, call('drovelin_mods', 'changedSinceLevelLoad')) == true
  if loaded and lower(loaded) == lower(S.levelName) and not modsChanged then
    S.phase = 'ready'
    S.loadStarted, S.worldReady = true, true
    log('I', 'level ' .. S.levelName .. ' is loaded already and no mod changed; it stays')
  else
    S.phase = 'loading'
    S.loadStarted, S.worldReady = false, false
  end
  call('drovelin_vehicles', 'onJoinPrepare', S.map, S.phase == 'ready')
end

local function onKick(payload)
  local reason = sub(payload, 2)
  if reason == '' then reason = 'kicked' end
  chatLine('Kicked: ' .. reason)
  if util then util.toast('error', 'Kicked: ' .. reason, M.kickToastMs) end
  M.endSession('kicked: ' .. reason, true)
end

local function onS(payload)
  local k = sub(payload, 2, 2)
  if k == 'n' then
    S.ownName = protocol.parseOwnName(payload)
  elseif k == 's' then
    local list = protocol.parsePlayerList(payload)
    if list then S.playerCount, S.maxPlayers, S.players = list.count, list.max, list.names end
    call('drovelin_ui', 'refreshPlayers')
    call('drovelin_vehicles', 'onPlayerList')
  elseif k == 'p' then
    local list = protocol.parsePlayerInfo(payload)
    if list then S.playerInfo = list end
    call('drovelin_ui', 'refreshPlayers')
  elseif k == 'm' then
    call('drovelin_moderation', 'onPacket', payload)
  else
    log('D', 'unknown server packet ' .. sub(payload, 1, 80))
  end
end

local function onNotification(payload)
  local n = protocol.parseNotification(payload)
  if not n then return end
  if util then util.toast('info', n.message, M.notificationToastMs) end
  chatLine(n.message)
end

local byte = {
  M = onMap,
  S = onS,
  J = function(p) call('drovelin_chat', 'onPacket', p) end,
  L = function(p) call('drovelin_chat', 'onPacket', p) end,
  C = function(p) call('drovelin_chat', 'onPacket', p) end,
  O = function(p) call('drovelin_vehicles', 'onPacket', p) end,
  Z = function(p) call('drovelin_vehicles', 'onPacket', p) end,
  E = function(p) call('drovelin_events', 'onPacket', p) end,
  K = onKick,
  n = onNotification,
  p = function() end,
  P = function() end,
  D = function(p) log('W', 'dialog packets are not supported: ' .. sub(p, 1, 80)) end,
}

local function onPacket(payload)
  if type(payload) ~= 'string' or payload == '' then return end
  local f = byte[sub(payload, 1, 1)]
  if f then
    if util then util.safeCall('drovelin_session packet ' .. sub(payload, 1, 2), f, payload) else f(payload) end
  else
    log('D', 'unhandled server packet ' .. sub(payload, 1, 80))
  end
end

local function onBridgeConnected()
  S.launcherStateKnown = false
end

local function onBridgeDisconnected(reason)
  local active = S.phase ~= 'idle' or S.joining
  if active then
    if util then util.toast('error', M.lostMessage, M.lostToastMs) end
    M.endSession('launcher connection lost (' .. tostring(reason) .. ')')
  end
  S.launcherState, S.launcherDetail, S.launcherStateKnown = nil, nil, false
end

M.onBridgeConnected, M.onBridgeDisconnected = onBridgeConnected, onBridgeDisconnected
M.onControl, M.onPacket = onControl, onPacket

---------------------------------------------------------------------------------------------------
-- each frame

local function update(dtReal)
  local dt = (type(dtReal) == 'number' and dtReal == dtReal and dtReal > 0) and dtReal or 0
  if S.phase == 'synced' then
    keepRealTime()
  elseif S.phase == 'loading' then
    S.loadTimer = S.loadTimer + dt
    if not S.loadStarted then
      if managerReady() and levelExists(S.levelName) then
        startLoad()
      elseif S.loadTimer >= M.levelMissingWarning and not S.levelWarned then
        S.levelWarned = true
        log('W', 'level ' .. S.levelName .. ' is not available yet after ' .. M.levelMissingWarning .. ' s')
      end
    elseif S.worldReady then
      local loaded = loadedLevel()
      if loaded and lower(loaded) == lower(S.levelName) then
        S.phase = 'ready'
        S.readyTimer = M.settleTime
        S.ownLevelLoad = false
      end
    end
    if S.phase == 'loading' and S.loadTimer > M.loadTimeout then
      local level = S.levelName
      if util then util.toast('error', 'Could not load map ' .. level, 10000) end
      chatLine('Could not load map ' .. level .. ' (missing mod?)')
      S.ownLevelLoad = false
      M.disconnect()
    end
  elseif S.phase == 'ready' then
    S.readyTimer = S.readyTimer - dt
    if S.readyTimer <= 0 and bridge and bridge.isConnected() then
      bridge.send(protocol.buildReady(S.map))
      S.phase = 'synced'
      S.ownLevelLoad = false
      log('I', 'world ready on ' .. S.levelName .. ', sent H')
      call('drovelin_vehicles', 'onSynced')
      hook('onDrovelinSynced')
    end
  end
end

function M.onUpdate(dtReal, dtSim, dtRaw)
  if util then util.safeCall('drovelin_session.onUpdate', update, dtReal, dtSim, dtRaw) end
end

function M.onWorldReadyState(state)
  if state == 2 then S.worldReady = true end
end

function M.onClientStartMission()
  S.worldReady = false
end

function M.onClientEndMission()
  if S.phase == 'synced' and not S.ownLevelLoad then
    log('I', 'the player left the level')
    if util then util.safeCall('drovelin_session.disconnect', M.disconnect) else M.disconnect() end
  end
end

---------------------------------------------------------------------------------------------------
-- interface

function M.getState()
  return {
    phase = S.phase, map = S.map, levelName = S.levelName, joining = S.joining, playerId = S.playerId,
    ownName = S.ownName, server = S.server, launcherState = S.launcherState, launcherDetail = S.launcherDetail,
    launcherStateKnown = S.launcherStateKnown, launcherVersion = S.launcherVersion, username = S.username,
    playerCount = S.playerCount, maxPlayers = S.maxPlayers, ping = S.ping, udp = S.udp,
    loadTimer = S.loadTimer,
  }
end
function M.getPhase() return S.phase end
function M.isSynced() return S.phase == 'synced' end
function M.isInServer() return S.phase ~= 'idle' end
function M.isJoining() return S.joining end
function M.getPlayerId() return S.playerId end
function M.getOwnName() return S.ownName or S.username end
function M.getPlayers() return S.players, S.playerCount, S.maxPlayers end
function M.getPlayerInfo() return S.playerInfo end
function M.getPing() return S.ping, S.udp end
function M.getLauncherState() return S.launcherState, S.launcherStateKnown, S.launcherDetail end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  bridge = rawget(_G, 'drovelin_bridge')
  if bridge then
    bridge.onConnected = onBridgeConnected
    bridge.onDisconnected = onBridgeDisconnected
    bridge.onPacket = onPacket
    bridge.onControl = onControl
    if bridge.isConnected() then S.launcherStateKnown = false end
  end
end

function M.onExtensionUnloaded()
  if S.phase ~= 'idle' or S.joining then M.endSession('extension unloaded', true) end
  if bridge then
    bridge.onConnected, bridge.onDisconnected, bridge.onPacket, bridge.onControl = nil, nil, nil, nil
  end
end

return M
