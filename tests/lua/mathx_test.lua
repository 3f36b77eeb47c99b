-- mathx: rotations the game's way, the jitter buffer under virtual time (a sender and a network
-- played by the test, a receiver whose clock has another origin), drawing ahead, and the
-- correction law, alone and in a closed loop.
local X = require('drovelin/mathx')

local function near(t, got, want, eps, what)
  if math.abs(got - want) > eps then
    error(string.format('%s: got %.6f, want %.6f (+-%g)', what, got, want, eps), 2)
  end
end

local function nearVec(t, got, want, eps, what)
  for i = 1, #want do near(t, got[i], want[i], eps, what .. '[' .. i .. ']') end
end

-- Rodrigues: v turned by the rotation vector r.
local function turnVec(v, r)
  local a = X.len(r)
  if a < 1e-12 then return v end
  local k = X.scale(r, 1 / a)
  local c, s = math.cos(a), math.sin(a)
  local kv = X.cross(k, v)
  local kd = X.dot(k, v)
  return { v[1] * c + kv[1] * s + k[1] * kd * (1 - c), v[2] * c + kv[2] * s + k[2] * kd * (1 - c),
    v[3] * c + kv[3] * s + k[3] * kd * (1 - c) }
end

-- A yaw of `a` radians the game's way (turning left about world up).
local function yawQ(a) return X.qFromRotVec({ 0, 0, a }) end

-- The sender: a path p(t), v(t) and a yaw; states every `interval` of its game time.
local function straight(v0, acc)
  return function(t) return { v0 * t + acc * t * t / 2, 0, 0 }, { v0 + acc * t, 0, 0 } end
end

-- Plays a sender and a network into a buffer at 60 frames a second. `net(i)` gives the delay
-- of packet i (nil: lost). The receiver's real time is the sender's plus `offset`. Calls
-- `each(now, senderNow)` after every frame. Returns the buffer.
local function run(opts)
  local buf = X.newBuffer()
  local path = opts.path
  local interval = opts.interval or 1 / 30
  local offset = opts.offset or 1000
  local packets, i = {}, 0
  local frame, dt = 0, 1 / 60
  local senderNow = 0
  local nextSend = 0
  while senderNow < opts.seconds do
    frame = frame + 1
    senderNow = frame * dt
    while nextSend <= senderNow and (not opts.stopAt or nextSend < opts.stopAt) do
      i = i + 1
      local d = opts.net(i)
      if d then
        local p, v = path(nextSend)
        packets[#packets + 1] = { arrival = nextSend + d + offset,
          s = { tim = nextSend, lag = 0, pos = p, vel = v, rot = yawQ(0), rvel = { 0, 0, 0 } } }
      end
      nextSend = nextSend + interval
    end
    local now = senderNow + offset
    table.sort(packets, function(a, b) return a.arrival < b.arrival end)
    while packets[1] and packets[1].arrival <= now do
      local pk = table.remove(packets, 1)
      buf:push(pk.s, opts.quantised and now or pk.arrival, frame, false)
    end
    buf:advance(now)
    buf:advanceMoment(dt, dt, 1, false)
    if opts.each then opts.each(buf, now, senderNow) end
  end
  return buf
end

