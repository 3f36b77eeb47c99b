-- drovelin_vehicles: every vehicle of a session, kept in step between the games.
--
-- Own vehicles (every vehicle of this game that is not a remote copy) are announced with "Os"
-- under a temporary id until the server answers with its id, then streamed: "Zp" 30 times a
-- second while moving and once a second at rest, "Or" after a reset (once its pose settled),
-- "Ze" when the electrics change, "Oc" when the configuration does, "Od" when one goes away.
--
-- Other players' vehicles (and the server's bots, player id 255) are remote copies named
-- "dvremote_" + pid + "_" + vid + "_" + counter: spawned one per frame from their "Os", their
-- "Zp" states played out through a jitter buffer (mathx), and steered every frame towards the
-- sampled target by their per-vehicle extension; copies far from the camera and the own cars
-- are switched off, and large errors end in a teleport. A copy touching another car is corrected
-- gently until the sender's packets can show the crash, and a teleport into another car passes
-- through it as a ghost.
--
-- Every piece of code queued into a vehicle's own context is built from numbers written as
-- finite decimals and tables written by protocol.vehicleTable, never from received text.

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_bridge' }

local protocol = require('drovelin/protocol')
local json = require('drovelin/json')
local X = require('drovelin/mathx')
local spots = X.spots

local type, pairs, ipairs, tostring, format, sqrt, min, max, abs, huge =
  type, pairs, ipairs, tostring, string.format, math.sqrt, math.min, math.max, math.abs, math.huge
local sub, find = string.sub, string.find

-- own vehicles
M.sendRate = 30
M.restInterval = 1.0
M.restSpeed, M.restSpin, M.restThrottle, M.restInputChange, M.restAfter = 0.05, 0.02, 0.02, 0.01, 1.0
M.configWait = 3.0
M.resetFrames, M.resetTime = 3, 0.05
M.firstTemporaryId = 100001
M.pingWindow = 20
M.teleportSpeed, M.teleportSpin = 500, 50
-- remote copies
M.staleAfter = 3.0
M.respawnAfter = 3.0
M.hideBeyond, M.showWithin = 400, 350
M.statsEvery, M.botStatsEvery = 10, 60
M.holdSpeed, M.holdRelease = 1.0, 0.5
M.senderPingMax = 5
M.teleportDist, M.teleportTravel, M.teleportAngle = 6.0, 0.25, 1.2
M.sustainedAngle, M.sustainedDist, M.sustainedTravel, M.sustainedTime = 0.5, 2.5, 0.1, 1.5
M.teleportGap = 0.3
M.remoteResetWait = 0.5
M.angleEvery = 0.1
M.coastLate = 0.25
M.ghostClear, M.ghostClearFor, M.ghostWaitFrames = 0.05, 0.25, 30
M.botId = 255
M.botGround = { 0, 0, 0.6 }       -- a bot's reference node over the road point when its box is unknown
M.botGroundMargin = 0.5           -- how far outside its box a measured reference node may lie
M.remotePrefix = 'dvremote_'
M.goldenConjugate = (sqrt(5) - 1) / 2
M.paintStep = sqrt(2) - 1
M.runInGear = true                -- copies drive in the sender's gear (else neutral, pushed only)
M.rotationTurn = { 0, 0, 1, 0 }   -- the game's spawn turns a given rotation by this
-- placing the player's car after joining a map
M.listWait, M.nearFirst, M.settleAfter, M.giveUpAfter = 5, 60, 1.0, 10
M.spotWait, M.checkAfter, M.maxSpots, M.overlapRange = 3, 0.5, 3, 30
M.spotEvent = 'DrovelinSpot'
M.noCarToast = 'Could not give you a car: pick one in the vehicle menu.'

local util, bridge = nil, nil

local own = {}          -- game id -> own record
local pending = {}      -- spawns awaiting the server, oldest first: {tmp, id}
local nextTmp = M.firstTemporaryId
local remotes = {}      -- "pid-vid" -> remote record
local byGameId = {}     -- game id -> remote record
local spawnQueue = {}   -- keys waiting to be spawned, in order
local expected = {}     -- copy name -> remote record, while its spawn is under way
local counter = 0
local synced = false
local frame = 0
local pings = {}        -- {at, seconds}: the launcher's round trips in the last 20 s
local pingSampleAt = -huge
local holdTimer = 0
local holding = false
local poseTiming = X.newPoseTiming()   -- whether poses read now are this frame's or the last one's
local ownRate = X.newOwnRate()         -- this game's time per real time
local rate = 1
local lastDtSim = nil                  -- the previous frame's simulation step
local lastGame, lastReal = nil, nil
local place = nil                      -- placing the player's car: {phase, t, ...}
local remembered = nil                 -- the car the player drove when joining: {model, cfg}
local spotRequest = 0
local resetCopy          -- resets a remote copy at a pose (below)
local hidingOff = false  -- the game cannot switch vehicles off: far copies stay on

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function session()
  return util and util.session()
end
local function myPid()
  local s = session()
  return s and s.getPlayerId and s.getPlayerId() or nil
end

---------------------------------------------------------------------------------------------------
-- the game

local function getObj(id)
  local be_ = rawget(_G, 'be')
  if be_ and be_.getObjectByID then
    local ok, o = pcall(be_.getObjectByID, be_, id)
    if ok and o then return o end
  end
  local f = rawget(_G, 'getObjectByID')
  if type(f) == 'function' then
    local ok, o = pcall(f, id)
    if ok and o then return o end
  end
  return nil
end

local function vecOf(v)
  if type(v) ~= 'table' and type(v) ~= 'userdata' then return nil end
  local x, y, z = v.x or v[1], v.y or v[2], v.z or v[3]
  if type(x) ~= 'number' then return nil end
  return { x, y, z }
end

local function objName(obj)
  local ok, n = pcall(obj.getField, obj, 'name', '')
  return ok and type(n) == 'string' and n or ''
end

local function isRemoteName(name) return sub(name, 1, #M.remotePrefix) == M.remotePrefix end

-- A finite number for code text: six significant digits, anything else 0.
local function n6(x)
  if type(x) ~= 'number' or x ~= x or x == huge or x == -huge or x >= 1e9 or x <= -1e9 then return '0' end
  local s = format('%.6g', x)
  if s == '-0' then return '0' end
  return s
end
M.codeNumber = n6

local function queue(obj, code)
  if obj and obj.queueLuaCommand then pcall(obj.queueLuaCommand, obj, code) end
end

-- The rotation of the car's reference node, or nil when the game does not tell it.
local function rotationOf(obj)
  if obj.getRefNodeId and obj.getClusterRotationSlow then
    local ok, node = pcall(obj.getRefNodeId, obj)
    local rok, q = pcall(obj.getClusterRotationSlow, obj, ok and node or 0)
    if rok and q then return { q.x or q[1], q.y or q[2], q.z or q[3], q.w or q[4] } end
  end
  return nil
end

-- The game's own velocity of a vehicle, or nil when the game cannot give it.
local function velocityOf(obj)
  if obj.getVelocityXYZ then
    local ok, vx, vy, vz = pcall(obj.getVelocityXYZ, obj)
    if ok and type(vx) == 'number' then return { vx, vy, vz } end
  end
  return nil
end

local function pose(obj)
  local p = vecOf(obj:getPosition())
  local rot = rotationOf(obj)
  return p, rot or { 0, 0, 0, 1 }, velocityOf(obj)
end

local function cameraPos()
  local cam = rawget(_G, 'core_camera')
  if cam and cam.getPosition then
    local ok, p = pcall(cam.getPosition)
    if ok then return vecOf(p) end
  end
  return nil
end

local function dist(a, b)
  local dx, dy, dz = a[1] - b[1], a[2] - b[2], a[3] - b[3]
  return sqrt(dx * dx + dy * dy + dz * dz)
end

-- The game's camera mode: "free" (the free camera, where the camera is now) or "game" (the
-- camera of the vehicle the player is in).
local function setCamera(mode)
  local c = rawget(_G, 'commands')
  if type(c) ~= 'table' then return end
  if mode == 'free' then
    local ok, free = pcall(c.isFreeCamera)
    if not (ok and free) and c.setFreeCamera then pcall(c.setFreeCamera) end
  elseif c.setGameCamera then
    pcall(c.setGameCamera)
  end
end

