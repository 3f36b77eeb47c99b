-- drovelin_mods: the game's mods while the player is on a server, switched live through the
-- game's mod manager. On joining, the server's mods (under /mods/drovelin/) and the launcher's own
-- mod go on and every other mod goes off; the player's own mods are remembered first in
-- settings/drovelin/mods-off.json, the record the launcher shares, so that either side can bring
-- them back. While on a server, mods switched by hand are switched back on the next frame. Five
-- seconds after the session is over the player's own mods come back, one per frame.

local M = {}
M.dependencies = { 'drovelin_util' }

local json = require('drovelin/json')

local type, pairs, ipairs, tostring, sort = type, pairs, ipairs, tostring, table.sort
local lower, gsub, sub = string.lower, string.gsub, string.sub

M.ownModName = 'drovelin'
M.ownModKey = '/mods/drovelin.zip'
M.serverModPrefix = '/mods/drovelin/'
M.recordPath = '/settings/drovelin/mods-off.json'
M.restoreDelay = 5.0
M.checkInterval = 1.0
M.stayOffMessage = 'Your own mods stay off while you are on a server.'

local util = nil
local inServer = false
local allowed = {}        -- path key -> true: the server's mods and the launcher's own
local off = {}            -- names of the player's own mods switched off (the record)
local queue = {}          -- name -> "on", "off" or "offOwn": corrections done on the next update
local told = false
local idle = 0
local restored = 0
local serverModsOff = false
local check = 0
local changed = false
local switching = false   -- true while this extension itself calls the mod manager

local function log(level, msg)
  if util then util.log(level, msg) end
end

-- A mod's path as a comparison key: "\" as "/", lower case, a leading "/".
function M.pathKey(path)
  local k = lower(gsub(tostring(path or ''), '\\', '/'))
  if sub(k, 1, 1) ~= '/' then k = '/' .. k end
  return k
end

local function manager()
  local mm = rawget(_G, 'core_modmanager')
  if type(mm) ~= 'table' then return nil end
  if type(mm.isReady) == 'function' then
    local ok, ready = pcall(mm.isReady)
    if not ok or not ready then return nil end
  end
  return mm
end

local function entryPath(entry)
  if type(entry) ~= 'table' then return '' end
  return entry.fullpath or entry.dirname or ''
end

local function isOwnMod(name, entry)
  return name == M.ownModName or M.pathKey(entryPath(entry)) == M.ownModKey
end

