-- drovelin_voice: the game's side of the launcher's voice chat. Passes the push-to-talk key, the
-- listener's place (every 0.1 s) and per-player mutes to the launcher's voice engine, and shows
-- its state: hint lines in the chat, "Talking" while the microphone sends.
--   getState()  isTalking(pid)  isSending()  pttKey()  ptt(down)  setMuted(pid, muted) -> boolean
--   requestState()  onVoiceState(record)  onDrovelinSessionEnded()
-- UI event "DrovelinVoice" and hook onDrovelinVoice(record) carry each record from the launcher.

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_bridge', 'drovelin_chat' }

local type, tostring, pairs, ipairs, pcall, min = type, tostring, pairs, ipairs, pcall, math.min

M.listenerInterval = 0.1
M.talkingRefresh = 0.25
M.talkingShown = 0.5
M.muteCheckInterval = 0.5
M.pttAction = 'drovelin_ptt'
M.pttTitle = 'Drovelin: push-to-talk'

local util, bridge = nil, nil

local function fresh()
  return { record = nil, talking = {}, pttDown = false, synced = false, listenerTimer = 0, talkTimer = 0,
    hinted = false, pttOffHint = false, lastError = nil, mutes = {}, muteTimer = 0 }
end
local S = fresh()

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function session()
  return util and util.session()
end

local function synced()
  local s = session()
  return s ~= nil and type(s.isSynced) == 'function' and s.isSynced() == true
end

local function connected()
  return bridge ~= nil and bridge.isConnected() == true
end

-- A line in the chat, also logged with "voice: " before it.
local function line(text, isError)
  log(isError and 'W' or 'I', 'voice: ' .. text)
  local chat = rawget(_G, 'drovelin_chat')
  if chat then chat.system(text, isError and 'error' or 'system') end
end

function M.pttKey()
  return util and util.boundKey(M.pttAction) or nil
end

-- The push-to-talk key as the chat names it.
function M.keyText()
  local key = util and util.keyText(M.pttAction) or nil
  if key then return key end
  return 'your push-to-talk key (Options, Controls, "' .. M.pttTitle .. '")'
end

function M.getState() return S.record end
function M.isTalking(pid) return S.talking[pid] == true end
function M.isSending() return S.record ~= nil and S.record.sending == true end

function M.ptt(down)
  down = down == true
  if down == S.pttDown then return end
  S.pttDown = down
  if connected() then bridge.sendControl('ptt', { down = down }) end
  if down and synced() and S.record and S.record.server == false and not S.pttOffHint then
    S.pttOffHint = true
    line('This server has voice chat off.')
  end
end

local function publish()
  if util then util.trigger('DrovelinVoice', S.record) end
  local exts = rawget(_G, 'extensions')
  if type(exts) == 'table' and type(exts.hook) == 'function' then
    local ok, err = pcall(exts.hook, 'onDrovelinVoice', S.record)
    if not ok then log('E', 'onDrovelinVoice hook failed: ' .. tostring(err)) end
  end
end

function M.onVoiceState(record)
  if type(record) ~= 'table' then return end
  S.record = record
  S.synced = synced()
  S.talking = {}
  if type(record.talking) == 'table' then
    for _, id in ipairs(record.talking) do
      if type(id) == 'number' then S.talking[id] = true end
    end
  end
  if S.synced and record.server == true and not S.hinted then
    S.hinted = true
    if record.enabled == false then
      line("This server has voice chat. Turn it on in the Drovelin launcher's Settings.")
    elseif record.mode == 'vad' then
      line('Voice chat is on: your microphone sends when you speak.')
    else
      line('Voice chat is on: hold ' .. M.keyText() .. ' to talk.')
    end
  end
  local err = type(record.error) == 'string' and record.error ~= '' and record.error or nil
  if record.server == true then
    if err and err ~= S.lastError then line("Voice chat can't use your sound devices: " .. err, true) end
    S.lastError = err
  end
  publish()
end
-- the session's name for the launcher's "voice" message
function M.onLauncherVoice(record) M.onVoiceState(record) end

function M.requestState() publish() end

