-- The game stand-in: BeamNG.drive's services that the Drovelin mod calls, written in Lua, and the
-- game's frame loop. Run by the stand-in's host (host.cpp), which provides `standin_host` (clock,
-- sleep, unzip). README.md in this folder documents every service and what it returns.
--
-- The mod runs in this Lua state exactly as it runs in the game: mounted from the archives in the
-- user folder's mods/ that mods/db.json has switched on, started through its modScript.lua, and
-- driven through the extension loader's hooks. The stand-in's own state is not a global; tests
-- reach it through the control channel.

local host = standin_host
standin_host = nil

local cjson = require('cjson')
local realSocket = require('socket')
local realOpen = io.open

---------------------------------------------------------------------------------------------------
-- configuration

local function readAll(path)
  local f = realOpen(path, 'rb')
  if not f then return nil end
  local s = f:read('*a')
  f:close()
  return s
end

local configPath
for i = 1, #arg do
  if arg[i] == '--config' then configPath = arg[i + 1] end
end
if not configPath then
  io.stderr:write('usage: drovelin-game-standin --config FILE\n')
  return 2
end
local config = cjson.decode((assert(readAll(configPath), 'cannot read ' .. configPath)))
local userFolder = assert(config.userFolder, 'the configuration needs "userFolder"')
userFolder = userFolder:gsub('/+$', '')

local S = {
  fps = config.fps or 60,
  jitter = config.jitter or 0.002,       -- each frame's length varies by up to this many seconds
  catchUp = 0.1,                         -- wall-paced: a lag up to this long is caught up frame by frame
  speed = config.speed or 1,             -- 1: wall-paced; > 1: virtual time this much faster; 0: stepped
  clockhpScale = config.clockhpScale or 1,
  now = 0,                               -- the game's time since the start (virtual or wall)
  hp = 0,                                -- os.clockhp(): advances by each frame times clockhpScale
  frame = 0,
  smoothed = 1 / (config.fps or 60),
  paused = false,
  pendingStall = 0,
  running = true,
  records = {},
  extensions = {},                        -- loaded extensions in update order: {name, module, mode}
  byName = {},
  mounted = {},                           -- archive path -> list of entry names
  files = {},                             -- mounted files: path inside the game -> bytes
  off = {},
  level = nil,                            -- the loaded level's mission file, or nil
  levels = config.levels or { 'gridmap_v2', 'west_coast_usa' },  -- the game's own levels
  loadSeconds = config.loadSeconds or 1.0,  -- game time a level load takes
  pendingLoad = nil,                      -- {path, at}: a level load under way
  simSpeed = 1,                           -- simulation speed (simTimeAuthority)
  modManagerReady = config.modManagerReady ~= false,
  mission = nil,                          -- the running mission's id (single-player recorder)
  dragStarted = false,
  traffic = { trafficMode = 'traffic', trafficParked = 'parked' },
  vehicles = {},                          -- game id -> vehicle (each with a Lua state of its own)
  vehicleOrder = {},                      -- game ids in spawn order
  nextVehicleId = 10000,
  player = -1,                            -- the player's vehicle id
  spawnStall = config.spawnStall or 0.05, -- seconds a spawn stalls the game
  -- every level's spawn point, as its level info lists it (nil: levels without one)
  spawnPoint = config.spawnPoint == nil and { translation = { 0, 0, 0.5 } } or config.spawnPoint or nil,
  scriptsAfterPhysics = config.scriptsAfterPhysics == true,
  recordPoses = config.recordPoses == true,
  camera = nil,                           -- a fixed camera position; else above the player's car
  draws = {},                             -- debugDrawer texts of the last rendered frame
  mapObjects = {},                        -- map.objects: game id -> {objectCollisions = {id = 1}}
}

local recordFile = config.record and realOpen(config.record, 'ab')