return {
  { 'rotations: bases, turns and the rotation error agree, up to a half turn', function(t)
    nearVec(t, X.rotate({ 0, 0, 0, 1 }, { 0, -1, 0 }), { 0, -1, 0 }, 1e-12, 'identity')
    -- a quarter yaw to the left turns forward (0, -1, 0) to (1, 0, 0)
    nearVec(t, X.basis(yawQ(math.pi / 2)).f, { 1, 0, 0 }, 1e-9, 'quarter yaw')
    t.cases({
      { 'small yaw', { 0, 0, 0.1 } }, { 'tiny', { 1e-5, -2e-5, 0 } }, { 'roll', { 0.7, 0, 0 } },
      { 'mixed', { 0.3, -0.4, 1.2 } }, { 'almost half', { 0, 0, 3.13 } }, { 'half', { 0, 3.14159, 0 } },
      { 'half oblique', { 3.14159 / math.sqrt(2), 3.14159 / math.sqrt(2), 0 } },
    }, function(row)
      local base = X.qnorm({ 0.1, -0.2, 0.3, 0.9 })
      local r = row[2]
      local q = X.qTurn(base, r)
      local b0, b1 = X.basis(base), X.basis(q)
      nearVec(t, b1.f, turnVec(b0.f, r), 1e-6, 'forward turned')
      nearVec(t, b1.u, turnVec(b0.u, r), 1e-6, 'up turned')
      -- and back into the car's own frame
      nearVec(t, X.unrotate(q, b1.f), { 0, -1, 0 }, 1e-6, 'forward in the car frame')
      nearVec(t, X.unrotate(q, b1.u), { 0, 0, 1 }, 1e-6, 'up in the car frame')
      local e = X.rotationError(b0, b1)
      -- a half turn has two equal answers
      if X.len(r) > 3.1 and X.dot(e, r) < 0 then e = X.scale(e, -1) end
      nearVec(t, e, r, 2e-4, 'rotation error')
    end)
  end },

  { 'packets every 33 ms without jitter are drawn about 0.043 s behind the fastest packet', function(t)
    local buf = run({ path = straight(20, 0), seconds = 6, net = function() return 0.05 end })
    near(t, buf.interval, 1 / 30, 1e-6, 'send interval')
    near(t, buf.jitter, 0, 1e-9, 'jitter')
    near(t, buf.delay, 1 / 30 + 0.010, 1e-6, 'delay')
    -- the newest packet that can have arrived was sent 0.05 s ago
    local now = 6 + 1000
    local fastest = now - 1000 - 0.05
    near(t, buf:playoutMoment(), fastest - 0.0433, 0.002, 'playout moment')
    near(t, buf.moment, fastest - 0.0433, 0.003, 'moment drawn')
    -- the horizon draws it ahead by as much: at 20 m/s, the position follows
    local s = buf:sample(buf.moment + 0.1, 0.1)
    near(t, s.pos[1], 20 * (buf.moment + 0.1), 1e-6, 'sampled position')
  end },

  { 'jitter, delay and the playout clock adapt to a jittery network with loss', function(t)
    local seed = 7
    local function rnd()
      seed = (seed * 1103515245 + 12345) % 2147483648
      return seed / 2147483648
    end
    local buf = run({ path = straight(25, 0), seconds = 10,
      net = function() if rnd() < 0.02 then return nil end return 0.035 + rnd() * 0.030 end })
    -- floor about 35 ms, jitter the 90th percentile of 0..30 ms
    near(t, buf.floor - 1000, 0.035, 0.003, 'floor')
    near(t, buf.jitter, 0.027, 0.004, 'jitter')
    near(t, buf.delay, 1 / 30 + buf.jitter + 0.010, 1e-9, 'delay')
  end },

  { 'the playout clock slews at gap x 1.0 per second over at most 0.1 s of a frame, within 8 %', function(t)
    t.cases({
      -- {name, clock offset from its target, frame length, expected change beyond the frame}
      { 'small gap', 0.01, 1 / 60, 0.01 * (1 / 60) },
      { 'large gap limited', 0.2, 1 / 60, 0.08 / 60 },
      { 'behind, negative', -0.2, 1 / 60, -0.08 / 60 },
      { 'a long frame counts 0.1 s', 0.2, 0.3, 0.008 },
      { 'further than 0.5 s jumps', 0.6, 1 / 60, 0.6 },
    }, function(row)
      local buf = X.newBuffer()
      buf:push({ tim = 0, lag = 0, pos = { 0, 0, 0 }, vel = { 0, 0, 0 } }, 10, 1)
      buf:advance(10)
      local target0 = 10 - buf.floor - buf.delay
      t.eq(buf.clock, target0, 'first advance jumps to the target')
      buf.clock = target0 - row[2]
      local before = buf.clock
      buf:advance(10 + row[3])
      near(t, buf.clock - before - row[3], row[4], 1e-9, 'correction')
    end)
  end },

  { 'interpolation passes through both states with their velocities; long gaps go straight', function(t)
    local buf = X.newBuffer()
    local path = straight(10, 4)
    for _, tim in ipairs({ 0, 1 / 30, 2 / 30, 0.5 }) do
      local p, v = path(tim)
      buf:push({ tim = tim, lag = 0, pos = p, vel = v, rot = yawQ(tim), rvel = { 0, 0, 1 } }, tim + 5, tim * 60)
    end
    for _, tim in ipairs({ 0, 0.01, 1 / 30, 0.05 }) do
      local s = buf:sample(tim, 0)
      local p, v = path(tim)
      nearVec(t, s.pos, p, 1e-9, 'position at ' .. tim)
      nearVec(t, s.vel, v, 1e-9, 'velocity at ' .. tim)
      nearVec(t, X.basis(s.rot).f, X.basis(yawQ(tim)).f, 1e-9, 'heading at ' .. tim)
    end
    -- 2/30 .. 0.5 is longer than 0.3 s: a straight line at the average velocity
    local s = buf:sample(0.3, 0)
    local p0, p1 = path(2 / 30), path(0.5)
    local v = (p1[1] - p0[1]) / (0.5 - 2 / 30)
    near(t, s.pos[1], p0[1] + v * (0.3 - 2 / 30), 1e-9, 'straight line')
    near(t, s.vel[1], v, 1e-9, 'average velocity')
  end },

  { 'packets stopping: acceleration for 0.2 s past the horizon, speed 0.05 s more, fade, hold at 0.5 s', function(t)
    local buf = X.newBuffer()
    local path = straight(10, 3)
    for k = 0, 9 do
      local tim = k / 30
      local p, v = path(tim)
      buf:push({ tim = tim, lag = 0, pos = p, vel = v }, tim + 5, k)
    end
    local last = 9 / 30
    local H = 0.1
    local p0, v0 = path(last)
    local function expect(e)
      local ta = math.min(e, H + 0.2)
      local pos = p0[1] + v0[1] * ta + 3 * ta * ta / 2
      local v = v0[1] + 3 * ta
      local tr = math.max(0, math.min(e, H + 0.25) - ta)
      pos = pos + v * tr
      local tf = math.max(0, math.min(e, H + 0.5) - (H + 0.25))
      pos = pos + v * 0.2 * (1 - math.exp(-tf / 0.2))
      local vel = e >= H + 0.5 and 0 or v * math.exp(-tf / 0.2)
      return pos, vel
    end
    t.cases({ { 0.05 }, { 0.3 }, { 0.32 }, { 0.35 }, { 0.45 }, { 0.62 }, { 0.9 }, { 3 } }, function(row)
      local s = buf:sample(last + row[1], H)
      local pos, vel = expect(row[1])
      near(t, s.pos[1], pos, 1e-9, 'position')
      near(t, s.vel[1], vel, 1e-9, 'velocity')
      near(t, s.acc[1], row[1] < H + 0.2 and 3 or 0, 1e-9, 'acceleration')
      near(t, s.late, math.max(0, row[1] - H), 1e-12, 'late')
    end)
    -- it holds: the same place from 0.5 s past the horizon on
    near(t, buf:sample(last + 0.62, H).pos[1], buf:sample(last + 5, H).pos[1], 1e-9, 'held')
    -- braking hard: the acceleration stops when the car would, and never drives it backwards
    local b2 = X.newBuffer()
    for k = 0, 4 do
      b2:push({ tim = k / 30, lag = 0, pos = { 2 * k / 30 - 10 * (k / 30) ^ 2 / 2, 0, 0 }, vel = { 2 - 10 * k / 30, 0, 0 } },
        k / 30 + 5, k)
    end
    local v4 = 2 - 10 * 4 / 30
    local stop = b2:sample(4 / 30 + 0.25, 0.1)
    near(t, stop.vel[1], 0, 1e-9, 'stopped')
    near(t, stop.pos[1], b2.states[5].pos[1] + v4 * v4 / 20, 1e-9, 'stopping distance')
  end },

  { 'a 4 m jump over 0.03 s is never interpolated: old path until the jump, then the new one', function(t)
    local buf = X.newBuffer()
    local times = { 0, 0.03, 0.06, 0.09, 0.12 }
    for k, tim in ipairs(times) do
      local x = 20 * tim + (k >= 4 and 4 or 0)
      buf:push({ tim = tim, lag = 0, pos = { x, 0, 0 }, vel = { 20, 0, 0 } }, tim + 5, k)
    end
    t.eq({ buf.states[3].jump, buf.states[4].jump, buf.states[5].jump }, { false, true, false }, 'jump marks')
    -- between the state before the jump and the jump: on the old path
    near(t, buf:sample(0.075, 0.05).pos[1], 20 * 0.075, 1e-9, 'old path')
    -- at and after the jump: the new path, interpolated normally
    near(t, buf:sample(0.09, 0.05).pos[1], 20 * 0.09 + 4, 1e-9, 'at the jump')
    near(t, buf:sample(0.105, 0.05).pos[1], 20 * 0.105 + 4, 1e-9, 'after the jump')
    -- the same 4 m spread over 0.2 s is within 3 m + 10 m/s x span: no jump
    local b2 = X.newBuffer()
    b2:push({ tim = 0, lag = 0, pos = { 0, 0, 0 }, vel = { 20, 0, 0 } }, 5, 1)
    b2:push({ tim = 0.2, lag = 0, pos = { 8, 0, 0 }, vel = { 20, 0, 0 } }, 5.2, 2)
    t.eq(b2.states[2].jump, false, 'explained by the span')
    -- the path drawn starts from the jump's state from its time on
    t.eq({ buf:lastJump(0.085) == nil, buf:lastJump(0.09) == buf.states[4], buf:lastJump(5) == buf.states[4] },
      { true, true, true }, 'the last jump drawn from')
  end },

  { 'inputs are read 0.025 s ahead of the pose; a moving horizon scales the motion it samples', function(t)
    local buf = X.newBuffer()
    local path = straight(10, 3)
    for k = 0, 3 do
      local tim = k / 30
      local p, v = path(tim)
      -- steering ramps with the sender's time; the gear changes at the third state
      buf:push({ tim = tim, lag = 0, pos = p, vel = v, rot = yawQ(tim), rvel = { 0, 0, 1 },
        inputs = { s = 3 * tim, t = 0.5, g = k < 2 and 1 or 2 } }, tim + 5, k)
    end
    t.cases({
      -- {case, sampled at, steering, gear}
      { 'between states', 0.01, 3 * 0.035, 1 },
      { 'the gear of the nearer state ahead', 0.05, 3 * 0.075, 2 },
      { 'the lead reaches past the newest state', 0.09, 0.3, 2 },
      { 'before the first state', -0.1, 0, 1 },
      { 'after the newest state', 0.2, 0.3, 2 },
    }, function(row)
      local s = buf:sample(row[2], 0)
      near(t, s.inputs.s, row[3], 1e-9, 'steering')
      t.eq({ s.inputs.t, s.inputs.g }, { 0.5, row[4] }, 'throttle and gear')
    end)
    t.cases({
      -- {case, sampled at, 1 + the horizon's speed}
      { 'between states, growing', 0.05, 1.1 }, { 'between states, shrinking', 0.05, 0.9 },
      { 'after the newest state, growing', 0.15, 1.1 },
    }, function(row)
      local still, moving = buf:sample(row[2], 0.1), buf:sample(row[2], 0.1, row[3])
      nearVec(t, moving.pos, still.pos, 1e-12, 'position')
      nearVec(t, moving.vel, X.scale(still.vel, row[3]), 1e-9, 'velocity')
      nearVec(t, moving.rvel, X.scale(still.rvel, row[3]), 1e-9, 'angular velocity')
      nearVec(t, moving.acc, X.scale(still.acc, row[3] * row[3]), 1e-9, 'acceleration')
      t.ok(X.len(still.acc) > 1 and X.len(still.rvel) > 0.5, 'motion to scale')
    end)
  end },

  { 'drawing ahead: 100 ms round trips give 0.1 s plus the delay near, less further away, 0.5 s at most', function(t)
    local delay = 1 / 30 + 0.010
    local lat = X.latency(0.1, 0.1)
    near(t, lat, 0.1, 1e-12, 'latency')
    t.cases({
      { 'near', 30, 0.1 + delay }, { 'at 40 m', 40, 0.1 + delay },
      { 'half way', 70, 0.025 + 0.5 * (0.1 + delay - 0.025) }, { 'far', 150, 0.025 },
    }, function(row)
      near(t, X.horizonAsked(lat, delay, X.drawShare(row[2])), row[3], 1e-12, 'horizon asked')
    end)
    near(t, X.horizonAsked(X.latency(0.9, 0.8), delay, 1), 0.5, 1e-12, 'at most 0.5 s')
    t.eq({ X.latency(nil, 0.2), X.latency(0.2, 0), X.latency(nil, nil) }, { 0.2, 0.2, 0 }, 'unknown round trips')
    -- how near two cars come within 2.0 s, both going on as they go
    t.cases({
      -- {case, p, v, q, w, closest}
      { 'head on', { 0, 0, 0 }, { 0, 0, 0 }, { 60, 0, 0 }, { -15, 0, 0 }, 30 },
      { 'passing by', { 0, 0, 0 }, { 0, 0, 0 }, { 60, 10, 0 }, { -40, 0, 0 }, 10 },
      { 'moving apart: now', { 0, 0, 0 }, { -5, 0, 0 }, { 60, 0, 0 }, { 15, 0, 0 }, 60 },
      { 'side by side', { 0, 0, 0 }, { 20, 0, 0 }, { 60, 0, 0 }, { 20, 0, 0 }, 60 },
      { 'closest after 2.0 s: at 2.0 s', { 0, 0, 0 }, { 0, 0, 0 }, { 100, 0, 0 }, { -10, 0, 0 }, 80 },
      { 'one velocity unknown', { 0, 0, 0 }, nil, { 60, 0, 0 }, { -15, 0, 0 }, 30 },
      { 'the other unknown', { 0, 0, 0 }, { 15, 0, 0 }, { 60, 0, 0 }, nil, 30 },
    }, function(row)
      near(t, X.closestApproach(row[2], row[3], row[4], row[5], 2.0), row[6], 1e-9, 'closest approach')
    end)
    -- the horizon moves there at most 10 % faster than the clock, its speed changing by 0.25/s
    local buf = X.newBuffer()
    local asked = 0.1 + delay
    local prevSpeed, fastest = 0, 0
    for _ = 1, 60 * 6 do
      local _, speed = buf:advanceHorizon(asked, 1 / 60)
      fastest = math.max(fastest, speed)
      t.ok(math.abs(speed - prevSpeed) <= 0.25 / 60 + 1e-12, 'speed change')
      prevSpeed = speed
    end
    t.ok(fastest <= 0.1 + 1e-12, 'at most 10 % faster')
    near(t, buf.horizon, asked, 1e-3, 'reached')
  end },

  { 'the moment drawn follows this game\'s time: it waits out a pause and catches up gently', function(t)
    local buf = X.newBuffer()
    for k = 0, 300 do buf:push({ tim = k / 30, lag = 0, pos = { 0, 0, 0 }, vel = { 0, 0, 0 } }, k / 30 + 100, k) end
    buf:advance(105)
    buf:advanceMoment(0, 0, 1, false)
    local m0 = buf.moment
    -- a short pause: the moment waits, and then drifts back at most 25 % faster than the game
    for _ = 1, 30 do buf:advanceMoment(0, 1 / 60, 1, true) end
    t.eq(buf.moment, m0, 'waited')
    local now = 105
    local prev = buf.moment
    for _ = 1, 120 do
      now = now + 1 / 60
      buf:advance(now)
      buf:advanceMoment(1 / 60, 1 / 60, 1, false)
      t.ok(buf.moment - prev <= 1.25 / 60 + 1e-9, 'at most 25 % faster')
      t.ok(buf.moment <= buf:playoutMoment() + 1e-12, 'never past the playout moment')
      prev = buf.moment
    end
    -- a pause longer than 1.0 s jumps
    for _ = 1, 90 do buf:advanceMoment(0, 1 / 60, 1, true) end
    now = now + 1.5
    buf:advance(now)
    buf:advanceMoment(1 / 60, 1 / 60, 1, false)
    near(t, buf.moment, buf:playoutMoment(), 1e-9, 'jumped after the pause')
  end },

  { 'the drawn copy beats the newest packet on a jittery network with loss (slalom)', function(t)
    local seed = 11
    local function rnd()
      seed = (seed * 1103515245 + 12345) % 2147483648
      return seed / 2147483648
    end
    -- a 20 m/s slalom: x forward, y a sine of 4 m with a 4 s period
    local w = 2 * math.pi / 4
    local function slalom(tm)
      return { 20 * tm, 4 * math.sin(w * tm), 0 }, { 20, 4 * w * math.cos(w * tm), 0 }
    end
    local errCopy, errNewest, n = 0, 0, 0
    local latency = 0.05
    run({ path = slalom, seconds = 20, quantised = true,
      net = function() if rnd() < 0.02 then return nil end return 0.035 + rnd() * 0.030 end,
      each = function(buf, _, senderNow)
        if senderNow < 3 or not buf.moment then return end
        local H = buf:advanceHorizon(X.horizonAsked(latency, buf.delay, 1), 1 / 60)
        local s = buf:sample(buf.moment + H, H)
        local truth = slalom(senderNow)
        local newest = buf:newest()
        local dx, dy = s.pos[1] - truth[1], s.pos[2] - truth[2]
        local nx, ny = newest.pos[1] - truth[1], newest.pos[2] - truth[2]
        errCopy = errCopy + dx * dx + dy * dy
        errNewest = errNewest + nx * nx + ny * ny
        n = n + 1
      end })
    local rmsCopy, rmsNewest = math.sqrt(errCopy / n), math.sqrt(errNewest / n)
    print(string.format('      slalom 20 m/s: drawn copy RMS %.3f m, newest packet as it is %.3f m', rmsCopy, rmsNewest))
    t.ok(rmsCopy < rmsNewest / 2, string.format('copy %.3f m below half the newest packet %.3f m', rmsCopy, rmsNewest))
  end },

  { 'the correction law: gains, limits, feed-forward and integrals', function(t)
    local basis = X.basis(yawQ(0))   -- forward (0, -1, 0), right (-1, 0, 0)... f x u
    local function cur(p, v) return { pos = p, vel = v or { 0, 0, 0 }, f = basis.f, u = basis.u, r = basis.r, w = { 0, 0, 0 } } end
    local function tgt(p, v, extra)
      local g = { pos = p, vel = v or { 0, 0, 0 }, f = basis.f, u = basis.u, r = basis.r, w = { 0, 0, 0 } }
      for k, x in pairs(extra or {}) do g[k] = x end
      return g
    end
    t.cases({
      -- {name, target, share, expected linear acceleration (first step, dt 1e-6)}
      { 'on target', tgt({ 0, 0, 0 }, { 5, 0, 0 }), 1, { 0, 0, 0 } },
      { 'half a metre off', tgt({ 0.5, 0, 0 }, { 5, 0, 0 }), 1, { 12.5, 0, 0 } },
      { 'a velocity error', tgt({ 0, 0, 0 }, { 5, 0.5, 0 }), 1, { 0, 5, 0 } },
      { 'far off: 15 m/s^2', tgt({ 10, 0, 0 }, { 5, 0, 0 }), 1, { 15, 0, 0 } },
      { 'while touching: 15 x 0.2', tgt({ 10, 0, 0 }, { 5, 0, 0 }), 0.2, { 3, 0, 0 } },
      { 'vertical: 6 m/s^2, not scaled', tgt({ 0, 0, 10 }, { 5, 0, 0 }), 0.2, { 0, 0, 6 } },
      { 'speeding up forward', tgt({ 0, 0, 0 }, { 5, 0, 0 }, { acc = { 0, -2, 0 }, dir = 1 }), 1, { 0, -2, 0 } },
      { 'speeding up, unknown direction', tgt({ 0, 0, 0 }, { 5, 0, 0 }, { acc = { 0, -2, 0 } }), 1, { 0, -2, 0 } },
      { 'speeding up, sender in reverse', tgt({ 0, 0, 0 }, { 5, 0, 0 }, { acc = { 0, -2, 0 }, dir = -1 }), 1, { 0, 0, 0 } },
      { 'in gear: no feed-forward', tgt({ 0, 0, 0 }, { 5, 0, 0 }, { acc = { 0, -2, 0 }, inGear = true }), 1, { 0, 0, 0 } },
      { 'sideways: no feed-forward', tgt({ 0, 0, 0 }, { 5, 0, 0 }, { acc = { 3, 0, 0 }, dir = 1 }), 1, { 0, 0, 0 } },
    }, function(row)
      local out = X.controlStep(X.newController(), cur({ 0, 0, 0 }, { 5, 0, 0 }), row[2], row[3], 1e-6)
      -- a velocity error alone is limited to 15 m/s^2 too
      local want = row[4]
      local l = math.sqrt(want[1] ^ 2 + want[2] ^ 2)
      if l > 15 * row[3] then want = { want[1] * 15 * row[3] / l, want[2] * 15 * row[3] / l, want[3] } end
      nearVec(t, out.lin, want, 1e-4, 'linear')
    end)
    -- yaw: a target turned 0.1 rad to the left about up asks 70 x 0.1 about up
    local turned = X.basis(yawQ(0.1))
    local c = X.newController()
    local out = X.controlStep(c, cur({ 0, 0, 0 }), { pos = { 0, 0, 0 }, vel = { 5, 0, 0 }, f = turned.f, u = turned.u,
      r = turned.r, w = { 0, 0, 0 } }, 1, 1e-6)
    nearVec(t, out.ang, { 0, 0, 7 }, 1e-4, 'yaw')
    local rolled = X.basis(X.qTurn(yawQ(0), { 0.1, 0, 0 }))
    out = X.controlStep(X.newController(), cur({ 0, 0, 0 }), { pos = { 0, 0, 0 }, vel = { 5, 0, 0 }, f = rolled.f,
      u = rolled.u, r = rolled.r, w = { 0, 0, 0 } }, 1, 1e-6)
    nearVec(t, out.ang, { 1.4, 0, 0 }, 1e-4, 'tilt')
    out = X.controlStep(X.newController(), cur({ 0, 0, 0 }), { pos = { 0, 0, 0 }, vel = { 5, 0, 0 }, f = rolled.f,
      u = rolled.u, r = rolled.r, w = { 0, 0, 10 } }, 0.5, 1e-6)
    near(t, X.len(out.ang), 12.5, 1e-9, 'angular limit 25 x share')
    -- integrals: 1 m off for a long time saturates at 8 m/s^2 extra; nothing builds while s < 1
    c = X.newController()
    for _ = 1, 600 do X.controlStep(c, cur({ 0, 0, 0 }), tgt({ 1, 0, 0 }, { 5, 0, 0 }), 1, 1 / 60) end
    t.eq(math.abs(c.iR) + math.abs(c.iF), 1, 'saturated')
    local c2 = X.newController()
    for _ = 1, 60 do X.controlStep(c2, cur({ 0, 0, 0 }), tgt({ 1, 0, 0 }, { 5, 0, 0 }), 0.5, 1 / 60) end
    t.eq({ c2.iF, c2.iR }, { 0, 0 }, 'held while touching')
    -- at rest close to the target they fade with 0.5 s
    for _ = 1, 30 do X.controlStep(c, cur({ 0, 0, 0 }), tgt({ 0.05, 0, 0 }), 1, 1 / 60) end
    near(t, math.abs(c.iR) + math.abs(c.iF), math.exp(-1), 0.01, 'faded')
  end },

  { 'the correction law in a closed loop makes up for tyres that give 80 % of a curve', function(t)
    -- a body whose own tyres give 80 % of the path's acceleration; the controller adds the rest
    local function drive(withControl)
      local turn, speed = 0.4, 20          -- a 50 m radius at 20 m/s
      local R = speed / turn
      local pos, vel, yaw, yawRate = { 1.0, 0, 0 }, { 0, -speed, 0 }, 0, 0
      local c = X.newController()
      local dt = 1 / 60
      local worst, last = 0, 0
      for k = 0, 60 * 10 do
        local tm = k * dt
        local h = turn * tm
        local b = X.basis(yawQ(h))
        -- the target moves along its forward (sin h, -cos h) at 20 m/s, turning left
        local tp = { R * (1 - math.cos(h)), -R * math.sin(h), 0 }
        local tv = { speed * b.f[1], speed * b.f[2], 0 }
        local ta = { speed * turn * math.cos(h), speed * turn * math.sin(h), 0 }
        -- the error at this instant, before the step moves the body to the next one
        last = X.len(X.sub(pos, tp))
        if tm > 3 then worst = math.max(worst, last) end
        local lin, ang = { 0, 0, 0 }, { 0, 0, 0 }
        if withControl then
          local cb = X.basis(yawQ(yaw))
          local out = X.controlStep(c, { pos = pos, vel = vel, f = cb.f, u = cb.u, r = cb.r, w = { 0, 0, yawRate } },
            { pos = tp, vel = tv, acc = ta, f = b.f, u = b.u, r = b.r, w = { 0, 0, turn }, dir = 1 }, 1, dt)
          lin, ang = out.lin, out.ang
        end
        for j = 1, 3 do
          vel[j] = vel[j] + (0.8 * ta[j] + lin[j]) * dt
          pos[j] = pos[j] + vel[j] * dt
        end
        yawRate = yawRate + (0.8 * (turn - yawRate) * 2 + ang[3]) * dt
        yaw = yaw + yawRate * dt
      end
      return worst, last
    end
    local worst, last = drive(true)
    local open = drive(false)
    print(string.format('      curve: largest error after 3 s %.3f m, last %.3f m; without correction %.1f m', worst, last, open))
    t.ok(open > 5, 'the tyres alone drift off')
    t.ok(worst < 0.1, string.format('largest error after 3 s %.3f m', worst))
    t.ok(last < 0.02, string.format('error at the end %.3f m', last))
  end },

  { 'pose timing: poses of the previous frame give a lag of one frame, reached at one frame per second', function(t)
    -- a car at 20 m/s along x, frames alternating in length; the pose read in a frame moved by
    -- the previous frame's length ("previous") or by this frame's ("current")
    t.cases({
      { 'previous', 'previous', 20, 1 },
      { 'current', 'current', 20, 0 },
      { 'too slow to tell', 'previous', 2, nil },
    }, function(row)
      local pt = X.newPoseTiming()
      pt.lag = 0.5
      local x, prevDt, counted = 0, nil, 0
      local lastPos, lastVel
      for i = 1, 200 do
        local dt = (i % 2 == 0) and 0.015 or 0.018
        local moved = row[2] == 'previous' and (prevDt or dt) or dt
        x = x + row[3] * moved
        local p, v = { x, 0, 0 }, { row[3], 0, 0 }
        if lastPos and prevDt and X.poseTimingSample(pt, lastPos, p, lastVel, v, dt, prevDt) then
          counted = counted + 1
        end
        lastPos, lastVel, prevDt = p, v, dt
      end
      if row[4] == nil then
        t.eq(counted, 0, 'samples below 3 m/s')
        t.eq(pt.decision, nil, 'no decision')
        t.eq(X.poseTimingStep(pt, 1), 0.5, 'the lag stays')
        return
      end
      t.eq(pt.decision, row[2], 'decision')
      -- one frame per second at most: half a frame takes 0.5 s
      near(t, X.poseTimingStep(pt, 0.25), 0.5 + (row[4] - 0.5) / 2, 1e-9, 'a quarter second')
      near(t, X.poseTimingStep(pt, 0.25), row[4], 1e-9, 'half a second')
      near(t, X.poseTimingStep(pt, 1), row[4], 1e-9, 'holds there')
    end)
    -- a jump (a teleport) and frames of equal length are no samples
    local pt = X.newPoseTiming()
    t.ok(not X.poseTimingSample(pt, { 0, 0, 0 }, { 4, 0, 0 }, { 20, 0, 0 }, { 20, 0, 0 }, 0.015, 0.018), 'teleport')
    t.ok(not X.poseTimingSample(pt, { 0, 0, 0 }, { 0.3, 0, 0 }, { 20, 0, 0 }, { 20, 0, 0 }, 0.015, 0.0151), 'equal frames')
    t.ok(X.poseTimingSample(pt, { 0, 0, 0 }, { 0.3, 0, 0 }, { 20, 0, 0 }, { 20, 0, 0 }, 0.015, 0.018), 'a sample')
  end },

  { 'own rate: smoothed game time per real time, stalls left out, wobble within 5 % counts as 1', function(t)
    local o = X.newOwnRate()
    for _ = 1, 60 do t.eq(X.ownRateStep(o, 1 / 60 * 1.03, 1 / 60), 1, 'wobble') end
    -- a stall frame does not count; the game then runs faster for a while
    t.eq(X.ownRateStep(o, 0.04, 0.3), 1, 'the stall frame')
    local r, r0 = nil, o.rate
    for _ = 1, 6 do r = X.ownRateStep(o, 0.03, 1 / 60) end
    -- 0.1 s at 1.8 times real time, smoothed over 0.3 s (1/18 of the way a frame)
    near(t, r, 1.8 + (r0 - 1.8) * (1 - 1 / 18) ^ 6, 1e-9, 'catching up')
    t.ok(r > 1.05, 'beyond the wobble')
    for _ = 1, 120 do r = X.ownRateStep(o, 1 / 60, 1 / 60) end
    t.eq(r, 1, 'back to 1')
  end },
  { 'boxes: the 15 separating axes, the margin, a box carried to a new pose', function(t)
    local I = { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }
    local function turned(rx, ry)
      local b = X.basis(X.qmul(X.qFromRotVec({ rx, 0, 0 }), X.qFromRotVec({ 0, ry, 0 })))
      return { b.r, b.f, b.u }
    end
    local yaw45 = X.basis(X.qFromRotVec({ 0, 0, math.pi / 4 }))
    -- only the six face normals: what a check without the edge axes would say
    local function facesOnly(P, Q)
      local d = X.sub(Q.c, P.c)
      for _, L in ipairs({ P.a[1], P.a[2], P.a[3], Q.a[1], Q.a[2], Q.a[3] }) do
        local r = 0
        for k = 1, 3 do r = r + P.h[k] * math.abs(X.dot(P.a[k], L)) + Q.h[k] * math.abs(X.dot(Q.a[k], L)) end
        if math.abs(X.dot(d, L)) > r then return false end
      end
      return true
    end
    local A = { c = { 0, 0, 0 }, a = I, h = { 1, 1, 1 } }
    t.cases({
      -- {case, the other box's centre, its axes, margin, overlap?}
      { 'apart along x', { 2.5, 0, 0 }, I, 0, false },
      { 'faces overlapping', { 1.9, 0, 0 }, I, 0, true },
      { '0.1 m apart', { 2.1, 0, 0 }, I, 0, false },
      { '0.1 m apart, each grown by 0.05 m', { 2.1, 0, 0 }, I, 0.05, true },
      { 'turned 45 degrees, its corner inside', { 2.3, 0, 0 }, { yaw45.r, yaw45.f, yaw45.u }, 0, true },
      { 'turned 45 degrees, its corner outside', { 2.5, 0, 0 }, { yaw45.r, yaw45.f, yaw45.u }, 0, false },
      { 'edge past edge: only a cross product parts them', { 1.7, 0.1, 2.6 }, turned(math.pi / 4, math.pi / 4), 0, false },
      { 'the same, moved into the other', { 1.2, 0.1, 2.0 }, turned(math.pi / 4, math.pi / 4), 0, true },
    }, function(row)
      local B = { c = row[2], a = row[3], h = { 1, 1, 1 } }
      t.eq(X.boxesOverlap(A, B, row[4]), row[5], 'overlap')
      t.eq(X.boxesOverlap(B, A, row[4]), row[5], 'overlap, the other way round')
    end)
    -- the edge case is one that the face normals alone would call a touch
    t.ok(facesOnly(A, { c = { 1.7, 0.1, 2.6 }, a = turned(math.pi / 4, math.pi / 4), h = { 1, 1, 1 } }), 'faces do not part them')
    -- a box 1 m ahead of a car's reference point, the car turned by 90 degrees and moved
    local box = { c = { 0, -1, 0.5 }, a = I, h = { 0.9, 2.3, 0.7 } }
    local to = X.qFromRotVec({ 0, 0, math.pi / 2 })
    local moved = X.boxMoved(box, { 0, 0, 0 }, { 0, 0, 0, 1 }, { 10, 5, 0 }, to)
    local fwd = X.basis(to).f
    nearVec(t, moved.c, { 10 + fwd[1], 5 + fwd[2], 0.5 }, 1e-6, 'centre')
    nearVec(t, moved.a[2], X.rotate(X.qFromRotVec(X.rotBetween({ 0, 0, 0, 1 }, to)), I[2]), 1e-6, 'axis')
    t.eq(math.abs(X.dot(moved.a[2], fwd)), 1, 'the box axis that pointed ahead points ahead', 1e-6)
  end },

  { 'crash record: share 0.2 during the touch and the settle time, back to 1 over 0.5 s', function(t)
    t.cases({
      -- {latency, buffer delay, horizon, settle time}
      { 0.05, 0.1, 0.025, 0.4 },      -- short: at least 0.4 s
      { 0.3, 0.2, 0.1, 0.65 },        -- 0.3 + (0.2 - 0.1) + 0.25
      { 0.2, 0.05, 0.3, 0.45 },       -- a horizon beyond the buffer makes up all of it
      { 1.0, 0.5, 0.0, 1.5 },         -- long: at most 1.5 s
    }, function(row)
      t.eq(X.settleTime(row[1], row[2], row[3]), row[4], 'settle time', 1e-9)
    end)
    local c = X.newCrash()
    local dt = 0.1
    local function step(touching) return X.crashStep(c, touching, dt, 0.6) end
    t.eq({ step(false) }, { 1, false }, 'no crash')
    t.eq({ step(true) }, { 0.2, true }, 'a touch starts a crash')
    t.eq({ step(true) }, { 0.2, false }, 'touching on: the same crash')
    -- parted: 0.2 for the settle time (0.6 s), then a ramp of 0.5 s
    local shares = {}
    for i = 1, 12 do shares[i] = (step(false)) end
    t.eq(shares, { 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.36, 0.52, 0.68, 0.84, 1, 1 }, 'settle and ramp', 1e-9)
    -- a touch in the ramp goes back to 0.2 in the same crash; one after it starts a new crash
    for _ = 1, 8 do step(false) end
    t.eq({ step(false) }, { 1, false }, 'over')
    for _ = 1, 7 do step(false) end
    step(true)
    for _ = 1, 7 do step(false) end
    local s, started = step(true)
    t.eq({ s, started }, { 0.2, false }, 'a touch during the ramp')
    t.eq(X.crashTeleportDistance(5), 20, 'slow: 20 m')
    t.eq(X.crashTeleportDistance(30), 30, 'fast: 1 s of travel')
  end },
  { 'the first moment starts behind by the loading stall not made up, within the states held', function(t)
    t.cases({
      -- {case, first state pushed, behind, the first moment against the playout moment (nil: the oldest state)}
      { 'no stall', 0, nil, 0 },
      { '0.2 s not made up', 0, 0.2, -0.2 },
      { 'never before the oldest state', 290, 0.5, nil },
      { 'beyond 3.0 s: at the playout moment', 0, 3.5, 0 },
    }, function(row)
      local buf = X.newBuffer()
      for k = row[2], 300 do buf:push({ tim = k / 30, lag = 0, pos = { 0, 0, 0 }, vel = { 0, 0, 0 } }, k / 30 + 100, k) end
      buf:advance(110.05)
      local m = buf:advanceMoment(1 / 60, 1 / 60, 1, false, row[3])
      local want = row[4] and buf:playoutMoment() + row[4] or buf.states[1].tim
      near(t, m, want, 1e-9, 'first moment')
      if row[4] == nil then t.ok(want > buf:playoutMoment() - 0.5, 'the oldest state is nearer than the stall') end
      -- only the first: after a long pause the moment jumps to the playout moment
      for _ = 1, 90 do buf:advanceMoment(0, 1 / 60, 1, true) end
      near(t, buf:advanceMoment(1 / 60, 1 / 60, 1, false, row[3]), buf:playoutMoment(), 1e-9, 'a later start')
    end)
  end },
}
