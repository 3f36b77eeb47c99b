-- drovelin_bridge: the mod's side of the launcher's game bridge. Reads the launcher's hint file
-- (port and secret), connects to 127.0.0.1 without blocking, says hello, and carries frames both
-- ways: control messages ("DV:" + name + JSON) and game packets. Polled once per frame, right
-- after drovelin_util; it never blocks the game.
--
-- States: "disconnected" -> (retry timer) -> "connecting" -> "connected" -> (close) -> "disconnected".
-- Handlers set by the session: onConnected(), onDisconnected(reason), onPacket(payload),
-- onControl(name, table, raw JSON). Every handler call is protected.

local M = {}
M.dependencies = { 'drovelin_util' }

local json = require('drovelin/json')
local framing = require('drovelin/framing')
local protocol = require('drovelin/protocol')

local sub, find, type, tostring, pcall = string.sub, string.find, type, tostring, pcall

M.host = '127.0.0.1'
M.defaultPort = 47800
M.hintPath = '/settings/drovelin/bridge.json'
M.reconnectInterval = 2.0
M.rejectRetryInterval = 5.0
M.connectTimeout = 1.5
M.zDropQueued = 16 * 1024 * 1024
M.readPerUpdate = 4 * 1024 * 1024
M.readChunk = 65536
M.frameLimit = 8388608

local util = nil
local state = 'disconnected'
local sock = nil
local port = M.defaultPort
local retryTimer = 0
local connectElapsed = 0
local rejectReason = nil       -- the launcher's last refusal text, while on record
local hintWarned = false
local decoder = framing.decoder(M.frameLimit)
-- outgoing frames: queue[qHead .. qTail]; qOffset bytes of queue[qHead] are written already
local queue, qHead, qTail, qOffset, qBytes = {}, 1, 0, 0, 0
local stats = { sent = 0, received = 0, connects = 0 }

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function callHandler(name, ...)
  local f = M[name]
  if type(f) ~= 'function' then return end
  local ok, err = pcall(f, ...)
  if not ok then log('E', 'bridge handler ' .. name .. ' failed: ' .. tostring(err)) end
end

local function resetQueue()
  queue, qHead, qTail, qOffset, qBytes = {}, 1, 0, 0, 0
end

local function closeSocket()
  if sock then pcall(sock.close, sock) end
  sock = nil
end

-- Closes the connection. A connected one restarts the retry timer at the reconnect interval,
-- logs the reason (unless a refusal is on record) and tells the session; a failed attempt keeps
-- the timer its attempt started.
local function close(reason)
  local wasConnected = state == 'connected'
  closeSocket()
  resetQueue()
  decoder:reset()
  state = 'disconnected'
  connectElapsed = 0
  if wasConnected then
    retryTimer = M.reconnectInterval
    if not rejectReason then log('W', 'bridge disconnected: ' .. reason) end
    callHandler('onDisconnected', reason)
  end
end

local function readFileText(path)
  local rf = rawget(_G, 'readFile')
  if type(rf) == 'function' then
    local ok, text = pcall(rf, path)
    if ok and type(text) == 'string' then return text end
  end
  local io_ = rawget(_G, 'io')
  if type(io_) == 'table' and type(io_.open) == 'function' then
    local ok, f = pcall(io_.open, path, 'rb')
    if ok and f then
      local ok2, text = pcall(f.read, f, '*a')
      pcall(f.close, f)
      if ok2 and type(text) == 'string' then return text end
    end
  end
  return nil
end

-- The hint's port and secret; the default port and an empty secret when it cannot be read.
local function readHint()
  local text = readFileText(M.hintPath)
  local hint = text and json.decode(text)
  if type(hint) ~= 'table' or hint == json.null then
    if not hintWarned then
      hintWarned = true
      log('W', 'cannot read ' .. M.hintPath .. " (the Drovelin launcher writes it); trying port " ..
        M.defaultPort .. " without the launcher's secret")
    end
    return M.defaultPort, ''
  end
  hintWarned = false
  local p = hint.port
  if type(p) ~= 'number' or p ~= math.floor(p) or p < 1024 or p > 65535 then p = M.defaultPort end
  local secret = type(hint.secret) == 'string' and hint.secret or ''
  return p, secret
end

local secret = ''

local function onConnect()
  state = 'connected'
  -- LuaSocket takes no-delay only once the socket is connected; asked for again here
  pcall(sock.setoption, sock, 'tcp-nodelay', true)
  stats.connects = stats.connects + 1
  resetQueue()
  decoder:reset()
  if not rejectReason then log('I', 'bridge connected to launcher at ' .. M.host .. ':' .. port) end
  M.sendControl('hello', { modVersion = util and util.version or '1.0.0',
    gameVersion = util and util.gameVersion() or 'unknown', secret = secret })
  callHandler('onConnected')
end

local function inProgress(err)
  err = tostring(err)
  return err == 'timeout' or find(err, 'would block', 1, true) or find(err, 'already', 1, true)
    or find(err, 'progress', 1, true)
end

local function startConnect()
  retryTimer = M.reconnectInterval
  local sockets = rawget(_G, 'socket')
  if type(sockets) ~= 'table' or type(sockets.tcp) ~= 'function' then return end
  port, secret = readHint()
  local ok, s = pcall(sockets.tcp)
  if not ok or not s then return end
  sock = s
  pcall(s.settimeout, s, 0)
  pcall(s.setoption, s, 'tcp-nodelay', true)
  local cok, res, err = pcall(s.connect, s, M.host, port)
  if cok and res then
    onConnect()
  elseif cok and inProgress(err) then
    state = 'connecting'
    connectElapsed = 0
  else
    closeSocket()
  end
