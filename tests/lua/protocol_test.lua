-- The game packet vocabulary: parsing tables of edge cases, the limits on received states,
-- build-then-parse round trips, level names and the vehicle-context table writer.
local P = require('drovelin/protocol')
local json = require('drovelin/json')

return {
  { 'vehicle packets other than "Os"', function(t)
    t.cases({
      { 'Zp:3-12:{"a":1}', { 'Zp', 3, 12, '{"a":1}' } },
      { 'Zp:3-12', { 'Zp', 3, 12, '' } },
      { 'Od:255-0', { 'Od', 255, 0, '' } },
      { 'Oc:1-2:', { 'Oc', 1, 2, '' } },
      { 'Zp:3-1x:{}', {} },
      { 'Zp:3-:{}', {} },
      { 'Zp3-12:{}', {} },
      { 'Zp:-3-12:{}', {} },
      { 'Zp:3-12{}', {} },
      { 'Z:3-12:{}', {} },
      { 'Zp:a-12', {} },
    }, function(row)
      t.eq({ P.parseVehicle(row[1]) }, row[2], 'parse')
    end)
  end },

  { '"Os" heads', function(t)
    t.cases({
      { 'Os:USER:Bob:3-100001:{"jbm":"pickup"}', { 'USER', 'Bob', 3, 100001, 'pickup' } },
      { 'Os:USER:Bob:x:3-7{"jbm":"a"}', { 'USER', 'Bob:x', 3, 7, 'a' } },
      { 'Os:ADMIN:3-7:{"jbm":"a"}', { 'ADMIN', '', 3, 7, 'a' } },
      { 'Os:USER:Bob:3-7:', { 'USER', 'Bob', 3, 7 } },
      { 'Os:USER:Bob:3-x:{}', nil },
      { 'Os:3-7:{}', nil },
      { 'Os:USER:Bob:37:{}', nil },
    }, function(row)
      local s = P.parseSpawn(row[1])
      if not row[2] then t.eq(s, nil, 'refused') return end
      t.eq({ s.role, s.name, s.pid, s.vid, s.data and s.data.jbm }, row[2], 'fields')
    end)
  end },

  { '"Zp" build: number rules, key order, inputs', function(t)
    local s = { pos = { 1.23456, -0.0001, 1e-9 }, rot = { 0, 0, 0.7071068, 0.7071068 }, vel = { 10, 0 / 0, -2.5 },
      rvel = { 0.12345, 0, math.huge }, tim = 12.34567, lag = 0, ping = 0.0456 }
    t.eq(P.buildState(3, 12, s),
      'Zp:3-12:{"pos":[1.235,0,0],"rot":[0,0,0.70711,0.70711],"vel":[10,0,-2.5],"rvel":[0.1235,0,0],'
      .. '"tim":12.3457,"ping":0.046}', 'no lag, no inputs')
    t.cases({
      { { s = 0.25, t = 0, b = 0, p = 0, c = 0 }, '"in":[0.25,0,0,0,0]' },
      { { b = 0.5 }, '"in":[0,0,0.5]' },
      { { s = -1, g = 3, m = 32 }, '"in":[-1,0,0,0,0,3,32]' },
    }, function(row)
      local text = P.buildState(1, 2, { pos = { 0, 0, 0 }, rot = { 0, 0, 0, 1 }, lag = 0.5, inputs = row[1] })
      t.ok(text:find(',"lag":0.5,"ping":0,' .. row[2] .. '}', 1, true), text)
    end)
  end },

  { '"Zp" limits on received states', function(t)
    local base = function(over)
      local s = { pos = { 1, 2, 3 }, rot = { 0, 0, 0, 2 }, vel = { 0, 0, 0 }, rvel = { 0, 0, 0 }, tim = 5, ping = 0.1 }
      for k, v in pairs(over) do s[k] = v end
      return json.encode(s)
    end
    t.cases({
      { 'plain', base({}), true },
      { 'position 100,001 dropped', base({ pos = { 100001, 0, 0 } }), false },
      { 'position -100,000 kept', base({ pos = { -100000, 0, 0 } }), true },
      { 'rotation too short', base({ rot = { 0, 0, 0, 1e-7 } }), false },
      { 'rotation not a quaternion', base({ rot = { 0, 0, 1 } }), false },
      { 'number at 1e9', base({ vel = { 1e9, 0, 0 } }), false },
      { 'not an object', '[1,2]', false },
      { 'broken JSON', '{"pos":', false },
    }, function(row)
      local s = P.parseState(row[2])
      t.eq(s ~= nil, row[3], row[1])
    end)
    local s = P.parseState(base({ vel = { 900, 0, 0 }, rvel = { 0, 60, 80 }, ping = 'x', lag = 'y' }))
    t.eq(s.vel, { 500, 0, 0 }, 'velocity keeps its direction at 500', 1e-9)
    t.eq(s.rvel, { 0, 30, 40 }, 'angular velocity capped at 50', 1e-9)
    t.eq(s.rot, { 0, 0, 0, 1 }, 'rotation normalised')
    t.eq({ s.ping, s.lag, s.tim }, { 0, nil, 5 }, 'ping, lag, time')
  end },

  { '"Zp" build then parse', function(t)
    local sent = { pos = { 12.345, -678.9, 0.5 }, rot = { 0.1, 0.2, 0.3, 0.9273618 }, vel = { 1.5, -2, 30.125 },
      rvel = { 0.0123, -0.5, 2 }, tim = 1234.5678, lag = 0.25, ping = 0.08,
      inputs = { s = -0.5, t = 1, b = 0, p = 0, c = 0.25, g = 4, m = 24 } }
    local kind, pid, vid, data = P.parseVehicle(P.buildState(7, 100001, sent))
    t.eq({ kind, pid, vid }, { 'Zp', 7, 100001 }, 'head')
    local got = P.parseState(data)
    t.eq(got.pos, sent.pos, 'pos', 1e-9)
    t.eq(got.rot, sent.rot, 'rot', 1e-5)
    t.eq(got.vel, sent.vel, 'vel', 1e-9)
    t.eq(got.rvel, sent.rvel, 'rvel', 1e-9)
    t.eq({ got.tim, got.lag, got.ping }, { 1234.5678, 0.25, 0.08 }, 'times', 1e-9)
    t.eq(got.inputs, sent.inputs, 'inputs')
    -- "Or" carries the pose
    local k2, _, _, d2 = P.parseVehicle(P.buildReset(7, 3, sent))
    t.eq(k2, 'Or', 'reset kind')
    local r = P.parseReset(d2)
    t.eq({ r.pos, r.tim, r.lag }, { sent.pos, 1234.5678, 0.25 }, 'reset', 1e-9)
  end },

  { 'inputs and electrics: clamping, whole keys, booleans', function(t)
    t.eq(P.parseInputs({ s = -3, t = 1.5, b = 'x', c = 0.25, p = -1, g = 2.5, m = 40.6 }),
      { s = -1, t = 1, c = 0.25, p = 0, g = 3, m = 40 }, 'inputs')
    t.eq(P.parseInputs({ g = -10.5 }), { g = -10 }, 'gear half up at the low end')
    t.eq(P.parseInputs({ x = 1, s = 0 / 0 }), nil, 'no valid key')
    t.eq(P.parseInputs('{"s":2e9}'), nil, 'not finite')
    t.eq(P.parseElectrics({ ls = 3, ts = -2, hz = true, h = false, fog = 0.5, lb = 1, ig = 9, g = 25 }),
      { ls = 2, ts = -1, hz = 1, h = 0, fog = 1, lb = 1, ig = 3, g = 20 }, 'electrics')
    t.eq(P.parseElectrics({ ls = 'on' }), nil, 'no valid electrics key')
  end },

  { 'gearbox mode codes', function(t)
    t.cases({
      { 'P', 1 }, { 'R', 2 }, { 'N', 3 }, { 'D', 4 }, { 'S', 5 }, { '1', 11 }, { '9', 19 }, { 'M1', 21 },
      { 'M12', 32 }, { 'M20', 40 }, { 'M21', 0 }, { 'X', 0 }, { '10', 0 }, { 'd', 0 }, { '', 0 },
    }, function(row)
      t.eq(P.gearboxCode(row[1]), row[2], 'code')
      if row[2] ~= 0 then t.eq(P.gearboxMode(row[2]), row[1], 'mode') end
    end)
    t.eq(P.gearboxCode(nil), 0, 'nil')
  end },

  { 'level names from map paths', function(t)
    t.cases({
      { '/levels/gridmap_v2/info.json', 'gridmap_v2' },
      { 'levels/west_coast_usa/', 'west_coast_usa' },
      { '///levels/italy', 'italy' },
      { 'levels/my level/info.json', 'my level' },
      { 'gridmap_v2', 'gridmap_v2' },
      { '/gridmap_v2', 'gridmap_v2' },
      { 'a.b-c_d', 'a.b-c_d' },
      { '', nil }, { '/', nil }, { 'levels/', nil }, { 'levels//x', nil },
      { '.', nil }, { '..', nil }, { '/levels/../info.json', nil }, { 'levels/./x', nil },
      { 'levels/..\\..\\x/info.json', nil }, { 'levels/c:x/info.json', nil }, { 'levels/a\1b/', nil },
      { 'levels/a\127b', nil }, { 'a b', nil }, { 'a/b', nil }, { 'x\\y', nil }, { 'c:', nil },
      { 'ab\n', nil },
    }, function(row)
      t.eq(P.levelName(row[1]), row[2], 'level of ' .. row[1])
    end)
  end },

  { 'chat: cleaning, building, parsing', function(t)
    t.eq(P.cleanChat('  a\tb\1c\127  '), 'a b c', 'control bytes and trim')
    -- 499 "a" then "é" (2 bytes) straddling byte 500: cut to 499 bytes
    local long = string.rep('a', 499) .. 'é' .. string.rep('b', 99)
    t.eq(#long, 600, 'fixture length')
    t.eq(P.cleanChat(long), string.rep('a', 499), 'cut before a split character')
    t.eq(#P.cleanChat(string.rep('x', 600)), 500, 'plain cut')
    t.eq(P.cleanChat(string.rep('€', 200)), string.rep('€', 166), 'three-byte characters')
    t.eq(#P.cleanChat(string.rep('\181', 658)), 497, 'stray continuation bytes are cut, not dropped')
    t.eq(P.buildChat('Bob', '  hi  '), 'C:Bob: hi', 'build')
    t.eq(P.buildChat('Bob', ' \1 '), nil, 'nothing left')
    t.cases({
      { 'C:Bob: hi: there', { nil, 'Bob', 'hi: there' } },
      { 'C:Bob:hi', { nil, 'Bob', 'hi' } },
      { 'C:hello', { nil, '', 'hello' } },
      { 'Ca:Boss: /kick #3', { 'a', 'Boss', '/kick #3' } },
      { 'Cm:Mod: x', { 'm', 'Mod', 'x' } },
    }, function(row)
      local c = P.parseChat(row[1])
      t.eq({ c.role, c.name, c.message }, row[2], 'chat')
    end)
    t.eq(P.parseChat('Cx:a: b'), nil, 'not chat')
  end },

  { 'player lists, player info, moderation, notifications, events', function(t)
    t.eq(P.parsePlayerList('Ss2/16:Ann,Bob'), { count = 2, max = 16, names = { 'Ann', 'Bob' } }, 'two of 16')
    t.eq(P.parsePlayerList('Ss0/8:'), { count = 0, max = 8, names = {} }, 'none')
    t.eq(P.parsePlayerList('Ss2/x:a'), nil, 'bad')
    local many = {}
    for i = 1, 300 do many[i] = { id = i, name = 'p' .. i, ping = 10 } end
    many[2] = { id = 'x', name = 'skip' }
    many[3] = { id = 3 }
    many[4] = { id = 4, name = 'slow', ping = 99999, udp = true, synced = true, role = 'admin' }
    many[5] = { id = 5, name = 'unknown', role = 'owner' }
    local info = P.parsePlayerInfo('Sp' .. json.encode(many))
    t.eq(#info, 255, 'at most 255 entries')
    t.eq(info[2], { id = 4, name = 'slow', ping = 60000, udp = true, synced = true, role = 'admin' }, 'clamped ping')
    t.eq(info[3], { id = 5, name = 'unknown', ping = -1, udp = false, synced = false }, 'unknown ping')
    t.eq(P.parsePlayerInfo('Sp{'), nil, 'broken')
    local m = P.parseModeration('Sm{"role":"moderator","commands":["kick",3],"muted":{"reason":"spam","until":0},'
      .. '"players":[{"id":2,"name":"x","steamId":"765","role":"user","muted":true},{"name":"noid"}]}')
    t.eq(m, { role = 'moderator', commands = { 'kick' }, muted = { reason = 'spam', ['until'] = 0 },
      players = { { id = 2, name = 'x', steamId = '765', role = 'user', muted = true } } }, 'moderation')
    t.eq(P.parseNotification('nwarning:alert:Server restarts'), { category = 'warning', icon = 'alert', message = 'Server restarts' }, 'notification')
    t.eq(P.parseNotification('nOnly:text'), { category = '', icon = '', message = 'Only:text' }, 'one colon')
    t.eq({ P.parseEvent('E:race:{"lap":2}') }, { 'race', '{"lap":2}' }, 'event')
    t.eq({ P.parseEvent('E::x') }, {}, 'empty name')
    t.eq({ P.parseEvent('E:' .. string.rep('n', 129) .. ':x') }, {}, 'name too long')
    t.eq({ P.parseEvent(P.buildEvent(string.rep('n', 128), { a = 1 })) }, { string.rep('n', 128), '{"a":1}' }, 'round trip')
    t.eq(P.buildEvent('a:b', 'x'), nil, 'colon in a name')
    t.eq(P.buildSpotRequest(4, { 0, 3, 64, -1, 2.5 }), 'E:DrovelinSpot:{"id":4,"taken":[0,3]}', 'spot request')
    t.eq(P.buildSpotRequest(5, {}), 'E:DrovelinSpot:{"id":5,"taken":[]}', 'no spot taken')
    t.eq(P.parseSpotAnswer('{"id":4,"spot":2}'), { id = 4, spot = 2 }, 'spot answer')
    t.eq(P.parseRoadsRequest('{"v":1,"id":9,"map":"/levels/x/info.json"}'), { id = 9, map = '/levels/x/info.json' }, 'roads')
    t.eq(P.parseRoadsRequest('{"id":9,"map":"/levels/x/info.json"}'), { id = 9, map = '/levels/x/info.json' }, 'no version')
    t.eq(P.parseRoadsRequest('{"v":1,"id":"9","map":"/levels/x/info.json"}'), nil, 'id as text')
    t.eq(P.buildRoadsNone(9, 'no AI roads'), 'E:DrovelinRoadsData:9:0:0:no AI roads', 'no roads')
  end },

  { 'control messages', function(t)
    t.cases({
      { 'DV:hello{"playerId":3}', { 'hello', { playerId = 3 }, '{"playerId":3}' } },
      { 'DV:leave', { 'leave', {}, '' } },
      { 'DV:state{broken', { 'state', {}, '{broken' } },
      { 'DV:_x9[1]', { '_x9', { 1 }, '[1]' } },
      { 'DV:ping"text"', { 'ping', {}, '"text"' } },
      { 'DV:9x{}', {} }, { 'DV:{}', {} }, { 'DV:a-b{}', { 'a', {}, '-b{}' } }, { 'Dv:x{}', {} },
    }, function(row)
      t.eq({ P.parseControl(row[1]) }, row[2], 'control ' .. row[1])
    end)
    t.eq(P.buildControl('log', { level = 'W', msg = 'x' }), 'DV:log{"level":"W","msg":"x"}', 'build')
  end },

  { 'vehicle-context tables hold only names, finite numbers and booleans', function(t)
    t.eq(P.vehicleTable({ b = 1.23456789, a = true, c = -0.0, ['end'] = 1, ['x y'] = 2, ['1a'] = 3,
      nan = 0 / 0, inf = math.huge, s = 'str', tbl = {}, [1] = 5, big = 1e20, _ok = false }),
      '{_ok=false,a=true,b=1.23457,big=1e+20,c=0}', 'table text')
    t.eq(P.vehicleTable(nil), '{}', 'not a table')
    -- the text loads as a plain table with the same values
    local f = loadstring('return ' .. P.vehicleTable({ speed = 12.5, on = true, ['function'] = 1 }))
    t.eq(f(), { speed = 12.5, on = true }, 'loads back')
  end },
}
