-- drovelin_ui: the engine side of the in-game box. Builds the records the box shows (status,
-- players, the sync note), owns the keyboard hand-over while the player types in the chat, and
-- puts the box into the player's interface layout once per join.
--   getStatus() pushStatus() getPlayers() pushPlayers() pushSync(waiting) requestState()
--   focusChat() togglePlayers() keyText(action) keysLine() setTyping(on, keepKeyboard) isTyping()
--   typingFocus(pageFocused, inputFocused) openLauncher() ensureHud() resetHud()
-- UI events: "DrovelinStatus", "DrovelinPlayers", "DrovelinSync", "DrovelinFocusChat",
-- "DrovelinTogglePlayers".

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_bridge', 'drovelin_chat' }

local type, tostring, ipairs, pcall = type, tostring, ipairs, pcall

M.statusEvery = 2.0
M.typingFilter = 0
M.typingGroup = 'drovelinChatTyping'
M.blockedActions = { 'toggleMenues' }
M.escapeRelease = 0.5
M.uiView = 'maincef'
M.appName = 'drovelinHud'
M.placement = { left = '180px', bottom = '10px', width = '440px', height = '270px' }
M.layoutTypes = { freeroam = true, unicycle = true, exploration = true, custom = true }
M.layoutEvery = 2.0
M.layoutAfterReady = 3.0
M.startHint = 'Start the Drovelin launcher to play online.'

local util, bridge = nil, nil
local lastBridge, statusTimer = nil, 0
local typing, escBlocked, releaseTimer = false, false, nil
local looked = {}                -- layout files looked at since the last join or connection
local layoutTimer, worldReadyAt = 0, nil
local lastWaiting = 0

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function trigger(event, data)
  if util then util.trigger(event, data) end
end

local function session()
  return util and util.session()
end

local function connected()
  return bridge ~= nil and bridge.isConnected() == true
end

local function now()
  return util and util.realTime or 0
end

---------------------------------------------------------------------------------------------------
-- keys

-- An action's key as the game names it, "" when unbound.
local function gameKey(action)
  return util and util.boundKey(action) or ''
end

function M.keyText(action)
  return util and util.keyText(action) or nil
end

