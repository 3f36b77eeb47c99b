-- drovelin_vehicles against a scripted game: vehicle objects that record the code queued into
-- them, a spawner that turns the rotation it is given as the game does, a bridge that keeps what
-- is sent, and the session's player id, name and ping. Frames are stepped by the test.
local X = require('drovelin/mathx')

local TURN = { 0, 0, 1, 0 }

local function nearVec(got, want, eps, what)
  for i = 1, #want do
    if math.abs(got[i] - want[i]) > eps then
      error(string.format('%s[%d]: got %.6f, want %.6f', what, i, got[i], want[i]), 2)
    end
  end
end

local function game()
  local g = { sent = {}, lines = {}, toasts = {}, objects = {}, nextId = 1000, pid = 3, ping = 100 }
  _G.log = function(level, _, msg) g.lines[#g.lines + 1] = { level, msg } end
  _G.guihooks = { trigger = function(ev, d) if ev == 'toastrMsg' then g.toasts[#g.toasts + 1] = d.msg end end }
  for _, n in ipairs({ 'drovelin/util', 'drovelin/vehicles' }) do package.loaded[n] = nil end
  local util = require('drovelin/util')
  _G.drovelin_util = util
  util.onExtensionLoaded()
  _G.drovelin_bridge = { send = function(p) g.sent[#g.sent + 1] = p return true end, isConnected = function() return true end }
  _G.drovelin_session = {
    getPlayerId = function() return g.pid end, getOwnName = function() return 'alice' end,
    getPing = function() return g.ping end, getState = function() return { levelName = 'gridmap_v2' } end,
  }
  local V = require('drovelin/vehicles')
  _G.drovelin_vehicles = V
  V.onExtensionLoaded()
  g.V, g.util = V, util

  local function newObj(name, pos, rot)
    g.nextId = g.nextId + 1
    local o = { id = g.nextId, name = name, pos = pos or { 0, 0, 0 }, vel = { 0, 0, 0 }, rot = rot or { 0, 0, 0, 1 },
      code = {}, active = 1 }
    function o:getID() return self.id end
    function o:getPosition() return { x = self.pos[1], y = self.pos[2], z = self.pos[3] } end
    function o:getVelocityXYZ() return self.vel[1], self.vel[2], self.vel[3] end
    function o:getRefNodeId() return 0 end
    function o:getClusterRotationSlow() return { x = self.rot[1], y = self.rot[2], z = self.rot[3], w = self.rot[4] } end
    function o:getField(k) return k == 'name' and self.name or '' end
    function o:queueLuaCommand(c) self.code[#self.code + 1] = c end
    function o:setActive(on) self.active = on end
    function o:setPosRot(x, y, z, qx, qy, qz, qw) self.pos, self.rot = { x, y, z }, { qx, qy, qz, qw } end
    -- boxes and damage only where the test asks for them (g.boxes, g.damage before the car exists);
    -- g.boxes = {centre, axes} puts the box's centre elsewhere in the car's own frame and hands its
    -- axes and half extents over in another order or sense
    if g.boxes then
      function o:getSpawnWorldOOBB()
        local b = X.basis(self.rot)
        local opt = type(g.boxes) == 'table' and g.boxes or {}
        local axes, half = { b.r, b.f, b.u }, { 0.95, 2.3, 0.7 }
        if opt.axes then axes, half = opt.axes(b) end
        local lc = X.rotate(self.rot, opt.centre or { 0, 0, 0.5 })
        local c = { self.pos[1] + lc[1], self.pos[2] + lc[2], self.pos[3] + lc[3] }
        return {
          getCenter = function() return { x = c[1], y = c[2], z = c[3] } end,
          getHalfExtents = function() return { x = half[1], y = half[2], z = half[3] } end,
          getAxis = function(_, i) local a = axes[i + 1] return { x = a[1], y = a[2], z = a[3] } end,
        }
      end
    end
    if g.damage then function o:getSectionDamageSum() return g.damage[self.id] or 0 end end
    function o:delete()
      g.objects[self.id] = nil
      V.onVehicleDestroyed(self.id)
    end
    g.objects[o.id] = o
    return o
  end
  g.newObj = newObj
  _G.be = {
    getObjectByID = function(_, id) return g.objects[id] end,
    getPlayerVehicleID = function() return g.player or -1 end,
    getObjectCount = function() local n = 0 for _ in pairs(g.objects) do n = n + 1 end return n end,
    getObject = function(_, i)
      local ids = {}
      for id in pairs(g.objects) do ids[#ids + 1] = id end
      table.sort(ids)
      return g.objects[ids[i + 1]]
    end,
  }
  _G.core_camera = { getPosition = function() return { x = g.cam[1], y = g.cam[2], z = g.cam[3] } end }
  g.camLog, g.free = {}, false
  _G.commands = {
    isFreeCamera = function() return g.free end,
    setFreeCamera = function() g.free = true g.camLog[#g.camLog + 1] = 'free' end,
    setGameCamera = function() g.free = false g.camLog[#g.camLog + 1] = 'game' end,
  }
  g.cam = { 0, 0, 0 }
  g.spawns = {}
  _G.core_vehicles = {
    spawnNewVehicle = function(model, opts)
      -- the game turns the given rotation by (0, 0, 1, 0)
      local o = newObj(opts.vehicleName, opts.pos, X.qmul(opts.rot, TURN))
      g.spawns[#g.spawns + 1] = { model = model, opts = opts, obj = o }
      V.onVehicleSpawned(o.id, o)
      return o
    end,
    getModel = function(m) return g.models and g.models[m] end,
  }
  function g.frames(n, dt, each)
    dt = dt or 1 / 60
    for i = 1, n do
      if each then each(i) end
      util.onUpdate(dt, dt, dt)
      V.onUpdate(dt, dt, dt)
    end
  end
  function g.ofKind(kind)
    local out = {}
    for _, p in ipairs(g.sent) do if p:sub(1, #kind) == kind then out[#out + 1] = p end end
    return out
  end
  function g.has(text)
    for _, l in ipairs(g.lines) do if l[2]:find(text, 1, true) then return true end end
    return false
  end
  -- an own car, announced and given the server id `vid`
  function g.ownCar(vid)
    local o = newObj('car')
    V.onVehicleSpawned(o.id, o)
    V.onVehicleConfig(o.id, '{"model":"pickup","partConfigFilename":"vehicles/pickup/d15.pc"}')
    V.onSynced()
    g.frames(1)
    if vid then V.onPacket('Os:USER:alice:3-' .. vid .. ':{"jbm":"pickup"}') end
    return o
  end
  return g
end

local function spawnJson(model, vcf, pos)
  return '{"jbm":' .. string.format('%q', model) .. ',"vcf":' .. vcf .. ',"pos":[' .. table.concat(pos or { 0, 0, 0 }, ',')
    .. '],"rot":[0,0,0.38268,0.92388]}'
end

-- A sender of "Zp" for `key`: each call sends the next state, 1/60 s of the sender's time on;
-- `state(tim)` gives its position and velocity.
local function sender(g, key, state)
  local tim = 0
  return function()
    tim = tim + 1 / 60
    local p, v = state(tim)
    g.util.readAt = g.util.realTime
    g.V.onPacket(string.format('Zp:%s:{"pos":[%.6f,%.6f,%.6f],"rot":[0,0,0,1],"vel":[%.6f,%.6f,%.6f],"rvel":[0,0,0],"tim":%.6f}',
      key, p[1], p[2], p[3], v[1], v[2], v[3], tim))
    g.util.readAt = nil
  end
end

-- The numbers of a queued setTarget (nil for other code).
local function targetArgs(code)
  local inner = code and code:match('^drovelin_vehicle%.setTarget%((.*)%)$')
  if not inner then return nil end
  local args = {}
  for x in inner:gmatch('[^,]+') do args[#args + 1] = tonumber(x) end
  return args
end

return {
  { 'own cars: temporary id, echo, a vehicle deleted in flight, a refusal', function(t)
    local g = game()
    local o = g.ownCar(nil)
    t.eq(#g.ofKind('Os:'), 1, 'announced')
    t.ok(g.ofKind('Os:')[1]:find('^Os:USER:alice:3%-100001:{'), g.ofKind('Os:')[1])
    g.V.onPacket('Os:USER:alice:3-7:{"jbm":"pickup"}')
    t.eq(g.V.getServerId(o.id), '3-7', 'server id')
    -- a second car deleted before its echo: "Od" for the id the server gave it
    local o2 = g.newObj('car2')
    g.V.onVehicleSpawned(o2.id, o2)
    g.V.onVehicleConfig(o2.id, '{"model":"etk800"}')
    g.frames(1)
    t.ok(g.ofKind('Os:')[2]:find('^Os:USER:alice:3%-100002:'), 'second temporary id')
    o2:delete()
    t.eq(g.ofKind('Od:'), {}, 'nothing yet')
    g.V.onPacket('Os:USER:alice:3-8:{"jbm":"etk800"}')
    t.eq(g.ofKind('Od:'), { 'Od:3-8' }, 'deleted in flight')
    -- a third refused: the vehicle goes, with the toast
    local o3 = g.newObj('car3')
    g.V.onVehicleSpawned(o3.id, o3)
    g.V.onVehicleConfig(o3.id, '{"model":"etk800"}')
    g.frames(1)
    g.V.onPacket('Od:3-100003')
    t.eq(g.objects[o3.id], nil, 'refused vehicle deleted')
    t.eq(g.toasts, { 'The server rejected your vehicle (vehicle limit reached?)' }, 'toast')
    t.eq(g.ofKind('Od:'), { 'Od:3-8' }, 'no Od for a refusal')
    -- an echo with nothing waiting is ignored
    g.V.onPacket('Os:USER:alice:3-9:{}')
    t.ok(g.has('with no spawn waiting'), 'logged')
  end },

  { 'motion: 30 "Zp" a second moving or revving, one a second parked', function(t)
    t.cases({
      { 'moving', function(o) o.vel = { 10, 0, 0 } end, nil, 28, 31 },
      { 'revving in place', function() end, { t = 0.6 }, 28, 31 },
      { 'parked', function() end, { t = 0 }, 1, 2 },
    }, function(row)
      local g = game()
      local o = g.ownCar(7)
      row[2](o)
      if row[3] then g.V.onLocalInputs(o.id, row[3]) end
      g.frames(120, 1 / 60, function() o.pos = { o.pos[1] + o.vel[1] / 60, 0, 0 } end)
      local before = #g.ofKind('Zp:')
      g.frames(60, 1 / 60, function() o.pos = { o.pos[1] + o.vel[1] / 60, 0, 0 } end)
      local n = #g.ofKind('Zp:') - before
      t.ok(n >= row[4] and n <= row[5], string.format('%d "Zp" in a second', n))
    end)
  end },

  { 'pose timing: poses of the previous frame are stamped a frame earlier once 60 samples tell', function(t)
    t.cases({
      -- {case, the pose moves by the previous frame's length?, the lag it settles at}
      { 'scripts before physics', true, 1 },
      { 'scripts after physics', false, 0 },
    }, function(row)
      local g = game()
      local o = g.ownCar(7)
      o.vel = { 20, 0, 0 }
      local lens = { 0.015, 0.018 }
      local prev = lens[1]
      local stamped = {}
      for i = 1, 300 do
        local dt = lens[i % 2 + 1]
        o.pos = { o.pos[1] + 20 * (row[2] and prev or dt), 0, 0 }
        local n = #g.sent
        g.util.onUpdate(dt, dt, dt)
        g.V.onUpdate(dt, dt, dt)
        prev = dt
        -- each "Zp" against the game time and step of the frame that sent it
        for k = n + 1, #g.sent do
          if g.sent[k]:sub(1, 3) == 'Zp:' then
            stamped[#stamped + 1] = { tonumber(g.sent[k]:match('"tim":([-%d.e]+)')), g.util.gameTime, dt }
          end
        end
      end
      t.eq(g.V.getPoseLag(), row[3], 'pose lag')
      -- the last "Zp" is stamped with the game time less the lag
      local z = stamped[#stamped]
      t.eq(z[1], z[2] - row[3] * z[3], 'tim (written to 0.1 ms)', 1e-4)
    end)
  end },

  { 'placing the car: a spot request naming the spots taken, a checked answer, a car on a free spot', function(t)
    t.cases({
      -- {case, the server's answer (nil: none), the spot the car goes on, a log line}
      { 'the server picks spot 4', 4, 4, 'your car goes on spot 4' },
      { 'no answer: the first spot not taken', nil, 1, 'no spot from the server: taking spot 1' },
      { 'a negative spot is no answer', -1, 1, 'ignoring the spot answer -1' },
      { 'a fraction is no answer', 2.5, 1, 'ignoring the spot answer 2.5' },
      -- row 12,501 lies 100,008 m behind
      { 'a spot beyond 100,000 m is no answer', 37503, 1, 'ignoring the spot answer 37503' },
    }, function(row)
      local g = game()
      _G.core_levels = { getLevelByName = function(name)
        if name == 'gridmap_v2' then return { spawnPoints = { { translation = { 0, 0, 0.5 } } } } end
      end }
      _G.core_vehicles.getDefaultVehicleParams = function() return { model = 'pickup' } end
      local entered
      _G.be.enterVehicle = function(_, _, veh) entered = veh end
      g.V.onJoinPrepare('/levels/gridmap_v2/info.json', false)
      -- a player list before "H" is not the one that follows the cars there
      g.V.onPlayerList()
      g.V.onSynced()
      -- another player's car on spot 0, already in the game
      g.V.onPacket('Os:USER:bob:5-0:' .. spawnJson('pickup', '{}', { 0, -1, 0.5 }))
      g.frames(2)
      t.eq(#g.spawns, 1, 'the copy spawned')
      g.frames(10)
      t.eq(#g.ofKind('E:DrovelinSpot:'), 0, 'no request before the player list')
      g.V.onPlayerList()
      g.frames(2)
      local req = g.ofKind('E:DrovelinSpot:')
      t.eq(#req, 1, 'one request')
      local ask = require('drovelin/json').decode(req[1]:sub(#'E:DrovelinSpot:' + 1))
      t.eq(table.concat(ask.taken, ','), '0', 'spot 0 is taken')
      if row[2] then g.V.onDrovelinEvent('DrovelinSpot', '{"id":' .. ask.id .. ',"spot":' .. row[2] .. '}') end
      g.frames(2)
      if not row[2] or row[3] ~= row[2] then
        t.eq(#g.spawns, 1, 'waiting for an answer')
        g.frames(200)
      end
      t.eq(#g.spawns, 2, 'the car put in')
      local car = g.spawns[2]
      t.eq(car.opts.vehicleName, 'thePlayer', 'name')
      t.eq(entered, car.obj, 'entered')
      -- the spawn point faces -y: lanes to the right are -x, rows go behind towards +y
      local want = require('drovelin/mathx').spots.position(require('drovelin/mathx').spots.frame({ 0, 0, 0.5 }), row[3])
      nearVec(car.opts.pos, want, 1e-9, 'position')
      t.ok(g.has(row[4]), row[4])
      -- clear of bob's car: no second request
      g.frames(60)
      t.eq(#g.ofKind('E:DrovelinSpot:'), 1, 'no second request')
      t.eq(g.V.getPlacement(), nil, 'done')
      _G.core_levels = nil
    end)
  end },

  { 'placing the car: a car that lands on another moves on, 3 spots at most; a loaded map keeps the driven car', function(t)
    local g = game()
    _G.core_levels = { getLevelByName = function() return { spawnPoints = { { translation = { 0, 0, 0.5 } } } } end }
    local entered
    _G.be.enterVehicle = function(_, _, veh) entered = veh end
    -- the player drives a car of their own before joining; the map stays loaded
    local mine = g.newObj('mine', { 50, 50, 0.5 })
    g.V.onVehicleSpawned(mine.id, mine)
    g.V.onVehicleConfig(mine.id, '{"model":"etk800","partConfigFilename":"vehicles/etk800/a.pc"}')
    g.player = mine.id
    g.V.onJoinPrepare('/levels/gridmap_v2/info.json', true)
    t.eq(g.objects[mine.id], nil, 'the own car is gone')
    t.eq(g.camLog, { 'free' }, 'the free camera takes over')
    g.V.onSynced()
    g.V.onPacket('Os:USER:bob:5-0:' .. spawnJson('pickup', '{}', { 0, 0, 0.5 }))
    g.V.onPlayerList()
    g.frames(90)
    -- the server insists on spot 0, where bob's car stands
    local answered = 0
    for _ = 1, 5 do
      local req = g.ofKind('E:DrovelinSpot:')
      if #req > answered then
        answered = #req
        local ask = require('drovelin/json').decode(req[#req]:sub(#'E:DrovelinSpot:' + 1))
        g.V.onDrovelinEvent('DrovelinSpot', '{"id":' .. ask.id .. ',"spot":0}')
      end
      g.frames(40)
    end
    t.eq(answered, 3, 'three requests, one per spot tried')
    local last = require('drovelin/json').decode(g.ofKind('E:DrovelinSpot:')[3]:sub(#'E:DrovelinSpot:' + 1))
    t.eq(table.concat(last.taken, ','), '0', "bob's spot, tried before, named taken")
    t.ok(g.has("your car is on bob's car after 3 spots: it stays there"), 'gives up after 3')
    local car = g.spawns[#g.spawns]
    t.eq(car.model, 'etk800', 'the car driven before joining')
    t.eq(car.opts.vehicleName, 'thePlayer', 'name')
    t.eq(entered, car.obj, 'entered')
    t.eq(#g.ofKind('E:DrovelinSpot:'), 3, 'no fourth request')
    _G.core_levels = nil
  end },

  { 'a reset sends "Or" after 3 frames and 0.05 s, with no "Zp" between', function(t)
    local g = game()
    local o = g.ownCar(7)
    o.vel = { 10, 0, 0 }
    g.frames(30)
    local at = #g.sent
    g.V.onVehicleResetted(o.id)
    local frames = 0
    g.frames(10, 1 / 100, function() frames = frames + 1 end)
    local after = {}
    for i = at + 1, #g.sent do after[#after + 1] = g.sent[i]:sub(1, 3) end
    t.eq(after[1], 'Or:', 'first after the reset')
    -- 3 frames of 0.01 s are not 0.05 s: the "Or" came with the fifth frame
    local orAt
    g = game()
    o = g.ownCar(7)
    g.V.onVehicleResetted(o.id)
    for i = 1, 8 do
      g.frames(1, 1 / 100)
      if not orAt and #g.ofKind('Or:') > 0 then orAt = i end
    end
    t.eq(orAt, 5, 'frame of the "Or"')
    t.eq(#g.ofKind('Zp:'), 0, 'no "Zp" while the reset settles')
  end },

  { 'copies: a bad model or configuration name is not spawned; a good one spawns one per frame, turned right', function(t)
    local g = game()
    g.V.onSynced()
    t.cases({
      { '../../mods/x', '{}' }, { 'pickup', '"../evil"' }, { 'pick up', '{}' }, { 'a..b', '{}' }, { 'pickup', '"x/y"' },
    }, function(row)
      g.V.onPacket('Os:USER:bob:5-1:' .. spawnJson(row[1], row[2]))
      g.frames(2)
      t.eq(#g.spawns, 0, 'not spawned')
      t.ok(g.has('not spawning 5-1 of bob'), 'logged')
    end)
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{"paints":[1,2]}', { 10, 0, 0 }))
    g.V.onPacket('Os:USER:bob:5-3:' .. spawnJson('etk800', '"sport.pc"', { 20, 0, 0 }))
    g.frames(1)
    t.eq(#g.spawns, 1, 'one per frame')
    g.frames(1)
    t.eq(#g.spawns, 2, 'the next one')
    local s = g.spawns[1]
    t.eq({ s.model, s.opts.vehicleName, s.opts.autoEnterVehicle, s.opts.safeSpawn }, { 'pickup', 'dvremote_5_2_1', false, false }, 'spawn')
    t.eq(g.spawns[2].opts.config, 'sport', 'a named configuration without ".pc"')
    -- the copy stands with the sender's rotation after the game's turn
    local sent = X.qnorm({ 0, 0, 0.38268, 0.92388 })
    local f1, f2 = X.basis(s.obj.rot).f, X.basis(sent).f
    t.ok(X.len(X.sub(f1, f2)) < 1e-6, 'rotation compensated')
    t.eq(g.V.isRemote(s.obj.id), true, 'a copy')
    t.ok(s.obj.code[1]:find('setRole%("remote"'), 'remote role')
  end },

  { 'a copy 401 m from the camera and every own car is switched off; it comes back at 350 m', function(t)
    local g = game()
    g.V.onSynced()
    t.cases({ { false, 400, false }, { false, 401, true }, { true, 351, true }, { true, 350, false } }, function(row)
      t.eq(g.V.farDecision(row[1], row[2]), row[3], 'decision')
    end)
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 401, 0, 0 }))
    g.frames(1)
    local copy = g.spawns[1].obj
    local tim = 0
    local function zp(x)
      tim = tim + 1 / 60
      g.util.readAt = g.util.realTime
      g.V.onPacket(string.format('Zp:5-2:{"pos":[%g,0,0],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}', x, tim))
      g.util.readAt = nil
    end
    g.frames(30, 1 / 60, function() zp(401) end)
    t.eq(copy.active, 0, 'switched off at 401 m')
    g.frames(30, 1 / 60, function() zp(351) end)
    t.eq(copy.active, 0, 'still off at 351 m')
    g.frames(30, 1 / 60, function() zp(350) end)
    t.eq(copy.active, 1, 'back at 350 m')
    -- and drawn with finite numbers only
    local last = copy.code[#copy.code]
    t.ok(last:find('^drovelin_vehicle%.setTarget%([%d%.%-e,]+%)$'), last)
  end },

  { 'a bot with "vcf" "*" draws the same car in every game', function(t)
    local function configs(order)
      local all = {
        sedan_base = { Type = 'Traffic', Population = 10 }, sedan_police = { Type = 'Police' },
        sedan_taxi = { Type = 'PropTraffic', Population = 5 }, sedan_van = { Type = 'PropTraffic', Population = 15 },
        sedan_jp = { Type = 'PropTraffic', Population = 50, Region = 'japan' },
      }
      local out = {}
      for _, k in ipairs(order) do out[k] = all[k] end
      return out
    end
    local a = configs({ 'sedan_base', 'sedan_police', 'sedan_taxi', 'sedan_van', 'sedan_jp' })
    local b = configs({ 'sedan_jp', 'sedan_van', 'sedan_taxi', 'sedan_police', 'sedan_base' })
    local V = game().V
    -- vid 0: (1 x 0.618) x 20 = 12.36 of [taxi 5, van 15] in name order: the van
    t.eq(V.pickBotConfig(a, 'usa', 0), 'sedan_van', 'vid 0 in one game')
    t.eq(V.pickBotConfig(b, 'usa', 0), 'sedan_van', 'vid 0 in another')
    for vid = 0, 20 do t.eq(V.pickBotConfig(a, 'japan', vid), V.pickBotConfig(b, 'japan', vid), 'vid ' .. vid) end
    -- in japan the regional one is sold too: 0.618 x 70 = 43.3 of [jp 50, taxi 5, van 15]
    t.eq(V.pickBotConfig(a, 'japan', 0), 'sedan_jp', 'region')
    t.eq(V.pickBotConfig({ police_only = { Type = 'Police' } }, nil, 0), 'police_only', 'all when nothing else')
  end },

  { 'a bot of a factory configuration is drawn with the same paint in every game', function(t)
    local function paint(name) return { baseColor = { #name / 10, 0, 0, 1 }, name = name } end
    local names = { 'black', 'blue', 'red', 'white' }
    -- the game's paint table, filled in each game's own order
    local function table_(order)
      local out = {}
      for _, i in ipairs(order) do out[names[i]] = paint(names[i]) end
      return out
    end
    local a, b = table_({ 1, 2, 3, 4 }), table_({ 4, 2, 3, 1 })
    local V = game().V
    t.cases({
      -- {vid, the paint: (vid + 1) x 0.41421 modulo 1, of 4 in key order}
      { 0, 'blue' }, { 1, 'white' }, { 2, 'black' }, { 3, 'red' },
    }, function(row)
      t.eq(V.pickBotPaint(a, row[1]).name, row[2], 'one game')
      t.eq(V.pickBotPaint(b, row[1]).name, row[2], 'another')
    end)
    t.eq({ V.pickBotPaint({}, 0), V.pickBotPaint(nil, 0), V.pickBotPaint({ x = 'not a paint' }, 0) }, {}, 'no paint')

    -- spawned and replaced: a bot of a factory configuration gets the picked paint three times;
    -- configurations that carry paints keep theirs; a player's named configuration gets none
    t.cases({
      -- {case, "Os" key, "vcf", paint, paint2, paint3}
      { 'bot, "*"', '255-1', '"*"', 'white', 'white', 'white' },
      { 'bot, a named configuration', '255-2', '"pickup_van.pc"', 'black', 'black', 'black' },
      { 'bot with paints', '255-2', '{"paints":[{"name":"own"}]}', 'own', 'own', 'own' },
      { 'player, paints', '5-1', '{"paints":[{"name":"p1"},{"name":"p2"}]}', 'p1', 'p2', 'p1' },
      { 'player, a named configuration', '5-1', '"sport"', nil, nil, nil },
    }, function(row)
      for _, order in ipairs({ { 1, 2, 3, 4 }, { 3, 1, 4, 2 } }) do
        local g = game()
        g.models = { pickup = { configs = { pickup_van = { Type = 'PropTraffic' } } } }
        _G.core_vehiclePaints = { getRandomPaints = function(model) return model == 'pickup' and table_(order) or {} end }
        local replaced = {}
        _G.core_vehicles.replaceVehicle = function(_, opts) replaced[#replaced + 1] = opts end
        g.V.onPacket('Os:BOT:traffic:' .. row[2] .. ':' .. spawnJson('pickup', row[3]))
        g.frames(1)
        local o = g.spawns[1].opts
        local function names_(x) return { x.paint and x.paint.name, x.paint2 and x.paint2.name, x.paint3 and x.paint3.name } end
        t.eq(names_(o), { row[4], row[5], row[6] }, 'spawned')
        g.V.onPacket('Oc:' .. row[2] .. ':{"jbm":"pickup"}')
        g.frames(2)
        t.eq(#replaced, 1, 'replaced')
        t.eq(names_(replaced[1]), { row[4], row[5], row[6] }, 'replaced')
      end
    end)
    _G.core_vehiclePaints = nil
  end },

  { "a bot's target is the road point plus its reference node's offset from the bottom of its box, turned as the car", function(t)
    local d30 = math.pi / 6
    -- the reference node 1.2 m ahead of the box's middle and 0.35 m above its bottom (half height
    -- 0.7): the box's centre lies 1.2 m behind it and 0.35 m up
    local box = { centre = { 0, 1.2, 0.35 } }
    -- the same box with its axes handed over in another order, each pointing the other way
    local turned = { centre = box.centre, axes = function(b)
      return { X.scale(b.u, -1), X.scale(b.r, -1), X.scale(b.f, -1) }, { 0.7, 0.95, 2.3 }
    end }
    local moved = { centre = { 3, 0, 0.5 } }
    -- the copy's last target, from the road point (10, 20, 1) its packets carry
    local function offsetOf(copy)
      local args = {}
      for x in copy.code[#copy.code]:match('setTarget%((.*)%)'):gmatch('[^,]+') do args[#args + 1] = tonumber(x) end
      return { args[1] - 10, args[2] - 20, args[3] - 1 }
    end
    t.cases({
      -- {case, "Os" head, box, rotation (vector) while the copy is measured, rotation of the later
      --  packets, the offset added to the road point (world)}
      { 'level', 'BOT:traffic:255-1', box, { 0, 0, 0 }, { 0, 0, 0 }, { 0, -1.2, 0.35 } },
      { 'turned a quarter left', 'BOT:traffic:255-1', box, { 0, 0, 0 }, { 0, 0, math.pi / 2 }, { 1.2, 0, 0.35 } },
      { 'nose up 30 degrees', 'BOT:traffic:255-1', box, { 0, 0, 0 }, { -d30, 0, 0 }, { 0, -0.8642, 0.9031 } },
      { 'measured while turned, axes in another order and sense', 'BOT:traffic:255-1', turned, { 0, 0, 2.5 }, { 0, 0, 0 },
        { 0, -1.2, 0.35 } },
      { 'rolled 30 degrees, measured nose up', 'BOT:traffic:255-1', box, { -d30, 0, 0 }, { 0, d30, 0 }, { 0.175, -1.2, 0.3031 } },
      { 'no box: 0.6 m up', 'BOT:traffic:255-1', nil, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0.6 } },
      { 'no box, nose up: 0.6 m up the car', 'BOT:traffic:255-1', nil, { 0, 0, 0 }, { -d30, 0, 0 }, { 0, 0.3, 0.5196 } },
      { 'the node outside its box: 0.6 m up', 'BOT:traffic:255-1', moved, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0.6 } },
      { "a player's car: none", 'USER:bob:5-1', box, { 0, 0, 0 }, { 0, 0, math.pi / 2 }, { 0, 0, 0 } },
    }, function(row)
      local g = game()
      g.boxes = row[3]
      g.V.onSynced()
      local key = row[2]:match('[%d]+%-[%d]+$')
      local rot = X.qFromRotVec(row[4])
      local tim = 0
      local function zp()
        tim = tim + 1 / 60
        g.util.readAt = g.util.realTime
        g.V.onPacket(string.format('Zp:%s:{"pos":[10,20,1],"rot":[%.9g,%.9g,%.9g,%.9g],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}',
          key, rot[1], rot[2], rot[3], rot[4], tim))
        g.util.readAt = nil
      end
      g.V.onPacket('Os:' .. row[2] .. ':' .. spawnJson('pickup', '{}', { 10, 20, 1 }))
      zp()
      g.frames(30, 1 / 60, zp)
      rot = X.qFromRotVec(row[5])
      g.frames(60, 1 / 60, zp)
      nearVec(offsetOf(g.spawns[1].obj), row[6], 1e-3, 'offset')
    end)
    -- a new configuration is another car: its offset is measured again
    local g = game()
    g.boxes = { centre = { 0, 1.2, 0.35 } }
    _G.core_vehicles.replaceVehicle = function() g.boxes = { centre = { 0, 0, 0.2 } } end
    g.V.onSynced()
    local tim = 0
    local function zp()
      tim = tim + 1 / 60
      g.util.readAt = g.util.realTime
      g.V.onPacket(string.format('Zp:255-1:{"pos":[10,20,1],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}', tim))
      g.util.readAt = nil
    end
    g.V.onPacket('Os:BOT:traffic:255-1:' .. spawnJson('pickup', '{}', { 10, 20, 1 }))
    g.frames(30, 1 / 60, zp)
    nearVec(offsetOf(g.spawns[1].obj), { 0, -1.2, 0.35 }, 1e-3, 'first car')
    g.V.onPacket('Oc:255-1:{"vcf":"sport"}')
    g.frames(30, 1 / 60, zp)
    nearVec(offsetOf(g.spawns[1].obj), { 0, 0, 0.5 }, 1e-3, 'the car replaced')
  end },

  { "a copy's target carries the sender's inputs, with gear and mode; its warnings are logged under its key", function(t)
    t.cases({
      -- {case, "in", copies run in gear, the target's arguments after the share}
      { 'gear and mode', '[0.25,0.5,0,0,0,-1,2]', true, { 0.25, 0, 0, 0.5, 0, -1, 2 } },
      { 'gear without mode', '[0.25,0.5,0,0,0,3]', true, { 0.25, 0, 0, 0.5, 0, 3, 0 } },
      { 'no gear', '[0.25,0.5]', true, { 0.25, 0, 0, 0.5, 0 } },
      { 'copies not run in gear', '[0.25,0.5,0,0,0,-1,2]', false, { 0.25, 0, 0, 0.5, 0 } },
    }, function(row)
      local g = game()
      g.V.runInGear = row[3]
      g.V.onSynced()
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 10, 0, 0 }))
      g.frames(1)
      local copy = g.spawns[1].obj
      local tim = 0
      g.frames(30, 1 / 60, function()
        tim = tim + 1 / 60
        g.util.readAt = g.util.realTime
        g.V.onPacket(string.format('Zp:5-2:{"pos":[10,0,0],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g,"in":%s}',
          tim, row[2]))
        g.util.readAt = nil
      end)
      local args = {}
      for x in copy.code[#copy.code]:match('setTarget%((.*)%)'):gmatch('[^,]+') do args[#args + 1] = tonumber(x) end
      t.eq({ unpack(args, 22) }, row[4], 'inputs', 1e-6)
      g.V.onVehicleWarning(copy.id, 'the copy has no gearbox mode M3: it stays in neutral')
      t.ok(g.has('5-2: the copy has no gearbox mode M3'), 'logged')
    end)
  end },

  { 'new copies wait while the player drives, and come 0.5 s after the car slows below 1 m/s', function(t)
    local g = game()
    local mine = g.ownCar(7)
    g.player = mine.id
    mine.vel = { 5, 0, 0 }
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 10, 0, 0 }))
    g.frames(60)
    t.eq(#g.spawns, 0, 'held while driving')
    t.eq(g.V.waitingCopies(), 1, 'one waiting')
    mine.vel = { 0.5, 0, 0 }
    g.frames(25)
    t.eq(#g.spawns, 0, 'still held within 0.5 s')
    g.frames(10)
    t.eq(#g.spawns, 1, 'spawned once the car slowed')
  end },
  { 'contacts: a touching copy is corrected at 0.2 through the touch and the settle time, then back to 1', function(t)
    -- the share written into the copy's target
    local function shareOf(copy)
      local args = {}
      for x in copy.code[#copy.code]:match('setTarget%((.*)%)'):gmatch('[^,]+') do args[#args + 1] = tonumber(x) end
      return args[21]
    end
    t.cases({
      -- {case, the game tells damage?, damage dealt while touching?, listed by the collision record?,
      --  the copy's x while touching, share while touching, log line}
      { 'boxed: boxes overlap, the game tells no damage', false, false, false, 1.5, 0.2, 'touches a car (boxed)' },
      { 'damaged: boxes overlap, damage within 0.3 s', true, true, false, 1.5, 0.2, 'touches a car (damaged)' },
      { 'near: boxes overlap without damage', true, false, false, 1.5, 1, 'passed close to vehicle' },
      { 'listed: the collision record, boxes apart', true, false, true, 2.5, 0.2, 'touches a car (listed)' },
      { 'apart and not listed', true, false, false, 2.5, 1, nil },
    }, function(row)
      local g = game()
      g.boxes = true
      if row[2] then g.damage = {} end
      local mine = g.ownCar(7)
      local x = 4
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { x, 0, 0 }))
      local tim = 0
      local function zp()
        tim = tim + 1 / 60
        g.util.readAt = g.util.realTime
        g.V.onPacket(string.format('Zp:5-2:{"pos":[%g,0,0],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}', x, tim))
        g.util.readAt = nil
      end
      g.frames(30, 1 / 60, zp)
      local copy = g.spawns[1].obj
      t.eq(shareOf(copy), 1, 'apart')
      -- the copy is pushed beside the own car, its packets with it
      x = row[5]
      copy.pos = { x, 0, 0 }
      _G.map = { objects = { [copy.id] = { objectCollisions = row[4] and { [mine.id] = 1 } or {} } } }
      g.frames(20, 1 / 60, function(i)
        zp()
        if row[3] then g.damage[mine.id] = i * 10 end
      end)
      t.eq(shareOf(copy), row[6], 'share while touching')
      -- parted: the share holds 0.2 for at least 0.4 s, and is back to 1 within 1.5 + 0.5 s
      x = 4
      copy.pos = { x, 0, 0 }
      _G.map = nil
      local shares = {}
      g.frames(130, 1 / 60, function() zp() end)
      for _, c in ipairs(copy.code) do
        local s = c:match('setTarget%(') and shareOf({ code = { c } })
        if s then shares[#shares + 1] = s end
      end
      local last = shares[#shares]
      t.eq(last, 1, 'back to 1')
      if row[6] < 1 then
        local n = #shares
        -- 130 frames: the last 24 (0.4 s) after parting count from frame 131 backwards
        t.eq(shares[n - 130 + 24], 0.2, '0.2 for 0.4 s after parting')
        local between = false
        for k = n - 130, n do if shares[k] > 0.2 and shares[k] < 1 then between = true end end
        t.ok(between, 'a ramp between')
      end
      if row[7] then t.ok(g.has(row[7]), 'logged: ' .. row[7]) else t.ok(not g.has('touches a car'), 'no touch logged') end
      _G.map = nil
    end)
  end },

  { 'in a crash a copy is teleported only beyond 20 m or 1 s of travel', function(t)
    t.cases({
      -- {case, the own car where the copy is (a touch)?, error in metres, teleported?}
      { 'no crash, 10 m off', false, 10, true },
      { 'crash, 10 m off', true, 10, false },
      { 'crash, 25 m off', true, 25, true },
    }, function(row)
      local g = game()
      g.boxes = true
      local mine = g.ownCar(7)
      mine.pos = row[2] and { 0, 0, 0 } or { 0, 60, 0 }
      local x = 40
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { x, 0, 0 }))
      local tim = 0
      local function zp()
        tim = tim + 1 / 60
        g.util.readAt = g.util.realTime
        g.V.onPacket(string.format('Zp:5-2:{"pos":[%g,0,0],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}', x, tim))
        g.util.readAt = nil
      end
      g.frames(30, 1 / 60, zp)
      local copy = g.spawns[1].obj
      -- the copy is knocked onto the own car's spot while its packets put it further on
      g.frames(30, 1 / 60, function()
        copy.pos = { 1.5, 0, 0 }
        x = 1.5 + row[3]
        zp()
      end)
      t.eq(g.has('teleport 5-2: distance'), row[4], 'teleported')
    end)
  end },

  { 'a remote reset: reset at the pose at once, a wait for the game, then a ghost out of another car', function(t)
    t.cases({
      -- {case, frames after the ghost until its report (nil: none), frames after the ghost until it lands}
      { 'the copy reports the ghost', 2, 3 },
      { 'no report: after 30 frames', nil, 30 },
    }, function(row)
      local g = game()
      g.boxes = true
      local mine = g.ownCar(7)
      local y = 8
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 0.5, y, 0 }))
      local tim = 0
      local function zp()
        tim = tim + 1 / 60
        g.util.readAt = g.util.realTime
        g.V.onPacket(string.format('Zp:5-2:{"pos":[0.5,%g,0],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}', y, tim))
        g.util.readAt = nil
      end
      g.frames(30, 1 / 60, zp)
      local copy = g.spawns[1].obj
      t.eq(copy.pos[2], 8, 'beside the own car')
      -- the game resets a vehicle when asked and says so after its next frame
      local resets, moves, resetAsked = 0, 0, false
      function copy:requestReset() resets = resets + 1 resetAsked = true end
      local setPosRot = copy.setPosRot
      function copy:setPosRot(...) moves = moves + 1 return setPosRot(self, ...) end
      -- the sender resets its car onto the own car's place
      y = 0
      g.V.onPacket(string.format('Or:5-2:{"pos":[0.5,0,0],"rot":[0,0,0,1],"tim":%g}', tim + 0.01))
      t.eq({ resets, moves, copy.pos[2] }, { 1, 1, 0 }, 'reset at the pose at once')
      local ghostAt, landedAt, touchesAtGhost
      local function ghostCode(on)
        for _, c in ipairs(copy.code) do if c == 'drovelin_vehicle.setGhost(' .. on .. ')' then return true end end
        return false
      end
      for i = 1, 60 do
        zp()
        local before = moves
        g.frames(1)
        if resetAsked then resetAsked = false g.V.onVehicleResetted(copy.id) end
        if not ghostAt and ghostCode(1) then
          ghostAt = i
          touchesAtGhost = #g.lines
        end
        if ghostAt and row[2] and i == ghostAt + row[2] then g.V.onGhostReport(copy.id, 1) end
        if ghostAt and not landedAt and moves > before then landedAt = i end
      end
      -- the game says the reset is done after frame 1; frames 2, 3 and 4 run physics
      t.eq(ghostAt, 4, 'the ghost comes after the reset wait')
      t.eq(landedAt - ghostAt, row[3], 'frames until it lands')
      t.eq(ghostCode(0), false, 'a ghost while in the other car')
      for k = touchesAtGhost + 1, #g.lines do t.ok(not g.lines[k][2]:find('touches a car'), 'a ghost touches nothing') end
      -- the own car drives off: a ghost for 0.25 s more, not less
      mine.pos = { 0, -30, 0 }
      g.frames(14, 1 / 60, zp)
      t.eq(ghostCode(0), false, 'still a ghost after 14 frames')
      g.frames(2, 1 / 60, zp)
      t.ok(ghostCode(0), 'no longer a ghost after 0.25 s clear')
    end)
    -- without the game's word the reset wait ends after 0.5 s
    local g = game()
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 50, 0, 0 }))
    local tim = 0
    local function zp()
      tim = tim + 1 / 60
      g.util.readAt = g.util.realTime
      g.V.onPacket(string.format('Zp:5-2:{"pos":[50,0,0],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}', tim))
      g.util.readAt = nil
    end
    g.frames(30, 1 / 60, zp)
    local rec = g.V.getRemote('5-2')
    g.V.onPacket(string.format('Or:5-2:{"pos":[50,0,0],"rot":[0,0,0,1],"tim":%g}', tim + 0.001))
    g.frames(29, 1 / 60, zp)
    t.ok(rec.resetWait ~= nil, 'waiting at 29 frames')
    g.frames(2, 1 / 60, zp)
    t.eq(rec.resetWait, nil, 'done by 0.5 s')
  end },
  { 'the car put on a spot gets the camera; switching into a copy goes back to an own car or the free camera', function(t)
    t.cases({
      -- {case, own cars, the vehicle left (index into own cars; nil: none), switched into a copy?,
      --  the own car entered (index), camera modes set}
      { 'back to the car left', 2, 2, true, 2, {} },
      { 'walking: the first own car', 2, nil, true, 1, {} },
      { 'no own car: the free camera', 0, nil, true, nil, { 'free' } },
      { 'into an own car: left alone', 2, 1, false, nil, {} },
    }, function(row)
      local g = game()
      g.V.onSynced()
      local cars = {}
      for k = 1, row[2] do
        cars[k] = g.newObj('car' .. k)
        g.V.onVehicleSpawned(cars[k].id, cars[k])
      end
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 30, 0, 0 }))
      g.frames(1)
      local copy = g.spawns[1].obj
      local entered
      _G.be.enterVehicle = function(_, _, veh) entered = veh end
      local left = row[3] and cars[row[3]].id or -1
      local into = row[4] and copy.id or cars[2].id
      g.V.onVehicleSwitched(left, into, 0)
      t.eq(entered and entered.id, row[5] and cars[row[5]].id or nil, 'entered')
      t.eq(g.camLog, row[6], 'camera')
    end)
    -- placement: the car put in gets its camera after the free camera of the join
    local g = game()
    _G.core_levels = { getLevelByName = function() return { spawnPoints = { { translation = { 0, 0, 0.5 } } } } end }
    _G.be.enterVehicle = function() end
    local mine = g.newObj('mine', { 50, 50, 0.5 })
    g.V.onVehicleSpawned(mine.id, mine)
    g.V.onVehicleConfig(mine.id, '{"model":"etk800"}')
    g.player = mine.id
    g.V.onJoinPrepare('/levels/gridmap_v2/info.json', true)
    t.eq(g.camLog, { 'free' }, 'the free camera while the car is gone')
    g.V.onSynced()
    g.V.onPlayerList()
    g.frames(60 * 6)
    t.eq(#g.spawns, 1, 'a car put in')
    t.eq(g.camLog, { 'free', 'game' }, 'then the car camera')
    _G.core_levels = nil
  end },
  { 'a new copy\'s first moment comes the frame after its spawn, behind by the stall not made up', function(t)
    t.cases({
      -- {case, the frame after the spawn: dtReal, dtSim, dtRaw}
      { 'no stall', 1 / 60, 1 / 60, 1 / 60 },
      { 'a 0.5 s load, 0.1 s of it simulated', 0.1, 0.1, 0.5 },
    }, function(row)
      local g = game()
      g.V.onSynced()
      local tim = 0
      local function zp()
        tim = tim + 1 / 60
        g.util.readAt = g.util.realTime
        g.V.onPacket(string.format('Zp:5-2:{"pos":[10,0,0],"rot":[0,0,0,1],"vel":[0,0,0],"rvel":[0,0,0],"tim":%g}', tim))
        g.util.readAt = nil
      end
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 10, 0, 0 }))
      for _ = 1, 60 do
        zp()
        g.util.onUpdate(1 / 60, 1 / 60, 1 / 60)
      end
      local rec = g.V.getRemote('5-2')
      g.frames(1)
      t.eq(#g.spawns, 1, 'spawned')
      t.eq(rec.buffer.moment, nil, 'no moment in the spawn frame')
      local warp0 = g.util.warp()
      zp()
      g.util.onUpdate(row[2], row[3], row[4])
      g.V.onUpdate(row[2], row[3], row[4])
      local behind = g.util.warp() - warp0
      t.eq(rec.buffer:playoutMoment() - rec.buffer.moment, behind, 'behind by the stall', 1e-9)
      if row[4] > 0.1 then t.ok(behind > 0.3, 'the stall shows: ' .. behind) end
    end)
  end },
  { 'a copy removed by something else comes back after 3.0 s where its packets are; one the server removed does not', function(t)
    t.cases({
      -- {case, how the copy goes, spawned again?}
      { 'deleted by the game', function(g, copy) copy:delete() end, true },
      { 'removed by the server ("Od")', function(g) g.V.onPacket('Od:5-2') end, false },
    }, function(row)
      local g = game()
      g.V.onSynced()
      local x = 20
      local tim = 0
      local function zp()
        tim = tim + 1 / 60
        x = x + 0.1
        g.util.readAt = g.util.realTime
        g.V.onPacket(string.format('Zp:5-2:{"pos":[%g,0,0],"rot":[0,0,0,1],"vel":[6,0,0],"rvel":[0,0,0],"tim":%g}', x, tim))
        g.util.readAt = nil
      end
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 20, 0, 0 }))
      g.frames(30, 1 / 60, zp)
      t.eq(#g.spawns, 1, 'spawned')
      row[2](g, g.spawns[1].obj)
      g.frames(60 * 3 - 6, 1 / 60, zp)
      t.eq(#g.spawns, 1, 'not before 3 s')
      local newestAtSpawn
      g.frames(12, 1 / 60, function()
        if #g.spawns == 2 and not newestAtSpawn then newestAtSpawn = x end
        zp()
      end)
      if #g.spawns == 2 and not newestAtSpawn then newestAtSpawn = x end
      if not row[3] then
        t.eq(#g.spawns, 1, 'gone for good')
        t.eq(g.V.getRemote('5-2'), nil, 'forgotten')
        return
      end
      t.eq(#g.spawns, 2, 'spawned again')
      local again = g.spawns[2]
      t.eq(again.opts.vehicleName, 'dvremote_5_2_2', 'a new name')
      -- x as it was when the spawn came: each frame's packet arrives before its update
      t.eq(again.opts.pos[1], newestAtSpawn, 'where the newest packet is', 1e-6)
      t.eq(g.V.getGameId('5-2'), again.obj.id, 'the new copy is the one steered')
    end)
  end },

  { 'own cars: velocity and angular velocity belong to the pose, half a frame of their change added', function(t)
    local json = require('drovelin/json')
    t.cases({
      -- {case, the game gives the velocity?, pose at game time tm, "Zp" key, index, its value at tm}
      { 'angular velocity (yaw 2 rad/s^2)', true,
        function(o, tm) o.rot = X.qFromRotVec({ 0, 0, tm * tm }) o.pos = { 10 * tm, 0, 0 } o.vel = { 10, 0, 0 } end,
        'rvel', 3, function(tm) return 2 * tm end },
      { 'velocity from positions (6 m/s^2)', false,
        function(o, tm) o.pos = { 3 * tm * tm, 0, 0 } end,
        'vel', 1, function(tm) return 6 * tm end },
    }, function(row)
      local g = game()
      local o = g.ownCar(7)
      if not row[2] then o.getVelocityXYZ = nil end
      local dt = 1 / 60
      g.frames(90, dt, function() row[3](o, g.util.gameTime + dt) end)
      local zps = g.ofKind('Zp:3-7:')
      t.ok(#zps > 30, 'streaming')
      for k = #zps - 5, #zps do
        local z = json.decode(zps[k]:sub(#'Zp:3-7:' + 1))
        -- a plain difference would be 1 rad/s^2 x 1/120 s (or 3 m/s^2 x 1/120 s) behind
        t.eq(z[row[4]][row[5]], row[6](z.tim), 'at ' .. z.tim, 2e-3)
      end
    end)
  end },

  { 'names in "Os" and "Oc": bad ones and "*" for a player are refused with a log line; bots may draw "*"', function(t)
    t.cases({
      -- {case, the packet after bob's pickup 5-1 came in (or the first packet itself), spawned, replaced, log line}
      { 'a player\'s new car with "*"', 'Os:USER:carl:6-1:' .. spawnJson('pickup', '"*"'), 1, 0,
        "not spawning 6-1 of carl: configuration * is for the server's bots only" },
      { 'a bot\'s new car with "*"', 'Os:BOT:traffic:255-1:' .. spawnJson('pickup', '"*"'), 2, 0, nil },
      { '"Oc" with a bad model name', 'Oc:5-1:{"jbm":"../x"}', 1, 0, 'not replacing 5-1: model ../x is not a name' },
      { '"Oc" with a bad configuration name', 'Oc:5-1:{"vcf":"../evil"}', 1, 0,
        'not replacing 5-1: configuration ../evil is not a name' },
      { '"Oc" with "*" for a player', 'Oc:5-1:{"vcf":"*"}', 1, 0, "not replacing 5-1: configuration * is for the server's bots only" },
      { '"Os" for a known car with a bad name', 'Os:USER:bob:5-1:' .. spawnJson('a..b', '{}'), 1, 0,
        'not replacing 5-1: model a..b is not a name' },
      { '"Os" for a known car with "*"', 'Os:USER:bob:5-1:' .. spawnJson('pickup', '"*"'), 1, 0,
        "not replacing 5-1: configuration * is for the server's bots only" },
      { 'a good "Oc"', 'Oc:5-1:{"jbm":"etk800","vcf":"sport.pc"}', 1, 1, nil },
    }, function(row)
      local g = game()
      g.V.onSynced()
      local replaced = {}
      _G.core_vehicles.replaceVehicle = function(model, opts) replaced[#replaced + 1] = { model, opts.config } end
      g.V.onPacket('Os:USER:bob:5-1:' .. spawnJson('pickup', '{}'))
      g.frames(1)
      g.V.onPacket(row[2])
      g.frames(2)
      t.eq(#g.spawns, row[3], 'spawned')
      t.eq(#replaced, row[4], 'replaced')
      if row[5] then t.ok(g.has(row[5]), 'logged: ' .. row[5]) end
      if row[4] == 1 then
        t.eq(replaced[1], { 'etk800', 'sport' }, 'the new car')
      else
        t.eq(g.V.getRemote('5-1').data.jbm, 'pickup', 'the spawn data kept')
        t.eq(g.V.getRemote('5-1').data.vcf, {}, 'the configuration kept')
      end
    end)
    _G.core_vehicles.replaceVehicle = nil
  end },

  { 'drawn ahead in full within 40 m of where an own car and the copy come within 2.0 s', function(t)
    t.cases({
      -- {case, own car's velocity (it stands at 0; the copy at 60 m stands still), share}
      { 'coming closer: 30 m in 2.0 s', { 15, 0, 0 }, 1 },
      { 'driving away: 60 m now', { -15, 0, 0 }, 2 / 3 },
      { 'passing by 10 m off', { 40, 10, 0 }, 1 },
    }, function(row)
      local g = game()
      g.cam = { 0, 500, 0 }
      local mine = g.ownCar(7)
      mine.vel = row[2]
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 60, 0, 0 }))
      local zp = sender(g, '5-2', function() return { 60, 0, 0 }, { 0, 0, 0 } end)
      g.frames(60 * 8, 1 / 60, zp)
      local buf = g.V.getRemote('5-2').buffer
      t.eq(buf.horizon, X.horizonAsked(0.1, buf.delay, row[3]), 'horizon', 2e-3)
    end)
  end },

  { 'while the horizon grows the target moves faster by its speed; once settled at the sender\'s speed', function(t)
    local g = game()
    local mine = g.ownCar(7)
    local x = 0
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 0, 0, 0 }))
    local zp = sender(g, '5-2', function(tm)
      x = 20 * tm
      return { x, 0, 0 }, { 20, 0, 0 }
    end)
    local fastest = 0
    local function frames(n)
      g.frames(n, 1 / 60, function()
        zp()
        -- the own car drives beside the copy: drawn ahead in full
        mine.pos, mine.vel = { x, 5, 0 }, { 20, 0, 0 }
        local copy = g.spawns[1] and g.spawns[1].obj
        local a = copy and targetArgs(copy.code[#copy.code])
        if a then
          copy.pos = { a[1], a[2], a[3] }
          fastest = math.max(fastest, a[4])
        end
      end)
    end
    frames(60 * 3)
    local buf = g.V.getRemote('5-2').buffer
    t.ok(fastest > 21 and fastest <= 22 + 1e-3, 'growing at up to 10 %: ' .. fastest)
    frames(60 * 6)
    local copy = g.spawns[1].obj
    t.eq(buf.horizonSpeed, 0, 'settled', 1e-3)
    t.eq(targetArgs(copy.code[#copy.code])[4], 20, "the sender's speed", 1e-3)
  end },

  { 'a copy stays on its old path up to a 4 m jump, then teleports onto the new one', function(t)
    local g = game()
    g.V.onSynced()
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 0, 0, 0 }))
    -- the sender jumps 4 m ahead at its second 2.0
    local zp = sender(g, '5-2', function(tm) return { 20 * tm + (tm >= 2 and 4 or 0), 0, 0 }, { 20, 0, 0 } end)
    g.frames(2)
    local copy = g.spawns[1].obj
    local path = {}   -- where the copy was put each frame: {x, teleported}
    local setPosRot = copy.setPosRot
    local moved
    function copy:setPosRot(...) moved = true return setPosRot(self, ...) end
    g.frames(60 * 4, 1 / 60, function()
      zp()
      local a = targetArgs(copy.code[#copy.code])
      if moved then
        path[#path + 1] = { copy.pos[1], true }
      elseif a then
        copy.pos = { a[1], a[2], a[3] }
        path[#path + 1] = { a[1], false }
      end
      moved = false
    end)
    local jumps = {}
    for k = 2, #path do
      local step = path[k][1] - path[k - 1][1]
      if step > 1 then jumps[#jumps + 1] = { step > 4 and step < 5, path[k][2] } end
    end
    -- the first placement is a teleport too; then the 4 m come once, by a teleport
    t.eq(jumps, { { true, true } }, 'the jump: 4 m and a frame, teleported')
    t.ok(g.has('teleport 5-2: jump'), 'logged')
  end },

  { 'a copy\'s jitter buffer is logged every 10 s, a bot\'s every 60 s', function(t)
    t.cases({
      -- {case, key, seconds without a line, seconds with one}
      { 'a player', '5-2', 9.5, 10.5 },
      { 'a bot', '255-2', 59.5, 60.5 },
    }, function(row)
      local g = game()
      g.V.onSynced()
      g.V.onPacket('Os:USER:bob:' .. row[2] .. ':' .. spawnJson('pickup', '{}', { 20, 0, 0 }))
      local zp = sender(g, row[2], function() return { 20, 0, 0 }, { 0, 0, 0 } end)
      local function lines()
        local n = 0
        for _, l in ipairs(g.lines) do if l[2]:find(row[2] .. ' jitter buffer: jitter', 1, true) then n = n + 1 end end
        return n
      end
      g.frames(math.floor(row[3] * 60), 1 / 60, zp)
      t.eq(lines(), 0, 'none yet')
      g.frames(60, 1 / 60, zp)
      t.eq(lines(), 1, 'one')
      g.frames(math.floor(row[3] * 60), 1 / 60, zp)
      t.eq(lines(), 1, 'not again yet')
    end)
  end },

  { 'when the game cannot switch a car off, hiding stops for good with one warning', function(t)
    t.cases({
      -- {case, the copy's switch}
      { 'the call fails', function() error('not here') end },
      { 'no such call', false },
    }, function(row)
      local g = game()
      g.V.onSynced()
      g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 450, 0, 0 }))
      g.frames(1)
      local copy = g.spawns[1].obj
      local calls = 0
      copy.setActive = row[2] and function() calls = calls + 1 return row[2]() end or nil
      local zp = sender(g, '5-2', function() return { 450, 0, 0 }, { 0, 0, 0 } end)
      g.frames(60, 1 / 60, zp)
      t.eq(calls, row[2] and 1 or 0, 'tried once')
      local warnings = 0
      for _, l in ipairs(g.lines) do if l[2]:find('cannot switch vehicles off', 1, true) then warnings = warnings + 1 end end
      t.eq(warnings, 1, 'one warning')
      t.ok(targetArgs(copy.code[#copy.code]) ~= nil, 'the far copy is still steered')
    end)
  end },

  { 'a hidden copy that shows again gets the electrics and inputs that came meanwhile', function(t)
    local g = game()
    g.V.onSynced()
    local x = 401
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { x, 0, 0 }))
    local zp = sender(g, '5-2', function() return { x, 0, 0 }, { 0, 0, 0 } end)
    g.frames(30, 1 / 60, zp)
    local copy = g.spawns[1].obj
    t.eq(copy.active, 0, 'hidden')
    g.V.onPacket('Ze:5-2:{"ls":1,"h":1}')
    g.V.onPacket('Zi:5-2:{"s":0.5,"b":0.25}')
    local function queued(prefix)
      local out = {}
      for _, c in ipairs(copy.code) do if c:sub(1, #prefix) == prefix then out[#out + 1] = c end end
      return out
    end
    g.frames(10, 1 / 60, zp)
    t.eq({ #queued('drovelin_vehicle.applyElectrics('), #queued('drovelin_vehicle.applyInputs(') }, { 0, 0 }, 'held while hidden')
    x = 350
    g.frames(30, 1 / 60, zp)
    t.eq(copy.active, 1, 'shown')
    t.eq(queued('drovelin_vehicle.applyElectrics('), { 'drovelin_vehicle.applyElectrics({h=1,ls=1})' }, 'electrics')
    t.eq(queued('drovelin_vehicle.applyInputs('), { 'drovelin_vehicle.applyInputs({b=0.25,s=0.5})' }, 'inputs')
  end },

  -- (the box follows this count each frame: see the interface's tests)
  { 'configuration changes held while the player drives count as waiting copies', function(t)
    local g = game()
    local replaced = 0
    _G.core_vehicles.replaceVehicle = function() replaced = replaced + 1 end
    local mine = g.ownCar(7)
    g.player = mine.id
    g.V.onPacket('Os:USER:bob:5-2:' .. spawnJson('pickup', '{}', { 10, 0, 0 }))
    g.frames(2)
    t.eq(#g.spawns, 1, 'spawned while standing')
    mine.vel = { 5, 0, 0 }
    g.frames(5)
    g.V.onPacket('Oc:5-2:{"jbm":"etk800"}')
    g.frames(5)
    t.eq({ replaced, g.V.waitingCopies() }, { 0, 1 }, 'a held configuration change')
    g.V.onPacket('Os:USER:bob:5-3:' .. spawnJson('pickup', '{}', { 20, 0, 0 }))
    g.frames(5)
    t.eq(g.V.waitingCopies(), 2, 'and a new copy')
    mine.vel = { 0, 0, 0 }
    g.frames(40)
    t.eq({ replaced, #g.spawns, g.V.waitingCopies() }, { 1, 2, 0 }, 'both once the car stopped')
    _G.core_vehicles.replaceVehicle = nil
  end },
}
