-- Maths of vehicle synchronisation, pure script with no game calls (loaded by the game-engine and
-- the vehicle contexts): vectors as plain numbers, the game's rotation quaternions and bases, the
-- rotation error between two bases, the adaptive jitter buffer that plays other players' motion
-- states out on a clock of the sender's real time, the correction law that pushes a remote
-- copy towards its target, and the oriented boxes and crash record of contacts between cars.
--
-- Rotations: a quaternion (x, y, z, w) rotates a vector the game's way, v' = q* v q. A basis is
-- forward f = rotate((0, -1, 0)), up u = rotate((0, 0, 1)) made perpendicular to f, right = f x u.
-- Angular velocities and rotation errors are world-frame rotation vectors (axis x angle).

local X = {}

local sqrt, abs, min, max, floor, exp, acos, sin, cos, huge =
  math.sqrt, math.abs, math.min, math.max, math.floor, math.exp, math.acos, math.sin, math.cos, math.huge
local sort = table.sort

---------------------------------------------------------------------------------------------------
-- vectors {x, y, z}

function X.v3(x, y, z) return { x or 0, y or 0, z or 0 } end
function X.dot(a, b) return a[1] * b[1] + a[2] * b[2] + a[3] * b[3] end
function X.len(a) return sqrt(a[1] * a[1] + a[2] * a[2] + a[3] * a[3]) end
function X.cross(a, b)
  return { a[2] * b[3] - a[3] * b[2], a[3] * b[1] - a[1] * b[3], a[1] * b[2] - a[2] * b[1] }
end
function X.sub(a, b) return { a[1] - b[1], a[2] - b[2], a[3] - b[3] } end
function X.add(a, b) return { a[1] + b[1], a[2] + b[2], a[3] + b[3] } end
function X.scale(a, s) return { a[1] * s, a[2] * s, a[3] * s } end
function X.clamp(x, lo, hi) if x < lo then return lo elseif x > hi then return hi end return x end

local function clamp(x, lo, hi) if x < lo then return lo elseif x > hi then return hi end return x end

---------------------------------------------------------------------------------------------------
-- quaternions {x, y, z, w}, the game's way

-- q1 * q2 (Hamilton product).
function X.qmul(a, b)
  local ax, ay, az, aw = a[1], a[2], a[3], a[4]
  local bx, by, bz, bw = b[1], b[2], b[3], b[4]
  return {
    aw * bx + ax * bw + ay * bz - az * by,
    aw * by - ax * bz + ay * bw + az * bx,
    aw * bz + ax * by - ay * bx + az * bw,
    aw * bw - ax * bx - ay * by - az * bz,
  }
end

function X.qnorm(q)
  local l = sqrt(q[1] * q[1] + q[2] * q[2] + q[3] * q[3] + q[4] * q[4])
  if l < 1e-12 then return { 0, 0, 0, 1 } end
  return { q[1] / l, q[2] / l, q[3] / l, q[4] / l }
end

-- v' = q* v q.
function X.rotate(q, v)
  -- for a unit q = (u, w), q* v q is the standard rotation by the conjugate: axis -u
  local ux, uy, uz, w = -q[1], -q[2], -q[3], q[4]
  local vx, vy, vz = v[1], v[2], v[3]
  -- t = 2 u x v; v' = v + w t + u x t
  local tx, ty, tz = 2 * (uy * vz - uz * vy), 2 * (uz * vx - ux * vz), 2 * (ux * vy - uy * vx)
  return { vx + w * tx + (uy * tz - uz * ty), vy + w * ty + (uz * tx - ux * tz), vz + w * tz + (ux * ty - uy * tx) }
end

-- The inverse of rotate: a world vector in the frame of the rotation q, v = q v' q*.
function X.unrotate(q, v)
  return X.rotate({ -q[1], -q[2], -q[3], q[4] }, v)
end

-- The game quaternion of a world rotation by the rotation vector r (axis x angle).
function X.qFromRotVec(r)
  local a = X.len(r)
  if a < 1e-12 then return { -r[1] / 2, -r[2] / 2, -r[3] / 2, 1 } end
  local s = sin(a / 2) / a
  return { -r[1] * s, -r[2] * s, -r[3] * s, cos(a / 2) }
end

-- q turned further by the world rotation r.
function X.qTurn(q, r)
  return X.qnorm(X.qmul(q, X.qFromRotVec(r)))
end

-- The basis {f, u, r} of a rotation.
function X.basis(q)
  return X.basisFrom(X.rotate(q, { 0, -1, 0 }), X.rotate(q, { 0, 0, 1 }))
end

-- A basis from forward and up directions: up made perpendicular to forward, both normalised.
function X.basisFrom(f, u)
  local fl = X.len(f)
  if fl < 1e-9 then f, fl = { 0, -1, 0 }, 1 end
  f = { f[1] / fl, f[2] / fl, f[3] / fl }
  local d = X.dot(u, f)
  u = { u[1] - f[1] * d, u[2] - f[2] * d, u[3] - f[3] * d }
  local ul = X.len(u)
  if ul < 1e-9 then
    -- up along forward: any perpendicular will do
    u = abs(f[3]) < 0.9 and X.cross(X.cross(f, { 0, 0, 1 }), f) or X.cross(X.cross(f, { 1, 0, 0 }), f)
    ul = X.len(u)
  end
  u = { u[1] / ul, u[2] / ul, u[3] / ul }
  return { f = f, u = u, r = X.cross(f, u) }
end