local function playerName(pid)
  local s = session()
  local info = s and type(s.getPlayerInfo) == 'function' and s.getPlayerInfo() or nil
  if type(info) ~= 'table' then return nil, false end
  for _, p in ipairs(info) do
    if p.id == pid then return p.name, true end
  end
  return nil, #info > 0
end

function M.setMuted(pid, muted)
  if type(pid) ~= 'number' then return false end
  muted = muted == true
  if muted then
    S.mutes[pid] = playerName(pid) or false
  else
    S.mutes[pid] = nil
  end
  if connected() then bridge.sendControl('voicemute', { pid = pid, muted = muted }) end
  return true
end

-- A mute belongs to the person: an id whose player left, or that another name took, is freed.
local function checkMutes()
  local s = session()
  local info = s and type(s.getPlayerInfo) == 'function' and s.getPlayerInfo() or nil
  if type(info) ~= 'table' or #info == 0 then return end
  local names = {}
  for _, p in ipairs(info) do names[p.id] = p.name end
  for pid, name in pairs(S.mutes) do
    local now = names[pid]
    if now == nil or (name and now ~= name) then
      S.mutes[pid] = nil
      if connected() then bridge.sendControl('voicemute', { pid = pid, muted = false }) end
      log('I', 'voice: player ' .. pid .. ' left or changed, mute freed')
    end
  end
end

local function clearSession()
  if S.pttDown then
    S.pttDown = false
    if connected() then bridge.sendControl('ptt', { down = false }) end
  end
  S.talking, S.hinted, S.pttOffHint, S.lastError, S.mutes = {}, false, false, nil, {}
  S.listenerTimer, S.talkTimer, S.muteTimer = 0, 0, 0
end

local function vec(v)
  if (type(v) ~= 'table' and type(v) ~= 'userdata') or type(v.x) ~= 'number' or type(v.y) ~= 'number'
    or type(v.z) ~= 'number' then return nil end
  return { v.x, v.y, v.z }
end

local function cameraCall(name)
  local cam = rawget(_G, 'core_camera')
  if type(cam) ~= 'table' or type(cam[name]) ~= 'function' then return nil end
  local ok, v = pcall(cam[name])
  return ok and vec(v) or nil
end

local function playerPosition()
  local b = rawget(_G, 'be')
  if type(b) ~= 'table' and type(b) ~= 'userdata' then return nil end
  local ok, id = pcall(b.getPlayerVehicleID, b, 0)
  if not ok or type(id) ~= 'number' or id < 0 then return nil end
  local ok2, veh = pcall(b.getObjectByID, b, id)
  if not ok2 or not veh then return nil end
  local ok3, p = pcall(veh.getPosition, veh)
  return ok3 and vec(p) or nil
end

local function sendListener()
  local pos, fwd, right = cameraCall('getPosition'), cameraCall('getForward'), cameraCall('getRight')
  if not pos or not fwd or not right then return end
  bridge.sendControl('listener', { pos = pos, fwd = fwd, right = right, me = playerPosition() or pos })
end

local function update(dt)
  local now = synced()
  if S.synced and not now then clearSession() end
  S.synced = now
  if not now or not S.record or S.record.server ~= true then return end
  S.listenerTimer = S.listenerTimer + dt
  if S.listenerTimer >= M.listenerInterval - 1e-6 then
    S.listenerTimer = min(S.listenerTimer - M.listenerInterval, M.listenerInterval)
    if connected() then sendListener() end
  end
  if S.record.sending == true then
    S.talkTimer = S.talkTimer - dt
    if S.talkTimer <= 0 then
      S.talkTimer = M.talkingRefresh
      local um = rawget(_G, 'ui_message')
      if type(um) == 'function' then pcall(um, 'Talking', M.talkingShown, 'drovelin_voice', 'mic') end
    end
  else
    S.talkTimer = 0
  end
  S.muteTimer = S.muteTimer + dt
  if S.muteTimer >= M.muteCheckInterval then
    S.muteTimer = 0
    checkMutes()
  end
end

function M.onUpdate(dtReal)
  local dt = (type(dtReal) == 'number' and dtReal == dtReal and dtReal > 0) and dtReal or 0
  if util then util.safeCall('voice.update', update, dt) else update(dt) end
end

function M.onDrovelinSessionEnded()
  clearSession()
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  bridge = rawget(_G, 'drovelin_bridge')
end

return M
