-- drovelin_voice against a small scripted game: a bridge that keeps control messages, a session
-- that is synced or not with the server's player information, a camera and the key bindings.
local function game(opts)
  opts = opts or {}
  local g = { lines = {}, controls = {}, ui = {}, messages = {}, connected = true, synced = true,
    info = opts.info or {}, keys = opts.keys or {} }
  _G.log = function(level, _, msg) g.lines[#g.lines + 1] = { level, msg } end
  _G.guihooks = { trigger = function(ev, data) g.ui[#g.ui + 1] = { ev, data } end }
  _G.ui_message = function(text, ttl, cat, icon) g.messages[#g.messages + 1] = { text, ttl, cat, icon } end
  _G.extensions = { hook = function() end }
  _G.core_input_bindings = { getControlForAction = function(a) return g.keys[a] end }
  _G.core_camera = {
    getPosition = function() return { x = 1, y = 2, z = 3 } end,
    getForward = function() return { x = 0, y = 1, z = 0 } end,
    getRight = function() return { x = 1, y = 0, z = 0 } end,
  }
  _G.be = { getPlayerVehicleID = function() return -1 end }
  for _, n in ipairs({ 'drovelin/util', 'drovelin/chat', 'drovelin/voice' }) do package.loaded[n] = nil end
  local util = require('drovelin/util')
  _G.drovelin_util = util
  _G.drovelin_bridge = {
    isConnected = function() return g.connected end,
    send = function() return true end,
    sendControl = function(name, t) g.controls[#g.controls + 1] = { name, t } return true end,
  }
  _G.drovelin_session = {
    isSynced = function() return g.synced end, isInServer = function() return g.synced end,
    getPlayerInfo = function() return g.info end, getOwnName = function() return 'me' end,
  }
  g.chat = require('drovelin/chat')
  _G.drovelin_chat = g.chat
  g.voice = require('drovelin/voice')
  for _, e in ipairs({ util, g.chat, g.voice }) do e.onExtensionLoaded() end
  function g.frames(n) for _ = 1, n do g.voice.onUpdate(1 / 60) end end
  function g.sent(name)
    local out = {}
    for _, c in ipairs(g.controls) do if c[1] == name then out[#out + 1] = c[2] end end
    return out
  end
  function g.texts()
    local out = {}
    for _, e in ipairs(g.chat.getHistory()) do out[#out + 1] = e.kind .. ': ' .. e.text end
    return out
  end
  return g
end

return {
  { 'push-to-talk: each change sent once; voice chat off said once', function(t)
    local g = game()
    g.voice.onVoiceState({ server = false, enabled = true })
    g.voice.ptt(true)
    g.voice.ptt(true)
    g.voice.ptt(false)
    g.voice.ptt(true)
    t.eq(g.sent('ptt'), { { down = true }, { down = false }, { down = true } }, 'ptt messages')
    t.eq(g.texts(), { 'system: This server has voice chat off.' }, 'said once')
    t.eq(g.lines[#g.lines], { 'I', 'voice: This server has voice chat off.' }, 'logged')
    -- leaving the server releases the key
    g.synced = false
    g.frames(1)
    t.eq(g.sent('ptt')[4], { down = false }, 'released')
  end },

  { 'records: one hint a session, device errors once each', function(t)
    t.cases({
      { { server = true, enabled = false }, {}, "This server has voice chat. Turn it on in the Drovelin launcher's Settings." },
      { { server = true, enabled = true, mode = 'vad' }, {}, 'Voice chat is on: your microphone sends when you speak.' },
      { { server = true, enabled = true, mode = 'ptt' }, { drovelin_ptt = 'b' }, 'Voice chat is on: hold B to talk.' },
      { { server = true, enabled = true, mode = 'ptt' }, { drovelin_ptt = 'lshift' }, 'Voice chat is on: hold lshift to talk.' },
      { { server = true, enabled = true, mode = 'ptt' }, {},
        'Voice chat is on: hold your push-to-talk key (Options, Controls, "Drovelin: push-to-talk") to talk.' },
    }, function(row)
      local g = game({ keys = row[2] })
      g.voice.onVoiceState(row[1])
      g.voice.onVoiceState(row[1])
      t.eq(g.texts(), { 'system: ' .. row[3] }, 'hint')
    end)
    local g = game()
    g.voice.onVoiceState({ server = true, enabled = true, mode = 'vad', error = 'no microphone', talking = { 3, 'x', 5 } })
    g.voice.onVoiceState({ server = true, enabled = true, mode = 'vad', error = 'no microphone', talking = { 5 } })
    g.voice.onVoiceState({ server = true, enabled = true, mode = 'vad', error = '' })
    g.voice.onVoiceState({ server = true, enabled = true, mode = 'vad', error = 'no microphone' })
    t.eq(#g.texts(), 3, 'hint and the error twice (it came back)')
    t.eq(g.texts()[2], "error: Voice chat can't use your sound devices: no microphone", 'error line')
    t.eq(g.lines[#g.lines][1], 'W', 'error logged as a warning')
    t.eq({ g.voice.isTalking(3), g.voice.isTalking(5) }, { false, false }, 'talking set rebuilt')
    g.voice.onVoiceState({ server = true, talking = { 3 } })
    t.eq(g.voice.isTalking(3), true, 'talking')
  end },

  { 'listener every 0.1 s and Talking while sending, only on a voice server', function(t)
    local g = game()
    g.frames(60)
    t.eq(#g.sent('listener'), 0, 'no record: nothing')
    g.voice.onVoiceState({ server = true, enabled = true, mode = 'vad', sending = true })
    g.frames(60)
    t.eq(#g.sent('listener'), 10, 'ten a second')
    t.eq(g.sent('listener')[1], { pos = { 1, 2, 3 }, fwd = { 0, 1, 0 }, right = { 1, 0, 0 }, me = { 1, 2, 3 } },
      'camera, and the camera for "me" without a car')
    t.eq(#g.messages, 4, 'Talking every 0.25 s')
    t.eq(g.messages[1], { 'Talking', 0.5, 'drovelin_voice', 'mic' }, 'message')
    g.voice.onVoiceState({ server = true, enabled = true, mode = 'vad', sending = false })
    g.frames(60)
    t.eq(#g.messages, 4, 'not while silent')
  end },

  { 'a mute follows the person: freed when the player leaves or another takes the id', function(t)
    local g = game({ info = { { id = 3, name = 'ann' }, { id = 4, name = 'bob' } } })
    g.voice.onVoiceState({ server = true, enabled = true })
    t.eq(g.voice.setMuted('3', true), false, 'not a number')
    t.eq(g.voice.setMuted(3, true), true, 'mute ann')
    t.eq(g.voice.setMuted(4, true), true, 'mute bob')
    t.eq(g.sent('voicemute'), { { pid = 3, muted = true }, { pid = 4, muted = true } }, 'sent')
    g.frames(40)
    t.eq(#g.sent('voicemute'), 2, 'both still there')
    g.info = { { id = 4, name = 'bob' }, { id = 3, name = 'cat' } }
    g.frames(31)
    t.eq(g.sent('voicemute')[3], { pid = 3, muted = false }, 'another name under id 3: freed within 0.5 s')
    g.info = { { id = 3, name = 'cat' } }
    g.frames(31)
    t.eq(g.sent('voicemute')[4], { pid = 4, muted = false }, 'bob left: freed')
    g.frames(60)
    t.eq(#g.sent('voicemute'), 4, 'once each')
  end },
}