-- The world rotation vector that turns basis a into basis b: R = f_b f_a' + u_b u_a' + r_b r_a'.
function X.rotationError(a, b)
  local R = {}
  for i = 1, 3 do
    R[i] = {}
    for j = 1, 3 do
      R[i][j] = b.f[i] * a.f[j] + b.u[i] * a.u[j] + b.r[i] * a.r[j]
    end
  end
  local tr = R[1][1] + R[2][2] + R[3][3]
  local angle = acos(clamp((tr - 1) / 2, -1, 1))
  local ax, ay, az = R[3][2] - R[2][3], R[1][3] - R[3][1], R[2][1] - R[1][2]
  if angle < 1e-4 then return { ax / 2, ay / 2, az / 2 } end
  local l = sqrt(ax * ax + ay * ay + az * az)
  if l > 1e-6 and angle < 3.14 then
    local s = angle / l
    return { ax * s, ay * s, az * s }
  end
  -- near 180 degrees: the axis from the diagonal, signs from the largest component's row
  local d = { sqrt(max(0, (R[1][1] + 1) / 2)), sqrt(max(0, (R[2][2] + 1) / 2)), sqrt(max(0, (R[3][3] + 1) / 2)) }
  local k = 1
  if d[2] > d[k] then k = 2 end
  if d[3] > d[k] then k = 3 end
  for i = 1, 3 do
    if i ~= k and (R[k][i] + R[i][k]) < 0 then d[i] = -d[i] end
  end
  local dl = sqrt(d[1] * d[1] + d[2] * d[2] + d[3] * d[3])
  return { d[1] / dl * angle, d[2] / dl * angle, d[3] / dl * angle }
end

-- The world rotation vector from rotation qa to qb.
function X.rotBetween(qa, qb)
  return X.rotationError(X.basis(qa), X.basis(qb))
end

---------------------------------------------------------------------------------------------------
-- the jitter buffer

X.buffer = {
  margin = 0.010, quantile = 0.90, minDelay = 0.0, maxDelay = 0.5,
  window = 8.0, windowSamples = 300, keepSamples = 4, statsInterval = 0.25,
  defaultInterval = 1 / 30, slew = 0.08, slewGain = 1.0, slewFrame = 0.1, resync = 0.5,
  predict = 0.025, horizonRate = 0.10, horizonAccel = 0.25, horizonGain = 1.0, inputLead = 0.025,
  extrapolateMax = 0.5, accelHold = 0.2, speedHold = 0.25, fade = 0.2,
  accelWindow = 0.1, accelMax = 30, spanMax = 0.3,
  jumpDist = 3.0, jumpSpeed = 10.0, jumpAngle = 0.5, jumpTurn = 3.0, jumpFast = 100,
  driftBehindGain = 0.3, driftBehindAccel = 0.1, driftBehindMax = 0.25,
  driftAheadGain = 1.0, driftAheadAccel = 0.05, driftAheadMax = 0.20,
  behindJump = 3.0, aheadJump = 0.3, pauseJump = 1.0, catchUp = 0.05,
  keepTime = 4.0, keepStates = 200, restart = 1.0, sampleRestart = 1.0,
  intervalMin = 0.004, intervalMax = 0.25, intervalStates = 13, intervalNeed = 3,
}

local B = {}
B.__index = B

-- A new buffer; `opts` overrides tunables of X.buffer.
function X.newBuffer(opts)
  local cfg = setmetatable({}, { __index = X.buffer })
  for k, v in pairs(opts or {}) do cfg[k] = v end
  return setmetatable({
    cfg = cfg,
    states = {},             -- in time order: {tim, lag, pos, vel, rot, rvel, inputs, jump}
    samples = {},            -- timing samples {value, at}
    frameSample = nil, frameId = nil,
    floor = nil, jitter = 0, interval = cfg.defaultInterval, delay = cfg.defaultInterval + cfg.margin,
    statsAt = -huge, newSamples = false,
    clock = nil,             -- the playout clock, in the sender's real time
    moment = nil,            -- the moment drawn, in the sender's game time
    driftSpeed = 0,
    horizon = cfg.predict, horizonSpeed = 0,
    lastNow = nil,
  }, B)
end

local function stateReal(s) return s.tim + (s.lag or 0) end

local function jumpBetween(cfg, a, b)
  local T = b.tim - a.tim
  if T <= 0 then return false end
  local ex = b.pos[1] - (a.pos[1] + (a.vel[1] + b.vel[1]) * T / 2)
  local ey = b.pos[2] - (a.pos[2] + (a.vel[2] + b.vel[2]) * T / 2)
  local ez = b.pos[3] - (a.pos[3] + (a.vel[3] + b.vel[3]) * T / 2)
  if sqrt(ex * ex + ey * ey + ez * ez) > cfg.jumpDist + cfg.jumpSpeed * T then return true end
  if T > cfg.spanMax then
    local dx, dy, dz = b.pos[1] - a.pos[1], b.pos[2] - a.pos[2], b.pos[3] - a.pos[3]
    if sqrt(dx * dx + dy * dy + dz * dz) / T > cfg.jumpFast then return true end
  end
  if a.rot and b.rot then
    local turn = X.rotBetween(a.rot, b.rot)
    local wx = (a.rvel and b.rvel) and (a.rvel[1] + b.rvel[1]) * T / 2 or 0
    local wy = (a.rvel and b.rvel) and (a.rvel[2] + b.rvel[2]) * T / 2 or 0
    local wz = (a.rvel and b.rvel) and (a.rvel[3] + b.rvel[3]) * T / 2 or 0
    local rx, ry, rz = turn[1] - wx, turn[2] - wy, turn[3] - wz
    if sqrt(rx * rx + ry * ry + rz * rz) > cfg.jumpAngle + cfg.jumpTurn * T then return true end
  end
  return false
end

