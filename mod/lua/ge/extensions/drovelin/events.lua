-- drovelin_events: custom events between mods in the game and the server. Other mods register
-- handlers by event name and send events; the session routes the server's "E" packets here.
--   register(name, handler) -> boolean      unregister(name, handler)  (no handler: all of name)
--   send(name, data) -> boolean             isConnected()              onPacket(packet)
-- Every incoming event also fires the hook onDrovelinEvent(name, data) for other extensions.

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_bridge' }

local json = require('drovelin/json')
local protocol = require('drovelin/protocol')

local type, tostring, pcall, xpcall, traceback, find = type, tostring, pcall, xpcall, debug.traceback, string.find

local util, bridge = nil, nil
local handlers = {}      -- event name -> list of functions, each at most once

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function validName(name)
  return type(name) == 'string' and #name >= 1 and #name <= protocol.eventNameLimit and not find(name, ':', 1, true)
end

function M.register(name, handler)
  if not validName(name) or type(handler) ~= 'function' then
    log('W', 'events.register: invalid name or handler: ' .. tostring(name))
    return false
  end
  local list = handlers[name]
  if not list then
    list = {}
    handlers[name] = list
  end
  for _, f in ipairs(list) do
    if f == handler then return true end
  end
  list[#list + 1] = handler
  return true
end

function M.unregister(name, handler)
  local list = handlers[name]
  if not list then return end
  if handler == nil then
    handlers[name] = nil
    return
  end
  for i = #list, 1, -1 do
    if list[i] == handler then table.remove(list, i) end
  end
  if #list == 0 then handlers[name] = nil end
end

-- The session is synced on a server.
function M.isConnected()
  local session = rawget(_G, 'drovelin_session')
  return type(session) == 'table' and type(session.isSynced) == 'function' and session.isSynced() == true
end

-- Sends "E:" + name + ":" + data; a table goes as JSON, no data as "".
function M.send(name, data)
  if not validName(name) then
    log('W', 'events.send: invalid event name ' .. tostring(name))
    return false
  end
  local text
  if type(data) == 'table' then
    local err
    text, err = json.encode(data)
    if not text then
      log('W', 'events.send: cannot encode the data of ' .. name .. ': ' .. tostring(err))
      return false
    end
  elseif data == nil then
    text = ''
  else
    text = tostring(data)
  end
  if not bridge or not bridge.isConnected() then return false end
  return bridge.send('E:' .. name .. ':' .. text)
end

local function onError(e)
  return traceback(tostring(e), 2)
end

function M.onPacket(packet)
  local name, data = protocol.parseEvent(packet)
  if not name or name == '' then return end
  local list = handlers[name]
  if list then
    -- over a copy: a handler may unregister itself (or others) while the event is handed out
    local copy = {}
    for i, f in ipairs(list) do copy[i] = f end
    for _, f in ipairs(copy) do
      local ok, err = xpcall(f, onError, data)
      if not ok then log('E', 'event handler for ' .. name .. ' failed: ' .. tostring(err)) end
    end
  end
  local exts = rawget(_G, 'extensions')
  if type(exts) == 'table' and type(exts.hook) == 'function' then
    local ok, err = pcall(exts.hook, 'onDrovelinEvent', name, data)
    if not ok then log('E', 'onDrovelinEvent hook failed: ' .. tostring(err)) end
  end
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  bridge = rawget(_G, 'drovelin_bridge')
end

return M
