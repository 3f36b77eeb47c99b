-- The stand-in's vehicle: runs in a Lua state of its own (one per vehicle), as a vehicle's own
-- scripting context does in the game. The game-engine side reaches it only through code text
-- (queueLuaCommand, run at the next step) and hears from it only through code text
-- (obj:queueGameEngineLua, run by the game engine at its next step).
--
-- The plant is a planar rigid body on bicycle-model tyres with a grip limit (friction circle),
-- an engine with a power limit and gears, brakes, a parking brake and a clutch, driven by the
-- inputs, plus the accelerations of thrusters.applyAccel; physics runs in fixed sub-steps. It
-- shows no soft bodies, no real tyres, no crashes and not the game's own timing.

local S = {
  files = {}, id = 0, name = '', model = '', config = {},
  x = 0, y = 0, z = 0, yaw = 0, vx = 0, vy = 0, r = 0,
  inputs = { steering = 0, throttle = 0, brake = 0, parkingbrake = 0, clutch = 0 },
  gear = 1, mode = 'D', outbox = {}, extensions = {}, accel = nil, driver = nil, t = 0, acc = 0,
  active = true, ghost = false,
  -- the gearbox's modes (nil: a gearbox that shifts by gear index only) and its behaviour
  gearboxModes = { 'P', 'R', 'N', 'D', 'S', '1', '2' }, gearboxBehavior = 'arcade',
  rpm = 0,                                          -- the engine starts at a spawn and a reset
}
standin_vehicle = S

-- vehicle constants
local M_, I_, A_, B_ = 1500, 2600, 1.2, 1.5        -- mass, yaw inertia, CG to front and rear axle
local L_ = A_ + B_
local C_ = 90000                                    -- cornering stiffness per axle, N/rad
local MU, G = 1.0, 9.81
local MAX_STEER = 0.55
local POWER, DRIVE_MAX, REVERSE_MAX = 160000, 8000, 4000
local BRAKE_MAX, PARK_MAX = 16000, 6000
local DRAG, ROLL = 0.42, 180
local STEP = 0.002                                  -- fixed physics sub-step
local HEIGHT = 0.6                                  -- reference node above the ground
local IDLE, REDLINE, RPM_PER_MS, RPM_LAG = 800, 6500, 150, 0.15

local sin, cos, atan2, sqrt, abs, min, max = math.sin, math.cos, math.atan2, math.sqrt, math.abs, math.min, math.max

function S.addFile(path, text) S.files[path] = text end

-- require() from the files the game engine handed over (lua/common and lua/vehicle)
table.insert(package.loaders, 2, function(name)
  local rel = name:gsub('%.', '/')
  for _, base in ipairs({ 'lua/common/', 'lua/vehicle/', 'lua/' }) do
    local text = S.files[base .. rel .. '.lua']
    if text then return assert(loadstring(text, '@' .. base .. rel .. '.lua')) end
  end
  return '\n\tno file in the vehicle for ' .. name
end)
package.path = ''

---------------------------------------------------------------------------------------------------
-- pose

local function forward() return sin(S.yaw), -cos(S.yaw) end

-- the game's rotation quaternion of a yaw (the world rotation about +z, the game's way)
local function yawQuat(yaw) return 0, 0, -sin(yaw / 2), cos(yaw / 2) end

function S.setPose(x, y, z, qx, qy, qz, qw)
  S.x, S.y, S.z = x, y, (z or HEIGHT)
  -- yaw from the quaternion's forward vector: v' = q* v q of (0, -1, 0)
  local ux, uy, uz, w = -qx, -qy, -qz, qw
  local vx, vy, vz = 0, -1, 0
  local tx, ty, tz = 2 * (uy * vz - uz * vy), 2 * (uz * vx - ux * vz), 2 * (ux * vy - uy * vx)
  local fx = vx + w * tx + (uy * tz - uz * ty)
  local fy = vy + w * ty + (uz * tx - ux * tz)
  S.yaw = atan2(fx, -fy)
  S.vx, S.vy, S.r = 0, 0, 0
end

function S.poseText()
  local qx, qy, qz, qw = yawQuat(S.yaw)
  return string.format('%.6f %.6f %.6f %.7f %.7f %.7f %.7f %.6f %.6f 0 %.6f %d', S.x, S.y, S.z, qx, qy, qz, qw, S.vx, S.vy,
    S.r, S.ghost and 1 or 0)