-- Pushes a motion state {tim, lag, pos, vel, rot, rvel, inputs} (as the protocol reads it) that arrived at `arrival` (this
-- game's real time) during local frame `frame`; `tcp` marks a state that came by TCP.
function B:push(s, arrival, frame, tcp)
  local cfg = self.cfg
  local newest = self.states[#self.states]
  local untimed = s.tim == nil
  if untimed then s.tim = self:playoutMoment() or (newest and newest.tim) or 0 end
  -- a state more than 1.0 s older than the newest: the sender restarted
  if newest and s.tim < newest.tim - cfg.restart then self.states = {} end
  -- timing: only the fastest sample of a local frame counts
  local timed = not untimed and not (tcp and self.floor)
  if timed then
    local value = arrival - stateReal(s)
    if self.floor and value < self.floor - cfg.sampleRestart then
      self.samples, self.floor = {}, nil
    end
    if frame ~= nil and frame == self.frameId and self.frameSample then
      if value < self.frameSample.value then self.frameSample.value = value self.frameSample.at = arrival end
    else
      self.frameSample = { value = value, at = arrival }
      self.frameId = frame
      self.samples[#self.samples + 1] = self.frameSample
    end
    self.newSamples = true
    if not self.floor or value < self.floor then self.floor = value end
  end
  -- keep the states in time order; a duplicate time replaces
  local list = self.states
  local i = #list
  while i >= 1 and list[i].tim > s.tim do i = i - 1 end
  if i >= 1 and list[i].tim == s.tim then
    list[i] = s
  else
    table.insert(list, i + 1, s)
    i = i + 1
  end
  s.jump = list[i - 1] ~= nil and jumpBetween(cfg, list[i - 1], s) or false
  if list[i + 1] then list[i + 1].jump = jumpBetween(cfg, s, list[i + 1]) end
  -- keep 4 s of sender time, at most 200 states
  local last = list[#list].tim
  while #list > 2 and (list[1].tim < last - cfg.keepTime or #list > cfg.keepStates) do table.remove(list, 1) end
end

-- Forgets the path (a reset: never interpolate across it).
function B:clearPath()
  self.states = {}
end

function B:count() return #self.states end
function B:newest() return self.states[#self.states] end

local function quantile(sorted, q)
  local n = #sorted
  if n == 0 then return 0 end
  local idx = clamp(floor(q * (n - 1) + 0.5) + 1, 1, n)
  return sorted[idx]
end

-- Floor, jitter, send interval and delay, at most every 0.25 s when new samples came.
function B:statistics(now)
  local cfg = self.cfg
  if not self.newSamples or now - self.statsAt < cfg.statsInterval then return end
  self.statsAt, self.newSamples = now, false
  local s = self.samples
  while #s > cfg.keepSamples and (s[1].at < now - cfg.window or #s > cfg.windowSamples) do table.remove(s, 1) end
  local values = {}
  local fl = huge
  for i = 1, #s do
    values[i] = s[i].value
    if s[i].value < fl then fl = s[i].value end
  end
  if #values == 0 then return end
  sort(values)
  self.floor = fl
  self.jitter = quantile(values, cfg.quantile) - fl
  -- the median spacing of the last 13 states
  local list, spacings = self.states, {}
  for i = max(2, #list - cfg.intervalStates + 2), #list do
    local d = list[i].tim - list[i - 1].tim
    if d >= cfg.intervalMin and d <= cfg.intervalMax then spacings[#spacings + 1] = d end
  end
  if #spacings >= cfg.intervalNeed then
    sort(spacings)
    self.interval = spacings[floor((#spacings + 1) / 2)]
    if #spacings % 2 == 0 then self.interval = (spacings[#spacings / 2] + spacings[#spacings / 2 + 1]) / 2 end
  end
  self.delay = clamp(self.interval + self.jitter + cfg.margin, cfg.minDelay, cfg.maxDelay)
end

-- Advances the playout clock to `now` (this game's real time): towards now - floor - delay at a
-- gap x 1.0 per second over at most 0.1 s of the frame, limited to +-8 % of that time; jumps when
-- further off than 0.5 s or when time went back.
function B:advance(now)
  local cfg = self.cfg
  self:statistics(now)
  if not self.floor then return nil end
  local target = now - self.floor - self.delay
  local elapsed = self.lastNow and (now - self.lastNow) or 0
  self.lastNow = now
  if not self.clock or elapsed < 0 or abs(target - (self.clock + elapsed)) > cfg.resync then
    self.clock = target
    return self.clock
  end
  self.clock = self.clock + elapsed
  local e = min(elapsed, cfg.slewFrame)
  local limit = cfg.slew * e
  self.clock = self.clock + clamp((target - self.clock) * cfg.slewGain * e, -limit, limit)
  return self.clock
end

-- The sender's game time at the sender's real time `real`: interpolated between the states' real
-- times, at real-time speed beyond the ends.
function B:senderGameTime(real)
  local list = self.states
  local n = #list
  if n == 0 then return real end
  if real <= stateReal(list[1]) then return list[1].tim + (real - stateReal(list[1])) end
  if real >= stateReal(list[n]) then return list[n].tim + (real - stateReal(list[n])) end
  for i = n - 1, 1, -1 do
    local a = list[i]
    local ra = stateReal(a)
    if real >= ra then
      local b = list[i + 1]
      local rb = stateReal(b)
      if rb <= ra then return b.tim end
      return a.tim + (b.tim - a.tim) * (real - ra) / (rb - ra)
    end
  end
  return list[1].tim
end

-- The playout moment in the sender's game time.
function B:playoutMoment()
  if not self.clock then return nil end
  return self:senderGameTime(self.clock)
end

-- Advances the moment drawn by this game's own time `dtGame` towards the playout moment, with
-- the drift law; `ownRate` is this game's time per real time (above 1.05 while it catches up a
-- stall); `paused` holds it, and a pause longer than 1.0 s jumps it. The first moment starts
-- `behind` seconds before the playout moment (the part of the copy's loading stall that this game
-- has not made up), never before the oldest state, and at the playout moment beyond 3.0 s.
function B:advanceMoment(dtGame, dtReal, ownRate, paused, behind)
  local cfg = self.cfg
  local target = self:playoutMoment()
  if not target then return nil end
  if paused then
    self.pausedFor = (self.pausedFor or 0) + (dtReal or 0)
    return self.moment
  end
  if (self.pausedFor or 0) > cfg.pauseJump then self.moment = nil end
  self.pausedFor = 0
  if not self.moment then
    local m = target
    if not self.started and behind and behind > 0 and behind <= cfg.behindJump then
      m = target - behind
      local oldest = self.states[1]
      if oldest and oldest.tim and m < oldest.tim then m = min(oldest.tim, target) end
    end
    self.started = true
    self.moment, self.driftSpeed = m, 0
    return self.moment
  end
  self.moment = self.moment + dtGame
  local gap = target - self.moment
  if gap > cfg.behindJump or gap < -cfg.aheadJump then
    self.moment, self.driftSpeed = target, 0
    return self.moment
  end
  local gain, accel, most
  if gap >= 0 then
    gain, accel, most = cfg.driftBehindGain, cfg.driftBehindAccel, cfg.driftBehindMax
  else
    gain, accel, most = cfg.driftAheadGain, cfg.driftAheadAccel, cfg.driftAheadMax
  end
  local wanted = gap * gain
  local cap = sqrt(2 * accel * abs(gap))
  if abs(wanted) > cap then wanted = wanted > 0 and cap or -cap end
  wanted = clamp(wanted, -cfg.driftAheadMax, cfg.driftBehindMax)
  if wanted > 0 then wanted = min(wanted, most) end
  -- catching up a stall already runs this game faster: the drift adds only what that does not
  local extra = (ownRate or 1) - 1
  if extra > cfg.catchUp and wanted > 0 then wanted = max(0, wanted - extra) end
  local step = accel * dtGame
  self.driftSpeed = clamp(wanted, self.driftSpeed - step, self.driftSpeed + step)
  self.moment = self.moment + self.driftSpeed * dtGame
  if self.moment > target then self.moment = target end
  return self.moment
end

-- Moves the horizon towards `asked` (at least the prediction), at most 10 % faster or slower
-- than the clock, its speed changing by at most 0.25 per second, closing the gap by 1.0 per
-- second of it. Returns the horizon and its speed.
function B:advanceHorizon(asked, dt)
  local cfg = self.cfg
  asked = max(asked or cfg.predict, cfg.predict)
  local wanted = clamp((asked - self.horizon) * cfg.horizonGain, -cfg.horizonRate, cfg.horizonRate)
  local step = cfg.horizonAccel * dt
  self.horizonSpeed = clamp(wanted, self.horizonSpeed - step, self.horizonSpeed + step)
  self.horizon = self.horizon + self.horizonSpeed * dt
  if (self.horizonSpeed > 0 and self.horizon > asked) or (self.horizonSpeed < 0 and self.horizon < asked) then
    self.horizon, self.horizonSpeed = asked, 0
  end
  if self.horizon < cfg.predict then self.horizon = cfg.predict end
  return self.horizon, self.horizonSpeed
end

-- The last acceleration of the newest state: the change of the sent velocity over about 0.1 s;
-- none across a jump or a gap outside 0.004-0.25 s; none above 30 m/s^2.
local function lastAccel(cfg, list, n)
  local b = list[n]
  for i = n - 1, 1, -1 do
    if list[i + 1].jump then return 0, 0, 0 end
    local s = list[i]
    local T = b.tim - s.tim
    if T > cfg.intervalMax then return 0, 0, 0 end
    if T >= cfg.accelWindow - 1e-6 or i == 1 then
      if T < cfg.intervalMin then return 0, 0, 0 end
      local ax, ay, az = (b.vel[1] - s.vel[1]) / T, (b.vel[2] - s.vel[2]) / T, (b.vel[3] - s.vel[3]) / T
      if sqrt(ax * ax + ay * ay + az * az) > cfg.accelMax then return 0, 0, 0 end
      return ax, ay, az
    end
  end
  return 0, 0, 0
end

local function copyInputs(a)
  if not a then return nil end
  local o = {}
  for k, v in pairs(a) do o[k] = v end
  return o
end

-- Inputs between two states: numbers interpolated, gear and mode from the nearer state.
local function lerpInputs(a, b, k)
  if not a or not b then return copyInputs(a or b) end
  local o = {}
  for key, va in pairs(a) do
    local vb = b[key]
    if key == 'g' or key == 'm' then o[key] = (k < 0.5 or vb == nil) and va or vb
    elseif type(vb) == 'number' then o[key] = va + (vb - va) * k
    else o[key] = va end
  end
  for key, vb in pairs(b) do if o[key] == nil then o[key] = vb end end
  return o
end

-- The path at the sender's game time `t` (see B:sample), without the inputs.
local function sampleAt(self, t, planned)
  local cfg = self.cfg
  local list = self.states
  local n = #list
  if n == 0 then return nil end
  planned = planned or 0
  local first = list[1]
  if t <= first.tim then
    return { pos = { first.pos[1], first.pos[2], first.pos[3] }, vel = { first.vel[1], first.vel[2], first.vel[3] },
      acc = { 0, 0, 0 }, rot = first.rot, rvel = first.rvel or { 0, 0, 0 },
      late = 0, extrapolated = false, state = 1 }
  end
  -- the segment [a, b] with a.tim <= t < b.tim
  local i = n
  while i > 1 and list[i].tim > t do i = i - 1 end
  local a, b = list[i], list[i + 1]
  if b and not b.jump then
    local T = b.tim - a.tim
    local tau = t - a.tim
    local k = tau / T
    local out = { acc = {}, late = 0, extrapolated = false, state = i }
    if T > cfg.spanMax then
      -- a long gap: a straight line at the average velocity
      local pos, vel = {}, {}
      for j = 1, 3 do
        local v = (b.pos[j] - a.pos[j]) / T
        pos[j] = a.pos[j] + v * tau
        vel[j] = v
        out.acc[j] = 0
      end
      out.pos, out.vel = pos, vel
    else
      local pos, vel = {}, {}
      for j = 1, 3 do
        local acc = (b.vel[j] - a.vel[j]) / T
        local rest = b.pos[j] - (a.pos[j] + (a.vel[j] + b.vel[j]) * T / 2)
        pos[j] = a.pos[j] + a.vel[j] * tau + acc * tau * tau / 2 + rest * k
        vel[j] = a.vel[j] + acc * tau
        out.acc[j] = acc
      end
      out.pos, out.vel = pos, vel
    end
    if a.rot and b.rot then
      local w0 = a.rvel or { 0, 0, 0 }
      local w1 = b.rvel or w0
      local turn = X.rotBetween(a.rot, b.rot)
      local r, w = {}, {}
      for j = 1, 3 do
        if T > cfg.spanMax then
          r[j] = turn[j] * k
          w[j] = turn[j] / T
        else
          local dw = (w1[j] - w0[j]) / T
          local rest = turn[j] - (w0[j] + w1[j]) * T / 2
          r[j] = w0[j] * tau + dw * tau * tau / 2 + rest * k
          w[j] = w0[j] + dw * tau
        end
      end
      out.rot = X.qTurn(a.rot, r)
      out.rvel = w
    else
      out.rot, out.rvel = a.rot or b.rot, a.rvel or { 0, 0, 0 }
    end
    return out
  end
  -- after the newest state, or before a jump: on from state a
  local e = t - a.tim
  local late = max(0, e - planned)
  local ax, ay, az = 0, 0, 0
  if i == n or (b and b.jump) then ax, ay, az = lastAccel(cfg, list, i) end
  local v0 = a.vel
  -- the acceleration holds for 0.2 s beyond the planned horizon, shorter when it would stop the car
  local accUntil = planned + cfg.accelHold
  local speed = sqrt(v0[1] * v0[1] + v0[2] * v0[2] + v0[3] * v0[3])
  if speed > 1e-6 then
    local along = (ax * v0[1] + ay * v0[2] + az * v0[3]) / speed
    if along < 0 then accUntil = min(accUntil, speed / -along) end
  end
  local tAcc = max(0, min(e, accUntil))
  local p1 = { a.pos[1] + v0[1] * tAcc + ax * tAcc * tAcc / 2, a.pos[2] + v0[2] * tAcc + ay * tAcc * tAcc / 2,
    a.pos[3] + v0[3] * tAcc + az * tAcc * tAcc / 2 }
  local v1 = { v0[1] + ax * tAcc, v0[2] + ay * tAcc, v0[3] + az * tAcc }
  local accNow = e < accUntil and { ax, ay, az } or { 0, 0, 0 }
  -- then the last velocity until 0.25 s beyond the planned horizon
  local tRun = max(0, min(e, planned + cfg.speedHold) - tAcc)
  local pos = { p1[1] + v1[1] * tRun, p1[2] + v1[2] * tRun, p1[3] + v1[3] * tRun }
  local vel = { v1[1], v1[2], v1[3] }
  -- then the speed fades (time constant 0.2 s) and past 0.5 s beyond the planned horizon it holds
  local fadeStart = max(tAcc, planned + cfg.speedHold)
  local tFade = max(0, min(e, planned + cfg.extrapolateMax) - fadeStart)
  if tFade > 0 then
    local kf = cfg.fade * (1 - exp(-tFade / cfg.fade))
    for j = 1, 3 do pos[j] = pos[j] + v1[j] * kf end
    local f = exp(-tFade / cfg.fade)
    for j = 1, 3 do vel[j] = v1[j] * f end
  end
  if e >= planned + cfg.extrapolateMax then vel = { 0, 0, 0 } end
  local rot, rvel = a.rot, a.rvel or { 0, 0, 0 }
  if rot then
    local tr = min(e, planned + cfg.extrapolateMax)
    rot = X.qTurn(rot, { rvel[1] * tr, rvel[2] * tr, rvel[3] * tr })
    if e >= planned + cfg.extrapolateMax then rvel = { 0, 0, 0 } end
  end
  return { pos = pos, vel = vel, acc = accNow, rot = rot, rvel = rvel, late = late, extrapolated = true, state = i }
end

-- The driver's inputs at the sender's game time `t`: interpolated between two states (not across
-- a jump), else those of the state at or before `t` (the first state's before it).
function B:inputsAt(t)
  local list = self.states
  local n = #list
  if n == 0 then return nil end
  if t <= list[1].tim then return copyInputs(list[1].inputs) end
  local i = n
  while i > 1 and list[i].tim > t do i = i - 1 end
  local a, b = list[i], list[i + 1]
  if b and not b.jump then return lerpInputs(a.inputs, b.inputs, (t - a.tim) / (b.tim - a.tim)) end
  return copyInputs(a.inputs)
end

-- Samples the path at the sender's game time `t`; `planned` is the planned horizon (for how late
-- the sample is); `rate` is how fast the sample point moves against the clock (1 + the horizon's
-- speed while it moves): velocity and angular velocity are scaled by it and acceleration by its
-- square, so the target moves as the drawn path does. Inputs are read 0.025 s further ahead than
-- the pose. Returns {pos, vel, acc, rot, rvel, inputs, late, extrapolated, state} or nil.
function B:sample(t, planned, rate)
  local out = sampleAt(self, t, planned)
  if not out then return nil end
  out.inputs = self:inputsAt(t + self.cfg.inputLead)
  if rate and rate ~= 1 then
    local v, w, a, r2 = out.vel, out.rvel, out.acc, rate * rate
    out.vel = { v[1] * rate, v[2] * rate, v[3] * rate }
    out.rvel = { w[1] * rate, w[2] * rate, w[3] * rate }
    out.acc = { a[1] * r2, a[2] * r2, a[3] * r2 }
  end
  return out
end

-- The latest state marked as a jump at or before the sender's game time `t`, or nil: the path
-- drawn at `t` starts from it or from a state after it.
function B:lastJump(t)
  local list = self.states
  for i = #list, 1, -1 do
    local s = list[i]
    if s.jump and s.tim <= t then return s end
  end
  return nil
end

---------------------------------------------------------------------------------------------------
-- own vehicles' motion

-- A rate at the end of a frame from the average rate over it (`avg`, the change since the last
-- pose divided by the frame `dt`) and the previous frame's average (`prevAvg` over `prevDt`):
-- each average belongs to the middle of its frame, so half a frame of its change is added. Without
-- a previous average, the average itself.
function X.rateAtEnd(avg, prevAvg, dt, prevDt)
  if not prevAvg or not prevDt or prevDt <= 0 or not dt or dt <= 0 then return { avg[1], avg[2], avg[3] } end
  local k = dt / (dt + prevDt)
  return { avg[1] + (avg[1] - prevAvg[1]) * k, avg[2] + (avg[2] - prevAvg[2]) * k, avg[3] + (avg[3] - prevAvg[3]) * k }
end

---------------------------------------------------------------------------------------------------
-- pose timing: does a pose read now belong to this frame or to the previous one?

X.poseTiming = { samples = 60, minSpeed = 3, minFrameDiff = 0.0003, ramp = 1.0 }

-- A new estimate: `lag` in frames (0: poses are this frame's, 1: the previous frame's).
function X.newPoseTiming()
  return { lag = 0, decision = nil, n = 0, errCurrent = 0, errPrevious = 0 }
end

-- One vehicle's two last poses p0, p1 and game velocities v0, v1, with this frame's length and
-- the previous frame's. The time between the poses is the movement along the average velocity
-- divided by the squared speed; over 60 samples the squared errors against either frame length
-- are summed, and one less than a quarter of the other decides. Returns true when it counted.
function X.poseTimingSample(pt, p0, p1, v0, v1, dtCurrent, dtPrevious)
  local K = X.poseTiming
  if not (p0 and p1 and v0 and v1 and dtCurrent and dtPrevious) then return false end
  if abs(dtCurrent - dtPrevious) < K.minFrameDiff then return false end
  local ax, ay, az = (v0[1] + v1[1]) / 2, (v0[2] + v1[2]) / 2, (v0[3] + v1[3]) / 2
  local sq = ax * ax + ay * ay + az * az
  if sq < K.minSpeed * K.minSpeed then return false end
  local est = ((p1[1] - p0[1]) * ax + (p1[2] - p0[2]) * ay + (p1[3] - p0[3]) * az) / sq
  -- outside half the shorter to 1.5 times the longer frame: a teleport or a crash
  if est < 0.5 * min(dtCurrent, dtPrevious) or est > 1.5 * max(dtCurrent, dtPrevious) then return false end
  pt.errCurrent = pt.errCurrent + (est - dtCurrent) ^ 2
  pt.errPrevious = pt.errPrevious + (est - dtPrevious) ^ 2
  pt.n = pt.n + 1
  if pt.n >= K.samples then
    if pt.errCurrent < pt.errPrevious / 4 then pt.decision = 'current'
    elseif pt.errPrevious < pt.errCurrent / 4 then pt.decision = 'previous' end
    pt.n, pt.errCurrent, pt.errPrevious = 0, 0, 0
  end
  return true
end

-- Moves the pose lag towards the decision by at most one frame per second of `dt`.
function X.poseTimingStep(pt, dt)
  local want = pt.decision == 'previous' and 1 or pt.decision == 'current' and 0 or pt.lag
  local step = X.poseTiming.ramp * (dt or 0)
  pt.lag = clamp(want, pt.lag - step, pt.lag + step)
  return pt.lag
end

---------------------------------------------------------------------------------------------------
-- this game's own rate: its game time per real time, smoothed over 0.3 s; a frame of 0.25 s or
-- more is a stall and does not count; within 5 % of real time is wobble and counts as 1

X.ownRate = { smoothing = 0.3, stall = 0.25, wobble = 0.05 }

function X.newOwnRate() return { rate = 1 } end

-- `dtGame` and `dtReal`: how far this game's time and real time moved in this frame. Returns the
-- rate to use (1 within the wobble).
function X.ownRateStep(o, dtGame, dtReal)
  local K = X.ownRate
  if dtReal and dtReal > 0 and dtReal < K.stall and dtGame and dtGame >= 0 then
    local k = min(1, dtReal / K.smoothing)
    o.rate = o.rate + (dtGame / dtReal - o.rate) * k
  end
  if abs(o.rate - 1) <= K.wobble then return 1 end
  return o.rate
end

---------------------------------------------------------------------------------------------------
-- drawing ahead

X.draw = { near = 40, far = 100, predict = 0.025, furthest = 0.5, overhead = 0, ahead = 2.0 }

-- The least distance between two points going on at their velocities (p + v t and q + w t) over
-- t from 0 to `within` seconds.
function X.closestApproach(p, v, q, w, within)
  local dx, dy, dz = q[1] - p[1], q[2] - p[2], q[3] - p[3]
  local ux, uy, uz = 0, 0, 0
  if v and w then ux, uy, uz = w[1] - v[1], w[2] - v[2], w[3] - v[3]
  elseif v then ux, uy, uz = -v[1], -v[2], -v[3]
  elseif w then ux, uy, uz = w[1], w[2], w[3] end
  local uu = ux * ux + uy * uy + uz * uz
  local t = 0
  if uu > 1e-12 then t = clamp(-(dx * ux + dy * uy + dz * uz) / uu, 0, within or 0) end
  dx, dy, dz = dx + ux * t, dy + uy * t, dz + uz * t
  return sqrt(dx * dx + dy * dy + dz * dz)
end

-- The latency to draw ahead by: half of this game's and the sender's least round trips (either
-- unknown takes the other; both unknown: 0).
function X.latency(ownRtt, senderRtt)
  local a = type(ownRtt) == 'number' and ownRtt > 0 and ownRtt or nil
  local b = type(senderRtt) == 'number' and senderRtt > 0 and senderRtt or nil
  if a and b then return (a + b) / 2 end
  return a or b or 0
end

-- The share of drawing ahead at distance `d`: 1 within 40 m, 0 beyond 100 m, linear between.
function X.drawShare(d)
  if d <= X.draw.near then return 1 end
  if d >= X.draw.far then return 0 end
  return (X.draw.far - d) / (X.draw.far - X.draw.near)
end

-- The horizon asked: predict + share x max(0, min(latency + delay + overhead, 0.5) - predict).
function X.horizonAsked(latency, delay, share)
  local p = X.draw.predict
  return p + share * max(0, min(latency + delay + X.draw.overhead, X.draw.furthest) - p)
end

---------------------------------------------------------------------------------------------------
-- contacts: oriented boxes and the crash record

-- A box: centre c, unit axes a[1..3], half extents h[1..3].
local boxEps = 1e-9

-- Whether axis L parts boxes P and Q (centres `t` apart), each grown by margin m.
local function separates(L, t, P, Q, m)
  local d = abs(L[1] * t[1] + L[2] * t[2] + L[3] * t[3])
  local r = 0
  for k = 1, 3 do
    local a, b = P.a[k], Q.a[k]
    r = r + (P.h[k] + m) * abs(a[1] * L[1] + a[2] * L[2] + a[3] * L[3])
      + (Q.h[k] + m) * abs(b[1] * L[1] + b[2] * L[2] + b[3] * L[3])
  end
  return d > r
end

local scratchT, scratchL = { 0, 0, 0 }, { 0, 0, 0 }

-- Whether two boxes overlap, each grown by `margin`: they do unless one of the 15 separating axes
-- (the six face normals and the nine cross products of their edges) parts them.
function X.boxesOverlap(P, Q, margin)
  margin = margin or 0
  local t, L = scratchT, scratchL
  t[1], t[2], t[3] = Q.c[1] - P.c[1], Q.c[2] - P.c[2], Q.c[3] - P.c[3]
  for i = 1, 3 do
    if separates(P.a[i], t, P, Q, margin) or separates(Q.a[i], t, P, Q, margin) then return false end
  end
  for i = 1, 3 do
    local ea = P.a[i]
    for j = 1, 3 do
      local eb = Q.a[j]
      L[1], L[2], L[3] = ea[2] * eb[3] - ea[3] * eb[2], ea[3] * eb[1] - ea[1] * eb[3], ea[1] * eb[2] - ea[2] * eb[1]
      -- parallel edges give no axis of their own: a face normal covers them
      if L[1] * L[1] + L[2] * L[2] + L[3] * L[3] > boxEps and separates(L, t, P, Q, margin) then return false end
    end
  end
  return true
end

-- The box `box` carried along when its car moves from (fromPos, fromRot) to (toPos, toRot).
function X.boxMoved(box, fromPos, fromRot, toPos, toRot)
  -- the world rotation from the old pose to the new one, applied to the centre's offset and axes
  local r = X.rotBetween(fromRot, toRot)
  local q = X.qFromRotVec(r)
  local function turn(v) return X.rotate(q, v) end
  local off = turn(X.sub(box.c, fromPos))
  return { c = X.add(toPos, off), a = { turn(box.a[1]), turn(box.a[2]), turn(box.a[3]) }, h = box.h }
end

X.crash = { share = 0.2, settleExtra = 0.25, settleMin = 0.4, settleMax = 1.5, ramp = 0.5,
  touchRange = 15, margin = 0, damageWithin = 0.3, teleportDist = 20, teleportTravel = 1.0 }

-- The settle time after a touch: how long until the sender's packets can show the crash, the
-- latency plus the part of the jitter buffer that the horizon does not make up, plus 0.25 s,
-- within 0.4 to 1.5 s.
function X.settleTime(latency, delay, horizon)
  local C = X.crash
  return clamp(latency + max(0, delay - horizon) + C.settleExtra, C.settleMin, C.settleMax)
end

-- A crash record: nil until the first touch.
function X.newCrash() return { active = false, after = 0 } end

-- One frame of a crash record: `touching` whether the copy touches a car now, `dt` the frame
-- time, `settle` the settle time. Returns the correction share (0.2 during the touch and the
-- settle time after it, then back to 1 over 0.5 s) and whether a crash started this frame.
function X.crashStep(c, touching, dt, settle)
  local C = X.crash
  if touching then
    local started = not c.active
    c.active, c.after = true, 0
    return C.share, started
  end
  if not c.active then return 1, false end
  c.after = c.after + dt
  if c.after <= settle then return C.share, false end
  local k = (c.after - settle) / C.ramp
  if k >= 1 then
    c.active, c.after = false, 0
    return 1, false
  end
  return C.share + (1 - C.share) * k, false
end

-- In a crash (share below 1) a copy is teleported only beyond max(20 m, 1.0 s of travel).
function X.crashTeleportDistance(speed)
  return max(X.crash.teleportDist, X.crash.teleportTravel * speed)
end

---------------------------------------------------------------------------------------------------
-- the correction law

X.control = {
  kp = 25, kv = 10, kpz = 4, kvz = 4, ffGain = 1.0, hLimit = 15, vLimit = 6,
  yaw = 70, yawRate = 16, tilt = 14, tiltRate = 7, angLimit = 25,
  posI = 8, posIRange = 1.5, headI = 6, headIRange = 0.15, restSpeed = 0.3, restPos = 0.1, restAngle = 0.05,
  fadeTime = 0.5,
}

-- A new controller state (integrals).
function X.newController()
  return { iF = 0, iR = 0, iH = 0 }
end

function X.resetController(c)
  c.iF, c.iR, c.iH = 0, 0, 0
end

-- One step of the correction law. `cur` = {pos, vel, f, u, r, w}; `tgt` = {pos, vel, acc (or
-- nil), f, u, r, w, dir (1, -1 or 0; nil counts 1), inGear}; `s` the share; `dt` the frame time.
-- Writes the linear and angular accelerations into `out` (out.lin, out.ang) and returns it.
function X.controlStep(c, cur, tgt, s, dt, out)
  local K = X.control
  out = out or { lin = { 0, 0, 0 }, ang = { 0, 0, 0 } }
  local tv = tgt.vel
  local atRest = sqrt(tv[1] * tv[1] + tv[2] * tv[2] + tv[3] * tv[3]) < K.restSpeed
  local fade = exp(-dt / K.fadeTime)
  if atRest then c.iF, c.iR, c.iH = c.iF * fade, c.iR * fade, c.iH * fade end
  local ex, ey, ez = tgt.pos[1] - cur.pos[1], tgt.pos[2] - cur.pos[2], tgt.pos[3] - cur.pos[3]
  local vx, vy, vz = tv[1] - cur.vel[1], tv[2] - cur.vel[2], tv[3] - cur.vel[3]
  local f, r, u = cur.f, cur.r, cur.u
  -- feed-forward of the forward acceleration, only when speeding up in the sender's direction
  local hx, hy = K.kp * ex + K.kv * vx, K.kp * ey + K.kv * vy
  if tgt.acc then
    local af = tgt.acc[1] * f[1] + tgt.acc[2] * f[2] + tgt.acc[3] * f[3]
    local d = tgt.dir
    if d == nil then d = 1 end
    if af * d > 0 and not tgt.inGear then
      hx, hy = hx + f[1] * af * K.ffGain, hy + f[2] * af * K.ffGain
    end
  end
  -- position integrals along f and r
  local epLen = sqrt(ex * ex + ey * ey + ez * ez)
  if not (atRest and epLen < K.restPos) and s >= 1 and epLen < K.posIRange then
    c.iF = clamp(c.iF + (ex * f[1] + ey * f[2] + ez * f[3]) * dt, -1, 1)
    c.iR = clamp(c.iR + (ex * r[1] + ey * r[2] + ez * r[3]) * dt, -1, 1)
  end
  hx = hx + (f[1] * c.iF + r[1] * c.iR) * K.posI
  hy = hy + (f[2] * c.iF + r[2] * c.iR) * K.posI
  local hl = sqrt(hx * hx + hy * hy)
  local hmax = K.hLimit * s
  if hl > hmax then
    local k = hl > 0 and hmax / hl or 0
    hx, hy = hx * k, hy * k
  end
  local az = clamp(K.kpz * ez + K.kvz * vz, -K.vLimit, K.vLimit)
  out.lin[1], out.lin[2], out.lin[3] = hx, hy, az
  -- angular: yaw about the copy's up axis, tilt the rest
  local e = X.rotationError(cur, tgt)
  local w = tgt.w or { 0, 0, 0 }
  local cw = cur.w or { 0, 0, 0 }
  local ewx, ewy, ewz = w[1] - cw[1], w[2] - cw[2], w[3] - cw[3]
  local eu = e[1] * u[1] + e[2] * u[2] + e[3] * u[3]
  local wu = ewx * u[1] + ewy * u[2] + ewz * u[3]
  local ax, ay, azz = 0, 0, 0
  for j = 1, 3 do
    local yawE, yawW = u[j] * eu, u[j] * wu
    local tiltE = e[j] - yawE
    local tiltW = (j == 1 and ewx or j == 2 and ewy or ewz) - yawW
    local v = K.yaw * yawE + K.yawRate * yawW + K.tilt * tiltE + K.tiltRate * tiltW
    if j == 1 then ax = v elseif j == 2 then ay = v else azz = v end
  end
  -- heading integral
  if not (atRest and abs(eu) < K.restAngle) and s >= 1 and abs(eu) < K.headIRange then
    c.iH = clamp(c.iH + eu * dt, -1, 1)
  end
  ax, ay, azz = ax + u[1] * K.headI * c.iH, ay + u[2] * K.headI * c.iH, azz + u[3] * K.headI * c.iH
  local al = sqrt(ax * ax + ay * ay + azz * azz)
  local amax = K.angLimit * s
  if al > amax then
    local k = al > 0 and amax / al or 0
    ax, ay, azz = ax * k, ay * k, azz * k
  end
  out.ang[1], out.ang[2], out.ang[3] = ax, ay, azz
  return out
end

-- Spots for the player's car at a spawn point, pure script: three lanes 4.5 m apart (the spawn
-- lane, then right, then left) and rows 8 m apart behind the spawn point, numbered lane first
-- (spot 0 is the spawn point itself, 1 beside it on the right, 2 on the left, 3 behind spot 0, ...).
-- A spot is taken by a car whose middle is within 1.8 m of the spot's middle sideways and 3.6 m
-- ahead or behind; a car not yet in the game counts with a rough 5.2 by 5.2 m footprint.
-- Reached as mathx.spots.

local S = {}

S.laneWidth, S.rowLength = 4.5, 8.0
S.sideways, S.lengthways = 1.8, 3.6
S.roughFootprint = 5.2
S.count = 64                -- spots a request describes
S.reach = 22 * 8 + 4.5 + 15 -- cars farther from the spawn point than this take no spot (195.5 m)
S.coordinateLimit = 100000  -- no position beyond this on any axis

local LANES = { 0, 1, -1 }  -- spawn lane, right, left (in lane widths to the right)

-- The frame of a spawn point: its position and the car's basis there (from the game's rotation).
function S.frame(pos, rot)
  local b = X.basis(rot or { 0, 0, 0, 1 })
  return { pos = { pos[1], pos[2], pos[3] }, rot = rot or { 0, 0, 0, 1 }, f = b.f, r = b.r, u = b.u }
end

-- Sideways (right) and lengthways (forward) offsets of spot n from the spawn point.
function S.offsets(n)
  local lane = LANES[n % 3 + 1]
  local row = math.floor(n / 3)
  return lane * S.laneWidth, -row * S.rowLength
end

-- The world position of spot n in frame fr.
function S.position(fr, n)
  local side, ahead = S.offsets(n)
  return { fr.pos[1] + fr.r[1] * side + fr.f[1] * ahead, fr.pos[2] + fr.r[2] * side + fr.f[2] * ahead,
    fr.pos[3] + fr.r[3] * side + fr.f[3] * ahead }
end

-- Does a car at `p` (its middle) take spot n? `rough`: a car not yet in the game (5.2 m square).
function S.takes(fr, n, p, rough)
  local c = S.position(fr, n)
  local d = { p[1] - c[1], p[2] - c[2], p[3] - c[3] }
  local side, ahead = math.abs(X.dot(d, fr.r)), math.abs(X.dot(d, fr.f))
  local grow = rough and S.roughFootprint / 2 or 0
  return side <= S.sideways + grow and ahead <= S.lengthways + grow
end

-- The spots among the first 64 taken by `cars` ({pos, rough}), plus the spots in `tried`, in
-- ascending order.
function S.taken(fr, cars, tried)
  local set = {}
  for _, n in ipairs(tried or {}) do set[n] = true end
  for _, car in ipairs(cars) do
    local p = car.pos
    local dx, dy, dz = p[1] - fr.pos[1], p[2] - fr.pos[2], p[3] - fr.pos[3]
    if math.sqrt(dx * dx + dy * dy + dz * dz) <= S.reach then
      for n = 0, S.count - 1 do
        if not set[n] and S.takes(fr, n, p, car.rough) then set[n] = true end
      end
    end
  end
  local out = {}
  for n = 0, S.count - 1 do if set[n] then out[#out + 1] = n end end
  for n in pairs(set) do if n >= S.count then out[#out + 1] = n end end
  table.sort(out)
  return out
end

-- The first spot not in the ascending list `taken`.
function S.firstFree(taken)
  local n = 0
  for _, t in ipairs(taken) do
    if t == n then n = n + 1 elseif t > n then break end
  end
  return n
end

-- The server's answer as a spot, or nil when it counts as no answer: not a whole number from
-- 0, or a spot that would put the car beyond the coordinate limit.
function S.checkAnswer(fr, spot)
  if type(spot) ~= 'number' or spot ~= spot or spot < 0 or spot ~= math.floor(spot) or spot >= 2 ^ 31 then
    return nil
  end
  local p = S.position(fr, spot)
  for i = 1, 3 do
    local a = math.abs(p[i])
    if a ~= a or a > S.coordinateLimit then return nil end
  end
  return spot
end

X.spots = S

return X
