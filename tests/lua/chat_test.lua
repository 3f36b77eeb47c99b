-- drovelin_chat and drovelin_moderation against a small scripted game: a bridge that keeps what is
-- sent, a session with a phase and the player's own name, the game's UI events and key bindings.
local json = require('drovelin/json')

local function game(opts)
  opts = opts or {}
  local g = { lines = {}, sent = {}, ui = {}, hooks = {}, connected = true, phase = opts.phase or 'synced',
    own = opts.own or 'me', keys = opts.keys or {} }
  _G.log = function(level, _, msg) g.lines[#g.lines + 1] = { level, msg } end
  _G.guihooks = { trigger = function(ev, data) g.ui[#g.ui + 1] = { ev, data } end }
  _G.extensions = { hook = function(name, ...) g.hooks[#g.hooks + 1] = { name, ... } end }
  _G.core_input_bindings = { getControlForAction = function(a) return g.keys[a] or '' end }
  for _, n in ipairs({ 'drovelin/util', 'drovelin/chat', 'drovelin/moderation' }) do package.loaded[n] = nil end
  local util = require('drovelin/util')
  _G.drovelin_util = util
  _G.drovelin_bridge = {
    isConnected = function() return g.connected end,
    send = function(p) g.sent[#g.sent + 1] = p return true end,
  }
  _G.drovelin_session = {
    isInServer = function() return g.phase ~= 'idle' end,
    getOwnName = function() return g.own end,
  }
  g.chat = require('drovelin/chat')
  _G.drovelin_chat = g.chat
  g.mod = require('drovelin/moderation')
  _G.drovelin_moderation = g.mod
  for _, e in ipairs({ util, g.chat, g.mod }) do e.onExtensionLoaded() end
  function g.events(name)
    local out = {}
    for _, u in ipairs(g.ui) do if u[1] == name then out[#out + 1] = u[2] end end
    return out
  end
  function g.texts()
    local out = {}
    for _, e in ipairs(g.chat.getHistory()) do out[#out + 1] = e.text end
    return out
  end
  return g
end

return {
  { 'chat lines get their kinds and roles', function(t)
    local g = game()
    t.cases({
      { 'C:Server: restart soon', 'server', nil, 'Server' },
      { 'Ca:Server: admin here', 'chat', 'admin', 'Server' },
      { 'Cm:bob: be nice', 'chat', 'moderator', 'bob' },
      { 'C:bob: hi: there', 'chat', nil, 'bob' },
      { 'C:me: my own line', 'self', nil, 'me' },
      { 'Ca:me: my staff line', 'self', 'admin', 'me' },
    }, function(row)
      g.chat.onPacket(row[1])
      local e = g.chat.getHistory()[#g.chat.getHistory()]
      t.eq({ e.kind, e.role, e.name }, { row[2], row[3], row[4] }, row[1])
      t.eq(g.events('DrovelinChatMessage')[#g.events('DrovelinChatMessage')], e, 'event')
      t.eq(g.hooks[#g.hooks], { 'onDrovelinChatMessage', row[4], e.text, row[3] }, 'hook')
    end)
    t.eq(g.chat.getHistory()[4].text, 'hi: there', 'text after the first ": "')
    g.chat.onPacket('JAnn joined the server')
    g.chat.onPacket('LAnn left the server')
    local h = g.chat.getHistory()
    t.eq({ h[#h - 1].kind, h[#h].kind, h[#h].text }, { 'join', 'leave', 'Ann left the server' }, 'join and leave')
  end },

  { 'the 201st line drops the first', function(t)
    local g = game()
    for i = 1, 201 do g.chat.onPacket('C:bob: line ' .. i) end
    local texts = g.texts()
    t.eq(#texts, 200, 'kept')
    t.eq({ texts[1], texts[200] }, { 'line 2', 'line 201' }, 'oldest dropped')
    g.chat.requestHistory()
    t.eq(#g.events('DrovelinChatHistory')[1].messages, 200, 'history event')
  end },

  { 'sending: cleaned, refused off a server, never echoed locally', function(t)
    local g = game()
    t.eq(g.chat.send('  hello\nthere  '), true, 'sent')
    t.eq(g.sent, { 'C:me: hello there' }, 'cleaned line')
    t.eq(#g.chat.getHistory(), 0, 'no local echo')
    t.eq(g.chat.send('   '), false, 'empty')
    local long = string.rep('a', 499) .. '\240\159\152\128'
    t.eq(g.chat.send(long), true, 'long')
    t.eq(g.sent[2], 'C:me: ' .. string.rep('a', 499), 'cut before the emoji')
    g.phase = 'idle'
    t.eq(g.chat.send('hi'), false, 'off a server')
    local last = g.chat.getHistory()[#g.chat.getHistory()]
    t.eq({ last.kind, last.text }, { 'error', 'Not connected to a server.' }, 'error line')
    t.eq(#g.sent, 2, 'nothing more sent')
    _G.drovelin_bridge.send = function() error('broken bridge') end
    g.phase = 'synced'
    t.eq(g.chat.sendFromUI('x'), false, 'protected')
    t.eq(g.lines[#g.lines][1], 'E', 'logged')
    t.ok(g.lines[#g.lines][2]:find('chat send failed: ', 1, true) == 1, g.lines[#g.lines][2])
  end },

  { 'moderation: state from Sm, the staff line once, bad packets ignored', function(t)
    local g = game({ keys = { drovelin_players = 'y' } })
    g.mod.onPacket('Sm' .. json.encode({ role = 'moderator', commands = { 'kick', 7, 'mute' },
      muted = { reason = 'spam', ['until'] = 1700000000 },
      players = { { id = 3, name = 'ann', steamId = '765', role = 'admin', muted = 'yes' }, { name = 'no id' } } }))
    local s = g.mod.getState()
    t.eq(s.role, 'moderator', 'role')
    t.eq(s.commands, { 'kick', 'mute' }, 'text commands only')
    t.eq(s.muted, { reason = 'spam', ['until'] = 1700000000 }, 'muted')
    t.eq(s.players, { { id = 3, name = 'ann', steamId = '765', role = 'admin', muted = false } }, 'players')
    t.eq(g.texts(), { 'You are a moderator here: open the player list (Y) and use the shield next to a player to '
      .. 'kick, mute or ban them.' }, 'staff line')
    g.mod.onPacket('Sm{"role":"moderator","commands":[]}')
    t.eq(#g.texts(), 1, 'no second staff line')
    t.eq(#g.events('DrovelinModeration'), 2, 'published each time')
    g.mod.onPacket('Sm[1,2]')
    g.mod.onPacket('Sm' .. string.rep('x', 100))
    t.eq(g.mod.getState().role, 'moderator', 'unchanged')
    t.eq(g.lines[#g.lines], { 'W', 'ignoring a bad moderation packet: Sm' .. string.rep('x', 78) }, 'first 80 bytes')
    g.mod.reset()
    t.eq({ g.mod.getState().role, g.mod.isStaff() }, { '', false }, 'reset')
    g.keys = {}
    g.mod.onPacket('Sm{"role":"admin"}')
    t.eq(g.texts()[2], 'You are an admin here: open the player list and use the shield next to a player to kick, '
      .. 'mute or ban them.', 'without a key')
  end },

  { 'moderation: anything but a JSON object is a bad packet and changes nothing', function(t)
    t.cases({ { 'Sm[]' }, { 'Sm []' }, { 'Sm[{"role":"admin"}]' }, { 'Smnull' }, { 'Sm"admin"' }, { 'Sm5' },
      { 'Smtrue' }, { 'Sm' }, { 'Sm{"role":' } }, function(row)
        local packet = row[1]
        local g = game()
        g.mod.onPacket('Sm{"role":"moderator","commands":["kick"]}')
        local before, events = g.mod.getState(), #g.events('DrovelinModeration')
        g.mod.onPacket(packet)
        t.ok(g.mod.getState() == before, 'state kept')
        t.eq(#g.events('DrovelinModeration'), events, 'nothing published')
        t.eq(g.lines[#g.lines], { 'W', 'ignoring a bad moderation packet: ' .. packet }, 'warned')
      end)
    -- an empty object is a state without role, commands or mute
    local g = game()
    g.mod.onPacket('Sm{"role":"moderator","commands":["kick"]}')
    g.mod.onPacket('Sm {}')
    t.eq({ g.mod.getState().role, g.mod.getState().commands, g.mod.isStaff() }, { '', {}, false }, 'empty object')
  end },

  { 'staff commands run only when allowed', function(t)
    local g = game()
    g.mod.onPacket('Sm{"role":"moderator","commands":["kick","mute"]}')
    t.eq(g.mod.run('ban', '#3', '7d'), false, 'ban refused')
    t.eq(g.mod.run(nil), false, 'no command')
    t.eq(g.sent, {}, 'nothing sent')
    g.mod.onPacket('Sm{"role":"admin","commands":["kick","ban"]}')
    t.eq(g.mod.run('ban', '#3', '7d'), true, 'ban')
    t.eq(g.mod.runFromUI('kick', '#4'), true, 'kick from the box')
    t.eq(g.sent, { 'C:me: /ban #3 7d', 'C:me: /kick #4' }, 'chat commands')
    g.connected = false
    t.eq(g.mod.run('kick', '#4'), false, 'not sent without the launcher')
  end },
}
