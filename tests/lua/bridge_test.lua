-- drovelin_bridge against a real TCP listener on loopback (LuaSocket), frames driven by the
-- test: hello with the hint's secret, a missing or bad hint, refusals and their retry, the
-- 8 MiB framing error, "Z" packets dropped behind a full queue, and a closed launcher.
local socket = require('socket')
local json = require('drovelin/json')
local framing = require('drovelin/framing')

local root = os.tmpname()
os.remove(root)
os.execute("mkdir -p '" .. root .. "/settings/drovelin'")

-- The game's services the bridge uses, rooted at a temporary user folder.
local function install(lines)
  _G.socket = socket
  _G.log = function(level, tag, msg) lines[#lines + 1] = { level, msg } end
  _G.readFile = function(path)
    local f = io.open(root .. path, 'rb')
    if not f then return nil end
    local s = f:read('*a')
    f:close()
    return s
  end
end

local function writeHint(port, secret)
  local f = io.open(root .. '/settings/drovelin/bridge.json', 'wb')
  f:write(json.encode({ launcherVersion = '0.1.0', port = port, secret = secret }))
  f:close()
end

local function removeHint()
  os.remove(root .. '/settings/drovelin/bridge.json')
end

local function fresh()
  local lines = {}
  install(lines)
  for _, n in ipairs({ 'drovelin/util', 'drovelin/bridge' }) do package.loaded[n] = nil end
  local util = require('drovelin/util')
  _G.drovelin_util = util
  util.onExtensionLoaded()
  local bridge = require('drovelin/bridge')
  _G.drovelin_bridge = bridge
  bridge.onExtensionLoaded()
  local h = { util = util, bridge = bridge, lines = lines, events = {} }
  bridge.onConnected = function() h.events[#h.events + 1] = 'connected' end
  bridge.onDisconnected = function(r) h.events[#h.events + 1] = 'disconnected: ' .. r end
  bridge.onPacket = function(p) h.events[#h.events + 1] = 'packet: ' .. p end
  bridge.onControl = function(name) h.events[#h.events + 1] = 'control: ' .. name end
  function h.frames(n, dt)
    for _ = 1, n do
      util.onUpdate(dt or 1 / 60, dt or 1 / 60, dt or 1 / 60)
      bridge.onUpdate(dt or 1 / 60, dt or 1 / 60, dt or 1 / 60)
    end
  end
  function h.count(text)
    local n = 0
    for _, l in ipairs(lines) do if l[2]:find(text, 1, true) then n = n + 1 end end
    return n
  end
  return h
end

-- A listener playing the launcher's bridge.
local function listener()
  local srv = assert(socket.bind('127.0.0.1', 0))
  srv:settimeout(0)
  local _, port = srv:getsockname()
  local L = { srv = srv, port = tonumber(port), conns = {} }
  function L.accept()
    local c = srv:accept()
    if c then
      c:settimeout(0)
      L.conns[#L.conns + 1] = { sock = c, dec = framing.decoder(64 * 1024 * 1024), got = {} }
    end
    return c
  end
  function L.read(i)
    local c = L.conns[i or #L.conns]
    while true do
      local data, err, partial = c.sock:receive(65536)
      c.dec:push(data or partial)
      if not data then break end
    end
    while true do
      local p = c.dec:next()
      if not p then break end
      c.got[#c.got + 1] = p
    end
    return c.got
  end
  function L.send(bytes, i)
    local c = L.conns[i or #L.conns]
    c.sock:settimeout(5)
    assert(c.sock:send(bytes))
    c.sock:settimeout(0)
  end
  function L.close()
    for _, c in ipairs(L.conns) do c.sock:close() end
    srv:close()
  end
  return L
end

-- Runs frames until fn() is true (at most n frames).
local function until_(h, n, fn, what)
  for _ = 1, n do
    if fn() then return end
    h.frames(1)
    socket.sleep(0.001)
  end
  error('never: ' .. what, 2)
end

return {
  { 'connects to the hinted port and says hello with the hint secret', function(t)
    local L = listener()
    writeHint(L.port, 'abc123')
    local h = fresh()
    until_(h, 600, function() L.accept() return #L.conns == 1 and h.bridge.isConnected() end, 'connect')
    until_(h, 600, function() return #L.read() >= 1 end, 'hello')
    local name, data = L.conns[1].got[1]:match('^DV:(hello)(.*)$')
    t.eq(name, 'hello', 'first frame')
    t.eq(json.decode(data), { modVersion = '1.0.0', gameVersion = 'unknown', secret = 'abc123' }, 'hello')
    t.eq(h.count('bridge connected to launcher at 127.0.0.1:' .. L.port), 1, 'connected line')
    -- frames both ways; a control message goes to onControl, a packet to onPacket
    L.send(framing.encode('DV:hello{"playerId":2}') .. framing.encode('Zp:1-2:{}'))
    until_(h, 600, function() return #h.events >= 3 end, 'frames from the launcher')
    t.eq(h.events, { 'connected', 'control: hello', 'packet: Zp:1-2:{}' }, 'handlers')
    t.ok(h.bridge.send('Ck:x'), 'send')
    h.frames(1)
    until_(h, 600, function() return #L.read() >= 2 end, 'packet to the launcher')
    t.eq(L.conns[1].got[2], 'Ck:x', 'payload')
    h.bridge.onExtensionUnloaded()
    t.eq(h.events[#h.events], 'disconnected: extension unloaded', 'unload')
    L.close()
  end },

  { 'without a hint: default port, empty secret, one warning until the file reads again', function(t)
    removeHint()
    local L = listener()
    local h = fresh()
    h.bridge.defaultPort = L.port
    until_(h, 600, function() L.accept() return #L.conns == 1 end, 'connect')
    until_(h, 600, function() return #L.read() >= 1 end, 'hello')
    t.eq(json.decode(L.conns[1].got[1]:sub(9)).secret, '', 'empty secret')
    -- refused for the empty secret; further attempts do not repeat the warning
    L.send(framing.encode('DV:reject{"kind":"unreadable","reason":"the Drovelin launcher refused this connection: x"}'))
    until_(h, 600, function() return not h.bridge.isConnected() end, 'refusal')
    h.frames(60 * 11)
    L.accept()
    t.eq(h.count('cannot read /settings/drovelin/bridge.json (the Drovelin launcher writes it); trying port ' ..
      L.port .. " without the launcher's secret"), 1, 'warnings')
    t.eq(h.count('the Drovelin launcher refused this connection: x'), 1, 'refusal logged once')
    t.eq(h.bridge.getRejectReason(), 'the Drovelin launcher refused this connection: x', 'reason on record')
    L.close()
  end },

  { 'a refusal retries after 5 s; an accepted hello is logged once', function(t)
    local L = listener()
    writeHint(L.port, 'stale')
    local h = fresh()
    until_(h, 600, function() L.accept() return #L.conns == 1 and h.bridge.isConnected() end, 'connect')
    L.send(framing.encode('DV:reject{"kind":"mismatch","reason":""}'))
    until_(h, 600, function() return not h.bridge.isConnected() end, 'refusal')
    t.eq(h.bridge.getRejectReason(), 'the Drovelin launcher refused this connection', 'default reason')
    -- no attempt before 5 s of frames, one right after
    h.frames(60 * 4.9)
    t.eq(L.accept(), nil, 'no attempt before 5 s')
    until_(h, 60, function() return L.accept() ~= nil end, 'attempt at 5 s')
    until_(h, 600, function() return h.bridge.isConnected() end, 'reconnect')
    L.send(framing.encode('DV:hello{}'))
    until_(h, 600, function() return h.bridge.getRejectReason() == nil end, 'accepted')
    t.eq(h.count('the launcher accepted this game at 127.0.0.1:' .. L.port), 1, 'accepted line')
    t.eq(h.count('bridge connected to launcher'), 1, 'connected line only before the refusal')
    L.close()
  end },

  { 'a frame length of 8 MiB closes with the framing error; the next attempt comes 2 s later', function(t)
    local L = listener()
    writeHint(L.port, 's')
    local h = fresh()
    until_(h, 600, function() L.accept() return #L.conns == 1 and h.bridge.isConnected() end, 'connect')
    L.send('\0\0\128\0')
    until_(h, 600, function() return not h.bridge.isConnected() end, 'close')
    t.eq(h.events[#h.events], 'disconnected: framing error: frame too large (8388608)', 'reason')
    t.eq(h.count('bridge disconnected: framing error: frame too large (8388608)'), 1, 'logged')
    h.frames(60 * 1.9)
    t.eq(L.accept(), nil, 'no attempt before 2 s')
    until_(h, 60, function() return L.accept() ~= nil end, 'attempt at 2 s')
    L.close()
  end },

  { 'with more than 16 MiB queued, "Z" packets are dropped while others queue', function(t)
    local L = listener()
    writeHint(L.port, 's')
    local h = fresh()
    until_(h, 600, function() L.accept() return #L.conns == 1 and h.bridge.isConnected() end, 'connect')
    -- frames of exactly 1 MiB with their headers: 16 of them fill the queue to the limit
    local big = 'Zp:1-1:' .. string.rep('x', 1024 * 1024 - 4 - 7)
    for _ = 1, 16 do t.ok(h.bridge.send(big), 'Z up to the limit') end
    t.eq(h.bridge.getStats().queued, 16 * 1024 * 1024, 'queued at the limit')
    t.ok(h.bridge.send('Zp:1-1:{}'), 'Z with exactly 16 MiB queued')
    t.ok(h.bridge.getStats().queued > 16 * 1024 * 1024, 'over 16 MiB queued')
    t.eq(h.bridge.send('Zp:1-1:{}'), false, 'Z dropped')
    t.eq(h.bridge.send('C:x: hi'), true, 'chat still queued')
    t.eq(h.bridge.send(42), false, 'not a text')
    L.close()
  end },

  { 'a closed launcher: "bridge disconnected", then attempts every 2 s', function(t)
    local L = listener()
    writeHint(L.port, 's')
    local h = fresh()
    until_(h, 600, function() L.accept() return #L.conns == 1 and h.bridge.isConnected() end, 'connect')
    L.send(framing.encode('Zp:1-1:{}'))
    L.close()
    until_(h, 600, function() return not h.bridge.isConnected() end, 'close')
    t.eq(h.events, { 'connected', 'packet: Zp:1-1:{}', 'disconnected: closed by launcher' }, 'frames first, then the close')
    t.eq(h.count('bridge disconnected: closed by launcher'), 1, 'logged')
    local attempts = h.bridge.getStats().connects
    h.frames(60 * 10)
    t.eq(h.bridge.getStats().connects, attempts, 'no connection while nobody listens')
    t.eq(h.bridge.getState(), 'disconnected', 'state')
  end },

  { 'without the socket library the bridge stays disconnected quietly', function(t)
    local h = fresh()
    _G.socket = nil
    h.frames(300)
    t.eq(h.bridge.getState(), 'disconnected', 'state')
    t.eq(h.bridge.send('x'), false, 'send')
    _G.socket = socket
  end },
}
