-- drovelin_chat: the chat history and the player's own lines. The session routes the server's
-- chat ("C", "Ca", "Cm") and join and leave lines ("J", "L") here; the box shows what this keeps.
--   send(text) -> boolean    sendFromUI(text)    system(text, kind)    getHistory()    clear()
--   requestHistory()         onPacket(packet)
-- UI events: "DrovelinChatMessage" (one entry) and "DrovelinChatHistory" ({messages}). Other
-- extensions hear onDrovelinChatMessage(name, text, role) for each line from the server.

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_bridge' }

local protocol = require('drovelin/protocol')

local type, tostring, sub, remove, pcall = type, tostring, string.sub, table.remove, pcall

M.historyLimit = 200
M.notConnectedText = 'Not connected to a server.'

local util, bridge = nil, nil
local history = {}
local seq = 0

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function trigger(event, data)
  if util then util.trigger(event, data) end
end

local function session()
  return util and util.session()
end

local function now()
  local os_ = rawget(_G, 'os')
  local ok, t = pcall(os_.time)
  return ok and t or 0
end

local function add(entry)
  -- `seq` numbers the lines for good, so the box can tell a line it already has from its history
  -- when the live line and the history cross on the way
  seq = seq + 1
  entry.time, entry.seq = now(), seq
  history[#history + 1] = entry
  while #history > M.historyLimit do remove(history, 1) end
  trigger('DrovelinChatMessage', entry)
end

-- A line the mod adds itself: kind "system" (default), "join", "leave" or "error".
function M.system(text, kind)
  add({ kind = kind or 'system', name = '', text = tostring(text) })
end
-- the session's name for a system line
function M.addSystemLine(text) M.system(text) end

function M.onPacket(packet)
  if type(packet) ~= 'string' then return end
  local first = sub(packet, 1, 1)
  if first == 'J' or first == 'L' then
    M.system(sub(packet, 2), first == 'J' and 'join' or 'leave')
    return
  end
  local c = protocol.parseChat(packet)
  if not c or c.name == '' then return end
  local role = c.role == 'a' and 'admin' or c.role == 'm' and 'moderator' or nil
  local kind = (c.name == 'Server' and not role) and 'server' or 'chat'
  local s = session()
  local own = s and type(s.getOwnName) == 'function' and s.getOwnName() or nil
  if own and own ~= '' and c.name == own then kind = 'self' end
  add({ kind = kind, name = c.name, text = c.message, role = role })
  local exts = rawget(_G, 'extensions')
  if type(exts) == 'table' and type(exts.hook) == 'function' then
    local ok, err = pcall(exts.hook, 'onDrovelinChatMessage', c.name, c.message, role)
    if not ok then log('E', 'onDrovelinChatMessage hook failed: ' .. tostring(err)) end
  end
end

-- Sends the player's line; the server's echo is what shows it. False when nothing is left of
-- the text or the player is not on a server.
function M.send(text)
  local clean = protocol.cleanChat(text)
  if clean == '' then return false end
  local s = session()
  local onServer = s and type(s.isInServer) == 'function' and s.isInServer()
  if not onServer or not bridge or not bridge.isConnected() then
    M.system(M.notConnectedText, 'error')
    return false
  end
  local own = s.getOwnName and s.getOwnName() or nil
  return bridge.send('C:' .. (type(own) == 'string' and own or '') .. ': ' .. clean) == true
end

function M.sendFromUI(text)
  local ok, res = pcall(M.send, text)
  if not ok then
    log('E', 'chat send failed: ' .. tostring(res))
    return false
  end
  return res
end

function M.getHistory() return history end
function M.clear() history = {} end
function M.requestHistory() trigger('DrovelinChatHistory', { messages = history }) end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  bridge = rawget(_G, 'drovelin_bridge')
end

return M
