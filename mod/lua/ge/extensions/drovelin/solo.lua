-- drovelin_solo: the game's single-player activities are off while the player is on a server
-- (missions, challenges and drag races end; play-mode markers are hidden on the map and the big
-- map; drift spots take their multiplayer behaviour; the speed-trap extension stays unloaded,
-- which the game reloads with every map) and come back when the session ends.

local M = {}
M.dependencies = { 'drovelin_util' }

local type, pcall = type, pcall

M.speedTrapExtension = 'gameplay_speedTraps'

local util = nil
local active = false
local markersKept = nil   -- {value}: the free-roam entry of the markers' valid states before the session

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function service(name)
  local s = rawget(_G, name)
  if type(s) == 'table' then return s end
  return nil
end

-- Calls s[fn](...) when the service and the function exist.
local function try(name, fn, ...)
  local s = service(name)
  if s and type(s[fn]) == 'function' then return pcall(s[fn], ...) end
  return false
end

local function inSession()
  local session = service('drovelin_session')
  return session ~= nil and type(session.isInServer) == 'function' and session.isInServer()
end

local function switchOff()
  active = true
  local missions = service('gameplay_missions_missionManager')
  if missions and type(missions.getForegroundMissionId) == 'function' then
    local ok, id = pcall(missions.getForegroundMissionId)
    if ok and id ~= nil then
      try('gameplay_missions_missionManager', 'stopForegroundMissionInstantly')
      log('I', 'ended the running mission ' .. tostring(id) .. ' for the server')
    end
  end
  local drag = service('gameplay_drag_core')
  if drag and type(drag.getDragIsStarted) == 'function' then
    local ok, started = pcall(drag.getDragIsStarted)
    if ok and started then try('gameplay_drag_core', 'onPlayerLeftDragArea') end
  end
  -- markers are shown only in the states their table allows: free roam is taken out of it, and
  -- the markers already placed and the big map's points are dropped
  local markers = service('gameplay_playmodeMarkers')
  local states = markers and markers.validPlaymodeMarkersStates
  if type(states) == 'table' and not markersKept then
    markersKept = { value = states.freeroam }
    states.freeroam = false
  end
  try('gameplay_playmodeMarkers', 'clear')
  try('gameplay_rawPois', 'clear')
  try('freeroam_bigMapPoiProvider', 'forceSend')
  try('gameplay_drift_freeroam_driftSpots', 'onMultiplayerGamemodeStarted')
end

local function extensionsService()
  local e = rawget(_G, 'extensions')
  if type(e) == 'table' then return e end
  return nil
end

local function keepSpeedTrapsOff()
  local exts = extensionsService()
  if not exts or type(exts.isExtensionLoaded) ~= 'function' or type(exts.unload) ~= 'function' then return end
  local ok, loaded = pcall(exts.isExtensionLoaded, M.speedTrapExtension)
  if ok and loaded then pcall(exts.unload, M.speedTrapExtension) end
end

local function switchBack()
  active = false
  try('gameplay_drift_freeroam_driftSpots', 'onMultiplayerGamemodeStopped')
  -- free roam shows markers again; dropping the points makes the map and the big map build them anew
  local markers = service('gameplay_playmodeMarkers')
  local states = markers and markers.validPlaymodeMarkersStates
  if markersKept and type(states) == 'table' then states.freeroam = markersKept.value end
  markersKept = nil
  try('gameplay_playmodeMarkers', 'clear')
  try('gameplay_rawPois', 'clear')
  try('freeroam_bigMapPoiProvider', 'forceSend')
  local f = rawget(_G, 'getMissionFilename')
  local ok, file = false, nil
  if type(f) == 'function' then ok, file = pcall(f) end
  local exts = extensionsService()
  if ok and type(file) == 'string' and file ~= '' and exts and type(exts.load) == 'function' then
    pcall(exts.load, M.speedTrapExtension)
  end
  log('I', 'single-player activities back on')
end

local function update()
  if inSession() then
    if not active then switchOff() end
    keepSpeedTrapsOff()
  end
end

function M.isActive() return active end

function M.onDrovelinSessionEnded()
  if active and util then util.safeCall('drovelin_solo.onDrovelinSessionEnded', switchBack) end
end

function M.onUpdate()
  if util then util.safeCall('drovelin_solo.onUpdate', update) end
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
end

return M
