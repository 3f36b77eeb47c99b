-- drovelin_ui's records against a scripted session and bridge: the players record from the
-- server's player records or, before them, its name list; the status record's hint and pings; the
-- sync note pushed each time the count of cars waiting for the player to stop changes.
local function game(st, opts)
  opts = opts or {}
  local g = { ui = {}, state = st, names = opts.names or {}, info = opts.info or {}, count = opts.count or 0,
    max = opts.max or 0, bridgeState = opts.bridge or 'connected', refusal = opts.refusal }
  _G.log = function() end
  _G.guihooks = { trigger = function(ev, data) g.ui[#g.ui + 1] = { ev, data } end }
  _G.core_input_bindings = { getControlForAction = function(a) return (opts.keys or {})[a] or '' end }
  _G.getMissionFilename = function() return '' end
  for _, n in ipairs({ 'drovelin/util', 'drovelin/ui' }) do package.loaded[n] = nil end
  _G.drovelin_util = require('drovelin/util')
  _G.drovelin_bridge = {
    getState = function() return g.bridgeState end,
    isConnected = function() return g.bridgeState == 'connected' end,
    getRejectReason = function() return g.refusal end,
  }
  _G.drovelin_session = {
    getState = function() return g.state end,
    getOwnName = function() return g.state.ownName end,
    getPlayers = function() return g.names, g.count, g.max end,
    getPlayerInfo = function() return g.info end,
  }
  g.ui_ = require('drovelin/ui')
  g.ui_.onExtensionLoaded()
  return g
end

return {
  { 'players: from the player records, else the name list', function(t)
    local g = game({ phase = 'synced', playerId = 4, ownName = 'me' }, {
      names = { 'me', 'ann' }, count = 2, max = 8,
      info = { { id = 4, name = 'me', ping = 20, udp = true, synced = true },
        { id = 7, name = 'ann', ping = -1, udp = false, synced = false, role = 'admin' } } })
    local p = g.ui_.getPlayers()
    t.eq({ p.count, p.max }, { 2, 8 }, 'count')
    t.eq({ p.players[1].self, p.players[2].self, p.players[2].role }, { true, false, 'admin' }, 'self by id')
    local g2 = game({ phase = 'synced', ownName = 'me' }, { names = { 'ann', 'me' }, count = 0, max = 8 })
    t.eq(g2.ui_.getPlayers(), { count = 2, max = 8, players = {
      { id = -1, name = 'ann', ping = -1, udp = true, synced = true, self = false },
      { id = -1, name = 'me', ping = -1, udp = true, synced = true, self = true } } }, 'before the player records')
  end },

  { 'status: hint by bridge and phase, pings off a server', function(t)
    t.cases({
      { 'disconnected', nil, 'idle', {}, 'Start the Drovelin launcher to play online.' },
      { 'disconnected', 'Wrong secret', 'idle', {}, 'Wrong secret' },
      { 'connected', nil, 'idle', { drovelin_serverlist = 'u' }, 'Press U or Server list to pick a server.' },
      { 'connected', nil, 'idle', {}, 'Press Server list to pick a server.' },
      { 'connected', nil, 'loading', {}, 'Loading map...' },
      { 'connected', nil, 'synced', {}, '' },
    }, function(row)
      local g = game({ phase = row[3], ping = 55, udp = false, playerCount = 3, maxPlayers = 8,
        server = { name = 'S', host = 'h', port = 1 } }, { bridge = row[1], refusal = row[2], keys = row[4] })
      local st = g.ui_.getStatus()
      t.eq(st.hint, row[5], 'hint')
      t.eq(st.refused, row[2] ~= nil, 'refused')
      if row[3] == 'idle' then
        t.eq({ st.ping, st.udp, st.count, st.max, st.server }, { -1, true, 0, 0, nil }, 'off a server')
      else
        t.eq({ st.ping, st.udp, st.count, st.max, st.server.name }, { 55, false, 3, 8, 'S' }, 'on a server')
      end
    end)
  end },

  { 'sync: pushed when the waiting count changes, once per change', function(t)
    local g = game({ phase = 'synced' })
    local waiting = 0
    _G.drovelin_vehicles = { waitingCopies = function() return waiting end }
    local function syncs()
      local out = {}
      for _, u in ipairs(g.ui) do if u[1] == 'DrovelinSync' then out[#out + 1] = u[2].waiting end end
      return out
    end
    -- counts per frame, and the pushes each frame should make
    t.cases({ { 0, {} }, { 2, { 2 } }, { 2, {} }, { 3, { 3 } }, { 1, { 1 } }, { 0, { 0 } }, { 0, {} } }, function(row)
      local before = #syncs()
      waiting = row[1]
      g.ui_.onUpdate(1 / 60)
      local got = {}
      for i = before + 1, #syncs() do got[#got + 1] = syncs()[i] end
      t.eq(got, row[2], 'pushes after a frame with ' .. row[1] .. ' waiting')
    end)
    -- without the vehicles (or when they fail) the last count stands
    local pushed = #syncs()
    _G.drovelin_vehicles = { waitingCopies = function() error('broken') end }
    g.ui_.onUpdate(1 / 60)
    _G.drovelin_vehicles = nil
    g.ui_.onUpdate(1 / 60)
    t.eq(#syncs(), pushed, 'no push without a count')
    waiting = 4
    _G.drovelin_vehicles = { waitingCopies = function() return waiting end }
    g.ui_.requestState()
    t.eq(syncs()[#syncs()], 4, 'asked by the page')
  end },
}
