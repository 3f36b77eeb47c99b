-- drovelin_vehicle: the Drovelin extension inside one vehicle's own scripting context.
--
-- Own role: reports the vehicle's configuration once, the driver's inputs as the car applied
-- them (checked up to 60 times a second; sent on a change above 0.004 or at least every 1.0 s)
-- and the electrics (checked 5 times a second; sent on a change above 0.001 or at least every
-- 2.0 s) to the game engine's drovelin_vehicles.
--
-- Remote role: steered by the game engine through setTarget(...); every frame the correction
-- law (mathx) pushes the whole vehicle towards the target while the wheels follow the sender's
-- steering, brake, handbrake, throttle and gear.
--
-- Code sent to the game engine carries only numbers and tables written by
-- protocol.vehicleTable, and the configuration as a quoted string.

local M = {}

local protocol = require('drovelin/protocol')
local json = require('drovelin/json')
local X = require('drovelin/mathx')

local type, pairs, format, abs = type, pairs, string.format, math.abs

M.inputInterval, M.inputChange, M.inputEvery = 1 / 60, 0.004, 1.0
M.electricsInterval, M.electricsChange, M.electricsEvery = 0.2, 0.001, 2.0
M.targetTimeout = 0.5
M.accelHold = 1.5
M.inputApply = 0.002
M.latenessWindow = 1.0

local role, id = nil, nil
local inputTimer, inputAge, lastInputs = 0, 0, nil
local electricsTimer, electricsAge, lastElectrics = 0, 0, nil
local configSent = false
local target, targetAge = nil, 0
-- lateness: this context's own clock against the targets' moments; the least difference over the
-- last one to two windows counts as on time
local clock = 0
local lateNow, latePrev, windowStart = nil, nil, 0
local controller = X.newController()
local out = { lin = { 0, 0, 0 }, ang = { 0, 0, 0 } }
local lastF, lastU = nil, nil
local applied = {}       -- the electrics and inputs last applied to a remote copy
local lastShare = 1      -- the correction share of the last target

local function vehicleObj() return rawget(_G, 'obj') end

local function toGameEngine(code)
  local o = vehicleObj()
  if o and o.queueGameEngineLua then pcall(o.queueGameEngineLua, o, code) end
end

local function ev()
  local e = rawget(_G, 'electrics')
  return type(e) == 'table' and type(e.values) == 'table' and e.values or {}
end

local function vecOf(v)
  if v == nil then return nil end
  local x, y, z = v.x or v[1], v.y or v[2], v.z or v[3]
  if type(x) ~= 'number' then return nil end
  return { x, y, z }
end

local function number(x)
  if type(x) == 'boolean' then return x and 1 or 0 end
  if type(x) == 'number' and x == x then return x end
  return nil
end

-- The inputs as the car applied them, in the packets' keys.
function M.readInputs()
  local e = ev()
  local t = { s = number(e.steering_input), t = number(e.throttle), b = number(e.brake),
    p = number(e.parkingbrake), c = number(e.clutch), g = number(e.gearIndex) }
  if type(e.gear) == 'string' then t.m = protocol.gearboxCode(e.gear) end
  return t
end

function M.readElectrics()
  local e = ev()
  local ts = 0
  if number(e.signal_left_input) == 1 then ts = -1 elseif number(e.signal_right_input) == 1 then ts = 1 end
  return { ls = number(e.lights_state), ts = ts, hz = number(e.hazard_enabled), h = number(e.horn),
    fog = number(e.fog), lb = number(e.lightbar), ig = number(e.ignitionLevel), g = number(e.gearIndex) }
end

local function differs(a, b, eps)
  if not a or not b then return true end
  for k, v in pairs(a) do
    local w = b[k]
    if (w == nil) ~= (v == nil) or (type(v) == 'number' and type(w) == 'number' and abs(v - w) > eps) then return true end
  end
  for k in pairs(b) do if a[k] == nil then return true end end
  return false
end