local function record(kind, fields)
  fields = fields or {}
  fields.kind = kind
  fields.t = S.now
  fields.frame = S.frame
  S.records[#S.records + 1] = fields
  if recordFile then
    local ok, line = pcall(cjson.encode, fields)
    if not ok then line = cjson.encode({ kind = kind, t = S.now, unencodable = tostring(line) }) end
    recordFile:write(line, '\n')
    recordFile:flush()
  end
end

---------------------------------------------------------------------------------------------------
-- file system: the user folder is the root; mounted archives lie under it

local function norm(path)
  path = tostring(path):gsub('\\', '/'):gsub('^/+', '')
  return path
end

local function realPath(path)
  return userFolder .. '/' .. norm(path)
end

local function readGameFile(path)
  local s = readAll(realPath(path))
  if s then return s end
  return S.files[norm(path)]
end

local function isDir(path)
  -- opening "<dir>/." works only for a folder
  local f = realOpen(path .. '/.', 'rb')
  if f then f:close() return true end
  return false
end

local function directoryExists(path)
  local p = norm(path):gsub('/+$', '')
  if isDir(realPath(p)) then return true end
  local builtin = p:match('^levels/([^/]+)$') or p:match('^levels/([^/]+)/')
  for _, l in ipairs(S.levels) do
    if builtin == l or p == 'levels' then return true end
  end
  local prefix = p == '' and '' or p .. '/'
  for name in pairs(S.files) do
    if name:sub(1, #prefix) == prefix then return true end
  end
  return false
end

-- The game paths of the files below a folder of the user folder.
local function listRealFiles(prefix)
  local out = {}
  local dir = realPath(prefix)
  local p = io.popen("find '" .. dir:gsub("'", "'\\''") .. "' -type f 2>/dev/null")
  if p then
    local root = userFolder .. '/'
    for line in p:lines() do
      if line:sub(1, #root) == root then out[#out + 1] = line:sub(#root + 1) end
    end
    p:close()
  end
  table.sort(out)
  return out
end

-- Writes a file into the user folder (a whole new file, renamed into place).
local function writeGameFile(path, text)
  local real = realPath(path)
  local dir = real:match('^(.*)/[^/]*$')
  os.execute("mkdir -p '" .. dir:gsub("'", "'\\''") .. "'")
  local tmp = real .. '.standin'
  local f = assert(realOpen(tmp, 'wb'))
  f:write(text)
  f:close()
  assert(os.rename(tmp, real))
end

local function listDir(dir)
  local out = {}
  local p = io.popen("ls -1 '" .. dir:gsub("'", "'\\''") .. "' 2>/dev/null")
  if p then
    for line in p:lines() do out[#out + 1] = line end
    p:close()
  end
  table.sort(out)
  return out
end

---------------------------------------------------------------------------------------------------
-- mod database and mounting

local function pathKey(fullpath)
  local k = tostring(fullpath or ''):gsub('\\', '/'):lower()
  if k:sub(1, 1) ~= '/' then k = '/' .. k end
  return k
end

local function readDb()
  local text = readAll(realPath('mods/db.json'))
  local ok, db = pcall(cjson.decode, text or '')
  if not ok or type(db) ~= 'table' then db = { header = { version = 1.1 }, mods = {} } end
  if type(db.mods) ~= 'table' then db.mods = {} end
  return db
end

local function writeDb(db)
  os.execute("mkdir -p '" .. realPath('mods') .. "'")
  local tmp = realPath('mods/db.json.standin')
  local f = assert(realOpen(tmp, 'wb'))
  f:write(cjson.encode(db))
  f:close()
  os.rename(tmp, realPath('mods/db.json'))
end

-- The archives in mods/ and its folders, in path order, as game paths ("/mods/x.zip").
local function findArchives()
  local out = {}
  local base = realPath('mods')
  for _, name in ipairs(listDir(base)) do
    if name:lower():match('%.zip$') then
      out[#out + 1] = '/mods/' .. name
    elseif isDir(base .. '/' .. name) then
      for _, inner in ipairs(listDir(base .. '/' .. name)) do
        if inner:lower():match('%.zip$') then out[#out + 1] = '/mods/' .. name .. '/' .. inner end
      end
    end
  end
  table.sort(out)
  return out
end

local runModScript

local function unmount(path)
  local names = S.mounted[path]
  if not names then return false end
  for _, n in ipairs(names) do S.files[norm(n)] = nil end
  S.mounted[path] = nil
  record('unmounted', { path = path })
  return true
end

-- Mounts one archive (a game path such as "/mods/x.zip") and runs its mod scripts.
local function mountOne(path, name)
  if S.mounted[path] then return true end
  local entries, err = host.unzip(realPath(path))
  if not entries then
    record('mount_failed', { path = path, error = err })
    return false
  end
  local names = {}
  for _, e in ipairs(entries) do
    if e.name:sub(-1) ~= '/' then
      S.files[norm(e.name)] = e.data
      names[#names + 1] = e.name
    end
  end
  S.mounted[path] = names
  record('mounted', { path = path, name = name, entries = #names })
  for _, n in ipairs(names) do
    if n:match('^scripts/[^/]+/modScript%.lua$') then runModScript(n) end
  end
  return true
end

-- Mounts every archive that db.json has on; archives it does not know enter it switched on.
local function mountAll()
  local db = readDb()
  local byKey, changed = {}, false
  for name, entry in pairs(db.mods) do
    if type(entry) == 'table' then byKey[pathKey(entry.fullpath)] = { name = name, entry = entry } end
  end
  for _, path in ipairs(findArchives()) do
    local known = byKey[pathKey(path)]
    if not known then
      local name = path:match('([^/]+)%.[zZ][iI][pP]$'):lower()
      local entry = { active = true, fullpath = path, modname = name, filename = path:match('[^/]+$') }
      db.mods[name] = entry
      known = { name = name, entry = entry }
      changed = true
      record('mod_added', { name = name, path = path })
    end
    local active = known.entry.active ~= false
    if active and not S.mounted[path] then
      mountOne(path, known.name)
    elseif not active then
      record('mod_off', { path = path, name = known.name })
    end
  end
  if changed then writeDb(db) end
end

---------------------------------------------------------------------------------------------------
-- loading script from the game's file system

local function loadGameScript(path)
  local text = S.files[norm(path)] or readAll(realPath(path))
  if not text then return nil, 'no file ' .. path end
  return loadstring(text, '@' .. norm(path))
end

-- require() finds modules in lua/common, lua/ge and lua of the game's file system.
local function gameSearcher(name)
  local rel = name:gsub('%.', '/')
  for _, base in ipairs({ 'lua/common/', 'lua/ge/', 'lua/', '' }) do
    local path = base .. rel .. '.lua'
    if S.files[path] or readAll(realPath(path)) then
      local chunk, err = loadGameScript(path)
      if not chunk then error(err, 0) end
      return chunk
    end
  end
  return '\n\tno file in the game\'s file system for ' .. name
end

runModScript = function(path)
  local chunk, err = loadGameScript(path)
  if not chunk then record('script_error', { path = path, error = err }) return end
  local ok, e = xpcall(chunk, debug.traceback)
  record('mod_script', { path = path, ok = ok, error = not ok and tostring(e) or nil })
end

---------------------------------------------------------------------------------------------------
-- extensions

local function extensionPath(name)
  return 'lua/ge/extensions/' .. name:gsub('_', '/') .. '.lua'
end

local function callHook(entry, hook, ...)
  local f = entry.module[hook]
  if type(f) ~= 'function' then return end
  local ok, err = xpcall(f, debug.traceback, ...)
  if not ok then record('hook_error', { extension = entry.name, hook = hook, error = tostring(err) }) end
end

local loadExtension

loadExtension = function(name, loading)
  if S.byName[name] then return true end
  loading = loading or {}
  if loading[name] then return false, 'dependency cycle at ' .. name end
  loading[name] = true
  local chunk, err = loadGameScript(extensionPath(name))
  if S.builtinExtensions[name] then chunk, err = S.builtinExtensions[name], nil end
  if not chunk then return false, err end
  local ok, module = xpcall(chunk, debug.traceback)
  if not ok then return false, module end
  if type(module) ~= 'table' then return false, 'the extension did not return a table' end
  for _, dep in ipairs(type(module.dependencies) == 'table' and module.dependencies or {}) do
    local dok, derr = loadExtension(dep, loading)
    if not dok then return false, 'dependency ' .. tostring(dep) .. ': ' .. tostring(derr) end
  end
  local entry = { name = name, module = module, mode = 'auto' }
  S.extensions[#S.extensions + 1] = entry
  S.byName[name] = entry
  rawset(_G, name, module)
  record('extension_loaded', { name = name })
  callHook(entry, 'onExtensionLoaded')
  return true
end

local function unloadExtension(name)
  local entry = S.byName[name]
  if not entry then return false end
  callHook(entry, 'onExtensionUnloaded')
  for i, e in ipairs(S.extensions) do
    if e == entry then table.remove(S.extensions, i) break end
  end
  S.byName[name] = nil
  rawset(_G, name, nil)
  record('extension_unloaded', { name = name })
  return true
end

local function hookAll(hook, ...)
  local list = {}
  for i, e in ipairs(S.extensions) do list[i] = e end
  for _, e in ipairs(list) do
    if S.byName[e.name] == e then callHook(e, hook, ...) end
  end
end

local extensions = {
  load = function(...)
    for _, name in ipairs({ ... }) do
      local ok, err = loadExtension(name)
      if not ok then
        record('extension_failed', { name = name, error = tostring(err) })
        error('cannot load extension ' .. name .. ': ' .. tostring(err), 2)
      end
    end
  end,
  unload = function(name) return unloadExtension(name) end,
  isExtensionLoaded = function(name) return S.byName[name] ~= nil end,
  hook = function(hook, ...) hookAll(hook, ...) end,
}

local function setExtensionUnloadMode(module, mode)
  for _, e in ipairs(S.extensions) do
    if e.module == module or e.name == module then e.mode = mode end
  end
end

-- A level change: non-manual extensions are unloaded, then the mission hooks run.
local function changeLevel(path)
  S.pendingLoad = nil
  if S.level then hookAll('onClientEndMission', S.level) end
  local gone = {}
  for _, e in ipairs(S.extensions) do
    if e.mode ~= 'manual' then gone[#gone + 1] = e.name end
  end
  for _, n in ipairs(gone) do unloadExtension(n) end
  S.level = path
  record('level', { path = path })
  -- the game loads its speed-trap extension with every map
  if path then pcall(extensions.load, 'gameplay_speedTraps') end
  if path then
    hookAll('onClientStartMission', path)
    hookAll('onWorldReadyState', 2)
  end
end

---------------------------------------------------------------------------------------------------
-- the game's services, each of which can be switched off

local sockets = setmetatable({
  tcp = function()
    local s, err = realSocket.tcp()
    record('socket', { event = 'tcp', ok = s ~= nil, error = err })
    return s, err
  end,
}, { __index = realSocket })

---------------------------------------------------------------------------------------------------
-- levels: the game's own (config "levels") and those in mounted archives

-- The level folder names the game knows, in their own spelling.
local function knownLevels()
  local out, seen = {}, {}
  local function add(n)
    if n and not seen[n:lower()] then seen[n:lower()] = true out[#out + 1] = n end
  end
  for _, l in ipairs(S.levels) do add(l) end
  for name in pairs(S.files) do add(name:match('^levels/([^/]+)/')) end
  for _, n in ipairs(listDir(realPath('levels'))) do add(n) end
  table.sort(out)
  return out
end

local function levelByName(name)
  for _, l in ipairs(knownLevels()) do
    if l:lower() == tostring(name):lower() then
      return { levelName = l, misFilePath = '/levels/' .. l .. '/', infoPath = '/levels/' .. l .. '/info.json',
        spawnPoints = S.spawnPoint and { S.spawnPoint } or {} }
    end
  end
  return nil
end

-- Starts loading a level: the level changes once loadSeconds of game time have passed.
local function startLoading(path)
  local name = norm(path):match('^levels/([^/]+)')
  local info = name and levelByName(name)
  record('load_level', { path = path, found = info ~= nil })
  if not info then return false end
  S.pendingLoad = { path = '/levels/' .. info.levelName .. '/main.level.json', at = S.now + S.loadSeconds }
  return true
end

local core_levels = {
  getLevelName = function(file)
    return type(file) == 'string' and norm(file):match('^levels/([^/]+)') or nil
  end,
  getLevelByName = function(name) return levelByName(name) end,
  getList = function()
    local out = {}
    for _, l in ipairs(knownLevels()) do out[#out + 1] = levelByName(l) end
    return out
  end,
  startLevel = function(path) return startLoading(path) end,
}

local freeroam_freeroam = {
  startFreeroam = function(path, _, _, withVehicle)
    record('freeroam', { path = path, vehicle = withVehicle })
    return startLoading(path)
  end,
  spawningOptionsHelper = S.traffic,
}

---------------------------------------------------------------------------------------------------
-- the mod manager, live: switching a mod mounts or unmounts its archive and writes mods/db.json

local function modEntry(db, name)
  local e = db.mods[name]
  return type(e) == 'table' and e or nil
end

local function copyEntry(e)
  local c = {}
  for k, v in pairs(e) do c[k] = v end
  return c
end

local core_modmanager = {
  isReady = function() return S.modManagerReady end,
  getMods = function()
    local out = {}
    for name, e in pairs(readDb().mods) do
      if type(e) == 'table' then out[name] = copyEntry(e) end
    end
    return out
  end,
  getModDB = function(name)
    local e = modEntry(readDb(), name)
    return e and copyEntry(e) or nil
  end,
  activateMod = function(name)
    local db = readDb()
    local e = modEntry(db, name)
    if not e then error('no mod named ' .. tostring(name)) end
    e.active = true
    writeDb(db)
    record('modmanager', { op = 'activate', name = name })
    mountOne(e.fullpath, name)
    hookAll('onModActivated', copyEntry(e))
  end,
  deactivateMod = function(name, moreFollow)
    local db = readDb()
    local e = modEntry(db, name)
    if not e then error('no mod named ' .. tostring(name)) end
    e.active = false
    writeDb(db)
    record('modmanager', { op = 'deactivate', name = name, moreFollow = moreFollow == true })
    unmount(e.fullpath)
    hookAll('onModDeactivated', copyEntry(e))
  end,
  workOffChangedMod = function(path, kind)
    record('modmanager', { op = 'changed', path = path, type = kind })
    if kind ~= 'added' then return end
    local db = readDb()
    local key = pathKey(path)
    for _, e in pairs(db.mods) do
      if type(e) == 'table' and pathKey(e.fullpath) == key then return end
    end
    local file = realOpen(realPath(path), "rb")
    if not file then error('no file ' .. tostring(path)) end
    file:close()
    local name = path:match('([^/]+)%.[zZ][iI][pP]$'):lower()
    local e = { active = true, fullpath = path, modname = name, filename = path:match('[^/]+$') }
    db.mods[name] = e
    writeDb(db)
    mountOne(path, name)
    hookAll('onModActivated', copyEntry(e))
  end,
}

---------------------------------------------------------------------------------------------------
-- single-player activities: recorders

local function recorder(service, fields)
  local t = {}
  for fname, result in pairs(fields) do
    t[fname] = function(...)
      record('solo', { call = service .. '.' .. fname })
      if type(result) == 'function' then return result(...) end
      return result
    end
  end
  return t
end

---------------------------------------------------------------------------------------------------
-- vehicles: each in a Lua state of its own, reached only by code text

local vehicleMain = readAll(host.luaDir .. '/vehicle_state.lua')
local collisions = assert(loadstring(readAll(host.luaDir .. '/collisions.lua'), '@collisions.lua'))()
local TURN = { 0, 0, 1, 0 }   -- the game's spawn turns a given rotation by this quaternion

local function qmul(a, b)
  return { a[4] * b[1] + a[1] * b[4] + a[2] * b[3] - a[3] * b[2], a[4] * b[2] - a[1] * b[3] + a[2] * b[4] + a[3] * b[1],
    a[4] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[4], a[4] * b[4] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3] }
end

local function vrun(veh, code)
  local ok, res = veh.state:run(code)
  if not ok then record('vehicle_error', { id = veh.id, error = tostring(res) }) end
  return ok, res
end

local function readPose(veh)
  local ok, text = vrun(veh, 'return standin_vehicle.poseText()')
  if not ok or not text then return end
  local n = {}
  for x in text:gmatch('%S+') do n[#n + 1] = tonumber(x) end
  veh.pose = { pos = { n[1], n[2], n[3] }, rot = { n[4], n[5], n[6], n[7] }, vel = { n[8], n[9], n[10] }, r = n[11] }
  local ghost = n[12] == 1
  if ghost ~= (veh.ghost == true) then record('vehicle_ghost', { id = veh.id, ghost = ghost }) end
  veh.ghost = ghost
end

local vehicleMeta = {}
vehicleMeta.__index = vehicleMeta
local function vec3(p) return { x = p[1], y = p[2], z = p[3] } end
function vehicleMeta:getID() return self.id end
function vehicleMeta:getId() return self.id end
function vehicleMeta:getPosition() return vec3(self.pose.pos) end
function vehicleMeta:getVelocityXYZ() return self.pose.vel[1], self.pose.vel[2], self.pose.vel[3] end
function vehicleMeta:getRefNodeId() return 0 end
function vehicleMeta:getClusterRotationSlow()
  local q = self.pose.rot
  return { x = q[1], y = q[2], z = q[3], w = q[4] }
end
function vehicleMeta:getField(k) if k == 'name' then return self.name elseif k == 'JBeam' then return self.model end return '' end
function vehicleMeta:queueLuaCommand(code) self.queue[#self.queue + 1] = tostring(code) end
function vehicleMeta:setActive(on)
  self.active = on == 1 or on == true
  vrun(self, 'standin_vehicle.active = ' .. tostring(self.active))
  record('vehicle_active', { id = self.id, active = self.active })
end
function vehicleMeta:setPosRot(x, y, z, qx, qy, qz, qw)
  vrun(self, string.format('standin_vehicle.setPose(%.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g)', x, y, z, qx, qy, qz, qw))
  readPose(self)
  record('vehicle_teleport', { id = self.id, pos = { x, y, z } })
end
function vehicleMeta:requestReset()
  vrun(self, 'standin_vehicle.reset()')
  readPose(self)
  self.resetPending = true
end
function vehicleMeta:resetBrokenFlexMesh() end
function vehicleMeta:setMetallicPaintData(p) record('vehicle_paints', { id = self.id, paints = p }) end
function vehicleMeta:getSectionDamageSum()
  if S.off.getSectionDamageSum then return nil end
  return self.damage or 0
end
function vehicleMeta:getSpawnWorldOOBB()
  if S.off.getSpawnWorldOOBB then return nil end
  return collisions.oobb(self.pose)
end
function vehicleMeta:delete()
  if not S.vehicles[self.id] then return end
  S.vehicles[self.id] = nil
  for i, id in ipairs(S.vehicleOrder) do if id == self.id then table.remove(S.vehicleOrder, i) break end end
  if S.player == self.id then S.player = -1 end
  record('vehicle_deleted', { id = self.id, name = self.name })
  hookAll('onVehicleDestroyed', self.id)
  self.state:close()
end

-- A new vehicle at pos with the rotation `rot` turned by the game's spawn turn.
local function spawnVehicle(model, opts)
  opts = opts or {}
  S.nextVehicleId = S.nextVehicleId + 1
  local id = S.nextVehicleId
  local veh = setmetatable({ id = id, name = opts.vehicleName or ('vehicle' .. id), model = tostring(model),
    queue = {}, inbox = {}, active = true, pose = nil, state = host.newState() }, vehicleMeta)
  local ok, err = veh.state:run(vehicleMain, '@vehicle_state.lua')
  if not ok then error('vehicle state: ' .. tostring(err)) end
  for name, data in pairs(S.files) do
    if name:match('^lua/common/') or name:match('^lua/vehicle/') then
      veh.state:run(string.format('standin_vehicle.addFile(%q, %q)', name, data))
    end
  end
  local p = opts.pos or { 0, 0, 0 }
  local px, py, pz = p.x or p[1] or 0, p.y or p[2] or 0, p.z or p[3] or 0
  local r = opts.rot or { 0, 0, 0, 1 }
  local q = qmul({ r.x or r[1] or 0, r.y or r[2] or 0, r.z or r[3] or 0, r.w or r[4] or 1 }, TURN)
  vrun(veh, string.format('standin_vehicle.id = %d; standin_vehicle.name = %q; standin_vehicle.model = %q', id, veh.name, veh.model))
  local okc, cfgText = pcall(cjson.encode, type(opts.config) == 'table' and opts.config or { partConfigFilename = tostring(opts.config or '') })
  cfgText = okc and cfgText or '{}'
  veh.state:run(string.format('standin_vehicle.configText = %q', cfgText))
  vrun(veh, "local ok, json = pcall(require, 'drovelin/json') "
    .. "v.config = ok and json.decode(standin_vehicle.configText) or {}")
  vrun(veh, string.format('standin_vehicle.setPose(%.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g)', px, py, pz, q[1], q[2], q[3], q[4]))
  readPose(veh)
  S.vehicles[id] = veh
  S.vehicleOrder[#S.vehicleOrder + 1] = id
  S.pendingStall = S.pendingStall + S.spawnStall
  record('vehicle_spawned', { id = id, name = veh.name, model = veh.model, pos = { px, py, pz }, config = cfgText,
    paint = opts.paint, paint2 = opts.paint2, paint3 = opts.paint3 })
  if opts.autoEnterVehicle ~= false and opts.vehicleName == nil then S.player = id end
  hookAll('onVehicleSpawned', id, veh)
  return veh
end

local be = {
  getObjectByID = function(_, id) return S.vehicles[id] end,
  getPlayerVehicleID = function() return S.player end,
  enterVehicle = function(_, _, veh)
    local old = S.player
    S.player = veh and veh.id or -1
    if S.player ~= old then hookAll('onVehicleSwitched', old, S.player, 0) end
  end,
  getObjectCount = function() return #S.vehicleOrder end,
  getObject = function(_, i) return S.vehicles[S.vehicleOrder[i + 1]] end,
}

local core_vehicles = {
  spawnNewVehicle = spawnVehicle,
  replaceVehicle = function(model, opts, veh)
    record('vehicle_replaced', { id = veh and veh.id, model = model, paint = opts and opts.paint })
    if veh then veh.model = tostring(model) end
    return veh
  end,
  getModel = function(model) return S.models and S.models[model] or { configs = {} } end,
  getDefaultVehicleParams = function() return { model = 'pickup' } end,
}

-- the game's paint table a random paint is drawn from: {name = paint}, each paint a table
local DEFAULT_PAINTS = {
  white = { baseColor = { 0.9, 0.9, 0.9, 1 }, metallic = 0.2, roughness = 0.5, clearcoat = 1, clearcoatRoughness = 0.1 },
  red = { baseColor = { 0.7, 0.05, 0.05, 1 }, metallic = 0.3, roughness = 0.4, clearcoat = 1, clearcoatRoughness = 0.1 },
  blue = { baseColor = { 0.05, 0.15, 0.6, 1 }, metallic = 0.3, roughness = 0.4, clearcoat = 1, clearcoatRoughness = 0.1 },
  black = { baseColor = { 0.02, 0.02, 0.02, 1 }, metallic = 0.5, roughness = 0.3, clearcoat = 1, clearcoatRoughness = 0.05 },
}
local core_vehiclePaints = {
  getRandomPaints = function(model)
    local src = S.paints and S.paints[model] or DEFAULT_PAINTS
    local out = {}
    for k, p in pairs(src) do out[k] = p end
    return out
  end,
}

local function cameraPosition()
  if S.camera then return vec3(S.camera) end
  if S.cameraFollow then
    for _, id in ipairs(S.vehicleOrder) do
      local v = S.vehicles[id]
      if v.name:sub(1, #S.cameraFollow) == S.cameraFollow then
        return vec3({ v.pose.pos[1], v.pose.pos[2], v.pose.pos[3] + 2 })
      end
    end
  end
  local veh = S.vehicles[S.player]
  if veh then return vec3({ veh.pose.pos[1], veh.pose.pos[2], veh.pose.pos[3] + 2 }) end
  return vec3({ 0, 0, 10 })
end

local core_camera = {
  -- a fixed or following camera set by a test first; the free camera stays where it was taken over
  getPosition = function()
    return (not S.camera and not S.cameraFollow and S.freeCamera) or cameraPosition()
  end,
  getForward = function() return vec3(S.cameraForward or { 0, 1, 0 }) end,
  getRight = function() return vec3(S.cameraRight or { 1, 0, 0 }) end,
}

-- the camera mode: the free camera (where the camera was) or the player's vehicle's camera
local commands = {
  isFreeCamera = function() return S.freeCamera ~= nil end,
  setFreeCamera = function()
    S.freeCamera = S.freeCamera or cameraPosition()
    record('camera', { mode = 'free' })
  end,
  setGameCamera = function()
    S.freeCamera = nil
    record('camera', { mode = 'game' })
  end,
}

-- One frame of every vehicle: the code the game engine queued for it last frame, its driver,
-- scripts and physics; the code it queued for the game engine runs at the game engine's next step.
local function vehiclesFrame(dtSim)
  local clock = host.clock()
  for _, id in ipairs(S.vehicleOrder) do
    local veh = S.vehicles[id]
    local q = veh.queue
    veh.queue = {}
    for _, code in ipairs(q) do vrun(veh, code) end
    if dtSim > 0 then vrun(veh, string.format('standin_vehicle.frame(%.9g, %s)', dtSim, tostring(S.scriptsAfterPhysics))) end
    local ok, out = vrun(veh, 'return standin_vehicle.takeOutbox()')
    if ok and out and out ~= '' then
      for code in (out .. '\0'):gmatch('([^%z]*)%z') do veh.inbox[#veh.inbox + 1] = code end
    end
    readPose(veh)
    if veh.resetPending then
      veh.resetPending = nil
      hookAll('onVehicleResetted', id)
    end
    if S.recordPoses then
      record('pose', { id = id, name = veh.name, clock = clock, pos = veh.pose.pos, vel = veh.pose.vel })
    end
  end
  collisions.update(S.vehicles, S.vehicleOrder, S.mapObjects, record)
end

-- The code vehicles queued last frame, run in the game engine now.
local function runVehicleInboxes()
  for _, id in ipairs(S.vehicleOrder) do
    local veh = S.vehicles[id]
    if veh then
      local inbox = veh.inbox
      veh.inbox = {}
      for _, code in ipairs(inbox) do
        if code:sub(1, 16) == '--vehicle error:' then
          record('vehicle_error', { id = id, error = code:sub(18) })
        else
          local chunk, err = loadstring(code, '=vehicle ' .. id)
          local ok
          if chunk then ok, err = xpcall(chunk, debug.traceback) end
          if not chunk or not ok then record('vehicle_error', { id = id, error = tostring(err) }) end
        end
      end
    end
  end
end

-- the game's AI road network (map.getMap, map.getRoadRules): standin_map.lua
local mapService, mapHandle = dofile(host.luaDir .. '/standin_map.lua').new()
-- input actions, key maps, typing and interface layouts: standin_input.lua
local inputServices, inputHandle = dofile(host.luaDir .. '/standin_input.lua').new(S, record, {
  read = readGameFile,
  -- the files below a folder: the built-in ones, and with `real` those in the user folder too
  list = function(prefix, real)
    local out, seen = {}, {}
    for name in pairs(S.files) do
      if name:sub(1, #prefix) == prefix then out[#out + 1] = name seen[name] = true end
    end
    if real then
      for _, name in ipairs(listRealFiles(prefix)) do
        if not seen[name] then out[#out + 1] = name end
      end
    end
    table.sort(out)
    return out
  end,
  write = writeGameFile,
})

S.builtinExtensions = {
  gameplay_speedTraps = function() return {} end,
}

local services = {
  extensions = extensions,
  setExtensionUnloadMode = setExtensionUnloadMode,
  log = function(level, tag, msg)
    record('log', { level = tostring(level), tag = tostring(tag), msg = tostring(msg) })
  end,
  ['os.clockhp'] = function() return S.hp end,
  beamng_versiond = config.gameVersion or '0.34.2.0.17000',
  beamng_version = config.gameVersionShort or '0.34.2',
  readFile = function(path) return readGameFile(path) end,
  FS = {
    directoryExists = function(_, path) return directoryExists(path) end,
    fileExists = function(_, path)
      local f = realOpen(realPath(path), 'rb')
      if f then f:close() return true end
      return S.files[norm(path)] ~= nil
    end,
    directoryCreate = function(_, path)
      os.execute("mkdir -p '" .. realPath(path):gsub("'", "'\\''") .. "'")
      return true
    end,
    renameFile = function(_, from, to)
      local ok = os.rename(realPath(from), realPath(to))
      return ok and 0 or -1
    end,
    removeFile = function(_, path) return os.remove(realPath(path)) and 0 or -1 end,
  },
  getMissionFilename = function() return S.level or '' end,
  be = be,
  getObjectByID = function(id) return S.vehicles[id] end,
  core_vehicles = core_vehicles,
  core_vehiclePaints = core_vehiclePaints,
  core_camera = core_camera,
  commands = commands,
  core_levels = core_levels,
  freeroam_freeroam = freeroam_freeroam,
  core_modmanager = core_modmanager,
  map = mapService,
  -- the world-space texts of the last rendered frame, in standin.state.draws
  debugDrawer = { drawTextAdvanced = function(_, pos, text, fg, _, _, bg)
    S.draws[#S.draws + 1] = { pos = pos, text = tostring(text), fg = fg, bg = bg }
  end },
  gameplay_missions_missionManager = recorder('gameplay_missions_missionManager', {
    getForegroundMissionId = function() return S.mission end,
    stopForegroundMissionInstantly = function() S.mission = nil end,
  }),
  gameplay_drag_core = recorder('gameplay_drag_core', {
    getDragIsStarted = function() return S.dragStarted end,
    getData = function() return {} end,
    onPlayerLeftDragArea = function() S.dragStarted = false end,
  }),
  gameplay_playmodeMarkers = recorder('gameplay_playmodeMarkers', { clear = true }),
  gameplay_drift_freeroam_driftSpots = recorder('gameplay_drift_freeroam_driftSpots', {
    onMultiplayerGamemodeStarted = true, onMultiplayerGamemodeStopped = true }),
  gameplay_rawPois = recorder('gameplay_rawPois', { clear = true }),
  freeroam_bigMapPoiProvider = recorder('freeroam_bigMapPoiProvider', { forceSend = true }),
  socket = sockets,
  guihooks = { trigger = function(event, data)
    local ok = pcall(cjson.encode, data)
    record('ui', { event = tostring(event), data = ok and data or tostring(data) })
  end },
  ui_message = function(text, seconds, category, icon)
    record('ui', { event = 'ui_message', data = { txt = tostring(text), ttl = seconds, category = category, icon = icon } })
  end,
  simTimeAuthority = {
    get = function() return S.paused and 0 or S.simSpeed end,
    setInstant = function(v)
      record('sim_speed', { speed = v })
      if v == 0 then S.paused = true else S.simSpeed, S.paused = v, false end
    end,
    getPause = function() return S.paused end,
  },
}

for name, value in pairs(inputServices) do services[name] = value end
-- the play-mode markers' valid states: a table the mod writes, read by tests
services.gameplay_playmodeMarkers.validPlaymodeMarkersStates = { freeroam = true }
-- the collision records (map.objects), beside whatever else the map service offers
services.map = services.map or {}
services.map.objects = S.mapObjects

local function applyServices()
  for name, value in pairs(services) do
    local v = (not S.off[name]) and value or nil
    if name == 'os.clockhp' then os.clockhp = v else rawset(_G, name, v) end
  end
end

for _, name in ipairs(config.off or {}) do S.off[name] = true end
-- plain file access is rooted at the user folder, as in the game
io.open = function(path, mode)
  if S.off['io.open'] then return nil, 'switched off' end
  return realOpen(realPath(path), mode)
end

---------------------------------------------------------------------------------------------------
-- frames

local seed = config.seed or 1
local function jitter()
  seed = (seed * 1103515245 + 12345) % 2147483648
  return ((seed % 2001) / 1000 - 1) * S.jitter
end

local function runFrame(dtRaw)
  S.frame = S.frame + 1
  if S.pendingLoad and S.now >= S.pendingLoad.at then changeLevel(S.pendingLoad.path) end
  if S.pendingStall > 0 then
    -- a stall is a frame that takes long: the wall clock runs on while the game is blocked, and the
    -- next frame's step holds the stall (at `speed` 0 the step alone shows it)
    local from = host.clock()
    if S.speed > 0 then host.sleep(S.pendingStall / S.speed) end
    dtRaw = dtRaw + S.pendingStall
    record('stall', { seconds = S.pendingStall, clock = host.clock(), from = from })
    S.pendingStall = 0
  end
  S.now = S.now + dtRaw
  S.hp = S.hp + dtRaw * S.clockhpScale
  -- the game's smoothed frame time follows the raw one, and passes at most 0.1 s of a stall at once
  S.smoothed = S.smoothed + (math.min(dtRaw, 0.1) - S.smoothed) * 0.3
  local dtSim = S.paused and 0 or S.smoothed * S.simSpeed
  runVehicleInboxes()
  hookAll('onUpdate', S.smoothed, dtSim, dtRaw)
  vehiclesFrame(dtSim)
  S.draws = {}
  hookAll('onPreRender', S.smoothed, dtSim, dtRaw)
end

---------------------------------------------------------------------------------------------------
-- control channel: JSON lines on 127.0.0.1

local control = assert(realSocket.bind('127.0.0.1', config.controlPort or 0))
control:settimeout(0)
local controlPort = select(2, control:getsockname())
local clients = {}

local function resultOf(ok, ...)
  if not ok then return { ok = false, error = tostring((...)) } end
  local n = select('#', ...)
  local v
  if n <= 1 then v = (...) else v = { ... } end
  local eok, text = pcall(cjson.encode, { ok = true, result = v })
  if eok then return text end
  return { ok = true, result = tostring(v) }
end

local api = {
  state = S,
  record = record,
  changeLevel = changeLevel,
  mountAll = mountAll,
  hook = hookAll,
  applyServices = applyServices,
  services = services,
  map = mapHandle,
  input = inputHandle,
  files = function() local out = {} for k in pairs(S.files) do out[#out + 1] = k end table.sort(out) return out end,
  spawnVehicle = function(model, opts) return spawnVehicle(model, opts).id end,
  vehicleRun = function(id, code) return vrun(S.vehicles[id], code) end,
  setDriver = function(id, kind, params)
    local parts = {}
    for k, v in pairs(params or {}) do
      if type(k) == 'string' and type(v) == 'number' then parts[#parts + 1] = string.format('[%q] = %.9g', k, v) end
    end
    return vrun(S.vehicles[id], string.format('standin_vehicle.setDriver(%q, {%s})', kind, table.concat(parts, ', ')))
  end,
}

local function handle(req)
  local cmd = req.cmd
  if cmd == 'lua' then
    local env = setmetatable({ standin = api }, { __index = _G, __newindex = _G })
    local chunk, err = loadstring(req.code or '', '=control')
    if not chunk then return { ok = false, error = err } end
    setfenv(chunk, env)
    return resultOf(xpcall(chunk, debug.traceback))
  elseif cmd == 'step' then
    for _ = 1, req.frames or 1 do runFrame(req.dt or (1 / S.fps + jitter())) end
    return { ok = true, time = S.now, frame = S.frame }
  elseif cmd == 'records' then
    local since = req.since or 0
    local out = {}
    for i = since + 1, #S.records do
      if not req.kind or S.records[i].kind == req.kind then out[#out + 1] = S.records[i] end
    end
    return { ok = true, records = out, next = #S.records }
  elseif cmd == 'set' then
    if req.speed then S.speed = req.speed end
    if req.clockhpScale then S.clockhpScale = req.clockhpScale end
    if req.jitter then S.jitter = req.jitter end
    if req.stall then S.pendingStall = S.pendingStall + req.stall end
    if req.paused ~= nil then S.paused = req.paused end
    if req.simSpeed then S.simSpeed = req.simSpeed end
    for _, n in ipairs(req.off or {}) do S.off[n] = true end
    for _, n in ipairs(req.on or {}) do S.off[n] = nil end
    applyServices()
    return { ok = true }
  elseif cmd == 'hook' then
    hookAll(req.name, unpack(req.args or {}))
    return { ok = true }
  elseif cmd == 'quit' then
    S.running = false
    return { ok = true }
  end
  return { ok = false, error = 'unknown command ' .. tostring(cmd) }
end

local function serveControl()
  while true do
    local c = control:accept()
    if not c then break end
    c:settimeout(0)
    clients[#clients + 1] = { sock = c, buf = '' }
  end
  for i = #clients, 1, -1 do
    local cl = clients[i]
    local data, err, partial = cl.sock:receive(65536)
    cl.buf = cl.buf .. (data or partial or '')
    while true do
      local line, rest = cl.buf:match('^([^\n]*)\n(.*)$')
      if not line then break end
      cl.buf = rest
      local ok, req = pcall(cjson.decode, line)
      local answer = ok and type(req) == 'table' and handle(req) or { ok = false, error = 'not a JSON object' }
      if type(answer) == 'table' then answer = cjson.encode(answer) end
      cl.sock:settimeout(5)
      cl.sock:send(answer .. '\n')
      cl.sock:settimeout(0)
    end
    if err == 'closed' then
      cl.sock:close()
      table.remove(clients, i)
    end
  end
end

---------------------------------------------------------------------------------------------------
-- start

package.path = ''                                  -- the mod finds modules only in the game's files
table.insert(package.loaders, 2, gameSearcher)
applyServices()
record('start', { pid = tonumber(readAll('/proc/self/stat'):match('^(%d+)')), control = controlPort,
  userFolder = userFolder, argv0 = host.argv0, speed = S.speed })
mountAll()
if config.level then changeLevel(config.level) end

local wallStart = host.clock()
local quitAfter = config.quitAfter
local late = 0  -- wall-paced: how far the last frame ended after its time
while S.running do
  serveControl()
  if S.speed > 0 then
    local dt = 1 / S.fps + jitter() + late
    late = 0
    runFrame(dt)
    -- wall-paced: the game's time keeps to the wall clock; a small lag is caught up with frames of
    -- the usual length, a larger one (the machine held the game back) makes the next frame that much
    -- longer, as a game's slow frame does, rather than running a burst of frames that would send
    -- their packets at once; virtual: it runs `speed` times faster and catches up
    local due = wallStart + S.now / S.speed
    local wait = due - host.clock()
    if wait > 0 then
      host.sleep(wait)
    elseif S.speed <= 1 and wait < -S.catchUp then
      late = -wait * S.speed
    elseif wait < -1 then
      wallStart = wallStart - wait
    end
  else
    host.sleep(0.002)
  end
  if quitAfter and S.now >= quitAfter then S.running = false end
end
hookAll('onExit')
for i = #S.extensions, 1, -1 do unloadExtension(S.extensions[i].name) end
record('stop', {})
return 0