end

---------------------------------------------------------------------------------------------------
-- the vehicle's own context, as the mod sees it

local function v3(x, y, z) return { x = x, y = y, z = z } end

obj = {
  getId = function() return S.id end,
  getID = function() return S.id end,
  getPosition = function() return v3(S.x, S.y, S.z) end,
  getVelocity = function() return v3(S.vx, S.vy, 0) end,
  getClusterVelocityWithoutWheels = function() return v3(S.vx, S.vy, 0) end,
  getDirectionVector = function() local fx, fy = forward() return v3(fx, fy, 0) end,
  getDirectionVectorUp = function() return v3(0, 0, 1) end,
  setGhostEnabled = function(_, on) S.ghost = on and true or false end,
  queueGameEngineLua = function(_, code) S.outbox[#S.outbox + 1] = tostring(code) end,
}

electrics = { values = { lights_state = 0, hazard_enabled = 0, horn = 0, fog = 0, lightbar = 0, ignitionLevel = 2,
  signal_left_input = 0, signal_right_input = 0, tcs = 1, rpm = 0, idlerpm = IDLE } }
function electrics.setLightsState(v) electrics.values.lights_state = v end
function electrics.set_left_signal(on) electrics.values.signal_left_input = on and 1 or 0 end
function electrics.set_right_signal(on) electrics.values.signal_right_input = on and 1 or 0 end
function electrics.set_warn_signal(on) electrics.values.hazard_enabled = on and 1 or 0 end
function electrics.horn(on) electrics.values.horn = on and 1 or 0 end
function electrics.set_fog_lights(on) electrics.values.fog = on and 1 or 0 end
function electrics.set_lightbar_signal(v) electrics.values.lightbar = v end
function electrics.setIgnitionLevel(v) electrics.values.ignitionLevel = v end

FILTER_DIRECT = 2
input = { event = function(name, value) if S.inputs[name] ~= nil and type(value) == 'number' then S.inputs[name] = value end end }

-- the gear index each mode drives in
local modeGear = { P = 0, R = -1, N = 0, D = 1, S = 1, ['1'] = 1, ['2'] = 1 }
local function hasMode(m)
  for _, x in ipairs(S.gearboxModes or {}) do if x == m then return true end end
  return false
end
controller = { mainController = {
  shiftToGearIndex = function(g)
    if type(g) ~= 'number' then return end
    S.gear = g
    if S.gearboxModes then S.mode = g > 0 and 'D' or g < 0 and 'R' or 'N' end
  end,
  -- a mode the gearbox lacks is ignored, as the game does
  setGearboxMode = function(m) if hasMode(m) then S.mode = m S.gear = modeGear[m] end end,
  getState = function()
    local modes = nil
    if S.gearboxModes then modes = {} for i, m in ipairs(S.gearboxModes) do modes[i] = m end end
    return { gear = S.gear, mode = S.gearboxModes and S.mode or nil, modes = modes, gearboxBehavior = S.gearboxBehavior }
  end,
  setState = function(t)
    if type(t) == 'table' and (t.gearboxBehavior == 'realistic' or t.gearboxBehavior == 'arcade') then
      S.gearboxBehavior = t.gearboxBehavior
    end
  end,
} }

thrusters = { applyAccel = function(lin, duration, _, ang)
  S.accel = { x = lin.x or lin[1] or 0, y = lin.y or lin[2] or 0, r = ang and (ang.z or ang[3]) or 0,
    left = type(duration) == 'number' and duration or 0 }
end }

v = { config = {}, data = {} }

extensions = {
  load = function(name)
    if S.extensions[name] then return end
    local path = 'lua/vehicle/extensions/' .. name:gsub('_', '/') .. '.lua'
    local text = S.files[path]
    if not text then error('no extension ' .. name) end
    local m = assert(loadstring(text, '@' .. path))()
    S.extensions[name] = m
    _G[name] = m
  end,
  isExtensionLoaded = function(name) return S.extensions[name] ~= nil end,
}

---------------------------------------------------------------------------------------------------
-- physics

local function clamp(x, lo, hi) if x < lo then return lo elseif x > hi then return hi end return x end

local function step(h)
  local inp = S.inputs
  local fx, fy = forward()
  local lx, ly = -fy, fx                          -- left
  local u = S.vx * fx + S.vy * fy                 -- forward speed
  local lat = S.vx * lx + S.vy * ly               -- leftward speed
  local delta = clamp(inp.steering, -1, 1) * MAX_STEER
  local nf, nr = M_ * G * B_ / L_, M_ * G * A_ / L_
  -- longitudinal: engine through the clutch, brakes, drag
  local engaged = 1 - clamp(inp.clutch, 0, 1)
  local throttle = clamp(inp.throttle, 0, 1) * engaged
  local drive = 0
  if S.gear > 0 then drive = throttle * min(DRIVE_MAX, POWER / max(abs(u), 1))
  elseif S.gear < 0 then drive = -throttle * REVERSE_MAX end
  -- traction control (while electrics.values.tcs is not 0): the drive takes at most 60 % of the
  -- rear grip, so some is left for turning; without it all of the grip
  local tc = electrics.values.tcs ~= 0 and 0.6 or 1
  drive = clamp(drive, -tc * MU * nr, tc * MU * nr)
  -- the engine's speed: the wheels' through an engaged clutch in gear (at least idle speed), else
  -- free with the throttle; it follows with a lag
  local rpmTo = IDLE + clamp(inp.throttle, 0, 1) * (REDLINE - IDLE)
  if S.gear ~= 0 and engaged > 0.5 then rpmTo = max(IDLE, abs(u) * RPM_PER_MS) end
  S.rpm = S.rpm + (rpmTo - S.rpm) * min(1, h / RPM_LAG)
  if abs(rpmTo - S.rpm) < 1 then S.rpm = rpmTo end
  -- park locks the gearbox like a parking brake
  local park = max(clamp(inp.parkingbrake, 0, 1), S.mode == 'P' and S.gearboxModes and 1 or 0)
  local brake = clamp(inp.brake, 0, 1) * BRAKE_MAX + park * PARK_MAX
  brake = min(brake, MU * (nf + nr))
  local fLong = drive - DRAG * u * abs(u) - (abs(u) > 0.05 and ROLL * (u > 0 and 1 or -1) or 0)
  local stopping = false
  if abs(u) < 0.3 and brake > abs(drive) then stopping = true
  else fLong = fLong - brake * (u > 0 and 1 or u < 0 and -1 or 0) end
  -- lateral: bicycle-model slip angles with a grip limit per axle (friction circle at the rear)
  local ff, fr = 0, 0
  local speed = abs(u)
  if speed > 0.5 then
    local sgn = u > 0 and 1 or -1
    local af = delta - atan2(lat + A_ * S.r, speed) * sgn
    local ar = -atan2(lat - B_ * S.r, speed) * sgn
    ff = clamp(C_ * af, -MU * nf, MU * nf)
    local rearGrip = sqrt(max(0, (MU * nr) ^ 2 - drive * drive))
    fr = clamp(C_ * ar, -rearGrip, rearGrip)
  end
  local fLat = ff * cos(delta) + fr
  local torque = A_ * ff * cos(delta) - B_ * fr
  local ax = (fLong * fx + fLat * lx) / M_
  local ay = (fLong * fy + fLat * ly) / M_
  local rdot = torque / I_
  if S.accel and S.accel.left > 0 then
    ax, ay, rdot = ax + S.accel.x, ay + S.accel.y, rdot + S.accel.r
    S.accel.left = S.accel.left - h
  end
  S.vx, S.vy = S.vx + ax * h, S.vy + ay * h
  S.r = S.r + rdot * h
  if speed <= 0.5 then
    -- slow: the car turns as it rolls, it does not slide
    local nfx, nfy = forward()
    local along = S.vx * nfx + S.vy * nfy
    S.vx, S.vy = along * nfx, along * nfy
    S.r = along * math.tan(delta) / L_
  end
  if stopping then
    local nfx, nfy = forward()
    local along = S.vx * nfx + S.vy * nfy
    local dec = brake / M_ * h
    if abs(along) <= dec then S.vx, S.vy = 0, 0 S.r = 0
    else along = along - dec * (along > 0 and 1 or -1) S.vx, S.vy = along * nfx, along * nfy end
  end
  S.x, S.y = S.x + S.vx * h, S.y + S.vy * h
  S.yaw = S.yaw + S.r * h
end

-- Runs the physics for `dt` seconds in fixed sub-steps.
function S.physics(dt)
  if not S.active then return end
  S.acc = S.acc + dt
  while S.acc >= STEP do
    step(STEP)
    S.acc = S.acc - STEP
    S.t = S.t + STEP
  end
end

---------------------------------------------------------------------------------------------------
-- scripted drivers

-- setDriver(kind, {speed, period, amplitude, steer}): "slalom", "curve", "stop", "start", "hold".
function S.setDriver(kind, p)
  S.driver = { kind = kind, p = p or {}, t = 0 }
end

local function drive(dt)
  local d = S.driver
  if not d then return end
  d.t = d.t + dt
  local fx, fy = forward()
  local u = S.vx * fx + S.vy * fy
  local p = d.p
  local want = p.speed or 0
  local steer = 0
  if d.kind == 'slalom' then
    steer = (p.amplitude or 0.15) * sin(2 * math.pi * d.t / (p.period or 4))
  elseif d.kind == 'curve' then
    steer = p.steer or 0.08
  elseif d.kind == 'stop' then
    want = 0
  elseif d.kind == 'hold' then
    want = 0
  end
  local inp = S.inputs
  inp.steering = steer
  if d.kind == 'stop' or d.kind == 'hold' then
    inp.throttle, inp.brake = 0, 1
  elseif d.kind == 'start' then
    inp.throttle, inp.brake = 1, 0
    if u >= want and want > 0 then inp.throttle = 0 end
  else
    inp.throttle = clamp((want - u) * 0.5, 0, 1)
    inp.brake = clamp((u - want) * 0.3, 0, 1)
  end
  S.gear, S.mode = 1, 'D'
end

-- One frame of the vehicle's own context: the driver, the extensions' updateGFX, the physics
-- (scripts before or after it), and the electrics the extensions read.
function S.frame(dt, scriptsAfterPhysics)
  drive(dt)
  local e = electrics.values
  local function scripts()
    e.steering_input, e.throttle, e.brake = S.inputs.steering, S.inputs.throttle, S.inputs.brake
    e.parkingbrake, e.clutch, e.gearIndex, e.gear = S.inputs.parkingbrake, S.inputs.clutch, S.gear, S.mode
    e.gear = S.gearboxModes and S.mode or nil
    e.wheelspeed = sqrt(S.vx * S.vx + S.vy * S.vy)
    e.rpm = S.rpm
    for name, m in pairs(S.extensions) do
      if type(m.updateGFX) == 'function' then
        local ok, err = pcall(m.updateGFX, dt)
        if not ok then S.outbox[#S.outbox + 1] = '--vehicle error: ' .. name .. ': ' .. tostring(err) end
      end
    end
  end
  if scriptsAfterPhysics then S.physics(dt) scripts() else scripts() S.physics(dt) end
  -- the arcade gearbox shifts by itself: braking to a stop in drive puts it into reverse
  if S.gearboxBehavior == 'arcade' and S.gearboxModes and S.mode == 'D' and S.inputs.brake > 0.5
    and S.inputs.throttle < 0.05 and sqrt(S.vx * S.vx + S.vy * S.vy) < 0.3 then
    S.mode, S.gear = 'R', -1
  end
end

-- The code the vehicle queued for the game engine since the last call, joined by NUL bytes.
function S.takeOutbox()
  local out = table.concat(S.outbox, '\0')
  S.outbox = {}
  return out
end

-- A reset puts the car as it spawned: at rest, inputs 0, in drive, its aids on and its engine
-- starting again.
function S.reset()
  S.vx, S.vy, S.r, S.accel = 0, 0, 0, nil
  for k in pairs(S.inputs) do S.inputs[k] = 0 end
  S.gear, S.mode, S.rpm, S.gearboxBehavior = 1, 'D', 0, 'arcade'
  electrics.values.tcs, electrics.values.rpm = 1, 0
  for _, m in pairs(S.extensions) do if type(m.onReset) == 'function' then pcall(m.onReset) end end
end