-- "Keys: T chat, Y player list, U server list." with the bound ones; nil when none is bound.
function M.keysLine()
  local parts = {}
  for _, k in ipairs({ { 'drovelin_chat', 'chat' }, { 'drovelin_players', 'player list' },
    { 'drovelin_serverlist', 'server list' } }) do
    local key = M.keyText(k[1])
    if key then parts[#parts + 1] = key .. ' ' .. k[2] end
  end
  if #parts == 0 then return nil end
  return 'Keys: ' .. table.concat(parts, ', ') .. '.'
end

---------------------------------------------------------------------------------------------------
-- records

local function hint(phase)
  if not connected() then
    local refusal = bridge and bridge.getRejectReason and bridge.getRejectReason() or nil
    return refusal or M.startHint
  end
  if phase == 'idle' then
    local key = M.keyText('drovelin_serverlist')
    if key then return 'Press ' .. key .. ' or Server list to pick a server.' end
    return 'Press Server list to pick a server.'
  end
  if phase == 'loading' then return 'Loading map...' end
  return ''
end

function M.getStatus()
  local s = session()
  local st = s and s.getState() or {}
  local phase = st.phase or 'idle'
  local onServer = phase ~= 'idle'
  local server = nil
  if onServer and type(st.server) == 'table' then
    server = { name = st.server.name, map = st.map or st.server.map, host = st.server.host, port = st.server.port }
  end
  local refusal = bridge and bridge.getRejectReason and bridge.getRejectReason() or nil
  return {
    bridge = bridge and bridge.getState() or 'disconnected',
    refused = refusal ~= nil,
    launcherState = st.launcherState or 'idle',
    detail = st.launcherDetail or '',
    phase = phase,
    synced = phase == 'synced',
    server = server,
    username = st.ownName or st.username,
    playerId = st.playerId,
    hint = hint(phase),
    ping = onServer and st.ping or -1,
    udp = (not onServer) or st.udp ~= false,
    count = onServer and (st.playerCount or 0) or 0,
    max = onServer and (st.maxPlayers or 0) or 0,
    chatKey = gameKey('drovelin_chat'),
    talkKey = gameKey('drovelin_ptt'),
    playersKey = gameKey('drovelin_players'),
    serverListKey = gameKey('drovelin_serverlist'),
  }
end

function M.pushStatus()
  statusTimer = 0
  trigger('DrovelinStatus', M.getStatus())
end

function M.getPlayers()
  local s = session()
  if not s then return { count = 0, max = 0, players = {} } end
  local st = s.getState()
  local own, myId = s.getOwnName(), st.playerId
  local names, count, most = s.getPlayers()
  local info = s.getPlayerInfo()
  local list = {}
  if type(info) == 'table' and #info > 0 then
    for _, p in ipairs(info) do
      local self = (myId ~= nil and p.id == myId) or (myId == nil and p.name == own)
      list[#list + 1] = { id = p.id, name = p.name, ping = p.ping, udp = p.udp, synced = p.synced, self = self,
        role = p.role }
    end
  else
    for _, n in ipairs(names or {}) do
      list[#list + 1] = { id = -1, name = n, ping = -1, udp = true, synced = true, self = n == own }
    end
  end
  if type(count) ~= 'number' or count == 0 then count = #list end
  return { count = count, max = most or 0, players = list }
end

function M.pushPlayers() trigger('DrovelinPlayers', M.getPlayers()) end

function M.pushSync(waiting)
  lastWaiting = type(waiting) == 'number' and waiting or 0
  trigger('DrovelinSync', { waiting = lastWaiting })
end

-- How many remote cars wait for the player's car to stop; nil when the vehicles cannot say.
local function waitingCopies()
  local vehicles = rawget(_G, 'drovelin_vehicles')
  if type(vehicles) ~= 'table' or type(vehicles.waitingCopies) ~= 'function' then return nil end
  local ok, n = pcall(vehicles.waitingCopies)
  if ok and type(n) == 'number' then return n end
  return nil
end

function M.requestState()
  M.pushStatus()
  M.pushPlayers()
  M.pushSync(waitingCopies() or lastWaiting)
  local chat = rawget(_G, 'drovelin_chat')
  if chat then chat.requestHistory() end
end

-- the session's names for these
M.refresh, M.refreshPlayers = M.pushStatus, M.pushPlayers

function M.focusChat() trigger('DrovelinFocusChat', {}) end
function M.togglePlayers() trigger('DrovelinTogglePlayers', {}) end

function M.onDrovelinSynced()
  local line = M.keysLine()
  local chat = rawget(_G, 'drovelin_chat')
  if line and chat then chat.system(line) end
end

---------------------------------------------------------------------------------------------------
-- the launcher's window

function M.openLauncher()
  if not connected() then
    if util then util.toast('warning', 'Start the Drovelin launcher to pick a server.') end
    return false
  end
  bridge.sendControl('show', {})
  bridge.flush()
  if util then util.toast('info', 'Opening the Drovelin launcher. If it stays hidden, press Alt+Tab.', 6000) end
  return true
end

---------------------------------------------------------------------------------------------------
-- typing: the game gives its keyboard to the interface only while a text field is typed in

local function setEscape(block)
  local filter = rawget(_G, 'core_input_actionFilter')
  local ok, err = pcall(function()
    if block then filter.setGroup(M.typingGroup, M.blockedActions) end
    filter.addAction(M.typingFilter, M.typingGroup, block)
  end)
  if ok then
    escBlocked = block
  else
    log('W', 'could not ' .. (block and 'block' or 'unblock') .. ' Escape for the chat: ' .. tostring(err))
  end
end

local function cefTyping(on)
  local f = rawget(_G, 'setCEFTyping')
  if type(f) == 'function' then pcall(f, on) end
end

local function uiView()
  local st = rawget(_G, 'scenetree')
  if type(st) ~= 'table' or type(st.findObject) ~= 'function' then return nil end
  local ok, view = pcall(st.findObject, M.uiView)
  if ok then return view end
  return nil
end

function M.setTyping(on, keepKeyboard)
  if on then
    releaseTimer = nil
    setEscape(true)
    if not typing then
      typing = true
      cefTyping(true)
      local ok, err = pcall(function() uiView():setFirstResponder() end)
      if not ok then log('W', 'could not make the UI the first responder: ' .. tostring(err)) end
    end
  else
    if typing then
      typing = false
      if not keepKeyboard then cefTyping(false) end
    end
    if escBlocked then releaseTimer = M.escapeRelease end
  end
  return typing
end

function M.isTyping() return typing end

function M.typingFocus(pageFocused, inputFocused)
  local answer = nil
  local view = uiView()
  if view then
    local ok, fr = pcall(function() return view:isFirstResponder() end)
    if ok and type(fr) == 'boolean' then answer = fr end
  end
  local level = (pageFocused == true and inputFocused == true and answer ~= false) and 'D' or 'W'
  log(level, 'chat input after the chat key: page focused ' .. tostring(pageFocused) .. ', input focused ' ..
    tostring(inputFocused) .. ', UI first responder ' .. (answer == nil and 'unknown' or tostring(answer)))
  return answer
end

local function stopTyping()
  if typing then
    typing = false
    cefTyping(false)
  end
  releaseTimer = nil
  if escBlocked then setEscape(false) end
end

---------------------------------------------------------------------------------------------------
-- the box in the interface layout, once per join

local function hasBox(layout)
  if type(layout) ~= 'table' or type(layout.apps) ~= 'table' then return false end
  for _, app in ipairs(layout.apps) do
    if type(app) == 'table' and app.appName == M.appName then return true end
  end
  return false
end

function M.ensureHud()
  if not connected() or not worldReadyAt or now() - worldReadyAt < M.layoutAfterReady then return end
  local layouts = rawget(_G, 'ui_appLayouts')
  if type(layouts) ~= 'table' then return end
  if type(layouts.isEditing) == 'function' and layouts.isEditing() then return end
  local current = layouts.getCurrentLayout()
  local file = type(current) == 'table' and current.filename or nil
  if type(file) ~= 'string' or file == '' or looked[file] then return end
  looked[file] = true
  if not M.layoutTypes[current.type] then return end
  local saved = current
  if type(layouts.getAvailableLayouts) == 'function' then
    for _, l in ipairs(layouts.getAvailableLayouts() or {}) do
      if type(l) == 'table' and l.filename == file then saved = l break end
    end
  end
  if hasBox(saved) then return end
  local ok, err = pcall(function()
    layouts.addApp(file, M.appName, M.placement)
    local apps = rawget(_G, 'ui_apps')
    if type(apps) == 'table' and type(apps.notifyLayoutsChanged) == 'function' then apps.notifyLayoutsChanged() end
  end)
  if ok then
    log('I', 'added the Drovelin box to the UI layout ' .. file)
  else
    log('W', 'could not add the Drovelin box to the UI layout ' .. file .. ': ' .. tostring(err))
  end
end

function M.resetHud() looked = {} end
-- the session's name for a new join
M.reset = M.resetHud

---------------------------------------------------------------------------------------------------
-- game hooks

local function update(dt)
  local state = bridge and bridge.getState() or 'disconnected'
  statusTimer = statusTimer + dt
  if state ~= lastBridge or statusTimer > M.statusEvery then
    if state == 'connected' and lastBridge ~= 'connected' then looked = {} end
    lastBridge = state
    M.pushStatus()
  end
  -- the sync note follows the cars waiting for the player to stop
  local waiting = waitingCopies()
  if waiting and waiting ~= lastWaiting then M.pushSync(waiting) end
  if releaseTimer then
    releaseTimer = releaseTimer - dt
    if releaseTimer <= 0 then
      releaseTimer = nil
      if not typing and escBlocked then setEscape(false) end
    end
  end
  layoutTimer = layoutTimer + dt
  if layoutTimer >= M.layoutEvery then
    layoutTimer = 0
    if util then util.safeCall('drovelin_ui.ensureHud', M.ensureHud) else M.ensureHud() end
  end
end

function M.onUpdate(dtReal)
  local dt = (type(dtReal) == 'number' and dtReal == dtReal and dtReal > 0) and dtReal or 0
  if util then util.safeCall('drovelin_ui.onUpdate', update, dt) else update(dt) end
end

function M.onWorldReadyState(state)
  if state == 2 then worldReadyAt = now() end
end

function M.onClientEndMission()
  worldReadyAt = nil
  stopTyping()
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  bridge = rawget(_G, 'drovelin_bridge')
  local f = rawget(_G, 'getMissionFilename')
  if type(f) == 'function' then
    local ok, file = pcall(f)
    if ok and type(file) == 'string' and file ~= '' then worldReadyAt = now() end
  end
end

function M.onExtensionUnloaded()
  stopTyping()
end

return M
