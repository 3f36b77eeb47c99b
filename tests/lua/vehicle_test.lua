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
}