end

local function pollConnect(dt)
  connectElapsed = connectElapsed + dt
  local sockets = rawget(_G, 'socket')
  if type(sockets.select) == 'function' then
    local ok, _, writable = pcall(sockets.select, nil, { sock }, 0)
    if ok and type(writable) == 'table' and writable[1] then
      local pok, peer = pcall(sock.getpeername, sock)
      if pok and peer then onConnect() return end
      close('connect failed')
      return
    end
  else
    local ok, res, err = pcall(sock.connect, sock, M.host, port)
    if ok and (res or find(tostring(err), 'already connected', 1, true)) then onConnect() return end
  end
  if connectElapsed >= M.connectTimeout then close('connect timeout') end
end

local function handleControl(payload)
  local name, t, raw = protocol.parseControl(payload)
  if not name then
    log('W', 'malformed bridge control message: ' .. sub(payload, 1, 80))
    return
  end
  if name == 'reject' then
    local reason = protocol.cleanChat(type(t.reason) == 'string' and t.reason or '')
    if reason == '' then reason = 'the Drovelin launcher refused this connection' end
    if reason ~= rejectReason then log('W', reason) end
    rejectReason = reason
    close('refused by the launcher')
    retryTimer = M.rejectRetryInterval
    return
  end
  if name == 'hello' and rejectReason then
    log('I', 'the launcher accepted this game at ' .. M.host .. ':' .. port)
    rejectReason = nil
  end
  callHandler('onControl', name, t, raw)
end

-- Writes as much of the queue as the socket takes now.
local function writeQueue()
  while sock and qHead <= qTail do
    local frame = queue[qHead]
    local last, err, partial = sock:send(frame, qOffset + 1)
    if last then
      queue[qHead] = nil
      qHead = qHead + 1
      qOffset = 0
      qBytes = qBytes - #frame
      stats.sent = stats.sent + 1
    elseif err == 'timeout' then
      if partial and partial > qOffset then qOffset = partial end
      return
    else
      close('send error: ' .. tostring(err))
      return
    end
  end
  if qHead > qTail and qHead > 1 then resetQueue() end
end

local function readAndDispatch()
  local got, closed = 0, false
  while got < M.readPerUpdate do
    local data, err, partial = sock:receive(M.readChunk)
    if data then
      decoder:push(data)
      got = got + #data
    else
      if partial and #partial > 0 then decoder:push(partial) end
      if err == 'closed' then closed = true
      elseif err ~= 'timeout' then close('receive error: ' .. tostring(err)) return end
      break
    end
  end
  while state == 'connected' do
    local payload, ferr = decoder:next()
    if ferr then close('framing error: ' .. ferr) return end
    if not payload then break end
    stats.received = stats.received + 1
    if sub(payload, 1, 3) == 'DV:' then handleControl(payload) else callHandler('onPacket', payload) end
  end
  if closed and state == 'connected' then close('closed by launcher') end
end

local function update(dtReal)
  local dt = (type(dtReal) == 'number' and dtReal == dtReal and dtReal > 0) and dtReal or 0
  if state == 'disconnected' then
    retryTimer = retryTimer - dt
    if retryTimer <= 0 then startConnect() end
  elseif state == 'connecting' then
    pollConnect(dt)
  end
  if state == 'connected' then
    if util then util.readAt = util.liveTime() end
    readAndDispatch()
    if util then util.readAt = nil end
    if state == 'connected' then writeQueue() end
  end
end

---------------------------------------------------------------------------------------------------
-- interface

function M.getState() return state end
function M.isConnected() return state == 'connected' end
function M.getRejectReason() return rejectReason end
function M.getStats()
  return { sent = stats.sent, received = stats.received, connects = stats.connects, queued = qBytes }
end

-- Queues one frame. False when not connected, when the payload is not a text, or when a "Z"
-- packet is dropped because more than 16 MiB wait to be written.
function M.send(payload)
  if state ~= 'connected' or type(payload) ~= 'string' then return false end
  if qBytes > M.zDropQueued and sub(payload, 1, 1) == 'Z' then return false end
  local frame = framing.encode(payload)
  qTail = qTail + 1
  queue[qTail] = frame
  qBytes = qBytes + #frame
  return true
end

function M.sendControl(name, t)
  local payload = protocol.buildControl(name, t)
  if not payload then return false end
  return M.send(payload)
end

-- Tries to write the queue now.
function M.flush()
  if state == 'connected' then
    local ok, err = pcall(writeQueue)
    if not ok then log('E', 'bridge update failed: ' .. tostring(err)); close('internal error') end
  end
end

function M.disconnect(reason)
  if state ~= 'disconnected' then close(reason or 'disconnected') end
end

function M.onUpdate(dtReal, dtSim, dtRaw)
  local ok, err = pcall(update, dtReal, dtSim, dtRaw)
  if not ok then
    log('E', 'bridge update failed: ' .. tostring(err))
    pcall(close, 'internal error')
  end
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  retryTimer = 0
end

function M.onExtensionUnloaded()
  if state ~= 'disconnected' then pcall(close, 'extension unloaded') end
end

return M