local function isServerMod(entry)
  local key = M.pathKey(entryPath(entry))
  return sub(key, 1, #M.serverModPrefix) == M.serverModPrefix
end

local function isAllowed(name, entry)
  return isOwnMod(name, entry) or allowed[M.pathKey(entryPath(entry))] == true
end

local function isActive(entry)
  return type(entry) == 'table' and entry.active ~= false
end

-- The mod manager's mods as a list of {name, entry} sorted by name.
local function listMods(mm)
  local ok, mods = pcall(mm.getMods)
  local out = {}
  if ok and type(mods) == 'table' then
    for name, entry in pairs(mods) do
      if type(name) == 'string' and type(entry) == 'table' then out[#out + 1] = { name = name, entry = entry } end
    end
  end
  sort(out, function(a, b) return a.name < b.name end)
  return out
end

---------------------------------------------------------------------------------------------------
-- the record

local function readRecord()
  local rf = rawget(_G, 'readFile')
  if type(rf) ~= 'function' then return {} end
  local ok, text = pcall(rf, M.recordPath)
  if not ok or type(text) ~= 'string' then return {} end
  local t = json.decode(text)
  local names = {}
  if type(t) == 'table' and type(t.off) == 'table' then
    for _, n in ipairs(t.off) do
      if type(n) == 'string' and n ~= '' then names[n] = true end
    end
  end
  return names
end

local function writeText(path, text)
  local io_ = rawget(_G, 'io')
  if type(io_) ~= 'table' or type(io_.open) ~= 'function' then return false, 'no file access' end
  local ok, f, err = pcall(io_.open, path, 'wb')
  if not ok or not f then return false, tostring(err or f) end
  local wok, werr = pcall(f.write, f, text)
  pcall(f.close, f)
  if not wok then return false, tostring(werr) end
  return true
end

-- Writes {"off": [names sorted]} through a temporary file that a rename moves over the record;
-- when the rename cannot be done, the record is written directly.
local function saveRecord()
  local list = {}
  for n in pairs(off) do list[#list + 1] = n end
  sort(list)
  local text = json.encode({ off = json.array(list) })
  local fs = rawget(_G, 'FS')
  if type(fs) == 'table' and type(fs.directoryCreate) == 'function' then
    pcall(fs.directoryCreate, fs, '/settings/drovelin/')
  end
  local tmp = M.recordPath .. '.tmp'
  if type(fs) == 'table' and type(fs.renameFile) == 'function' and writeText(tmp, text) then
    local ok, res = pcall(fs.renameFile, fs, tmp, M.recordPath)
    if ok and res ~= false and res ~= -1 then return true end
    if type(fs.removeFile) == 'function' then pcall(fs.removeFile, fs, tmp) end
  end
  local ok, err = writeText(M.recordPath, text)
  if not ok then log('E', 'mods: could not write ' .. M.recordPath .. ': ' .. tostring(err)) end
  return ok
end

---------------------------------------------------------------------------------------------------
-- switching

local function activate(mm, name)
  switching = true
  local ok, err = pcall(mm.activateMod, name)
  switching = false
  if not ok then log('E', 'mods: could not switch ' .. name .. ' on: ' .. tostring(err)) end
  return ok
end

local function deactivate(mm, name, moreFollow)
  switching = true
  local ok, err = pcall(mm.deactivateMod, name, moreFollow)
  switching = false
  if not ok then log('E', 'mods: could not switch ' .. name .. ' off: ' .. tostring(err)) end
  return ok
end

-- Switches the game's mods for a server: `files` are the server's mod file names.
function M.enterServer(files)
  inServer = true
  queue, idle, restored, serverModsOff, told = {}, 0, 0, false, false
  allowed = {}
  for _, f in ipairs(type(files) == 'table' and files or {}) do
    if type(f) == 'string' and f ~= '' and not f:find('[/\\]') then
      allowed[M.pathKey(M.serverModPrefix .. f)] = true
    end
  end
  local mm = manager()
  if not mm then
    log('W', 'mods: the game\'s mod manager is not ready; the mods were not switched for this server')
    return false
  end
  local goOn, goOff, own, known = {}, {}, {}, {}
  for _, m in ipairs(listMods(mm)) do
    known[M.pathKey(entryPath(m.entry))] = true
    if isAllowed(m.name, m.entry) then
      if not isActive(m.entry) then goOn[#goOn + 1] = m.name end
    elseif isActive(m.entry) then
      if isServerMod(m.entry) then goOff[#goOff + 1] = m.name else own[#own + 1] = m.name end
    end
  end
  -- the record first: a player's mod is never off without being remembered
  if #own > 0 then
    local before = {}
    for n in pairs(off) do before[n] = true end
    for _, n in ipairs(own) do off[n] = true end
    if saveRecord() then
      for _, n in ipairs(own) do goOff[#goOff + 1] = n end
    else
      off = before
      log('W', 'mods: your own mods stay on: the record of switched-off mods cannot be saved')
    end
  end
  for i, n in ipairs(goOff) do deactivate(mm, n, i < #goOff) end
  for _, n in ipairs(goOn) do activate(mm, n) end
  -- server mods the launcher copied in while the game ran
  local added = 0
  if type(mm.workOffChangedMod) == 'function' then
    local fs = rawget(_G, 'FS')
    local keys = {}
    for k in pairs(allowed) do keys[#keys + 1] = k end
    sort(keys)
    for _, k in ipairs(keys) do
      local exists = type(fs) == 'table' and type(fs.fileExists) == 'function' and fs:fileExists(k)
      if not known[k] and exists then
        switching = true
        local ok, err = pcall(mm.workOffChangedMod, k, 'added')
        switching = false
        if ok then added = added + 1 else log('E', 'mods: could not announce ' .. k .. ': ' .. tostring(err)) end
      end
    end
  end
  local count = #goOn + #goOff + added
  log('I', string.format('mods: for this server %d switched on, %d switched off (%d of your own), %d announced',
    #goOn, #goOff, #own, added))
  if count > 0 then changed = true end
  return true
end

function M.leaveServer()
  inServer = false
  queue = {}
  idle = 0
end

function M.isInServer() return inServer end
function M.changedSinceLevelLoad() return changed end
function M.getSwitchedOff()
  local list = {}
  for n in pairs(off) do list[#list + 1] = n end
  sort(list)
  return list
end

-- Whether the mods stay as they are: a session active or joining, or a connected launcher
-- whose state is not known yet or is neither "idle" nor "error".
local function holding()
  if inServer then return true end
  local session = rawget(_G, 'drovelin_session')
  if type(session) == 'table' then
    if session.isInServer and session.isInServer() then return true end
    if session.isJoining and session.isJoining() then return true end
  end
  local bridge = rawget(_G, 'drovelin_bridge')
  if type(bridge) == 'table' and bridge.isConnected and bridge.isConnected() and type(session) == 'table'
    and session.getLauncherState then
    local st, known = session.getLauncherState()
    if not known or (st ~= 'idle' and st ~= 'error') then return true end
  end
  return false
end

local function levelLoaded()
  local f = rawget(_G, 'getMissionFilename')
  if type(f) ~= 'function' then return false end
  local ok, file = pcall(f)
  return ok and type(file) == 'string' and file ~= ''
end

local function runQueue(mm)
  local names = {}
  for n in pairs(queue) do names[#names + 1] = n end
  if #names == 0 then return end
  sort(names)
  local q = queue
  queue = {}
  for _, n in ipairs(names) do
    local what = q[n]
    if what == 'on' then
      activate(mm, n)
    elseif what == 'offOwn' then
      off[n] = true
      if saveRecord() then deactivate(mm, n, false) else off[n] = nil end
    else
      deactivate(mm, n, false)
    end
  end
end

local function update(dtReal)
  local dt = (type(dtReal) == 'number' and dtReal == dtReal and dtReal > 0) and dtReal or 0
  local mm = manager()
  if inServer then
    if mm then runQueue(mm) end
    return
  end
  queue = {}
  if holding() then
    idle = 0
    return
  end
  idle = idle + (dt < 0.1 and dt or 0.1)
  if idle < M.restoreDelay or not mm then return end
  local name = next(off) and M.getSwitchedOff()[1]
  if name then
    local mods = {}
    for _, m in ipairs(listMods(mm)) do mods[m.name] = m.entry end
    if mods[name] and not isActive(mods[name]) then activate(mm, name) end
    off[name] = nil
    restored = restored + 1
    if not next(off) then
      saveRecord()
      log('I', 'mods: switched ' .. restored .. " of the player's own mods back on")
    end
    return
  end
  if serverModsOff then return end
  check = check - dt
  if check > 0 then return end
  check = M.checkInterval
  if levelLoaded() then return end
  local goOff = {}
  for _, m in ipairs(listMods(mm)) do
    if isServerMod(m.entry) and isActive(m.entry) then goOff[#goOff + 1] = m.name end
  end
  for i, n in ipairs(goOff) do deactivate(mm, n, i < #goOff) end
  if #goOff > 0 then log('I', 'mods: switched ' .. #goOff .. ' server mods off') end
  serverModsOff = true
end

---------------------------------------------------------------------------------------------------
-- hooks

local function correction(mod, wantOn)
  if switching or not inServer then return end
  local name = type(mod) == 'table' and (mod.modname or mod.name) or mod
  if type(name) ~= 'string' then return end
  local mm = manager()
  local entry = type(mod) == 'table' and mod or nil
  if mm and type(mm.getModDB) == 'function' then
    local ok, e = pcall(mm.getModDB, name)
    if ok and type(e) == 'table' then entry = e end
  end
  local allowedMod = isAllowed(name, entry)
  if wantOn then
    if allowedMod then return end
    queue[name] = (entry and isServerMod(entry)) and 'off' or 'offOwn'
  else
    if not allowedMod then return end
    queue[name] = 'on'
  end
  if not told then
    told = true
    if util then util.toast('warning', M.stayOffMessage, 6000) end
  end
end

function M.onModActivated(mod)
  if util then util.safeCall('drovelin_mods.onModActivated', correction, mod, true) end
  changed = true
end

function M.onModDeactivated(mod)
  if util then util.safeCall('drovelin_mods.onModDeactivated', correction, mod, false) end
  changed = true
end

function M.onClientStartMission()
  changed = false
end

function M.onUpdate(dtReal, dtSim, dtRaw)
  if util then util.safeCall('drovelin_mods.onUpdate', update, dtReal, dtSim, dtRaw) end
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  off = readRecord()
  idle, check = 0, 0
end

return M
