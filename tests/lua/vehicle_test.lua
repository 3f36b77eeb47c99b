-- drovelin_vehicle in a scripted vehicle context: what the own role reports to the game engine
-- (and that it is plain code of numbers and tables), and how the remote role drives the copy.
local function context()
  local c = { toGE = {}, accel = {}, events = {}, signals = {} }
  c.values = { steering_input = 0, throttle = 0, brake = 0, parkingbrake = 0, clutch = 0, gearIndex = 1, gear = 'D',
    lights_state = 0, hazard_enabled = 0, horn = 0, fog = 0, lightbar = 0, ignitionLevel = 2 }
  c.pos, c.vel = { 0, 0, 0 }, { 0, 0, 0 }
  _G.obj = {
    queueGameEngineLua = function(_, code) c.toGE[#c.toGE + 1] = code end,
    getPosition = function() return { x = c.pos[1], y = c.pos[2], z = c.pos[3] } end,
    getVelocity = function() return { x = c.vel[1], y = c.vel[2], z = c.vel[3] } end,
    getDirectionVector = function() return { x = 0, y = -1, z = 0 } end,
    getDirectionVectorUp = function() return { x = 0, y = 0, z = 1 } end,
  }
  _G.electrics = { values = c.values,
    setLightsState = function(v) c.signals[#c.signals + 1] = 'lights ' .. v end,
    set_left_signal = function(on) c.signals[#c.signals + 1] = 'left ' .. tostring(on) end,
    set_right_signal = function(on) c.signals[#c.signals + 1] = 'right ' .. tostring(on) end,
    horn = function(on) c.signals[#c.signals + 1] = 'horn ' .. tostring(on) end }
  _G.thrusters = { applyAccel = function(lin, dur, _, ang) c.accel[#c.accel + 1] = { lin = lin, dur = dur, ang = ang } end }
  _G.input = { event = function(name, value) c.events[#c.events + 1] = { name, value } end }
  _G.v = { config = { model = 'pickup', partConfigFilename = 'vehicles/pickup/a".pc\n' } }
  package.loaded['drovelin/vehicle'] = nil
  c.V = require('drovelin/vehicle')
  return c
end

-- A copy's context with a gearbox (modes: a list, or nil for one that shifts by gear index) and an
-- engine at `rpm`: the controller keeps its state as the game's does.
local modeGear = { P = 0, R = -1, N = 0, D = 1, S = 1, M1 = 1, M2 = 2 }
local function drivetrain(modes, start)
  local c = context()
  c.values.rpm, c.values.idlerpm, c.values.tcs, c.values.esc = 900, 800, 1, 1
  local gb = { gear = start or 0, mode = modes and 'N' or nil, calls = {} }
  if modes then gb.mode = start and ((start > 0 and 'D') or (start < 0 and 'R')) or 'N' end
  local function has(m) for _, x in ipairs(modes or {}) do if x == m then return true end end return false end
  _G.controller = { mainController = {
    setGearboxMode = function(m)
      gb.calls[#gb.calls + 1] = 'mode ' .. m
      if has(m) then gb.mode, gb.gear = m, modeGear[m] end
    end,
    shiftToGearIndex = function(g)
      gb.calls[#gb.calls + 1] = 'gear ' .. g
      gb.gear = g
      if modes then gb.mode = g > 0 and 'D' or g < 0 and 'R' or 'N' end
    end,
    getState = function() return { gear = gb.gear, mode = gb.mode, modes = modes } end,
    setState = function(t) gb.behavior = t.gearboxBehavior end,
  } }
  c.gb = gb
  c.V.setRole('remote', 5)
  -- the sender's target at rest where the copy is, with inputs and (when given) gear and mode
  function c.target(gear, mode, throttle, clutch)
    c.V.setTarget(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, throttle or 0.5, clutch or 0,
      gear, mode)
  end
  function c.last(name)
    for i = #c.events, 1, -1 do if c.events[i][1] == name then return c.events[i][2] end end
  end
  function c.warnings()
    local out = {}
    for _, code in ipairs(c.toGE) do if code:find('onVehicleWarning', 1, true) then out[#out + 1] = code end end
    return out
  end
  return c
end

return {
  { 'own role: the configuration once, inputs on a change or every second, as plain code', function(t)
    local c = context()
    c.V.setRole('own', 12)
    c.V.updateGFX(1 / 60)
    t.eq(#c.toGE, 3, 'config, inputs and electrics at the start')
    -- the configuration's text arrives intact through a quoted string
    local text = c.toGE[1]:match('^drovelin_vehicles%.onVehicleConfig%(12, (.*)%)$')
    t.ok(text, c.toGE[1])
    local got = assert(loadstring('return ' .. text))()
    t.eq(require('drovelin/json').decode(got).partConfigFilename, 'vehicles/pickup/a".pc\n', 'config text')
    t.eq(c.toGE[2], 'drovelin_vehicles.onLocalInputs(12, {b=0,c=0,g=1,m=4,p=0,s=0,t=0})', 'inputs')
    local n = #c.toGE
    c.values.steering_input = 0.003
    c.V.updateGFX(1 / 60)
    t.eq(#c.toGE, n, 'a change of 0.003 waits')
    c.values.steering_input = 0.01
    c.V.updateGFX(1 / 60)
    t.eq(c.toGE[#c.toGE], 'drovelin_vehicles.onLocalInputs(12, {b=0,c=0,g=1,m=4,p=0,s=0.01,t=0})', 'changed')
    -- unchanged: once a second
    local count = 0
    for _ = 1, 120 do
      local before = #c.toGE
      c.V.updateGFX(1 / 60)
      for i = before + 1, #c.toGE do if c.toGE[i]:find('onLocalInputs') then count = count + 1 end end
    end
    t.ok(count == 2, count .. ' input reports in 2 s')
    -- a value that is not a number never reaches the code
    c.values.throttle = 0 / 0
    c.values.brake = 'os.exit()'
    c.V.updateGFX(1 / 60)
    for _, code in ipairs(c.toGE) do
      t.ok(code:find('^drovelin_vehicles%.on%a+%(12, ') and not code:find('exit') and not code:find('nan'), code)
    end
  end },

  { 'remote role: pushed towards the target for 1.5 frames; a stale target stops it', function(t)
    local c = context()
    c.V.setRole('remote', 5)
    c.V.updateGFX(1 / 60)
    t.eq(#c.accel, 0, 'nothing without a target')
    -- 0.4 m to the side at 10 m/s, with steering and brake
    c.V.setTarget(0.4, 0, 0, 0, -10, 0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 1, 0.2, 0.1, 0, 0.5, 0, 2, 4)
    c.vel = { 0, -10, 0 }
    c.V.updateGFX(1 / 50)
    local a = c.accel[1]
    t.ok(a and a.lin.x > 9 and math.abs(a.lin.y) < 1e-9, 'towards the target')
    t.ok(math.abs(a.dur - 1.5 / 50) < 1e-12, 'for 1.5 frames')
    local names = {}
    for _, e in ipairs(c.events) do names[e[1]] = e[2] end
    t.eq({ names.steering, names.brake, names.throttle }, { 0.2, 0.1, 0.5 }, 'inputs follow')
    -- half a second without a new target: no more pushing, throttle 0
    for _ = 1, 30 do c.V.updateGFX(1 / 50) end
    local pushed = #c.accel
    c.V.updateGFX(1 / 50)
    t.eq(#c.accel, pushed, 'stopped after 0.5 s')
    t.eq(c.events[#c.events], { 'throttle', 0 }, 'throttle off')
  end },

  { 'electrics are applied only when they change', function(t)
    local c = context()
    c.V.setRole('remote', 5)
    c.V.applyElectrics({ ls = 1, ts = -1, h = 0 })
    c.V.applyElectrics({ ls = 1, ts = -1, h = 1 })
    t.eq(c.signals, { 'lights 1', 'left true', 'right false', 'horn false', 'horn true' }, 'signals')
  end },
  { 'remote role: a crash clears the integrals built before it; a ghost is set and reported', function(t)
    t.cases({
      -- {case, the share once the integrals are built, the most sideways push then}
      { 'no crash: the integral keeps pushing', 1, nil },
      { 'a crash starts: integrals cleared', 0.5, 2 },
    }, function(row)
      local c = context()
      c.V.setRole('remote', 5)
      c.vel = { 0, -10, 0 }
      -- 1 m to the side for 1 s at full share builds the sideways integral up
      for i = 1, 50 do
        c.V.setTarget(1, 0, 0, 0, -10, 0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, i / 50, 0, 1)
        c.V.updateGFX(1 / 50)
      end
      -- then 0.05 m: 1.25 m/s2 from the position error alone
      c.V.setTarget(0.05, 0, 0, 0, -10, 0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, 51 / 50, 0, row[2])
      c.V.updateGFX(1 / 50)
      local x = c.accel[#c.accel].lin.x
      if row[3] then
        t.ok(math.abs(x) < row[3], string.format('push %.2f m/s2 without the old integral', x))
      else
        t.ok(x > 5, string.format('push %.2f m/s2 with the integral', x))
      end
    end)
    local c = context()
    local ghost
    _G.obj.setGhostEnabled = function(_, on) ghost = on end
    c.V.setRole('remote', 5)
    c.V.setGhost(1)
    t.eq({ ghost, c.toGE[#c.toGE] }, { true, 'drovelin_vehicles.onGhostReport(5,1)' }, 'ghost on, reported')
    c.V.setGhost(0)
    t.eq({ ghost, c.toGE[#c.toGE] }, { false, 'drovelin_vehicles.onGhostReport(5,0)' }, 'ghost off, reported')
  end },

  { 'remote role: the driving aids go off and the gearbox behaves realistically, again after each reset', function(t)
    local c = drivetrain({ 'P', 'R', 'N', 'D' })
    c.values.abs = 1
    c.V.updateGFX(1 / 60)
    t.eq({ c.values.tcs, c.values.esc, c.values.abs, c.gb.behavior }, { 0, 0, 1, 'realistic' }, 'after the first frame')
    -- the game's reset puts the car back as it came: its aids on, the arcade gearbox
    c.values.tcs, c.values.esc, c.gb.behavior = 1, 1, 'arcade'
    c.V.onReset()
    c.V.updateGFX(1 / 60)
    t.eq({ c.values.tcs, c.values.esc, c.gb.behavior }, { 0, 0, 'realistic' }, 'after a reset')
    -- a car without aids gets none
    local bare = drivetrain(nil)
    bare.values.tcs, bare.values.esc = nil, nil
    bare.V.updateGFX(1 / 60)
    t.eq({ bare.values.tcs, bare.values.esc }, {}, 'no aids made up')
  end },

  { "remote role: the copy takes the sender's gear or mode, or stays in neutral with throttle 0", function(t)
    t.cases({
      -- {case, the copy's modes, sender gear, sender mode, rpm, gear and mode after 3 frames, throttle, warnings}
      { 'modes: the sender in D', { 'P', 'R', 'N', 'D', 'S' }, 1, 4, 900, { 1, 'D' }, 0.5, 0 },
      { 'modes: the sender in R', { 'P', 'R', 'N', 'D' }, -1, 2, 900, { -1, 'R' }, 0.5, 0 },
      { 'modes: the sender in P revs', { 'P', 'R', 'N', 'D' }, 0, 1, 900, { 0, 'P' }, 0.5, 0 },
      { 'modes: a manual mode', { 'N', 'M1', 'M2' }, 2, 22, 900, { 2, 'M2' }, 0.5, 0 },
      { 'modes, the sender shifts by gear', { 'P', 'R', 'N', 'D' }, 2, 0, 900, { 2, 'D' }, 0.5, 0 },
      { 'by gear index, the sender has modes', nil, -1, 2, 900, { -1 }, 0.5, 0 },
      { 'by gear index', nil, 3, nil, 900, { 3 }, 0.5, 0 },
      { 'a mode the copy lacks: neutral, one warning', { 'P', 'R', 'N', 'D' }, 3, 23, 900, { 0, 'N' }, 0, 1 },
      { 'no gear known: neutral', { 'P', 'R', 'N', 'D' }, nil, nil, 900, { 0, 'N' }, 0, 0 },
      { 'a run-away engine: neutral until a reset', { 'P', 'R', 'N', 'D' }, 1, 4, 31000, { 0, 'N' }, 0, 1 },
      { 'an engine speed not a number', nil, 1, 0, 0 / 0, { 0 }, 0, 1 },
    }, function(row)
      local c = drivetrain(row[2], 1)
      c.values.rpm = row[5]
      for _ = 1, 3 do
        c.target(row[3], row[4])
        c.V.updateGFX(1 / 60)
      end
      t.eq(row[2] and { c.gb.gear, c.gb.mode } or { c.gb.gear }, row[6], 'gearbox')
      t.eq(c.last('throttle'), row[7], 'throttle')
      t.eq(#c.warnings(), row[8], 'warnings')
    end)
    -- a blown-up engine stays in neutral until the game resets the car
    local c = drivetrain({ 'P', 'R', 'N', 'D' })
    c.values.rpm = 40000
    c.target(1, 4)
    c.V.updateGFX(1 / 60)
    c.values.rpm = 900
    c.target(1, 4)
    c.V.updateGFX(1 / 60)
    t.eq({ c.gb.mode, c.last('throttle') }, { 'N', 0 }, 'still neutral')
    c.V.onReset()
    c.target(1, 4)
    c.V.updateGFX(1 / 60)
    t.eq({ c.gb.mode, c.last('throttle') }, { 'D', 0.5 }, 'in gear after the reset')
  end },

  { 'remote role: a lost gear is found again within a second; no target for 0.5 s leaves the gear', function(t)
    local c = drivetrain({ 'P', 'R', 'N', 'D' })
    c.target(-1, 2)
    c.V.updateGFX(1 / 60)
    t.eq(c.gb.mode, 'R', 'in reverse')
    -- something else shifts the copy (the game's own gearbox): the sender's gear did not change
    c.gb.mode, c.gb.gear = 'D', 1
    local back
    for i = 1, 70 do
      c.target(-1, 2)
      c.V.updateGFX(1 / 60)
      if not back and c.gb.mode == 'R' then back = i end
    end
    t.ok(back and back >= 50 and back <= 61, 'back in reverse after ' .. tostring(back) .. ' frames')
    -- the sender's packets stop: after 0.5 s throttle 0 and neutral
    for _ = 1, 28 do c.V.updateGFX(1 / 60) end
    t.eq(c.gb.mode, 'R', 'kept for 0.5 s')
    for _ = 1, 4 do c.V.updateGFX(1 / 60) end
    t.eq({ c.gb.mode, c.last('throttle') }, { 'N', 0 }, 'neutral')
  end },

  { 'remote role: the clutch stays open below 0.9 of idle speed until the engine reaches idle speed', function(t)
    local c = drivetrain({ 'P', 'R', 'N', 'D' })
    -- the engine's speed each frame and the clutch the copy then gets (the sender's clutch is 0.2)
    local rows = { { 0, 1 }, { 500, 1 }, { 760, 1 }, { 800, 0.2 }, { 760, 0.2 }, { 700, 1 }, { 790, 1 }, { 1500, 0.2 } }
    local got = {}
    for i, row in ipairs(rows) do
      c.values.rpm = row[1]
      c.target(1, 4, 0.5, 0.2)
      c.V.updateGFX(1 / 60)
      got[i] = c.last('clutch')
    end
    local want = {}
    for i, row in ipairs(rows) do want[i] = row[2] end
    t.eq(got, want, 'clutch per frame')
    -- without idle speed the sender's clutch goes through
    local bare = drivetrain({ 'P', 'R', 'N', 'D' })
    bare.values.idlerpm, bare.values.rpm = nil, 0
    bare.target(1, 4, 0.5, 0.2)
    bare.V.updateGFX(1 / 60)
    t.eq(bare.last('clutch'), 0.2, 'no idle speed known')
  end },

  { 'remote role: without the sender\'s inputs a parking brake is released while the copy moves', function(t)
    t.cases({
      -- {case, the copy's speed, the parking brake after 2 s}
      { 'moving', 2.0, 0 },
      { 'rolling slowly', 0.3, nil },
    }, function(row)
      local c = drivetrain({ 'P', 'R', 'N', 'D' })
      c.vel = { 0, -row[2], 0 }
      for i = 1, 120 do
        c.V.setTarget(0, -row[2] * i / 60, 0, 0, -row[2], 0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, i / 60, 0, 1)
        c.V.updateGFX(1 / 60)
      end
      t.eq(c.last('parkingbrake'), row[3], 'parking brake')
    end)
    -- with the sender's inputs the parking brake follows them, moving or not
    local c = drivetrain({ 'P', 'R', 'N', 'D' })
    c.vel = { 0, -2, 0 }
    for _ = 1, 90 do
      c.V.setTarget(0, 0, 0, 0, -2, 0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 4)
      c.V.updateGFX(1 / 60)
    end
    t.eq(c.last('parkingbrake'), 1, "the sender's handbrake")
    -- inputs streamed apart ("Zi"): no throttle, and the parking brake only while the copy stands
    t.cases({
      -- {case, the copy's speed, the parking brake applied}
      { 'standing', 0, 1 }, { 'creeping', 0.4, 1 }, { 'moving', 3, 0 },
    }, function(row)
      local z = drivetrain({ 'P', 'R', 'N', 'D' })
      z.vel = { row[2], 0, 0 }
      z.V.applyInputs({ s = 0.1, b = 0.2, c = 0, p = 1, t = 0.7 })
      t.eq({ z.last('parkingbrake'), z.last('throttle'), z.last('brake') }, { row[3], 0, 0.2 }, 'inputs')
    end)
  end },

  { 'remote role: a copy that turns against the correction in its first 4 s is reported once', function(t)
    t.cases({
      -- {case, frames (at 60 a second) the car answers an angular push as pushed before it answers
      -- reversed, warnings over 400 frames}
      { 'answers as pushed', 400, 0 },
      { 'reversed', 0, 1 },
      { 'reversed only after the first 4 s', 250, 0 },
    }, function(row)
      local c = drivetrain({ 'P', 'R', 'N', 'D' })
      local yaw, w = 0, 0
      _G.obj.getDirectionVector = function() return { x = math.sin(yaw), y = -math.cos(yaw), z = 0 } end
      _G.thrusters.applyAccel = function(_, _, _, ang) c.push = ang.z end
      local th = 0.3
      for i = 1, 400 do
        c.push = 0
        c.V.setTarget(0, 0, 0, 0, 0, 0, 0, 0, 0, math.sin(th), -math.cos(th), 0, 0, 0, 1, 0, 0, 0, i / 60, 0, 1)
        c.V.updateGFX(1 / 60)
        -- the car's physics for the frame: the push turns it, the right or the wrong way
        w = w + (i <= row[2] and 1 or -1) * c.push / 60
        yaw = yaw + w / 60
      end
      local warnings = c.warnings()
      t.eq(#warnings, row[3], 'warnings')
      if row[3] > 0 then t.ok(warnings[1]:find('^drovelin_vehicles%.onVehicleWarning%(5, "the copy turns against'), warnings[1]) end
    end)
  end },
}
