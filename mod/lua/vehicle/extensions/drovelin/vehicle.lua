-- drovelin_vehicle: the Drovelin extension inside one vehicle's own scripting context.
--
-- Own role: reports the vehicle's configuration once, the driver's inputs as the car applied
-- them (checked up to 60 times a second; sent on a change above 0.004 or at least every 1.0 s)
-- and the electrics (checked 5 times a second; sent on a change above 0.001 or at least every
-- 2.0 s) to the game engine's drovelin_vehicles.
--
-- Remote role: steered by the game engine through setTarget(...); every frame the correction
-- law (mathx) pushes the whole vehicle towards the target while the wheels follow the sender's
-- steering, brake, handbrake, throttle and gear. The copy's driving aids are off (they would
-- fight the correction), its gearbox behaves realistically and takes the sender's gear or mode,
-- and its clutch stays open while the engine turns below idle speed.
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
M.aids = { 'esc', 'tcs' }        -- electrics values of the driving aids; 0 switches one off
M.gearCheckEvery = 1.0
M.parkSpeed = 0.5
M.clutchOpenBelow = 0.9          -- of idle speed; closed again once the engine reaches idle speed
M.engineLimit = 30000            -- rpm above which the engine counts as blown up until a reset
M.responseTime, M.responseSamples, M.responseRatio, M.responseCommand = 4.0, 6, -0.5, 0.5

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
-- the remote copy's drivetrain
local aidsOff = false    -- the driving aids were switched off since the last reset
local gearCheck = 0      -- time since the last check of the gear
local wantGear = nil     -- what the gearbox should be in: {mode = text} or {gear = index}
local blown = false      -- the engine ran away (or gave no number): neutral until a reset
local clutchOpen = false -- the engine is below idle speed: clutch held open
local warned = {}        -- warnings sent once
-- the angular response check: the command of the last frame against the measured change
local response = { time = 0, n = 0, dot = 0, sq = 0, lastW = nil, cmd = { 0, 0, 0 }, hasCmd = false, done = false }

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

local function warn(key, msg)
  if warned[key] then return end
  warned[key] = true
  toGameEngine(format('drovelin_vehicles.onVehicleWarning(%d, %q)', id or -1, msg))
end

local function mainController()
  local c = rawget(_G, 'controller')
  local mc = type(c) == 'table' and c.mainController
  return type(mc) == 'table' and mc or nil
end

local function gearboxState(mc)
  if type(mc.getState) ~= 'function' then return {} end
  local ok, st = pcall(mc.getState)
  return ok and type(st) == 'table' and st or {}
end

-- The modes the copy's gearbox has (a set of mode texts), or nil for one that shifts by gear.
local function modesOf(st)
  if type(st.modes) ~= 'table' or #st.modes == 0 then return nil end
  local set = {}
  for _, m in ipairs(st.modes) do set[m] = true end
  return set
end

-- Puts the gearbox where `want` says ({mode} or {gear}) unless it is there already.
local function shift(mc, st, want)
  if want.mode then
    if st.mode ~= want.mode and type(mc.setGearboxMode) == 'function' then pcall(mc.setGearboxMode, want.mode) end
  elseif st.gear ~= want.gear and type(mc.shiftToGearIndex) == 'function' then
    pcall(mc.shiftToGearIndex, want.gear)
  end
end

local function neutralOf(st)
  return modesOf(st) and { mode = 'N' } or { gear = 0 }
end

local function switchAidsOff()
  aidsOff = true
  local e = ev()
  for _, k in ipairs(M.aids) do
    if e[k] ~= nil and e[k] ~= 0 then e[k] = 0 end
  end
  local mc = mainController()
  if mc and type(mc.setState) == 'function' then pcall(mc.setState, { gearboxBehavior = 'realistic' }) end
end