local function ownUpdate(dt)
  if not configSent then
    configSent = true
    local v = rawget(_G, 'v')
    local cfg = type(v) == 'table' and type(v.config) == 'table' and v.config or {}
    local text = json.encode(cfg) or '{}'
    toGameEngine(format('drovelin_vehicles.onVehicleConfig(%d, %q)', id, text))
  end
  inputTimer, inputAge = inputTimer + dt, inputAge + dt
  if inputTimer >= M.inputInterval then
    inputTimer = 0
    local now = M.readInputs()
    if differs(now, lastInputs, M.inputChange) or inputAge >= M.inputEvery then
      lastInputs, inputAge = now, 0
      toGameEngine(format('drovelin_vehicles.onLocalInputs(%d, %s)', id, protocol.vehicleTable(now)))
    end
  end
  electricsTimer, electricsAge = electricsTimer + dt, electricsAge + dt
  if electricsTimer >= M.electricsInterval then
    electricsTimer = 0
    local now = M.readElectrics()
    if differs(now, lastElectrics, M.electricsChange) or electricsAge >= M.electricsEvery then
      lastElectrics, electricsAge = now, 0
      toGameEngine(format('drovelin_vehicles.onLocalElectrics(%d, %s)', id, protocol.vehicleTable(now)))
    end
  end
end

local function inputEvent(name, value)
  local inp = rawget(_G, 'input')
  if type(inp) == 'table' and type(inp.event) == 'function' then
    pcall(inp.event, name, value, rawget(_G, 'FILTER_DIRECT'), nil, nil, nil, 'drovelin')
  end
end

local function applyInput(name, value)
  if type(value) ~= 'number' then return end
  if applied[name] == nil or abs(applied[name] - value) > M.inputApply then
    applied[name] = value
    inputEvent(name, value)
  end
end

-- How late the target is now: its moment against this clock minus the pose lag, beyond the least
-- such difference of the last one to two windows.
local function lateness(t)
  local frameDt = t.frameDt or 0
  local late = clock - (t.lag or 0) * frameDt - t.moment
  if clock - windowStart >= M.latenessWindow then
    latePrev, lateNow, windowStart = lateNow, nil, clock
  end
  if not lateNow or late < lateNow then lateNow = late end
  local onTime = lateNow
  if latePrev and latePrev < onTime then onTime = latePrev end
  local excess = late - onTime
  if excess < 0 then excess = 0 end
  return excess
end

local function remoteUpdate(dt)
  clock = clock + dt
  if not target then return end
  targetAge = targetAge + dt
  target.frameDt = dt
  -- the target is moved on by how late it is
  local age = target.moment and lateness(target) or (targetAge - dt)
  if targetAge > M.targetTimeout then
    applyInput('throttle', 0)
    return
  end
  local o = vehicleObj()
  if not o then return end
  local pos = vecOf(o:getPosition())
  local vel = vecOf(o.getVelocity and o:getVelocity()) or { 0, 0, 0 }
  local f = vecOf(o.getDirectionVector and o:getDirectionVector()) or { 0, -1, 0 }
  local u = vecOf(o.getDirectionVectorUp and o:getDirectionVectorUp()) or { 0, 0, 1 }
  local b = X.basisFrom(f, u)
  local w = { 0, 0, 0 }
  if lastF and dt > 0 then w = X.scale(X.rotationError(X.basisFrom(lastF, lastU), b), 1 / dt) end
  lastF, lastU = f, u
  local cur = { pos = pos, vel = vel, f = b.f, u = b.u, r = b.r, w = w }
  local t = target
  local tp = { t.pos[1] + t.vel[1] * age + t.acc[1] * age * age / 2, t.pos[2] + t.vel[2] * age + t.acc[2] * age * age / 2,
    t.pos[3] + t.vel[3] * age + t.acc[3] * age * age / 2 }
  local tb = X.basisFrom(t.f, t.u)
  X.controlStep(controller, cur, { pos = tp, vel = t.vel, acc = t.acc, f = tb.f, u = tb.u, r = tb.r, w = t.w,
    dir = t.dir, inGear = t.inGear }, t.share, dt, out)
  local th = rawget(_G, 'thrusters')
  if type(th) == 'table' and type(th.applyAccel) == 'function' then
    pcall(th.applyAccel, { x = out.lin[1], y = out.lin[2], z = out.lin[3] }, dt * M.accelHold, nil,
      { x = out.ang[1], y = out.ang[2], z = out.ang[3] })
  end
  if t.inputs then
    applyInput('steering', t.inputs.s)
    applyInput('brake', t.inputs.b)
    applyInput('parkingbrake', t.inputs.p)
    applyInput('throttle', t.inputs.t)
    applyInput('clutch', t.inputs.c)
  end
