-- drovelin_events and drovelin_roads against a small scripted game: a bridge that keeps what is
-- sent, a session that is synced or not, and the game's road network service. Frames are stepped
-- by the test at 60 a second.
local json = require('drovelin/json')

local MAP = '/levels/gridmap_v2/info.json'

local function game(network, opts)
  opts = opts or {}
  local g = { lines = {}, sent = {}, connected = true, synced = true, level = opts.level or 'gridmap_v2',
    network = network, rhd = opts.rhd == true, frame = 0, hooks = {} }
  _G.log = function(level, _, msg) g.lines[#g.lines + 1] = { level, msg } end
  _G.beamng_versiond = '0.34.2.0.17000'
  _G.guihooks = nil
  _G.extensions = { hook = function(name, ...) g.hooks[#g.hooks + 1] = { name, ... } end }
  _G.getMissionFilename = function() return g.level and ('/levels/' .. g.level .. '/main.level.json') or '' end
  _G.map = {
    getMap = function()
      if g.mapError then error(g.mapError) end
      return { nodes = g.network or {} }
    end,
    getRoadRules = function() return { rightHandDrive = g.rhd } end,
  }
  for _, n in ipairs({ 'drovelin/util', 'drovelin/events', 'drovelin/roads' }) do package.loaded[n] = nil end
  local util = require('drovelin/util')
  _G.drovelin_util = util
  _G.drovelin_bridge = {
    isConnected = function() return g.connected end,
    send = function(p)
      if not g.connected then return false end
      g.sent[#g.sent + 1] = { frame = g.frame, payload = p }
      return true
    end,
    sendControl = function() return g.connected end,
  }
  _G.drovelin_session = { isSynced = function() return g.synced end }
  local events = require('drovelin/events')
  _G.drovelin_events = events
  local roads = require('drovelin/roads')
  _G.drovelin_roads = roads
  g.events, g.roads = events, roads
  for _, e in ipairs({ util, events, roads }) do e.onExtensionLoaded() end
  g.steps = {}
  function g.frames(n)
    for _ = 1, n do
      g.frame = g.frame + 1
      roads.stepsLastFrame = 0
      util.onUpdate(1 / 60, 1 / 60, 1 / 60)
      roads.onUpdate(1 / 60, 1 / 60, 1 / 60)
      g.steps[#g.steps + 1] = roads.stepsLastFrame
    end
  end
  function g.request(id, map) events.onPacket('E:DrovelinRoads:' .. json.encode({ v = 1, id = id, map = map or MAP })) end
  function g.has(text)
    for _, l in ipairs(g.lines) do if l[2] == text then return l[1] end end
    return nil
  end
  -- the pieces sent so far: {frame, id, index, count, piece}
  function g.pieces()
    local out = {}
    for _, s in ipairs(g.sent) do
      local id, index, count, piece = s.payload:match('^E:DrovelinRoadsData:(%d+):(%d+):(%d+):(.*)$')
      if id then
        out[#out + 1] = { frame = s.frame, id = tonumber(id), index = tonumber(index), count = tonumber(count),
          piece = piece }
      end
    end
    return out
  end
  function g.runUntilDone(limit)
    for _ = 1, limit or 100000 do
      if not roads.getJob() then return end
      g.frames(1)
    end
    error('the upload did not end')
  end
  return g
end

local function v(x, y, z) return { x = x, y = y, z = z } end

-- A small network with one case of each rule (the expected text is worked out by hand).
local function fixture()
  local road1 = { inNode = 'b', drivability = -3, speedLimit = 200, oneWay = true, lanes = '+-' }
  local road2 = { inNode = 'b', gatedRoad = 'true', lanes = '+-', inPos = v(10.064, 20.5, -0.004) }
  local road3 = { drivability = 0.5, speedLimit = 13.8889, type = 'private', hiddenInNavi = '1', lanes = 'x+',
    inPos = v(0.04, 0, 0) }
  local road5 = { inNode = 'c', oneWay = 1, hiddenInNavi = true, drivability = 150, speedLimit = -1, lanes = '--',
    outRadius = 0.5 }
  return {
    a = { pos = v(0, 0, 0), radius = 3, normal = v(0.1234, -0.5, 0.8), links = { b = road1, c = road3 } },
    -- road1 lies in both of its nodes' links, as some levels have it
    b = { pos = v(10.004, 20.5, -0.004), links = { a = road1, c = road2 } },
    c = { pos = v(10000.126, -5, 2), radius = 500, links = { far = { drivability = 1 } } },
    d = { pos = v(1, 2, 3), radius = 0.01, links = { c = road5 } },
    far = { pos = v(100000, 0, 0), radius = 2, links = { a = { drivability = 1 } } },
  }
end

local FIXTURE_JSON = '{"v":1,"map":"/levels/gridmap_v2/info.json","gv":"0.34.2.0.17000","rhd":true,' ..
  '"nodes":[0,0,0,3,0.123,-0.5,10,20.5,0,2,0,0,10000.13,-5,2,200,0,0,1,2,3,0.1,0,0],' ..
  '"edges":[1,0,0,0,1,0,0,2,0.5,13.89,6,-1,1,2,1,0,2,0,2,3,100,0,5,1],' ..
  '"lanes":["+-","--"],' ..
  '"ends":[2,10.06,20.5,0,2,10000.13,-5,2,200,3,10000.13,-5,2,200,1,2,3,0.5]}'

-- A chain of n nodes with a crossing road every 7th node: about 75 bytes of JSON per node.
local function chain(n)
  local nodes = {}
  for i = 1, n do
    local name = string.format('n%05d', i)
    local links = {}
    if i > 1 then links[string.format('n%05d', i - 1)] = { drivability = 1, speedLimit = 22.2222, lanes = '+-' } end
    if i > 8 and i % 7 == 0 then links[string.format('n%05d', i - 8)] = { drivability = 0.25, oneWay = true } end
    nodes[name] = { pos = v(i * 3.125, -i * 1.5, 0.25), radius = 4.5, normal = v(0.707, 0.707, 0), links = links }
  end
  return nodes
end

return {
  { 'numbers keep at most their decimals and drop trailing zeros', function(t)
    local roads = game({}).roads
    t.cases({
      { 12.30, 2, '12.3' }, { 5.00, 2, '5' }, { -0.001, 2, '0' }, { -0.0004, 3, '0' }, { -3.456, 2, '-3.46' },
      { 99999, 2, '99999' }, { 0.1234, 3, '0.123' }, { 13.8889, 2, '13.89' }, { 100, 3, '100' }, { 0.5, 2, '0.5' },
    }, function(row)
      t.eq(roads.numText(row[1], row[2]), row[3], 'text of ' .. row[1])
    end)
  end },

  { 'the network encodes to the expected text: far node, twice-listed road, limits, lanes, ends', function(t)
    local g = game(fixture(), { rhd = true })
    g.request(7.9)
    t.eq(g.has('the server asked for the roads of ' .. MAP), 'I', 'request logged')
    g.runUntilDone(100)
    local pieces = g.pieces()
    t.eq(#pieces, 1, 'one piece')
    t.eq({ pieces[1].id, pieces[1].index, pieces[1].count }, { 7, 0, 1 }, 'id rounded down, index 0 of 1')
    t.eq(pieces[1].piece, FIXTURE_JSON, 'the text')
    t.ok(json.decode(pieces[1].piece) ~= nil, 'valid JSON')
    t.eq(g.has('sending the roads of ' .. MAP .. ' to the server: ' .. #FIXTURE_JSON .. ' bytes in 1 pieces'), 'I',
      'sending logged')
  end },

  { 'a road end 0.04 m from its node gets no ends entry, 0.06 m does', function(t)
    t.cases({ { 0.04, 0 }, { 0.06, 1 }, { -0.06, 1 } }, function(row)
      local net = {
        a = { pos = v(0, 0, 0), links = { b = { outPos = v(10, row[1], 0) } } },
        b = { pos = v(10, 0, 0), links = {} },
      }
      local g = game(net)
      g.request(1)
      g.runUntilDone(100)
      local doc = json.decode(g.pieces()[1].piece)
      t.eq(#doc.ends, row[2] * 9, 'ends numbers')
    end)
  end },

  { 'a large network: 1,000 node steps a frame at most, pieces paced at 180,000 bytes a second', function(t)
    local g = game(chain(4000))
    g.request(3)
    g.runUntilDone(2000)
    for i, s in ipairs(g.steps) do t.ok(s <= 1000, 'frame ' .. i .. ' did ' .. s .. ' node steps') end
    -- 4,000 names gathered, 4,000 numbered, 4,000 node entries and 4,000 road scans at 1,000 a
    -- frame: 16 frames of building
    local building = 0
    for _, s in ipairs(g.steps) do if s > 0 then building = building + 1 end end
    t.eq(building, 16, 'frames of building')
    local pieces = g.pieces()
    local text = {}
    for i, p in ipairs(pieces) do
      t.eq({ p.id, p.index, p.count }, { 3, i - 1, #pieces }, 'piece ' .. i)
      text[i] = p.piece
      if i < #pieces then t.eq(#p.piece, 60000, 'full piece') end
    end
    local doc = json.decode(table.concat(text))
    t.ok(doc, 'the pieces reassemble to JSON')
    t.eq(#doc.nodes, 4000 * 6, 'nodes')
    -- the names were gathered in four runs and merged: the nodes are in name order, n00001 first
    local wrong = nil
    for i = 4000, 1, -1 do
      if doc.nodes[(i - 1) * 6 + 2] ~= -i * 1.5 then wrong = i end
    end
    t.eq(wrong, nil, 'first node out of name order')
    t.eq(#doc.edges, (3999 + #(function() local l = {} for i = 9, 4000 do if i % 7 == 0 then l[#l + 1] = i end end return l end)()) * 6,
      'edges')
    t.ok(#pieces >= 4, 'several pieces: ' .. #pieces)
    -- frame 1 finds the network, 2..17 build; the first piece leaves in the frame after the build
    -- and each further one a third of a second later
    t.eq(pieces[1].frame, 18, 'first piece in the frame after the build')
    for i = 2, #pieces do
      local gap = pieces[i].frame - pieces[i - 1].frame
      t.ok(gap >= 19 and gap <= 21, 'gap before piece ' .. i .. ': ' .. gap .. ' frames')
    end
    -- no second of the upload carries more than 240,000 bytes
    for i = 1, #pieces do
      local sum = 0
      for j = i, #pieces do
        if pieces[j].frame - pieces[i].frame < 60 then sum = sum + #pieces[j].piece end
      end
      t.ok(sum <= 240000, 'second from piece ' .. i .. ': ' .. sum .. ' bytes')
    end
  end },

  { 'a stalled frame lets out at most two pieces at once', function(t)
    local g = game(chain(4000))
    g.request(3)
    g.frames(18)
    t.eq(#g.pieces(), 1, 'first piece')
    -- a one-second stall: the budget grows to two pieces, not three
    g.roads.onUpdate(1.0)
    t.eq(#g.pieces(), 3, 'two more after the stall')
    g.frames(1)
    t.eq(#g.pieces(), 3, 'then the budget is spent')
  end },

  { 'requests: malformed, another level, no version, a replacement', function(t)
    local g = game(fixture())
    g.events.onPacket('E:DrovelinRoads:{"id":"x","map":"' .. MAP .. '"}')
    g.events.onPacket('E:DrovelinRoads:[1,2]')
    g.events.onPacket('E:DrovelinRoads:not json')
    t.eq(#(function() local n = {} for _, l in ipairs(g.lines) do
      if l[2] == 'invalid roads request from the server' then n[#n + 1] = l[1] end end return n end)(), 3, 'three warnings')
    g.request(1, '/levels/west_coast_usa/info.json')
    t.eq(g.has('the server asked for the roads of /levels/west_coast_usa/info.json, but gridmap_v2 is loaded'), 'W',
      'another level')
    g.frames(60)
    t.eq(g.roads.getJob(), nil, 'no job')
    t.eq(g.sent, {}, 'no answer')
    -- "v" is not looked at; a second request replaces the first
    g.events.onPacket('E:DrovelinRoads:{"id":4,"map":"' .. MAP .. '"}')
    g.request(5)
    g.runUntilDone(100)
    local pieces = g.pieces()
    t.eq(#pieces, 1, 'one answer')
    t.eq(pieces[1].id, 5, 'the second request answered')
  end },

  { 'requests: only the loaded level, spelt as it is loaded, is answered', function(t)
    t.cases({
      { MAP, true },
      { 'gridmap_v2', true },
      { '//levels/gridmap_v2/main.level.json', true },
      { '/levels/GridMap_V2/info.json', false },
      { 'GRIDMAP_V2', false },
      { '/levels/gridmap_v3/info.json', false },
      { '/levels/gridmap_v2_x/info.json', false },
    }, function(row)
      local g = game(fixture())
      g.request(4, row[1])
      g.runUntilDone(100)
      if row[2] then
        t.eq(#g.pieces(), 1, 'answered: ' .. row[1])
      else
        t.eq(g.sent, {}, 'no answer to ' .. row[1])
        t.eq(g.has('the server asked for the roads of ' .. row[1] .. ', but gridmap_v2 is loaded'), 'W',
          'warning for ' .. row[1])
      end
    end)
  end },

  { 'requests: any "v" or none is answered, a bad id or map is not', function(t)
    t.cases({
      { '{"id":3,"map":"' .. MAP .. '"}', 3 },
      { '{"v":1,"id":3,"map":"' .. MAP .. '"}', 3 },
      { '{"v":2,"id":3.7,"map":"' .. MAP .. '"}', 3 },
      { '{"v":"1","id":3,"map":"' .. MAP .. '"}', 3 },
      { '{"v":1,"map":"' .. MAP .. '"}', nil },
      { '{"v":1,"id":"3","map":"' .. MAP .. '"}', nil },
      { '{"v":1,"id":3,"map":7}', nil },
      { '{"v":1,"id":3}', nil },
      { 'null', nil },
    }, function(row)
      local g = game(fixture())
      g.events.onPacket('E:DrovelinRoads:' .. row[1])
      g.runUntilDone(100)
      local pieces = g.pieces()
      if row[2] then
        t.eq(#pieces, 1, 'answered ' .. row[1])
        t.eq(pieces[1].id, row[2], 'the id of ' .. row[1])
        t.eq(g.has('invalid roads request from the server'), nil, 'no warning for ' .. row[1])
      else
        t.eq(g.sent, {}, 'no answer to ' .. row[1])
        t.eq(g.has('invalid roads request from the server'), 'W', 'a warning for ' .. row[1])
      end
    end)
  end },

  { 'no network: the no-roads answer after 30 s', function(t)
    local g = game({})
    g.request(9)
    g.frames(60 * 30 - 2)
    t.eq(g.sent, {}, 'nothing before 30 s')
    g.frames(4)
    t.eq(g.sent[1] and g.sent[1].payload, 'E:DrovelinRoadsData:9:0:0:the game has no AI roads on this map', 'answer')
    t.eq(#g.sent, 1, 'once')
    t.eq(g.has('no AI roads on this map: no traffic bots'), 'W', 'warning')
    t.eq(g.roads.getJob(), nil, 'job dropped')
    -- a network that appears while waiting starts the build
    local g2 = game({})
    g2.request(2)
    g2.frames(600)
    g2.network = fixture()
    g2.runUntilDone(100)
    t.eq(g2.pieces()[1].count, 1, 'answered once the network is there')
  end },

  { 'a lost launcher, a left session and a failing map end the job', function(t)
    local g = game(chain(4000))
    g.request(1)
    g.frames(18)
    t.eq(#g.pieces(), 1, 'first piece')
    g.connected = false
    g.frames(30)
    t.eq(g.has('roads upload stopped: not connected'), 'W', 'stopped')
    t.eq(g.roads.getJob(), nil, 'dropped')
    local g2 = game(chain(100))
    g2.request(1)
    g2.synced = false
    g2.frames(1)
    t.eq(g2.roads.getJob(), nil, 'dropped when not synced')
    local g3 = game(fixture())
    g3.request(1)
    g3.frames(1)
    g3.network.b.links = 'broken'
    g3.network.a.links.b = { inNode = 'b', inPos = v(0 / 0, 1, 1) }
    g3.network.d.links.c = setmetatable({}, { __index = function() error('bad road') end })
    g3.frames(1)
    t.ok(g3.roads.getJob() == nil, 'dropped after the error')
    local found = false
    for _, l in ipairs(g3.lines) do
      if l[1] == 'W' and l[2]:find("could not read the map's roads: ", 1, true) then found = true end
    end
    t.ok(found, 'error logged')
  end },

  { 'events: names, tables, handlers that unregister themselves, failures', function(t)
    local g = game({})
    local ev = g.events
    t.eq(ev.send('a:b', 'x'), false, 'name with a colon')
    t.eq(g.sent, {}, 'nothing sent')
    t.eq(ev.send('Ping', { n = 1 }), true, 'table')
    t.eq(g.sent[1].payload, 'E:Ping:{"n":1}', 'table as JSON')
    t.eq(ev.send('Ping'), true, 'no data')
    t.eq(g.sent[2].payload, 'E:Ping:', 'no data is empty')
    t.eq(ev.register('', function() end), false, 'empty name')
    t.eq(ev.register('X', 'not a function'), false, 'not a function')
    local got = {}
    local function selfRemoving(d) got[#got + 1] = 'first ' .. d ev.unregister('X', selfRemoving) end
    local function second(d) got[#got + 1] = 'second ' .. d end
    local function failing() error('boom') end
    t.eq(ev.register('X', selfRemoving), true, 'register')
    t.eq(ev.register('X', selfRemoving), true, 'again')
    ev.register('X', failing)
    ev.register('X', second)
    ev.onPacket('E:X:1')
    ev.onPacket('E:X:2')
    t.eq(got, { 'first 1', 'second 1', 'second 2' }, 'handlers')
    local failed = 0
    for _, l in ipairs(g.lines) do if l[1] == 'E' and l[2]:find('event handler for X failed: ', 1, true) then failed = failed + 1 end end
    t.eq(failed, 2, 'failure logged each time')
    t.eq(g.hooks[#g.hooks], { 'onDrovelinEvent', 'X', '2' }, 'hook')
    g.connected = false
    t.eq(ev.send('Ping', 'x'), false, 'not connected')
  end },
}