-- The gear the copy should be in for target `t`, and whether it drives: the sender's mode when
-- the copy's gearbox has modes and the mode is coded, else the sender's gear index; neutral
-- without a known gear, with a blown-up engine or with a mode the copy lacks.
local function gearFor(t, st)
  if t.gear == nil or blown then return neutralOf(st), false end
  local modes = modesOf(st)
  if modes and t.mode and t.mode > 0 then
    local name = protocol.gearboxMode(t.mode)
    if name and modes[name] then return { mode = name }, true end
    warn('mode', 'the copy has no gearbox mode ' .. tostring(name or t.mode) .. ': it stays in neutral')
    return { mode = 'N' }, false
  end
  return { gear = t.gear }, true
end

-- The engine: a run-away or not-a-number speed puts the copy in neutral until a reset; below
-- 0.9 of idle speed the clutch opens until the engine reaches idle speed.
local function engineCheck()
  local e = ev()
  local rpm, idle = e.rpm, e.idlerpm
  if type(rpm) ~= 'number' then return end
  if not blown and (rpm ~= rpm or rpm > M.engineLimit) then
    blown = true
    warn('engine', format('the copy\'s engine runs at %s rpm: neutral until a reset', tostring(rpm)))
  end
  if type(idle) ~= 'number' or idle ~= idle or idle <= 0 then clutchOpen = false return end
  if rpm < M.clutchOpenBelow * idle then clutchOpen = true elseif rpm >= idle then clutchOpen = false end
end

local function speedOf(vel) return math.sqrt(vel[1] * vel[1] + vel[2] * vel[2] + vel[3] * vel[3]) end

-- The gear, throttle and clutch of the copy for target `t`; `recheck`: compare the gearbox with
-- what it should be (once a second) rather than only when the sender's gear changed.
local function drivetrain(t, vel, recheck)
  local mc = mainController()
  local st = mc and gearboxState(mc) or {}
  engineCheck()
  local want, driving = gearFor(t, st)
  if mc then
    local changed = not wantGear or wantGear.mode ~= want.mode or wantGear.gear ~= want.gear
    if changed or recheck then shift(mc, st, want) end
  end
  wantGear = want
  if t.inputs then
    if driving then
      applyInput('throttle', t.inputs.t)
      applyInput('clutch', clutchOpen and 1 or t.inputs.c)
    else
      applyInput('throttle', 0)
    end
  elseif recheck and speedOf(vel) > M.parkSpeed then
    -- without the sender's inputs nothing releases a parking brake the copy may hold
    applyInput('parkingbrake', 0)
  end
  return driving
end

-- Without a target: throttle 0 and neutral.
local function leaveGear()
  applyInput('throttle', 0)
  local mc = mainController()
  if not mc then return end
  local st = gearboxState(mc)
  local want = neutralOf(st)
  if not wantGear or wantGear.mode ~= want.mode or wantGear.gear ~= want.gear then shift(mc, st, want) end
  wantGear = want
end