end

---------------------------------------------------------------------------------------------------
-- interface

function M.setRole(r, gameId)
  role, id = r, gameId
  configSent, target = false, nil
  -- the first check of inputs and electrics comes at once
  inputTimer, electricsTimer = M.inputInterval, M.electricsInterval
  X.resetController(controller)
end

function M.getRole() return role end

-- The target, in the order the game engine writes it (every value a number).
function M.setTarget(px, py, pz, vx, vy, vz, ax, ay, az, fx, fy, fz, ux, uy, uz, wx, wy, wz, moment, lag, share,
                     steer, brake, park, throttle, clutch, gear, mode)
  -- a crash starts (the share drops below 1): the integrals built before it no longer fit
  if (share or 1) < 1 and lastShare >= 1 then X.resetController(controller) end
  lastShare = share or 1
  target = {
    pos = { px, py, pz }, vel = { vx, vy, vz }, acc = { ax, ay, az }, f = { fx, fy, fz }, u = { ux, uy, uz },
    w = { wx, wy, wz }, moment = moment, lag = lag, share = share or 1,
    dir = (gear == nil and 1) or ((mode == 1 or mode == 3) and 0) or (mode == 2 and -1) or (mode and mode > 0 and 1)
      or (gear > 0 and 1 or gear < 0 and -1 or 0),
    inGear = gear ~= nil and gear ~= 0,
    inputs = steer and { s = steer, b = brake, p = park, t = throttle, c = clutch } or nil,
  }
  targetAge = 0
end

function M.clearTarget() target = nil end

-- Ghost: the copy passes through other cars (1) or meets them again (0); the game engine hears
-- when it took effect.
function M.setGhost(on)
  local o = vehicleObj()
  if not (o and o.setGhostEnabled) then return end
  pcall(o.setGhostEnabled, o, on == 1)
  toGameEngine('drovelin_vehicles.onGhostReport(' .. format('%d', id or -1) .. ',' .. (on == 1 and '1' or '0') .. ')')
end
function M.resetControl() X.resetController(controller) lastF, lastU = nil, nil end

function M.applyElectrics(t)
  local e = rawget(_G, 'electrics')
  if type(e) ~= 'table' or type(t) ~= 'table' then return end
  local function changed(k) if t[k] ~= nil and applied['e_' .. k] ~= t[k] then applied['e_' .. k] = t[k] return true end end
  if changed('ls') and e.setLightsState then pcall(e.setLightsState, t.ls) end
  if changed('hz') and e.set_warn_signal then pcall(e.set_warn_signal, t.hz == 1) end
  if changed('ts') then
    if e.set_left_signal then pcall(e.set_left_signal, t.ts == -1) end
    if e.set_right_signal then pcall(e.set_right_signal, t.ts == 1) end
  end
  if changed('h') and e.horn then pcall(e.horn, t.h == 1) end
  if changed('fog') and e.set_fog_lights then pcall(e.set_fog_lights, t.fog == 1) end
  if changed('lb') and e.set_lightbar_signal then pcall(e.set_lightbar_signal, t.lb) end
  if changed('ig') and e.setIgnitionLevel then pcall(e.setIgnitionLevel, t.ig) end
end

function M.applyInputs(t)
  if type(t) ~= 'table' then return end
  applyInput('steering', t.s)
  applyInput('brake', t.b)
  applyInput('clutch', t.c)
  applyInput('throttle', 0)
  if t.p ~= nil then applyInput('parkingbrake', t.p) end
end

function M.updateGFX(dt)
  dt = (type(dt) == 'number' and dt == dt and dt > 0) and dt or 0
  if role == 'own' and id then
    local ok, err = pcall(ownUpdate, dt)
    if not ok then print('drovelin_vehicle: ' .. tostring(err)) end
  elseif role == 'remote' then
    local ok, err = pcall(remoteUpdate, dt)
    if not ok then print('drovelin_vehicle: ' .. tostring(err)) end
  end
end

return M