-- How near a copy at `p` going at `v` comes to this game's view: the least of the camera's
-- distance now and each own car's closest approach within `within` seconds, both going on as they
-- go (0: the distances now).
local function viewDistance(p, v, within)
  local best = huge
  local cam = cameraPos()
  if cam then best = dist(p, cam) end
  for id in pairs(own) do
    local obj = getObj(id)
    if obj then
      local op = vecOf(obj:getPosition())
      if op then best = min(best, X.closestApproach(p, v, op, within > 0 and velocityOf(obj) or nil, within)) end
    end
  end
  return best
end

---------------------------------------------------------------------------------------------------
-- names and bot configurations

-- A vehicle model or part configuration name: letters, digits, "_", "." and "-", no "..".
function M.validName(s)
  return type(s) == 'string' and s ~= '' and #s <= 128 and find(s, '^[%w_%.%-]+$') ~= nil and not find(s, '..', 1, true)
end

-- The configuration a bot with "vcf" "*" draws: among the model's configurations those of type
-- "PropTraffic" (not police), else the ordinary ones (not police, auxiliary or props), else all;
-- those sold in `region` when any is; sorted by name; weighted by "Population"; picked at
-- ((vid + 1) x the golden ratio conjugate, modulo 1) x the total weight. Every game that has
-- the same configurations draws the same one.
function M.pickBotConfig(configs, region, vid)
  local list = {}
  for name, c in pairs(type(configs) == 'table' and configs or {}) do
    if type(name) == 'string' and type(c) == 'table' then list[#list + 1] = { name = name, c = c } end
  end
  if #list == 0 then return nil end
  local function police(c)
    return c.Type == 'Police' or (type(c.Configuration) == 'string' and find(c.Configuration:lower(), 'police', 1, true))
  end
  local function pickBy(test)
    local out = {}
    for _, e in ipairs(list) do if test(e.c) then out[#out + 1] = e end end
    return out
  end
  local pool = pickBy(function(c) return c.Type == 'PropTraffic' and not police(c) end)
  if #pool == 0 then
    pool = pickBy(function(c)
      return not police(c) and c.Type ~= 'Auxiliary' and c.Type ~= 'Prop' and c.Type ~= 'PropTraffic'
    end)
  end
  if #pool == 0 then pool = list end
  if region then
    local sold = {}
    for _, e in ipairs(pool) do
      local r = e.c.Region
      if r == nil or r == 'default' or r == region then sold[#sold + 1] = e end
    end
    if #sold > 0 then pool = sold end
  end
  table.sort(pool, function(a, b) return a.name < b.name end)
  local total, anyPop = 0, false
  for _, e in ipairs(pool) do if type(e.c.Population) == 'number' and e.c.Population > 0 then anyPop = true end end
  for _, e in ipairs(pool) do
    e.w = anyPop and (type(e.c.Population) == 'number' and max(e.c.Population, 0) or 0) or 1
    total = total + e.w
  end
  local at = (((vid or 0) + 1) * M.goldenConjugate) % 1 * total
  for _, e in ipairs(pool) do
    if at < e.w then return e.name end
    at = at - e.w
  end
  return pool[#pool].name
end

-- The paint a bot of a factory configuration is drawn with: from the game's random paint table
-- sorted by key, the entry at ((vid + 1) x (sqrt(2) - 1), modulo 1) of the count. Every game with
-- the same table draws the same paint.
function M.pickBotPaint(paints, vid)
  if type(paints) ~= 'table' then return nil end
  local keys = {}
  for k, p in pairs(paints) do
    if type(p) == 'table' and (type(k) == 'string' or type(k) == 'number') then keys[#keys + 1] = k end
  end
  if #keys == 0 then return nil end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) == 'number'
  end)
  local i = math.floor((((vid or 0) + 1) * M.paintStep) % 1 * #keys) + 1
  return paints[keys[min(i, #keys)]]
end

---------------------------------------------------------------------------------------------------
-- own vehicles

local function ownRecord(id)
  local rec = own[id]
  if not rec then
    rec = { id = id, cfgWait = 0, timer = 0, rest = 0, inputs = nil, lastInputs = nil }
    own[id] = rec
  end
  return rec
end

local function leastPing()
  local best
  for _, p in ipairs(pings) do
    if not best or p.s < best then best = p.s end
  end
  return best or 0
end

local function samplePing()
  if not util or util.realTime - pingSampleAt < 1 then return end
  pingSampleAt = util.realTime
  local s = session()
  if s and s.getPing then
    local ms = s.getPing()
    if type(ms) == 'number' and ms >= 0 and ms < 10000 then pings[#pings + 1] = { at = util.realTime, s = ms / 1000 } end
  end
  while pings[1] and pings[1].at < util.realTime - M.pingWindow do table.remove(pings, 1) end
end

local function sendSpawn(rec, obj)
  local pid = myPid()
  if not pid or not rec.cfg then return end
  local p, rot = pose(obj)
  rec.tmp = nextTmp
  nextTmp = nextTmp + 1
  local payload = protocol.buildSpawn((session() and session().getOwnName()) or '', pid, rec.tmp,
    { jbm = rec.model or '', vcf = rec.cfg, pos = json.array(p or { 0, 0, 0 }), rot = json.array(rot) })
  if payload then
    bridge.send(payload)
    pending[#pending + 1] = { tmp = rec.tmp, id = rec.id }
    rec.sentCfg, rec.sentModel = json.encode(rec.cfg), rec.model
  end
end

-- The pose lag of this frame in seconds: a pose read now may be the previous frame's.
local poseLagSeconds = 0
function M.getPoseLag() return poseTiming.lag end

-- One vehicle's movement between its last two poses, for the pose-timing decision.
local function timingSample(rec, p, vel, dtSim)
  if rec.timingPos and rec.timingVel and vel and lastDtSim and dtSim > 0 then
    X.poseTimingSample(poseTiming, rec.timingPos, p, rec.timingVel, vel, dtSim, lastDtSim)
  end
  if dtSim > 0 then rec.timingPos, rec.timingVel = p, vel end
end

local function sendState(rec, p, rot, vel, rvel)
  local pid = myPid()
  bridge.send(protocol.buildState(pid, rec.vid, { pos = p, rot = rot, vel = vel, rvel = rvel,
    tim = util.gameTime - poseLagSeconds, lag = util.warp(), ping = leastPing(), inputs = rec.inputs }))
end

local function inputsChanged(a, b)
  if not a or not b then return a ~= b end
  for _, k in ipairs({ 's', 't', 'b', 'p', 'g', 'm' }) do
    local x, y = a[k] or 0, b[k] or 0
    if abs(x - y) > M.restInputChange then return true end
  end
  return false
end

local function updateOwn(rec, dt, dtSim)
  local obj = getObj(rec.id)
  if not obj then return end
  if not rec.cfg then
    rec.cfgWait = rec.cfgWait + dt
    if rec.cfgWait >= M.configWait then
      local okc, cfg = pcall(obj.getField, obj, 'partConfig', '')
      local okm, model = pcall(obj.getField, obj, 'JBeam', '')
      rec.cfg = { partConfigFilename = okc and cfg or '' }
      rec.model = okm and model or ''
      log('W', 'vehicle ' .. tostring(rec.id) .. ' did not report its config, using GE fallback')
    end
  end
  if synced and rec.cfg and not rec.vid and not rec.tmp then sendSpawn(rec, obj) end
  if not rec.vid then return end
  local p, rot, vel = pose(obj)
  if not p then return end
  timingSample(rec, p, vel, dtSim)
  -- the reset's pose settles over 3 frames of physics and 0.05 s
  if rec.resetWait then
    if dtSim > 0 then
      rec.resetWait.frames = rec.resetWait.frames + 1
      rec.resetWait.time = rec.resetWait.time + dtSim
    end
    if rec.resetWait.frames >= M.resetFrames and rec.resetWait.time >= M.resetTime - 1e-9 then
      rec.resetWait = nil
      bridge.send(protocol.buildReset(myPid(), rec.vid, { pos = p, rot = rot, tim = util.gameTime - poseLagSeconds,
        lag = util.warp() }))
      rec.lastPos, rec.lastRot, rec.timer = nil, nil, 0
      rec.avgVel, rec.avgRvel, rec.avgDt = nil, nil, nil
    end
    return
  end
  -- velocity and angular velocity: the change since the last pose belongs to the middle of the
  -- frame, so half a frame of its change is added; implausible changes count as a teleport
  local rvel = { 0, 0, 0 }
  if rec.lastPos and dtSim > 0 then
    local avgVel = X.scale(X.sub(p, rec.lastPos), 1 / dtSim)
    local avgRvel = X.scale(X.rotBetween(rec.lastRot, rot), 1 / dtSim)
    if X.len(avgVel) > M.teleportSpeed or X.len(avgRvel) > M.teleportSpin then
      vel, rvel = { 0, 0, 0 }, { 0, 0, 0 }
      rec.avgVel, rec.avgRvel, rec.avgDt = nil, nil, nil
    else
      if not vel then vel = X.rateAtEnd(avgVel, rec.avgVel, dtSim, rec.avgDt) end
      rvel = X.rateAtEnd(avgRvel, rec.avgRvel, dtSim, rec.avgDt)
      rec.avgVel, rec.avgRvel, rec.avgDt = avgVel, avgRvel, dtSim
    end
  end
  vel = vel or { 0, 0, 0 }
  rec.lastPos, rec.lastRot = p, rot
  -- at rest: slow, not turning, no throttle and no input changed for 1.0 s
  local still = X.len(vel) < M.restSpeed and X.len(rvel) <= M.restSpin
    and (not rec.inputs or (rec.inputs.t or 0) <= M.restThrottle) and not inputsChanged(rec.inputs, rec.restInputs)
  rec.restInputs = rec.inputs
  if still then rec.rest = rec.rest + dt else rec.rest = 0 end
  if dtSim <= 0 then return end
  rec.timer = rec.timer + dt
  rec.restTimer = (rec.restTimer or 0) + dt
  local interval = 1 / M.sendRate
  if rec.timer >= interval then
    rec.timer = rec.timer - interval
    if rec.timer > interval then rec.timer = 0 end
    if rec.rest < M.restAfter then
      sendState(rec, p, rot, vel, rvel)
      rec.restTimer = 0
    elseif rec.restTimer >= M.restInterval then
      sendState(rec, p, rot, vel, rvel)
      rec.restTimer = 0
    end
  end
end

-- From the per-vehicle extension: the vehicle's configuration as JSON.
function M.onVehicleConfig(id, text)
  local rec = own[id]
  if not rec then return end
  local cfg = type(text) == 'string' and json.decode(text) or text
  if type(cfg) ~= 'table' or cfg == json.null then return end
  local model = type(cfg.model) == 'string' and cfg.model or rec.model
  rec.cfg, rec.model = cfg, model
  if rec.vid and (json.encode(cfg) ~= rec.sentCfg or model ~= rec.sentModel) then
    local payload = protocol.buildConfig(myPid(), rec.vid, { jbm = model, vcf = cfg })
    if payload then bridge.send(payload) end
    rec.sentCfg, rec.sentModel = json.encode(cfg), model
  elseif rec.tmp and not rec.vid then
    rec.dirty = true
  end
end

function M.onLocalInputs(id, t)
  local rec = own[id]
  if rec then rec.inputs = protocol.parseInputs(t) end
end

function M.onLocalElectrics(id, t)
  local rec = own[id]
  if not rec then return end
  rec.electrics = protocol.parseElectrics(t)
  if rec.vid and rec.electrics then bridge.send(protocol.buildElectrics(myPid(), rec.vid, rec.electrics)) end
end

local function deleteObj(obj)
  if obj and obj.delete then pcall(obj.delete, obj) end
end

-- The server's answer to the oldest spawn.
local function onOwnEcho(sp)
  local first = table.remove(pending, 1)
  if not first then
    log('W', 'own vehicle echo ' .. protocol.vehicleKey(sp.pid, sp.vid) .. ' with no spawn waiting; ignored')
    return
  end
  local rec = own[first.id]
  if not rec or rec.deleted or rec.tmp ~= first.tmp then
    bridge.send(protocol.buildDelete(sp.pid, sp.vid))
    return
  end
  rec.vid, rec.tmp = sp.vid, nil
  if rec.electrics then bridge.send(protocol.buildElectrics(sp.pid, sp.vid, rec.electrics)) end
  if rec.dirty then
    rec.dirty = false
    local payload = protocol.buildConfig(sp.pid, sp.vid, { jbm = rec.model, vcf = rec.cfg })
    if payload then bridge.send(payload) end
    rec.sentCfg, rec.sentModel = json.encode(rec.cfg), rec.model
  end
end

local function onOwnDelete(vid)
  if pending[1] and pending[1].tmp == vid then
    local first = table.remove(pending, 1)
    local rec = own[first.id]
    if rec then
      rec.removedByServer = true
      deleteObj(getObj(first.id))
      own[first.id] = nil
    end
    if util then util.toast('error', 'The server rejected your vehicle (vehicle limit reached?)', 8000) end
    log('I', 'chat: Vehicle rejected by the server.')
    local chat = rawget(_G, 'drovelin_chat')
    if chat and chat.addSystemLine then pcall(chat.addSystemLine, 'Vehicle rejected by the server.') end
    return
  end
  for id, rec in pairs(own) do
    if rec.vid == vid then
      rec.removedByServer = true
      own[id] = nil
      deleteObj(getObj(id))
      return
    end
  end
end

---------------------------------------------------------------------------------------------------
-- remote copies

local function remoteName(rec)
  counter = counter + 1
  return M.remotePrefix .. rec.pid .. '_' .. rec.vid .. '_' .. counter
end

local function configOf(rec)
  local d = rec.data or {}
  local vcf = d.vcf
  if rec.pid == M.botId and vcf == '*' then
    local cv = rawget(_G, 'core_vehicles')
    local info = cv and cv.getModel and select(2, pcall(cv.getModel, d.jbm))
    local region = rec.region
    local name = M.pickBotConfig(type(info) == 'table' and info.configs or nil, region, rec.vid)
    return name
  end
  if type(vcf) == 'string' then return (vcf:gsub('%.pc$', '')) end
  return vcf
end

-- The three paints a copy is drawn with: the configuration's first three (missing ones copy the
-- first); a bot of a factory configuration (a configuration named by text) picks one from the
-- game's paint table.
local function paintsOf(rec, vcf)
  local paints = type(vcf) == 'table' and type(vcf.paints) == 'table' and vcf.paints or {}
  if rec.pid == M.botId and type(vcf) == 'string' then
    local cp = rawget(_G, 'core_vehiclePaints')
    if cp and cp.getRandomPaints then
      local ok, tbl = pcall(cp.getRandomPaints, rec.data.jbm, vcf)
      local p = ok and M.pickBotPaint(tbl, rec.vid) or nil
      if p then paints = { p } end
    end
  end
  return paints[1], paints[2] or paints[1], paints[3] or paints[1]
end

-- The spawn data of player `pid` must name the model and the part configuration by names of the
-- game; "*" (a configuration drawn for the car) is for the server's bots only.
local function checkSpawnData(d, pid)
  if type(d) ~= 'table' then return false, 'no spawn data' end
  if not M.validName(d.jbm) then return false, 'model ' .. tostring(d.jbm) .. ' is not a name of the game' end
  if d.vcf == '*' and pid ~= M.botId then return false, "configuration * is for the server's bots only" end
  if type(d.vcf) == 'string' and d.vcf ~= '*' and not M.validName(d.vcf) then
    return false, 'configuration ' .. d.vcf .. ' is not a name of the game'
  end
  if d.vcf ~= nil and type(d.vcf) ~= 'table' and type(d.vcf) ~= 'string' then return false, 'bad configuration' end
  return true
end

local function spawnRotation(rot)
  -- the game's spawn turns the rotation by (0, 0, 1, 0): hand it the rotation turned back
  local t = M.rotationTurn
  return X.qmul(rot, { -t[1], -t[2], -t[3], t[4] })
end

local function spawnCopy(rec)
  local cv = rawget(_G, 'core_vehicles')
  if not cv or not cv.spawnNewVehicle then return end
  local d = rec.data
  local newest = rec.buffer:newest()
  local p = newest and newest.pos or (type(d.pos) == 'table' and d.pos) or { 0, 0, 0 }
  local rot = newest and newest.rot or (type(d.rot) == 'table' and #d.rot == 4 and X.qnorm(d.rot)) or { 0, 0, 0, 1 }
  if rec.pid == M.botId then p = { p[1], p[2], p[3] + 1 } end
  local name = remoteName(rec)
  local vcf = configOf(rec)
  local paint, paint2, paint3 = paintsOf(rec, vcf)
  local opts = {
    config = vcf, pos = { p[1], p[2], p[3] }, rot = spawnRotation(rot), vehicleName = name,
    autoEnterVehicle = false, safeSpawn = false, removeTraffic = false,
    paint = paint, paint2 = paint2, paint3 = paint3,
  }
  expected[name] = rec
  rec.name = name
  -- loading the car stalls this game: how far its time falls behind from here on is measured
  -- against this
  rec.stallFrom, rec.spawnFrame = util and util.warp() or 0, frame
  local ok, veh = pcall(cv.spawnNewVehicle, d.jbm, opts)
  if not ok or not veh then
    expected[name] = nil
    rec.failed = true
    log('E', 'could not spawn ' .. tostring(d.jbm) .. ' of ' .. rec.owner .. ': ' .. tostring(veh))
    if util then util.toast('error', 'Could not spawn ' .. tostring(d.jbm) .. ' of ' .. rec.owner .. ' (missing mod?)', 8000) end
    return
  end
  if not rec.id and veh.getID then
    local iok, id = pcall(veh.getID, veh)
    if iok and id then M.onVehicleSpawned(id, veh) end
  end
end

local function newRemote(sp)
  local key = protocol.vehicleKey(sp.pid, sp.vid)
  local ok, why = checkSpawnData(sp.data, sp.pid)
  if not ok then
    log('W', 'not spawning ' .. key .. ' of ' .. tostring(sp.name) .. ': ' .. why)
    return
  end
  local rec = { key = key, pid = sp.pid, vid = sp.vid, role = sp.role, owner = sp.name ~= '' and sp.name or ('player ' .. sp.pid),
    data = sp.data, buffer = X.newBuffer(), lastPacket = util and util.realTime or 0, lastResetTim = -huge,
    angleTimer = 0, distTimer = 0, angleCheck = 0, lastTeleport = -huge, controller = nil, stale = false,
    crash = X.newCrash(), near = {}, ghost = nil, share = 1 }
  local lv = session() and session().getState and session().getState().levelName
  local cl = rawget(_G, 'core_levels')
  if lv and cl and cl.getLevelByName then
    local lok, info = pcall(cl.getLevelByName, lv)
    if lok and type(info) == 'table' and type(info.region) == 'string' then rec.region = info.region end
  end
  remotes[key] = rec
  spawnQueue[#spawnQueue + 1] = key
end

local function removeRemote(rec)
  remotes[rec.key] = nil
  if rec.id then
    byGameId[rec.id] = nil
    rec.deleting = true
    deleteObj(getObj(rec.id))
  end
  if rec.name then expected[rec.name] = nil end
end

local function onRemoteSpawn(sp)
  local key = protocol.vehicleKey(sp.pid, sp.vid)
  local rec = remotes[key]
  if not rec then return newRemote(sp) end
  -- a configuration update
  local ok, why = checkSpawnData(sp.data, rec.pid)
  if not ok then log('W', 'not replacing ' .. key .. ': ' .. why) return end
  rec.data = sp.data
  rec.newConfig = true
end

local function onConfig(pid, vid, data)
  local rec = remotes[protocol.vehicleKey(pid, vid)]
  if not rec then return end
  local t = json.decode(data)
  if type(t) ~= 'table' or t == json.null then return end
  local merged = {}
  for k, v in pairs(rec.data) do merged[k] = v end
  for k, v in pairs(t) do merged[k] = v end
  local ok, why = checkSpawnData(merged, rec.pid)
  if not ok then log('W', 'not replacing ' .. rec.key .. ': ' .. why) return end
  rec.data = merged
  rec.newConfig = true
end

local function replaceCopy(rec)
  rec.newConfig = false
  local cv = rawget(_G, 'core_vehicles')
  local obj = rec.id and getObj(rec.id)
  if not cv or not cv.replaceVehicle or not obj then return end
  local vcf = configOf(rec)
  local paint, paint2, paint3 = paintsOf(rec, vcf)
  pcall(cv.replaceVehicle, rec.data.jbm, { config = vcf, paint = paint, paint2 = paint2, paint3 = paint3 }, obj)
  rec.pendingSnap = true
  rec.ground = nil   -- another car: measured again
end

-- Resets a copy in one step: the game's reset, and the pose when there is one; then the copy
-- waits until the game says the reset is done plus 3 frames of physics, or at most 0.5 s.
resetCopy = function(rec, obj, s)
  if obj.requestReset then pcall(obj.requestReset, obj) end
  if s and s.pos then
    local r = X.qmul(spawnRotation(s.rot or { 0, 0, 0, 1 }), M.rotationTurn)
    pcall(obj.setPosRot, obj, s.pos[1], s.pos[2], s.pos[3], r[1], r[2], r[3], r[4])
  end
  queue(obj, 'drovelin_vehicle.resetControl()')
  rec.resetWait = { done = false, frames = 0, time = 0 }
end

local function onState(rec, data, viaReset)
  local s, why = (viaReset and protocol.parseReset or protocol.parseState)(data)
  if not s then
    log('D', 'dropped a motion state of ' .. rec.key .. ': ' .. tostring(why))
    return
  end
  if s.tim and s.tim <= rec.lastResetTim and not viaReset then return end
  if s.ping and s.ping > 0 and s.ping < M.senderPingMax then rec.ping = s.ping end
  local arrival = (util and (util.readAt or util.realTime)) or 0
  if viaReset then
    rec.lastResetTim = s.tim or rec.lastResetTim
    rec.buffer:clearPath()
    s.vel, s.rvel = { 0, 0, 0 }, { 0, 0, 0 }
    local timed = s.tim
    s.tim = nil
    rec.buffer:push(s, arrival, frame, true)
    if timed then rec.lastResetTim = timed end
    rec.pendingSnap = true
    -- the copy is reset at the pose now; a hidden one when it shows again
    local obj = rec.id and getObj(rec.id)
    if obj and not rec.hidden then resetCopy(rec, obj, s) else rec.resetWhileHidden = s end
    return
  end
  rec.lastPacket = util and util.realTime or 0
  rec.stale = false
  rec.buffer:push(s, arrival, frame, false)
end

function M.onPacket(payload)
  if type(payload) ~= 'string' then return end
  local kind = sub(payload, 1, 2)
  local pid = myPid()
  if kind == 'Os' then
    local sp = protocol.parseSpawn(payload)
    if not sp then return end
    local s = session()
    local mine = (pid and sp.pid == pid) or (not pid and s and sp.name == s.getOwnName())
    if mine then onOwnEcho(sp) else onRemoteSpawn(sp) end
    return
  end
  local k, ppid, vid, data = protocol.parseVehicle(payload)
  if not k then return end
  if pid and ppid == pid then
    if k == 'Od' then onOwnDelete(vid) end
    return
  end
  local rec = remotes[protocol.vehicleKey(ppid, vid)]
  if k == 'Od' then
    if rec then removeRemote(rec) end
  elseif not rec then
    return
  elseif k == 'Zp' then
    onState(rec, data, false)
  elseif k == 'Or' then
    onState(rec, data, true)
  elseif k == 'Oc' then
    onConfig(ppid, vid, data)
  elseif k == 'Op' then
    local paints = json.decode(data)
    local obj = rec.id and getObj(rec.id)
    if type(paints) == 'table' and obj and obj.setMetallicPaintData then pcall(obj.setMetallicPaintData, obj, paints) end
  elseif k == 'Ze' then
    rec.electrics = protocol.parseElectrics(data)
    if rec.electrics and not rec.hidden then
      queue(getObj(rec.id or -1), 'drovelin_vehicle.applyElectrics(' .. protocol.vehicleTable(rec.electrics) .. ')')
    end
  elseif k == 'Zi' then
    rec.inputs = protocol.parseInputs(data)
    if rec.inputs and not rec.hidden then
      queue(getObj(rec.id or -1), 'drovelin_vehicle.applyInputs(' .. protocol.vehicleTable(rec.inputs) .. ')')
    end
  end
end

-- The far check: a copy beyond 400 m of the camera and every own car is switched off; a hidden
-- one within 350 m comes back. Returns whether the copy is hidden now.
function M.farDecision(hidden, distance)
  if hidden then return distance > M.showWithin end
  return distance > M.hideBeyond
end

local function setActive(obj, on)
  if obj and obj.setActive then return (pcall(obj.setActive, obj, on and 1 or 0)) end
  return false
end

local function teleport(rec, obj, s)
  local r = spawnRotation(s.rot or { 0, 0, 0, 1 })
  r = X.qmul(r, M.rotationTurn)
  pcall(obj.setPosRot, obj, s.pos[1], s.pos[2], s.pos[3], r[1], r[2], r[3], r[4])
  queue(obj, 'drovelin_vehicle.resetControl()')
  rec.lastTeleport = util.realTime
  rec.angleTimer, rec.distTimer = 0, 0
end

---------------------------------------------------------------------------------------------------
-- contacts and ghosts

local damage = {}        -- game id -> {sum, at}: a car's damage sum and when it last changed
local others = {}        -- reused list of {id, obj} for one copy's checks

-- The game's oriented spawn box of a vehicle as {c, a, h}, or nil.
local function boxOf(obj)
  if not (obj and obj.getSpawnWorldOOBB) then return nil end
  local ok, b = pcall(obj.getSpawnWorldOOBB, obj)
  if not ok or b == nil then return nil end
  local okc, c = pcall(b.getCenter, b)
  local okh, h = pcall(b.getHalfExtents, b)
  if not (okc and okh) then return nil end
  c, h = vecOf(c), vecOf(h)
  if not (c and h) then return nil end
  local a = {}
  for i = 0, 2 do
    local oka, ax = pcall(b.getAxis, b, i)
    a[i + 1] = oka and vecOf(ax)
    if not a[i + 1] then return nil end
  end
  return { c = c, a = a, h = h }
end
M.boxOf = boxOf

-- Where a car's reference node (its position) lies from the middle of the bottom of its box, in
-- the car's own frame; nil when the box, the position or the rotation cannot be read, or when the
-- node lies outside the box (a box and a position of different moments). The bottom is the face
-- whose axis is nearest the car's up, so the order and signs of the game's box axes do not matter.
function M.groundOffset(obj)
  local box = boxOf(obj)
  local ok, pv = pcall(obj.getPosition, obj)
  local p = ok and vecOf(pv)
  local rot = rotationOf(obj)
  if not (box and p and rot) then return nil end
  local d = X.sub(p, box.c)
  local up = X.rotate(rot, { 0, 0, 1 })
  local k, along = 1, 0
  for i = 1, 3 do
    local ai = box.a[i]
    local out = abs(X.dot(d, ai)) - box.h[i]
    if out > M.botGroundMargin or out ~= out then return nil end
    local u = X.dot(ai, up)
    if abs(u) > abs(along) then k, along = i, u end
  end
  -- from the middle of the bottom: the centre less the half height along the box's up
  local lift = along < 0 and -box.h[k] or box.h[k]
  local ak = box.a[k]
  return X.unrotate(rot, { d[1] + ak[1] * lift, d[2] + ak[2] * lift, d[3] + ak[3] * lift })
end

-- Whether the car took damage within 0.3 s; nil when the game tells no damage.
local function damagedRecently(id, obj)
  if not obj.getSectionDamageSum then return nil end
  local ok, sum = pcall(obj.getSectionDamageSum, obj)
  if not ok or type(sum) ~= 'number' then return nil end
  local d = damage[id]
  if not d then
    d = { sum = sum, at = -huge }
    damage[id] = d
  elseif sum ~= d.sum then
    d.sum, d.at = sum, util.realTime
  end
  return util.realTime - d.at <= X.crash.damageWithin
end

-- Whether the game's collision record lists the two vehicles touching.
local function listed(a, b)
  local mp = rawget(_G, 'map')
  local objs = type(mp) == 'table' and mp.objects
  if type(objs) ~= 'table' then return false end
  local oa, ob = objs[a], objs[b]
  return (type(oa) == 'table' and type(oa.objectCollisions) == 'table' and oa.objectCollisions[b] ~= nil)
    or (type(ob) == 'table' and type(ob.objectCollisions) == 'table' and ob.objectCollisions[a] ~= nil)
end

-- The cars a copy can meet: own cars and the visible copies (ghosts left out); with `players`
-- only other players' copies count (a player's own cars do not crash into each other here).
local function carsAround(rec, players)
  local n = 0
  for id in pairs(own) do
    local o = getObj(id)
    if o then
      n = n + 1
      others[n] = others[n] or {}
      others[n].id, others[n].obj = id, o
    end
  end
  for _, r in pairs(remotes) do
    if r ~= rec and r.id and not r.hidden and not r.ghost and not (players and r.pid == rec.pid) then
      local o = getObj(r.id)
      if o then
        n = n + 1
        others[n] = others[n] or {}
        others[n].id, others[n].obj = r.id, o
      end
    end
  end
  for i = n + 1, #others do others[i] = nil end
  return n
end

-- How the copy touches a car now: "listed", "damaged" or "boxed" (nil: no touch). Overlapping
-- boxes without damage ("near") only log when they part.
local function contactOf(rec, obj, p)
  local box = boxOf(obj)
  local mine = damagedRecently(rec.id, obj)
  local kind
  for i = 1, carsAround(rec, true) do
    local id, o = others[i].id, others[i].obj
    local op = vecOf(o:getPosition())
    local overlap = false
    if op and dist(p, op) <= X.crash.touchRange then
      local theirs = damagedRecently(id, o)
      if listed(rec.id, id) then
        kind = kind or 'listed'
      else
        local ob = box and boxOf(o)
        overlap = ob ~= nil and X.boxesOverlap(box, ob, X.crash.margin)
        if overlap then
          if mine == nil and theirs == nil then kind = kind or 'boxed'
          elseif mine or theirs then kind = kind or 'damaged'
          else rec.near[id] = true end
        end
      end
    end
    if not overlap and rec.near[id] then
      rec.near[id] = nil
      log('D', format('%s passed close to vehicle %d without a crash', rec.key, id))
    end
  end
  return kind
end

-- Whether the copy's box, carried to the pose `s`, would lie in another car (grown by `margin`).
local function wouldHit(rec, obj, s, margin)
  local box = boxOf(obj)
  if not box then return false end
  if s then
    local p, rot = pose(obj)
    if not p then return false end
    box = X.boxMoved(box, p, rot, s.pos, s.rot or rot)
  end
  for i = 1, carsAround(rec, false) do
    local ob = boxOf(others[i].obj)
    if ob and X.boxesOverlap(box, ob, margin or 0) then return true end
  end
  return false
end

-- The per-vehicle extension reports that the copy passes through cars now.
-- A warning from a copy's own context (its gearbox, engine or response to the correction).
function M.onVehicleWarning(id, msg)
  local rec = byGameId[id]
  log('W', (rec and rec.key or ('vehicle ' .. tostring(id))) .. ': ' .. tostring(msg))
end

function M.onGhostReport(id, on)
  local rec = byGameId[id]
  if rec and rec.ghost and on == 1 then rec.ghost.reported = true end
end

local function setGhost(rec, obj, on)
  queue(obj, 'drovelin_vehicle.setGhost(' .. (on and '1' or '0') .. ')')
  if on then
    rec.ghost = { phase = 'waiting', frames = 0, clearFor = 0, reported = false }
  else
    rec.ghost = nil
  end
end

local function targetCode(s, share, coast)
  local b = X.basis(s.rot or { 0, 0, 0, 1 })
  local w = s.rvel or { 0, 0, 0 }
  local a = s.acc or { 0, 0, 0 }
  local parts = { n6(s.pos[1]), n6(s.pos[2]), n6(s.pos[3]), n6(s.vel[1]), n6(s.vel[2]), n6(s.vel[3]),
    n6(a[1]), n6(a[2]), n6(a[3]), n6(b.f[1]), n6(b.f[2]), n6(b.f[3]), n6(b.u[1]), n6(b.u[2]), n6(b.u[3]),
    n6(w[1]), n6(w[2]), n6(w[3]), n6(util.simTime - poseLagSeconds), n6(poseTiming.lag), n6(share) }
  local i = s.inputs
  if i then
    parts[#parts + 1] = n6(i.s or 0)
    parts[#parts + 1] = n6(i.b or 0)
    parts[#parts + 1] = n6(i.p or 0)
    parts[#parts + 1] = n6(coast and 0 or (i.t or 0))
    parts[#parts + 1] = n6(i.c or 0)
    if i.g and M.runInGear then
      parts[#parts + 1] = n6(i.g)
      parts[#parts + 1] = n6(i.m or 0)
    end
  end
  return 'drovelin_vehicle.setTarget(' .. table.concat(parts, ',') .. ')'
end

-- The jitter buffer's figures of a copy in the log, every 10 s (bots: every 60 s).
local function logStatistics(rec, horizon)
  local now = util.realTime
  local every = rec.pid == M.botId and M.botStatsEvery or M.statsEvery
  if not rec.statsAt then rec.statsAt = now end
  if now - rec.statsAt < every then return end
  rec.statsAt = now
  local buf = rec.buffer
  log('D', format('%s jitter buffer: jitter %.1f ms, send interval %.1f ms, delay %.1f ms, horizon %.1f ms, %d states',
    rec.key, (buf.jitter or 0) * 1000, (buf.interval or 0) * 1000, (buf.delay or 0) * 1000, horizon * 1000, buf:count()))
end

local function updateRemote(rec, dt, dtSim, paused)
  if not rec.id then return end
  local obj = getObj(rec.id)
  if not obj then return end
  local buf = rec.buffer
  -- the copy's movement counts for the pose timing too (position and velocity only)
  local p = vecOf(obj:getPosition())
  if p and obj.getVelocityXYZ then
    local ok, vx, vy, vz = pcall(obj.getVelocityXYZ, obj)
    if ok and type(vx) == 'number' then timingSample(rec, p, { vx, vy, vz }, dtSim) end
  end
  -- sampled at (now - pose lag, simulation time - pose lag): the copy's pose is as old as ours
  buf:advance(util.realTime - poseLagSeconds)
  -- the first moment waits for the frame after the spawn, where the loading stall shows, and
  -- starts behind by the part of it that this game has not made up
  local behind
  if not buf.moment and rec.stallFrom then
    if rec.spawnFrame == frame then return end
    behind = max(0, util.warp() - rec.stallFrom)
  end
  local moment = buf:advanceMoment(dtSim, dt, rate, paused, behind)
  if not moment then return end
  -- stale: no packet for 3 s
  if util.realTime - rec.lastPacket > M.staleAfter then
    if not rec.stale then
      rec.stale = true
      queue(obj, 'drovelin_vehicle.clearTarget()')
      if rec.hidden then rec.pendingSnap = true end
    end
    return
  end
  local newest = buf:newest()
  local here = newest and newest.pos or { 0, 0, 0 }
  -- far copies are switched off; when the game cannot do that, hiding stops for good
  local hide = not hidingOff and M.farDecision(rec.hidden, viewDistance(here, nil, 0))
  if hide ~= (rec.hidden == true) then
    if hide then
      if setActive(obj, false) then
        rec.hidden = true
        return
      end
      hidingOff = true
      log('W', 'this game cannot switch vehicles off: far copies stay on')
    else
      setActive(obj, true)
      rec.hidden = false
      rec.pendingSnap = true
      if rec.resetWhileHidden then
        resetCopy(rec, obj, rec.resetWhileHidden)
        rec.resetWhileHidden = nil
      end
      -- what came while hidden
      if rec.electrics then queue(obj, 'drovelin_vehicle.applyElectrics(' .. protocol.vehicleTable(rec.electrics) .. ')') end
      if rec.inputs then queue(obj, 'drovelin_vehicle.applyInputs(' .. protocol.vehicleTable(rec.inputs) .. ')') end
    end
  end
  -- a remote reset: wait for the game's reset and 3 frames of physics, at most 0.5 s
  local rw = rec.resetWait
  if rw then
    rw.time = rw.time + dt
    if rw.done and dtSim > 0 then rw.frames = rw.frames + 1 end
    if (rw.done and rw.frames >= M.resetFrames) or rw.time >= M.remoteResetWait then
      rec.resetWait = nil
    else
      return
    end
  end
  if rec.hidden or paused then return end
  local s = session()
  local ownRtt = leastPing()
  local latency = X.latency(ownRtt, rec.pid == M.botId and 0 or rec.ping)
  local asked = X.horizonAsked(latency, buf.delay, X.drawShare(viewDistance(here, newest and newest.vel, X.draw.ahead)))
  local horizon, horizonSpeed = buf:advanceHorizon(asked, dt)
  local at = moment + horizon
  local smp = buf:sample(at, horizon, 1 + horizonSpeed)
  if not smp then return end
  logStatistics(rec, horizon)
  -- the copy stays on its old path until the state after a jump in the sender's states is drawn,
  -- then teleports
  local jump = buf:lastJump(at)
  if jump and jump ~= rec.jumpDrawn then
    rec.jumpDrawn = jump
    if not rec.pendingSnap then rec.pendingSnap, rec.snapReason = true, 'jump' end
  end
  if rec.pid == M.botId then
    -- a bot's position is the road point under the car's middle: add the reference node's offset
    -- from the middle of the bottom of the box, measured once per car and turned as the car is
    if rec.ground == nil then
      rec.ground = M.groundOffset(obj) or false
      log('D', format('%s stands %s over the road', rec.key,
        rec.ground and format('%.2f %.2f %.2f', rec.ground[1], rec.ground[2], rec.ground[3]) or 'by default'))
    end
    local o = X.rotate(smp.rot or { 0, 0, 0, 1 }, rec.ground or M.botGround)
    smp.pos[1], smp.pos[2], smp.pos[3] = smp.pos[1] + o[1], smp.pos[2] + o[2], smp.pos[3] + o[3]
  end
  -- contacts: a touch weakens the correction until the sender's packets can show the crash
  local touch = (p and not rec.ghost) and contactOf(rec, obj, p) or nil
  local share, started = X.crashStep(rec.crash, touch ~= nil, dt, X.settleTime(latency, buf.delay, horizon))
  if started then log('D', format('%s touches a car (%s): correction share %.1f', rec.key, touch, share)) end
  rec.share = share
  -- a ghost lands when its extension reports it, or after 30 frames; it stops being one once
  -- clear of every car by 0.05 m for 0.25 s
  local g = rec.ghost
  if g and g.phase == 'waiting' then
    g.frames = g.frames + 1
    if not (g.reported or g.frames >= M.ghostWaitFrames) then return end
    g.phase = 'on'
    teleport(rec, obj, smp)
    return
  elseif g then
    if wouldHit(rec, obj, nil, M.ghostClear) then g.clearFor = 0 else g.clearFor = g.clearFor + dt end
    if g.clearFor >= M.ghostClearFor then setGhost(rec, obj, false) end
  end
  -- teleports: one that would put the copy into another car first makes it a ghost
  if rec.pendingSnap then
    rec.pendingSnap = false
    if rec.snapReason then
      log('D', format('teleport %s: %s', rec.key, rec.snapReason))
      rec.snapReason = nil
    end
    if not rec.ghost and wouldHit(rec, obj, smp, 0) then
      setGhost(rec, obj, true)
      return
    end
    teleport(rec, obj, smp)
    return
  end
  if p then
    local speed = X.len(smp.vel)
    local err = dist(p, smp.pos)
    local reason
    rec.angleCheck = rec.angleCheck + dt
    local angle = rec.angle or 0
    if rec.angleCheck >= M.angleEvery then
      local _, rot = pose(obj)
      angle = X.len(X.rotBetween(rot, smp.rot or rot))
      rec.angle = angle
      if angle > M.sustainedAngle then rec.angleTimer = rec.angleTimer + rec.angleCheck else rec.angleTimer = 0 end
      rec.angleCheck = 0
    end
    if err > max(M.sustainedDist, M.sustainedTravel * speed) then rec.distTimer = rec.distTimer + dt else rec.distTimer = 0 end
    if share < 1 then
      -- in a crash only a large error teleports
      if err > X.crashTeleportDistance(speed) then reason = 'distance' end
    elseif err > max(M.teleportDist, M.teleportTravel * speed) then reason = 'distance'
    elseif angle > M.teleportAngle then reason = 'angle'
    elseif rec.angleTimer > M.sustainedTime then reason = 'sustained angle'
    elseif rec.distTimer > M.sustainedTime then reason = 'sustained distance' end
    if reason and util.realTime - rec.lastTeleport >= M.teleportGap then
      log('D', format('teleport %s: %s (%.1f m)', rec.key, reason, err))
      teleport(rec, obj, smp)
      return
    end
  end
  if s then queue(obj, targetCode(smp, share, smp.late > M.coastLate)) end
end

---------------------------------------------------------------------------------------------------
-- game hooks

function M.onVehicleSpawned(id, veh)
  if type(id) ~= 'number' then return end
  local obj = veh or getObj(id)
  local name = obj and objName(obj) or ''
  local rec = expected[name]
  if rec then
    expected[name] = nil
    rec.id = id
    byGameId[id] = rec
    queue(obj, 'extensions.load("drovelin_vehicle") drovelin_vehicle.setRole("remote",' .. n6(id) .. ')')
    rec.pendingSnap = true
    rec.ghost, rec.crash, rec.near = nil, X.newCrash(), {}
    rec.ground = nil
    return
  end
  if isRemoteName(name) or byGameId[id] then return end
  local mine = ownRecord(id)
  local mok, model = pcall(obj.getField, obj, 'JBeam', '')
  if obj and mok and type(model) == 'string' and model ~= '' then mine.model = model end
  queue(obj, 'extensions.load("drovelin_vehicle") drovelin_vehicle.setRole("own",' .. n6(id) .. ')')
end

function M.onVehicleDestroyed(id)
  damage[id] = nil
  local rec = byGameId[id]
  if rec then
    byGameId[id] = nil
    rec.id = nil
    if not rec.deleting and remotes[rec.key] then
      rec.respawnAt = (util and util.realTime or 0) + M.respawnAfter
      spawnQueue[#spawnQueue + 1] = rec.key
    end
    return
  end
  local o = own[id]
  if not o then return end
  own[id] = nil
  if o.removedByServer then return end
  if o.vid then
    bridge.send(protocol.buildDelete(myPid(), o.vid))
  elseif o.tmp then
    -- its "Od" goes out when the echo brings its id
    o.deleted = true
    own[id] = nil
    for _, p in ipairs(pending) do if p.id == id then p.deleted = true end end
  end
end

-- Remote copies are not drivable: the player switched into one goes back to the vehicle left, or
-- to any own vehicle, or to the free camera.
function M.onVehicleSwitched(old, new, player)
  if (player or 0) ~= 0 or not byGameId[new] then return end
  local back = own[old] and getObj(old)
  if not back then
    local ids = {}
    for id in pairs(own) do ids[#ids + 1] = id end
    table.sort(ids)
    for _, id in ipairs(ids) do
      back = getObj(id)
      if back then break end
    end
  end
  local be_ = rawget(_G, 'be')
  if back and be_ and be_.enterVehicle then
    pcall(be_.enterVehicle, be_, 0, back)
  else
    setCamera('free')
  end
end

function M.onVehicleResetted(id)
  local r = byGameId[id]
  if r and r.resetWait then r.resetWait.done = true end
  local o = own[id]
  if o and o.vid then o.resetWait = { frames = 0, time = 0 } end
end

---------------------------------------------------------------------------------------------------
-- placing the player's car

local function playerVehicleId()
  local be_ = rawget(_G, 'be')
  if not (be_ and be_.getPlayerVehicleID) then return nil end
  local ok, id = pcall(be_.getPlayerVehicleID, be_, 0)
  return ok and type(id) == 'number' and id >= 0 and id or nil
end

-- The spawn point of the loaded level: the first of its level info's spawn points.
local function spawnFrame()
  local s = session()
  local lv = s and s.getState and s.getState().levelName
  local cl = rawget(_G, 'core_levels')
  if not (lv and cl and cl.getLevelByName) then return nil end
  local ok, info = pcall(cl.getLevelByName, lv)
  local sp = ok and type(info) == 'table' and type(info.spawnPoints) == 'table' and info.spawnPoints[1]
  local p = type(sp) == 'table' and vecOf(sp.translation)
  if not p then return nil end
  local r = type(sp.rot) == 'table' and #sp.rot == 4 and X.qnorm(sp.rot) or { 0, 0, 0, 1 }
  return spots.frame(p, r)
end

-- Other players' cars as this game sees them: copies where they are, cars still to come where
-- their newest packet puts them.
local function carsSeen()
  local out = {}
  for _, rec in pairs(remotes) do
    local obj = rec.id and getObj(rec.id)
    local p = obj and vecOf(obj:getPosition())
    if p then
      out[#out + 1] = { pos = p, owner = rec.owner }
    elseif not rec.id and not rec.failed then
      local n = rec.buffer:newest()
      local q = n and n.pos or (type(rec.data) == 'table' and type(rec.data.pos) == 'table' and rec.data.pos)
      if q then out[#out + 1] = { pos = q, rough = true, owner = rec.owner } end
    end
  end
  return out
end

local function askForSpot()
  spotRequest = spotRequest + 1
  place.req, place.askedAt, place.answer = spotRequest, place.t, nil
  place.taken = spots.taken(place.frame, carsSeen(), place.tried)
  bridge.send('E:' .. M.spotEvent .. ':' .. json.encode({ id = spotRequest, taken = json.array(place.taken) }))
  log('I', 'asking the server for a spot; taken: ' .. (table.concat(place.taken, ', ') ~= '' and
    table.concat(place.taken, ', ') or 'none'))
  place.phase = 'answer'
end

-- Puts the player's car on `spot` (or, the first time, spawns it there).
local function putOnSpot(spot)
  local fr = place.frame
  local p = spots.position(fr, spot)
  place.spot, place.tries = spot, place.tries + 1
  local obj = place.car and getObj(place.car)
  if obj then
    local sp = rawget(_G, 'spawn')
    local rot = fr.rot
    local v3 = rawget(_G, 'vec3')
    if not (sp and sp.safeTeleport and pcall(sp.safeTeleport, obj, v3 and v3(p[1], p[2], p[3]) or p,
      rot, false, nil, false)) then
      pcall(obj.setPosRot, obj, p[1], p[2], p[3], rot[1], rot[2], rot[3], rot[4])
    end
  else
    local cv = rawget(_G, 'core_vehicles')
    local model, cfg = remembered and remembered.model, remembered and remembered.cfg
    if (not model or model == '') and cv and cv.getDefaultVehicleParams then
      local ok, d = pcall(cv.getDefaultVehicleParams)
      model = ok and type(d) == 'table' and d.model or nil
      cfg = ok and type(d) == 'table' and d.config or nil
    end
    local ok, veh = false, nil
    if model and cv and cv.spawnNewVehicle then
      ok, veh = pcall(cv.spawnNewVehicle, model, { config = cfg, pos = p, rot = spawnRotation(fr.rot),
        vehicleName = 'thePlayer', autoEnterVehicle = true, safeSpawn = true })
    end
    if not ok or not veh then
      log('W', 'could not put your car in: ' .. tostring(veh))
      if util then util.toast('error', M.noCarToast, 8000) end
      place = nil
      return
    end
    local be_ = rawget(_G, 'be')
    if be_ and be_.enterVehicle then pcall(be_.enterVehicle, be_, 0, veh) end
    local iok, id = pcall(veh.getID, veh)
    place.car = iok and id or nil
  end
  setCamera('game')
  log('I', 'your car goes on spot ' .. spot)
  place.phase, place.checkAt = 'check', place.t
end

-- Does the player's car stand on another player's car? Returns that car's owner.
local function overlapOwner()
  local obj = place.car and getObj(place.car)
  local p, rot = nil, nil
  if obj then p, rot = pose(obj) end
  if not p then return nil end
  local fr = spots.frame(p, rot)
  for _, car in ipairs(carsSeen()) do
    if not car.rough and dist(car.pos, p) <= M.overlapRange and spots.takes(fr, 0, car.pos, false) then
      return car.owner
    end
  end
  return nil
end

local function updatePlacement(dt)
  if not place or place.phase == 'armed' then return end
  place.t = place.t + dt
  if place.phase == 'list' then
    if not place.gotList and place.t < M.listWait then return end
    if not place.gotList then log('W', 'no player list from the server after joining: putting your car in without it') end
    local n = 0
    for _ in pairs(remotes) do n = n + 1 end
    log('D', 'placing your car: ' .. n .. ' other cars known')
    place.phase = 'settle'
  end
  if place.phase == 'settle' then
    if next(own) then
      log('I', 'you have a car on this map already: none put in')
      place = nil
      return
    end
    place.frame = place.frame or spawnFrame()
    if not place.frame then
      -- no spawn point: the car goes where the game puts it
      local cv = rawget(_G, 'core_vehicles')
      local model = remembered and remembered.model
      if cv and cv.spawnNewVehicle and model then
        pcall(cv.spawnNewVehicle, model, { config = remembered.cfg, vehicleName = 'thePlayer', autoEnterVehicle = true })
      end
      place = nil
      return
    end
    -- other players' cars near the spawn point come in first
    local waiting = false
    for _, key in ipairs(spawnQueue) do
      local rec = remotes[key]
      local q = rec and not rec.id and not rec.failed and rec.buffer:newest()
      local qp = q and q.pos or (rec and type(rec.data) == 'table' and type(rec.data.pos) == 'table' and rec.data.pos)
      if qp and dist(qp, place.frame.pos) <= M.nearFirst then waiting = true end
    end
    if waiting then
      -- to the front of the queue, in their order
      local near, far = {}, {}
      for _, key in ipairs(spawnQueue) do
        local rec = remotes[key]
        local q = rec and rec.buffer:newest()
        local qp = q and q.pos or (rec and type(rec.data) == 'table' and type(rec.data.pos) == 'table' and rec.data.pos)
        if qp and dist(qp, place.frame.pos) <= M.nearFirst then near[#near + 1] = key else far[#far + 1] = key end
      end
      for _, key in ipairs(far) do near[#near + 1] = key end
      spawnQueue = near
      place.lastWait = place.t
    end
    if place.t < M.giveUpAfter and (waiting or (place.lastWait and place.t - place.lastWait < M.settleAfter)) then return end
    place.tried, place.tries = {}, 0
    askForSpot()
    return
  end
  if place.phase == 'answer' then
    local spot = place.answer
    if spot == nil then
      if place.t - place.askedAt < M.spotWait then return end
      spot = spots.firstFree(place.taken)
      log('W', 'no spot from the server: taking spot ' .. spot)
    end
    putOnSpot(spot)
    return
  end
  if place.phase == 'check' and place.t - place.checkAt >= M.checkAfter then
    local owner = overlapOwner()
    if not owner then
      place = nil
    elseif place.tries < M.maxSpots then
      place.tried[#place.tried + 1] = place.spot
      askForSpot()
    else
      log('W', "your car is on " .. tostring(owner) .. "'s car after " .. place.tries .. ' spots: it stays there')
      place = nil
    end
  end
end

-- The server's answer to a spot request (an event, as the events extension hands them out).
function M.onDrovelinEvent(name, data)
  if name ~= M.spotEvent or not place or place.phase ~= 'answer' then return end
  local a = type(data) == 'string' and json.decode(data) or data
  if type(a) ~= 'table' or a.id ~= place.req then return end
  -- not a whole spot from 0, or beyond the coordinate limit: no answer
  place.answer = spots.checkAnswer(place.frame, a.spot)
  if place.answer == nil then log('W', 'ignoring the spot answer ' .. tostring(a.spot)) end
end

function M.onPlayerList()
  if place and place.phase == 'list' then place.gotList = true end
end

function M.getPlacement() return place end

---------------------------------------------------------------------------------------------------
-- session

-- Joining a map: the car the player drives is remembered; server ids, temporary ids and pending
-- spawns are forgotten and every copy removed; when the map stays loaded the player's own cars
-- go (the free camera takes over); the placement waits for "H".
function M.onJoinPrepare(_, levelStays)
  local pid = playerVehicleId()
  local rec = pid and own[pid]
  if not rec then
    local ids = {}
    for id in pairs(own) do ids[#ids + 1] = id end
    table.sort(ids)
    rec = ids[1] and own[ids[1]]
  end
  if rec and rec.model then remembered = { model = rec.model, cfg = rec.cfg } end
  for _, r in pairs(remotes) do removeRemote(r) end
  remotes, spawnQueue, pending, pings = {}, {}, {}, {}
  for _, o in pairs(own) do o.vid, o.tmp = nil, nil end
  if levelStays then
    -- the free camera takes over where the car's camera was
    if next(own) then setCamera('free') end
    for id in pairs(own) do
      own[id] = nil
      deleteObj(getObj(id))
    end
  end
  synced = false
  place = { phase = 'armed', t = 0, gotList = false }
end

function M.onSynced()
  synced = true
  -- the player list that counts is the one after "H": it follows the cars already there
  if place and place.phase == 'armed' then place.phase, place.t, place.gotList = 'list', 0, false end
  -- vehicles that existed before count as own
  local be_ = rawget(_G, 'be')
  if be_ and be_.getObjectCount then
    local ok, n = pcall(be_.getObjectCount, be_)
    for i = 0, (ok and n or 0) - 1 do
      local gok, obj = pcall(be_.getObject, be_, i)
      if gok and obj then
        local iok, id = pcall(obj.getID, obj)
        if iok and id and not own[id] and not byGameId[id] then
          if isRemoteName(objName(obj)) then deleteObj(obj) else M.onVehicleSpawned(id, obj) end
        end
      end
    end
  end
end

function M.onSessionEnded()
  place = nil
  for _, rec in pairs(remotes) do removeRemote(rec) end
  remotes, spawnQueue, pending, expected = {}, {}, {}, {}
  for _, o in pairs(own) do o.vid, o.tmp, o.resetWait = nil, nil, nil end
  synced = false
end

-- The player's car moving faster than 1 m/s holds new copies until it is 0.5 s below that.
local function updateHold(dt, paused)
  local be_ = rawget(_G, 'be')
  local id = be_ and be_.getPlayerVehicleID and select(2, pcall(be_.getPlayerVehicleID, be_, 0))
  local obj = type(id) == 'number' and id >= 0 and own[id] and getObj(id)
  if not obj or paused then holding, holdTimer = false, 0 return end
  local _, _, vel = pose(obj)
  if vel and X.len(vel) > M.holdSpeed then
    holding, holdTimer = true, 0
  elseif holding then
    holdTimer = holdTimer + dt
    if holdTimer >= M.holdRelease then holding = false end
  end
end

-- How many copies wait to come in or to take a new configuration (the box's "Sync required").
function M.waitingCopies()
  local n, seen = 0, nil
  for _, key in ipairs(spawnQueue) do
    local rec = remotes[key]
    if rec and not rec.id and not rec.failed and not (seen and seen[key]) then
      seen = seen or {}
      seen[key] = true
      n = n + 1
    end
  end
  -- a copy not spawned yet comes in with its newest configuration anyway
  for _, rec in pairs(remotes) do
    if rec.newConfig and rec.id then n = n + 1 end
  end
  return n
end

local function update(dt, dtSim)
  dt = (type(dt) == 'number' and dt == dt and dt > 0) and dt or 0
  dtSim = (type(dtSim) == 'number' and dtSim == dtSim and dtSim > 0) and dtSim or 0
  frame = frame + 1
  local paused = dtSim == 0
  -- this game's own rate and the pose lag of this frame
  if lastGame then rate = X.ownRateStep(ownRate, util.gameTime - lastGame, util.realTime - lastReal) end
  lastGame, lastReal = util.gameTime, util.realTime
  poseLagSeconds = X.poseTimingStep(poseTiming, dt) * dtSim
  samplePing()
  updateHold(dt, paused)
  if synced or next(remotes) then
    -- one copy per frame, none while the player drives
    if not holding and spawnQueue[1] then
      local key = spawnQueue[1]
      local rec = remotes[key]
      if not rec or rec.id or rec.failed then
        table.remove(spawnQueue, 1)
      elseif not rec.respawnAt or util.realTime >= rec.respawnAt then
        table.remove(spawnQueue, 1)
        rec.respawnAt = nil
        spawnCopy(rec)
      end
    end
    for _, rec in pairs(remotes) do
      if rec.newConfig and not holding then replaceCopy(rec) end
      local ok, err = pcall(updateRemote, rec, dt, dtSim, paused)
      if not ok then
        rec.pendingSnap = true
        log('E', 'error in the update of ' .. rec.key .. ': ' .. tostring(err))
      end
    end
  end
  for _, rec in pairs(own) do updateOwn(rec, dt, dtSim) end
  if dtSim > 0 then lastDtSim = dtSim end
  if place then
    local ok, err = pcall(updatePlacement, dt)
    if not ok then
      log('E', 'error in placing your car: ' .. tostring(err))
      place = nil
    end
  end
end

-- Queries
function M.getServerId(id)
  local o = own[id]
  if o and o.vid and myPid() then return protocol.vehicleKey(myPid(), o.vid) end
  local r = byGameId[id]
  return r and r.key or nil
end
function M.getGameId(key) local r = remotes[key] return r and r.id or nil end
function M.isRemote(id) return byGameId[id] ~= nil end
function M.getPlayerId() return myPid() end
function M.getRemote(key) return remotes[key] end
-- every remote vehicle record by "pid-vid" (read only: the name tags draw from it)
function M.getRemotes() return remotes end
function M.getOwn(id) return own[id] end

function M.onUpdate(dtReal, dtSim, dtRaw)
  if util then util.safeCall('drovelin_vehicles.onUpdate', update, dtReal, dtSim, dtRaw) end
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  bridge = rawget(_G, 'drovelin_bridge')
end

function M.onExtensionUnloaded()
  for _, rec in pairs(remotes) do removeRemote(rec) end
  remotes = {}
end

return M