-- The first seconds of a copy: the angular acceleration measured against the one commanded the
-- frame before. A response against the command means the pushes turn the car the wrong way.
local function checkResponse(w, dt)
  local r = response
  if r.done then return end
  r.time = r.time + dt
  if r.time > M.responseTime then r.done = true return end
  if r.lastW and r.hasCmd and dt > 0 then
    local c = r.cmd
    local cc = c[1] * c[1] + c[2] * c[2] + c[3] * c[3]
    if cc >= M.responseCommand * M.responseCommand then
      local m1, m2, m3 = (w[1] - r.lastW[1]) / dt, (w[2] - r.lastW[2]) / dt, (w[3] - r.lastW[3]) / dt
      r.n, r.dot, r.sq = r.n + 1, r.dot + c[1] * m1 + c[2] * m2 + c[3] * m3, r.sq + cc
      if r.n >= M.responseSamples and r.dot / r.sq < M.responseRatio then
        r.done = true
        warn('response', format('the copy turns against the correction (response %.2f of the command over %d frames)',
          r.dot / r.sq, r.n))
      end
    end
  end
  r.lastW = w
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
  if not aidsOff then switchAidsOff() end
  targetAge = targetAge + dt
  if not target or targetAge > M.targetTimeout then
    if targetAge > M.targetTimeout then leaveGear() end
    return
  end
  target.frameDt = dt
  -- the target is moved on by how late it is
  local age = target.moment and lateness(target) or (targetAge - dt)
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
  checkResponse(w, dt)
  local cur = { pos = pos, vel = vel, f = b.f, u = b.u, r = b.r, w = w }
  local t = target
  local tp = { t.pos[1] + t.vel[1] * age + t.acc[1] * age * age / 2, t.pos[2] + t.vel[2] * age + t.acc[2] * age * age / 2,
    t.pos[3] + t.vel[3] * age + t.acc[3] * age * age / 2 }
  local tb = X.basisFrom(t.f, t.u)
  if t.inputs then
    applyInput('steering', t.inputs.s)
    applyInput('brake', t.inputs.b)
    applyInput('parkingbrake', t.inputs.p)
  end
  gearCheck = gearCheck + dt
  local recheck = gearCheck >= M.gearCheckEvery
  if recheck then gearCheck = 0 end
  -- the copy runs in gear when its engine drives it in the sender's direction
  local inGear = drivetrain(t, vel, recheck) and t.dir ~= 0
  X.controlStep(controller, cur, { pos = tp, vel = t.vel, acc = t.acc, f = tb.f, u = tb.u, r = tb.r, w = t.w,
    dir = t.dir, inGear = inGear }, t.share, dt, out)
  local th = rawget(_G, 'thrusters')
  if type(th) == 'table' and type(th.applyAccel) == 'function' then
    pcall(th.applyAccel, { x = out.lin[1], y = out.lin[2], z = out.lin[3] }, dt * M.accelHold, nil,
      { x = out.ang[1], y = out.ang[2], z = out.ang[3] })
    local c = response.cmd
    c[1], c[2], c[3], response.hasCmd = out.ang[1], out.ang[2], out.ang[3], not response.done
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
  targetAge, gearCheck, wantGear, aidsOff, blown, clutchOpen, warned = 0, 0, nil, false, false, false, {}
  response = { time = 0, n = 0, dot = 0, sq = 0, lastW = nil, cmd = { 0, 0, 0 }, hasCmd = false, done = false }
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
    gear = gear, mode = mode,
    inputs = steer and { s = steer, b = brake, p = park, t = throttle, c = clutch } or nil,
  }
  targetAge = 0
end

function M.clearTarget() target = nil end

-- The game reset the vehicle: its aids are back on, its gearbox where it starts and its engine
-- whole again.
function M.onReset()
  aidsOff, blown, wantGear, clutchOpen = false, false, nil, false
  gearCheck = M.gearCheckEvery
end

-- Ghost: the copy passes through other cars (1) or meets them again (0); the game engine hears
-- when it took effect.
function M.setGhost(on)
  local o = vehicleObj()
  if not (o and o.setGhostEnabled) then return end
  pcall(o.setGhostEnabled, o, on == 1)
  toGameEngine('drovelin_vehicles.onGhostReport(' .. format('%d', id or -1) .. ',' .. (on == 1 and '1' or '0') .. ')')
end
function M.resetControl()
  X.resetController(controller)
  lastF, lastU, response.lastW, response.hasCmd = nil, nil, nil, false
end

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

-- Inputs of a sender that streams them apart ("Zi"): no throttle, and no parking brake while the
-- copy moves (these senders' handbrake lags behind their motion).
function M.applyInputs(t)
  if type(t) ~= 'table' then return end
  applyInput('steering', t.s)
  applyInput('brake', t.b)
  applyInput('clutch', t.c)
  applyInput('throttle', 0)
  if t.p ~= nil then
    local o = vehicleObj()
    local vel = o and o.getVelocity and vecOf(o:getVelocity())
    applyInput('parkingbrake', (vel and speedOf(vel) > M.parkSpeed) and 0 or t.p)
  end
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
