-- drovelin_session, drovelin_mods and drovelin_solo against a small scripted game: a bridge that
-- keeps what is sent, a mod manager that calls the mod hooks as the game does, files rooted at a
-- temporary user folder, levels, simulation speed. Frames are stepped by the test.
local json = require('drovelin/json')

local realIo, realOpen = io, io.open
local root = os.tmpname()
os.remove(root)

local function readReal(path)
  local f = realOpen(root .. path, 'rb')
  if not f then return nil end
  local s = f:read('*a')
  f:close()
  return s
end

-- A fresh game with the mod's extensions loaded in the entry point's order.
local function game(opts)
  opts = opts or {}
  os.execute("rm -rf '" .. root .. "' && mkdir -p '" .. root .. "/settings/drovelin'")
  local g = { lines = {}, sent = {}, controls = {}, ui = {}, ops = {}, level = opts.level, speed = 1, paused = false,
    connected = true, toasts = {}, messages = {}, hooks = {} }
  g.db = opts.mods or {
    drovelin = { active = true, fullpath = '/mods/drovelin.zip' },
    my_car = { active = true, fullpath = '/mods/my_car.zip' },
    other_server = { active = true, fullpath = '/mods/drovelin/other_server.zip' },
    ring = { active = false, fullpath = '/mods/drovelin/Ring.zip' },
  }
  if opts.record then
    local f = realOpen(root .. '/settings/drovelin/mods-off.json', 'wb')
    f:write(opts.record)
    f:close()
  end
  -- a folder where the record belongs: neither the rename nor the direct write can replace it
  if opts.unwritable then os.execute("mkdir '" .. root .. "/settings/drovelin/mods-off.json'") end
  local exts = {}
  local function hook(name, ...)
    g.hooks[#g.hooks + 1] = name
    for _, e in ipairs(exts) do
      if type(e[name]) == 'function' then e[name](...) end
    end
  end
  _G.log = function(level, _, msg) g.lines[#g.lines + 1] = { level, msg } end
  _G.readFile = readReal
  _G.extensions = {
    hook = hook,
    isExtensionLoaded = function(n) return n == 'gameplay_speedTraps' and g.speedTraps end,
    unload = function(n) if n == 'gameplay_speedTraps' then g.speedTraps = false end end,
    load = function(n) if n == 'gameplay_speedTraps' then g.speedTraps = true end end,
  }
  _G.FS = {
    directoryExists = function(_, p) return (opts.levels or { gridmap_v2 = true })[p:match('^/levels/([^/]+)/$')] == true end,
    fileExists = function() return false end,
    directoryCreate = function() return true end,
    renameFile = function(_, a, b) return os.rename(root .. a, root .. b) and 0 or -1 end,
  }
  _G.io = setmetatable({ open = function(p, m) return realOpen(root .. p, m) end }, { __index = realIo })
  _G.guihooks = { trigger = function(ev, data)
    g.ui[#g.ui + 1] = { ev, data }
    if ev == 'toastrMsg' then g.toasts[#g.toasts + 1] = data.msg end
  end }
  _G.ui_message = function(text) g.messages[#g.messages + 1] = text end
  _G.getMissionFilename = function() return g.level and ('/levels/' .. g.level .. '/main.level.json') or '' end
  _G.core_levels = {
    getLevelName = function(f) return f:match('^/levels/([^/]+)') end,
    getLevelByName = function(n) if n:lower() == 'gridmap_v2' then return { levelName = 'gridmap_v2' } end end,
  }
  _G.freeroam_freeroam = {
    startFreeroam = function(path) g.loads = (g.loads or 0) + 1 g.loadPath = path end,
    spawningOptionsHelper = { trafficMode = 'traffic', trafficParked = 'parked' },
  }
  _G.simTimeAuthority = {
    get = function() return g.paused and 0 or g.speed end,
    setInstant = function(v) g.speed = v end,
    getPause = function() return g.paused end,
  }
  local function active(name) return g.db[name].active ~= false end
  _G.core_modmanager = {
    isReady = function() return true end,
    getMods = function()
      local out = {}
      for k, v in pairs(g.db) do out[k] = { active = v.active, fullpath = v.fullpath, modname = k } end
      return out
    end,
    getModDB = function(n) local v = g.db[n] return v and { active = v.active, fullpath = v.fullpath, modname = n } end,
    activateMod = function(n)
      g.db[n].active = true
      g.ops[#g.ops + 1] = 'on ' .. n
      hook('onModActivated', { modname = n, fullpath = g.db[n].fullpath })
    end,
    deactivateMod = function(n, more)
      g.db[n].active = false
      g.ops[#g.ops + 1] = 'off ' .. n .. (more and ' +' or '')
      hook('onModDeactivated', { modname = n, fullpath = g.db[n].fullpath })
    end,
  }
  g.active = active
  for _, n in ipairs({ 'drovelin/util', 'drovelin/mods', 'drovelin/session', 'drovelin/solo' }) do
    package.loaded[n] = nil
  end
  local util = require('drovelin/util')
  _G.drovelin_util = util
  local bridge = {
    isConnected = function() return g.connected end,
    send = function(p) g.sent[#g.sent + 1] = p return true end,
    sendControl = function(name, t) g.controls[#g.controls + 1] = { name, t } return true end,
    flush = function() end,
  }
  _G.drovelin_bridge = bridge
  g.bridge = bridge
  for _, n in ipairs({ 'mods', 'session', 'solo' }) do
    local m = require('drovelin/' .. n)
    _G['drovelin_' .. n] = m
    g[n .. 'Ext'] = m
  end
  exts = { util, g.modsExt, g.sessionExt, g.soloExt }
  for _, e in ipairs(exts) do e.onExtensionLoaded() end
  function g.frames(n, dt)
    dt = dt or 1 / 60
    for _ = 1, n do
      for _, e in ipairs(exts) do
        if e.onUpdate then e.onUpdate(dt, g.paused and 0 or dt * g.speed, dt) end
      end
    end
  end
  function g.control(name, t) bridge.onControl(name, t or {}, '') end
  function g.packet(p) bridge.onPacket(p) end
  function g.has(text)
    for _, l in ipairs(g.lines) do if l[2] == text then return true end end
    return false
  end
  function g.levelReady(name)
    g.level = name
    hook('onClientStartMission', '/levels/' .. name .. '/main.level.json')
    hook('onWorldReadyState', 2)
  end
  function g.record()
    local t = json.decode(readReal('/settings/drovelin/mods-off.json') or 'null')
    return type(t) == 'table' and t.off or nil
  end
  -- the session handlers are the bridge's
  return g
end

local MAP = '/levels/gridmap_v2/info.json'

return {
  { 'a map packet without a pending join is ignored', function(t)
    local g = game({ level = 'gridmap_v2' })
    g.packet('M' .. MAP)
    g.frames(120)
    t.eq(g.sessionExt.getPhase(), 'idle', 'phase')
    t.eq(g.sent, {}, 'nothing sent')
    t.ok(g.has('ignoring a map packet with no join pending: M' .. MAP), 'warning')
    -- after a join exactly one map is taken; the next is relayed and ignored
    g.control('join', { server = { name = 'S' }, mods = {}, playerId = 4 })
    g.packet('M' .. MAP)
    g.packet('M/levels/other/info.json')
    t.eq(g.sessionExt.getState().map, MAP, 'first map kept')
  end },

  { 'the loaded level without a mod change stays, and H goes 1 s after the world is ready', function(t)
    local g = game({ level = 'gridmap_v2', mods = { drovelin = { active = true, fullpath = '/mods/drovelin.zip' } } })
    g.control('join', { server = { name = 'S' }, mods = {}, playerId = 4 })
    g.packet('M' .. MAP)
    t.eq(g.sessionExt.getPhase(), 'ready', 'phase')
    g.frames(57)
    t.eq(g.sent, {}, 'not before 1 s')
    g.frames(5)
    t.eq(g.sent, { 'H' .. MAP }, 'H sent')
    t.eq(g.loads, nil, 'no reload')
    t.eq(g.sessionExt.getPhase(), 'synced', 'synced')
    t.eq(g.sessionExt.getPlayerId(), 4, 'player id')
    -- while the bridge is away "H" waits
    local g2 = game({ level = 'gridmap_v2', mods = { drovelin = { active = true, fullpath = '/mods/drovelin.zip' } } })
    g2.control('join', { mods = {} })
    g2.packet('M' .. MAP)
    g2.connected = false
    g2.frames(120)
    t.eq(g2.sent, {}, 'held while disconnected')
    g2.connected = true
    g2.frames(1)
    t.eq(g2.sent, { 'H' .. MAP }, 'sent once connected')
  end },

  { 'a level loaded before mods changed is loaded again', function(t)
    local g = game({ level = 'gridmap_v2' })
    g.control('join', { server = { name = 'S' }, mods = { 'ring.zip' } })
    g.packet('M/levels/GRIDMAP_V2/info.json')
    t.eq(g.sessionExt.getPhase(), 'loading', 'phase')
    g.frames(2)
    t.eq({ g.loads, g.loadPath }, { 1, 'levels/gridmap_v2/' }, 'loaded in the game\'s spelling')
    t.eq(freeroam_freeroam.spawningOptionsHelper.trafficMode, 'disabled', 'traffic off')
    g.frames(30)
    g.levelReady('gridmap_v2')
    g.frames(1)
    t.eq(g.sessionExt.getPhase(), 'ready', 'ready')
    g.frames(61)
    t.eq(g.sent, { 'H/levels/GRIDMAP_V2/info.json' }, 'H with the server\'s path')
    g.control('leave', { reason = 'bye' })
    t.eq(freeroam_freeroam.spawningOptionsHelper.trafficMode, 'traffic', 'traffic back')
  end },

  { 'every way a session ends', function(t)
    t.cases({
      { 'state error while loading', function(g) g.control('state', { state = 'error', detail = 'Server closed' }) end,
        'Server closed', 'chat: Disconnected: Server closed' },
      { 'state idle without detail', function(g) g.control('state', { state = 'idle', detail = '' }) end,
        'launcher idle', 'chat: Disconnected: launcher idle' },
      { 'leave', function(g) g.control('leave', { reason = 'Kicked from the server: x' }) end,
        'Kicked from the server: x', 'chat: Disconnected: Kicked from the server: x' },
      { 'kick packet', function(g) g.packet('Kbe nice') end, 'kicked: be nice', 'chat: Kicked: be nice' },
      { 'lost launcher', function(g) g.bridge.onDisconnected('closed by launcher') end,
        'launcher connection lost (closed by launcher)', 'chat: Disconnected: launcher connection lost (closed by launcher)' },
      { 'load time-out', function(g) g.frames(181 * 10, 0.1) end, 'left the server', 'chat: Could not load map nowhere (missing mod?)' },
    }, function(row)
      local g = game({ level = 'gridmap_v2' })
      g.control('join', { server = { name = 'S' }, mods = {} })
      g.packet(row[1] == 'load time-out' and 'M/levels/nowhere/info.json' or 'Mgridmap_v2')
      row[2](g)
      t.eq(g.sessionExt.getPhase(), 'idle', 'phase')
      t.ok(g.has('session ended: ' .. row[3]), 'ended with ' .. row[3])
      t.ok(g.has(row[4]), 'line ' .. row[4])
      local ended = 0
      for _, h in ipairs(g.hooks) do if h == 'onDrovelinSessionEnded' then ended = ended + 1 end end
      t.eq(ended, 1, 'hook once')
      if row[1] == 'kick packet' then
        t.ok(not g.has('chat: Disconnected: kicked: be nice'), 'silent')
        t.eq(g.toasts, { 'Kicked: be nice' }, 'toast')
      elseif row[1] == 'lost launcher' then
        t.eq(g.toasts, { 'Lost the connection to the Drovelin launcher, so you left the server.' }, 'toast')
      elseif row[1] == 'load time-out' then
        t.eq(g.controls[#g.controls], { 'leave', {} }, 'left the server')
        t.eq(g.toasts, { 'Could not load map nowhere' }, 'toast')
      end
    end)
  end },

  { 'slow motion goes back to 1 while synced; a paused game stays paused', function(t)
    local g = game({ level = 'gridmap_v2', mods = { drovelin = { active = true, fullpath = '/mods/drovelin.zip' } } })
    g.control('join', { mods = {} })
    g.packet('M' .. MAP)
    g.frames(70)
    g.speed = 0.5
    g.frames(1)
    t.eq(g.speed, 1, 'speed')
    t.eq(g.messages, { 'Slow motion is off on multiplayer servers' }, 'message')
    g.paused, g.speed = true, 0.5
    g.frames(10)
    t.eq(g.speed, 0.5, 'paused game untouched')
  end },

  { 'the player leaving the level while synced leaves the server; the mod\'s own reload does not', function(t)
    local g = game({ level = 'gridmap_v2' })
    g.control('join', { mods = {} })
    g.packet('M' .. MAP)
    extensions.hook('onClientEndMission', 'x')   -- the mod's own reload: not synced yet
    g.frames(2)
    g.levelReady('gridmap_v2')
    g.frames(70)
    t.eq(g.sessionExt.getPhase(), 'synced', 'synced')
    extensions.hook('onClientEndMission', 'x')
    t.eq(g.controls[#g.controls], { 'leave', {} }, 'leave sent')
    t.eq(g.sessionExt.getPhase(), 'idle', 'idle')
  end },

  { 'own mods go off through the record and come back one per frame 5 s after an idle launcher', function(t)
    local g = game({ level = 'gridmap_v2' })
    g.control('join', { server = { name = 'S' }, mods = { 'ring.zip', 'a/b.zip' } })
    t.eq(g.ops, { 'off other_server +', 'off my_car', 'on ring' }, 'switches')
    t.eq(g.record(), { 'my_car' }, 'record')
    -- the player switches the own mod on by hand: it goes off again next frame, one toast
    core_modmanager.activateMod('my_car')
    g.frames(1)
    t.eq(g.active('my_car'), false, 'corrected')
    core_modmanager.deactivateMod('ring')
    g.frames(1)
    t.eq(g.active('ring'), true, 'server mod back on')
    t.eq(g.toasts, { 'Your own mods stay off while you are on a server.' }, 'one toast')
    -- the session ends, but the launcher's state is not known: they stay off
    g.control('leave', { reason = 'bye' })
    g.bridge.onConnected()
    g.frames(600)
    t.eq(g.active('my_car'), false, 'unknown launcher state holds')
    g.control('state', { state = 'idle', detail = '' })
    g.frames(299)
    t.eq(g.active('my_car'), false, 'not before 5 s')
    g.frames(2)
    t.eq(g.active('my_car'), true, 'back after 5 s')
    t.eq(g.record(), {}, 'record emptied')
    t.ok(g.has("mods: switched 1 of the player's own mods back on"), 'logged')
    -- with no level loaded, the server mods go off once
    g.level = nil
    g.frames(70)
    t.eq(g.active('ring'), false, 'server mod off with no level')
  end },

  { 'own mods stay on when the record cannot be written; a record on disk is restored', function(t)
    local g = game({ level = 'gridmap_v2', unwritable = true })
    g.control('join', { mods = {} })
    t.eq(g.active('my_car'), true, 'own mod stays on')
    t.eq(g.active('other_server'), false, 'another server\'s mod off')
    -- a record left by an earlier session (the game closed meanwhile) is honoured
    local g2 = game({ level = 'gridmap_v2', record = '{"off":["my_car"]}',
      mods = { my_car = { active = false, fullpath = '/mods/my_car.zip' } } })
    g2.control('state', { state = 'idle' })
    g2.frames(301)
    t.eq(g2.active('my_car'), true, 'restored from the record')
  end },

  { 'a map change while synced loads the new level and says "H" for it', function(t)
    local g = game({ level = 'gridmap_v2', levels = { gridmap_v2 = true, italy = true },
      mods = { drovelin = { active = true, fullpath = '/mods/drovelin.zip' } } })
    g.control('join', { mods = {} })
    g.packet('M' .. MAP)
    g.frames(70)
    t.eq(g.sent, { 'H' .. MAP }, 'first H')
    -- an "M" without the launcher's "map" first is another player's and is ignored
    g.packet('M/levels/italy/info.json')
    t.eq(g.sessionExt.getPhase(), 'synced', 'stray map ignored')
    g.control('map', { map = '/levels/italy/info.json' })
    g.packet('M/levels/italy/info.json')
    t.eq(g.sessionExt.getPhase(), 'loading', 'loading the new level')
    g.frames(2)
    t.eq(g.loadPath, 'levels/italy/', 'load started')
    extensions.hook('onClientEndMission', 'x')   -- the mod's own reload does not leave the server
    g.levelReady('italy')
    g.frames(62)
    t.eq(g.sent, { 'H' .. MAP, 'H/levels/italy/info.json' }, 'H for the new map')
    t.eq(g.sessionExt.getPhase(), 'synced', 'synced again')
  end },
}
