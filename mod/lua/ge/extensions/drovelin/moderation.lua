-- drovelin_moderation: the player's staff role, mute and (for staff) the players to act on, as
-- the server's "Sm" packets give them, and staff actions sent as chat commands ("/kick #3").
--   onPacket(packet)   getState()   isStaff()   can(command)   run(command, ...) -> boolean
--   runFromUI(command, ...)   requestState()   reset()   staffLine(role)
-- UI event "DrovelinModeration" and hook onDrovelinModeration(state) at each change.

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_chat' }

local json = require('drovelin/json')

local type, tostring, ipairs, pcall, sub, find, concat = type, tostring, ipairs, pcall, string.sub, string.find,
  table.concat

local util = nil

local function fresh()
  return { role = '', commands = {}, muted = nil, players = {} }
end

local state = fresh()

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function text(v) return type(v) == 'string' and v or '' end

local function publish()
  if util then util.trigger('DrovelinModeration', state) end
  local exts = rawget(_G, 'extensions')
  if type(exts) == 'table' and type(exts.hook) == 'function' then
    local ok, err = pcall(exts.hook, 'onDrovelinModeration', state)
    if not ok then log('E', 'onDrovelinModeration hook failed: ' .. tostring(err)) end
  end
end

function M.staffLine(role)
  local key = util and util.keyText('drovelin_players') or nil
  return 'You are ' .. (role == 'admin' and 'an admin' or 'a moderator') .. ' here: open the player list' ..
    (key and (' (' .. key .. ')') or '') .. ' and use the shield next to a player to kick, mute or ban them.'
end

function M.onPacket(packet)
  -- The decoder gives objects and arrays alike as tables ("[]" and "{}" both as an empty one),
  -- so an object is told by its first character.
  local body = type(packet) == 'string' and sub(packet, 3) or nil
  local t = body and find(body, '^%s*{') and json.decode(body) or nil
  if type(t) ~= 'table' or t == json.null then
    log('W', 'ignoring a bad moderation packet: ' .. sub(tostring(packet), 1, 80))
    return
  end
  local s = fresh()
  s.role = text(t.role)
  if type(t.commands) == 'table' then
    for _, c in ipairs(t.commands) do
      if type(c) == 'string' then s.commands[#s.commands + 1] = c end
    end
  end
  if type(t.muted) == 'table' and t.muted ~= json.null then
    s.muted = { reason = text(t.muted.reason), ['until'] = type(t.muted['until']) == 'number' and t.muted['until'] or 0 }
  end
  if type(t.players) == 'table' then
    for _, p in ipairs(t.players) do
      if type(p) == 'table' and type(p.id) == 'number' then
        s.players[#s.players + 1] = { id = p.id, name = text(p.name), steamId = text(p.steamId), role = text(p.role),
          muted = p.muted == true }
      end
    end
  end
  local before = state.role
  state = s
  publish()
  if s.role ~= before and (s.role == 'admin' or s.role == 'moderator') then
    local chat = rawget(_G, 'drovelin_chat')
    if chat then chat.system(M.staffLine(s.role)) end
  end
end

function M.getState() return state end
function M.isStaff() return state.role ~= '' end

function M.can(command)
  if type(command) ~= 'string' then return false end
  for _, c in ipairs(state.commands) do
    if c == command then return true end
  end
  return false
end

-- Sends "/" + command and its arguments as a chat line; the server checks it as if typed.
function M.run(command, ...)
  if not M.can(command) then return false end
  local parts = { '/' .. command }
  for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  local chat = rawget(_G, 'drovelin_chat')
  if not chat then return false end
  return chat.send(concat(parts, ' ')) == true
end

function M.runFromUI(command, ...)
  local ok, res = pcall(M.run, command, ...)
  if not ok then
    log('E', 'moderation command failed: ' .. tostring(res))
    return false
  end
  return res
end

function M.requestState() publish() end

function M.reset()
  state = fresh()
  publish()
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
end

return M
