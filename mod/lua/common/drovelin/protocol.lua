-- The game packets the launcher relays between a game server and this mod, and the control
-- messages between the launcher and this mod: building and reading their texts. Pure script, no
-- game calls. Parsers never raise: text that does not fit gives nil (and, where useful, a reason).
--
-- A vehicle is named by its owner's player id and its vehicle id, "pid-vid" (vehicleKey).

local json = require('drovelin/json')

local P = {}

local byte, sub, find, match, format, gsub = string.byte, string.sub, string.find, string.match, string.format, string.gsub
local floor, sqrt, huge = math.floor, math.sqrt, math.huge
local type, tonumber, tostring, pairs, ipairs, concat, sort = type, tonumber, tostring, pairs, ipairs, table.concat, table.sort

P.serverPid = 255            -- the server's own traffic bots
P.firstTempVid = 100001      -- temporary vehicle ids of spawns in flight
P.chatLimit = 500            -- bytes of a chat text the mod sends
P.playerInfoLimit = 255      -- entries of "Sp" read
P.pingLimitMs = 60000
P.eventNameLimit = 128

-- Limits applied to received motion states.
P.limits = {
  finite = 1e9,     -- a usable number lies strictly between -finite and finite
  pos = 100000,     -- metres per coordinate
  rotMin = 1e-6,    -- shortest quaternion that can be normalised
  vel = 500,        -- metres per second
  rvel = 50,        -- angular velocity
}

local function finite(x)
  return type(x) == 'number' and x > -P.limits.finite and x < P.limits.finite
end
P.isFinite = finite

---------------------------------------------------------------------------------------------------
-- control messages: "DV:" + name + JSON

-- Reads a control message. Returns name, table, raw JSON text; nil when the payload is not a
-- well-formed control message (no "DV:" or a bad name). Absent or invalid JSON reads as {}.
function P.parseControl(payload)
  if type(payload) ~= 'string' or sub(payload, 1, 3) ~= 'DV:' then return nil end
  local name, rest = match(payload, '^DV:([A-Za-z_][A-Za-z0-9_]*)(.*)$')
  if not name then return nil end
  local t = nil
  if rest ~= '' then
    local v = json.decode(rest)
    if type(v) == 'table' and v ~= json.null then t = v end
  end
  return name, t or {}, rest
end

function P.buildControl(name, t)
  local text, err = json.encode(t == nil and {} or t)
  if not text then return nil, err end
  return 'DV:' .. name .. text
end

---------------------------------------------------------------------------------------------------
-- numbers in texts

-- The shortest decimal text of x with at most `decimals` decimals: no trailing zeros, "-0" as
-- "0", and a number that is not finite as "0".
local fmtCache = {}
local function num(x, decimals)
  if type(x) ~= 'number' or x ~= x or x == huge or x == -huge then return '0' end
  local f = fmtCache[decimals]
  if not f then f = '%.' .. decimals .. 'f'; fmtCache[decimals] = f end
  local s = format(f, x)
  if decimals > 0 then s = gsub(gsub(s, '0+$', ''), '%.$', '') end
  if s == '-0' then s = '0' end
  return s
end
P.num = num

local function vec(v, n, decimals)
  local out = {}
  for i = 1, n do out[i] = num(v and v[i], decimals) end
  return '[' .. concat(out, ',') .. ']'
end

---------------------------------------------------------------------------------------------------
-- vehicle packets

function P.vehicleKey(pid, vid)
  return tostring(pid) .. '-' .. tostring(vid)
end

-- Reads any vehicle packet but "Os": two kind letters, ":", digits, "-", digits, then nothing
-- or ":" and the data. Returns kind, pid, vid, data (text, "" when absent); nil otherwise.
function P.parseVehicle(payload)
  if type(payload) ~= 'string' then return nil end
  local kind, pid, vid, rest = match(payload, '^(%a%a):(%d+)%-(%d+)(.*)$')
  if not kind then return nil end
  if rest ~= '' then
    if byte(rest, 1) ~= 58 then return nil end
    rest = sub(rest, 2)
  end
  return kind, tonumber(pid), tonumber(vid), rest
end

-- Reads "Os:" + role + ":" + name + ":" + pid-vid + ":" + JSON. Returns a record {role, name,
-- pid, vid, data (table or nil when the JSON is not an object), raw (the JSON text)}; nil when the
-- head does not fit.
function P.parseSpawn(payload)
  if type(payload) ~= 'string' or sub(payload, 1, 3) ~= 'Os:' then return nil end
  local brace = find(payload, '{', 4, true)
  local head, raw
  if brace then
    head, raw = sub(payload, 4, brace - 1), sub(payload, brace)
  else
    head, raw = sub(payload, 4), ''
  end
  local before, pid, vid = match(head, '^(.*):(%d+)%-(%d+):?$')
  if not before then return nil end
  local role, name = match(before, '^([^:]*):(.*)$')
  if not role then role, name = before, '' end
  local data = raw ~= '' and json.decode(raw) or nil
  if type(data) ~= 'table' or data == json.null then data = nil end
  return { role = role, name = name, pid = tonumber(pid), vid = tonumber(vid), data = data, raw = raw }
end

local function withJson(prefix, t)
  local text, err = json.encode(t)
  if not text then return nil, err end
  return prefix .. text
end

function P.buildSpawn(name, pid, vid, data)
  return withJson('Os:USER:' .. (name or '') .. ':' .. P.vehicleKey(pid, vid) .. ':', data)
end

function P.buildConfig(pid, vid, data)
  return withJson('Oc:' .. P.vehicleKey(pid, vid) .. ':', data)
end

function P.buildDelete(pid, vid)
  return 'Od:' .. P.vehicleKey(pid, vid)
end

function P.buildPaints(pid, vid, paints)
  return withJson('Op:' .. P.vehicleKey(pid, vid) .. ':', json.array(paints or {}))
end

-- The order of the driver's inputs in "in", with their keys.
P.inputOrder = { 's', 't', 'b', 'p', 'c', 'g', 'm' }

local function inputsText(inputs)
  if type(inputs) ~= 'table' then return nil end
  local last = 0
  for i, k in ipairs(P.inputOrder) do
    if inputs[k] ~= nil then last = i end
  end
  if last == 0 then return nil end
  local out = {}
  for i = 1, last do out[i] = num(inputs[P.inputOrder[i]] or 0, 3) end
  return '[' .. concat(out, ',') .. ']'
end

-- "Zp:" + pid-vid + ":" + the motion state, compact and in the fixed key order. `s` holds pos,
-- rot, vel, rvel (arrays), tim, lag, ping (numbers) and inputs (a table with the keys s, t, b,
-- p, c, g, m; missing ones at the end are left out, missing ones before a present one are 0).
function P.buildState(pid, vid, s)
  local parts = {
    'Zp:', P.vehicleKey(pid, vid), ':{"pos":', vec(s.pos, 3, 3), ',"rot":', vec(s.rot, 4, 5),
    ',"vel":', vec(s.vel, 3, 3), ',"rvel":', vec(s.rvel, 3, 4), ',"tim":', num(s.tim, 4),
  }
  local lag = num(s.lag, 4)
  if lag ~= '0' then parts[#parts + 1] = ',"lag":'; parts[#parts + 1] = lag end
  parts[#parts + 1] = ',"ping":'
  parts[#parts + 1] = num(s.ping, 3)
  local inText = inputsText(s.inputs)
  if inText then parts[#parts + 1] = ',"in":'; parts[#parts + 1] = inText end
  parts[#parts + 1] = '}'
  return concat(parts)
end

-- "Or:" + pid-vid + ":" + {"pos", "rot", "tim", "lag"}.
function P.buildReset(pid, vid, s)
  local parts = { 'Or:', P.vehicleKey(pid, vid), ':{"pos":', vec(s.pos, 3, 3), ',"rot":', vec(s.rot, 4, 5),
    ',"tim":', num(s.tim, 4) }
  local lag = num(s.lag, 4)
  if lag ~= '0' then parts[#parts + 1] = ',"lag":'; parts[#parts + 1] = lag end
  parts[#parts + 1] = '}'
  return concat(parts)
end

local function finiteVec(v, n)
  if type(v) ~= 'table' then return nil end
  local out = {}
  for i = 1, n do
    local x = v[i]
    if not finite(x) then return nil end
    out[i] = x
  end
  return out
end

local function capLength(v, most)
  local len = sqrt(v[1] * v[1] + v[2] * v[2] + v[3] * v[3])
  if len > most then
    local k = most / len
    v[1], v[2], v[3] = v[1] * k, v[2] * k, v[3] * k
  end
  return v
end

-- The pose part shared by "Zp" and "Or": position and rotation are required.
local function readPose(t)
  local L = P.limits
  local pos = finiteVec(t.pos, 3)
  if not pos then return nil, 'bad position' end
  for i = 1, 3 do
    if pos[i] < -L.pos or pos[i] > L.pos then return nil, 'position out of range' end
  end
  local rot = finiteVec(t.rot, 4)
  if not rot then return nil, 'bad rotation' end
  local len = sqrt(rot[1] * rot[1] + rot[2] * rot[2] + rot[3] * rot[3] + rot[4] * rot[4])
  if len < L.rotMin then return nil, 'rotation too short' end
  for i = 1, 4 do rot[i] = rot[i] / len end
  local s = { pos = pos, rot = rot }
  if finite(t.tim) then s.tim = t.tim end
  if finite(t.lag) then s.lag = t.lag end
  return s
end

-- Reads the JSON of a received "Zp" (a text or a decoded table) and applies the limits. Returns
-- the state {pos, rot, vel, rvel, tim, lag, ping, inputs} or nil and the reason it was dropped.
-- Velocities that are absent read as zero; present ones must be finite.
function P.parseState(data)
  local t = data
  if type(t) == 'string' then t = json.decode(t) end
  if type(t) ~= 'table' or t == json.null then return nil, 'not an object' end
  local s, why = readPose(t)
  if not s then return nil, why end
  local L = P.limits
  if t.vel == nil then s.vel = { 0, 0, 0 } else
    s.vel = finiteVec(t.vel, 3)
    if not s.vel then return nil, 'bad velocity' end
    capLength(s.vel, L.vel)
  end
  if t.rvel == nil then s.rvel = { 0, 0, 0 } else
    s.rvel = finiteVec(t.rvel, 3)
    if not s.rvel then return nil, 'bad angular velocity' end
    capLength(s.rvel, L.rvel)
  end
  s.ping = finite(t.ping) and t.ping or 0
  if type(t['in']) == 'table' then
    local keyed = {}
    for i, k in ipairs(P.inputOrder) do keyed[k] = t['in'][i] end
    s.inputs = P.parseInputs(keyed)
  end
  return s
end

-- Reads the JSON of a received "Or": {pos, rot, tim, lag} with the pose limits.
function P.parseReset(data)
  local t = data
  if type(t) == 'string' then t = json.decode(t) end
  if type(t) ~= 'table' or t == json.null then return nil, 'not an object' end
  return readPose(t)
end

local function clampTo(x, lo, hi, whole)
  if x < lo then x = lo elseif x > hi then x = hi end
  if whole then x = floor(x + 0.5) end
  return x
end

-- Driver input keys with their ranges; whole ones are rounded half up after clamping.
P.inputRanges = {
  s = { -1, 1 }, t = { 0, 1 }, b = { 0, 1 }, c = { 0, 1 }, p = { 0, 1 },
  g = { -10, 20, true }, m = { 0, 40, true },
}

-- Reads driver inputs ("Zi" and the members of "in"). A missing or unusable key is left out;
-- nil when no key is usable.
function P.parseInputs(t)
  if type(t) == 'string' then t = json.decode(t) end
  if type(t) ~= 'table' or t == json.null then return nil end
  local out, any = {}, false
  for k, r in pairs(P.inputRanges) do
    local x = t[k]
    if finite(x) then
      out[k] = clampTo(x, r[1], r[2], r[3])
      any = true
    end
  end
  if not any then return nil end
  return out
end

-- Electrics keys ("Ze"): whole numbers, clamped; booleans read as 0 or 1.
P.electricsRanges = {
  ls = { 0, 2 }, ts = { -1, 1 }, hz = { 0, 1 }, h = { 0, 1 }, fog = { 0, 1 }, lb = { 0, 2 }, ig = { 0, 3 }, g = { -10, 20 },
}

-- Reads an electrics snapshot; a missing or unusable key is left out; nil when none is usable.
function P.parseElectrics(t)
  if type(t) == 'string' then t = json.decode(t) end
  if type(t) ~= 'table' or t == json.null then return nil end
  local out, any = {}, false
  for k, r in pairs(P.electricsRanges) do
    local x = t[k]
    if x == true then x = 1 elseif x == false then x = 0 end
    if finite(x) then
      out[k] = clampTo(x, r[1], r[2], true)
      any = true
    end
  end
  if not any then return nil end
  return out
end

function P.buildElectrics(pid, vid, e)
  return withJson('Ze:' .. P.vehicleKey(pid, vid) .. ':', e)
end

---------------------------------------------------------------------------------------------------
-- gearbox modes

local gearCodes = { P = 1, R = 2, N = 3, D = 4, S = 5 }
for i = 1, 9 do gearCodes[tostring(i)] = 10 + i end
for i = 1, 20 do gearCodes['M' .. i] = 20 + i end
local gearNames = {}
for k, v in pairs(gearCodes) do gearNames[v] = k end

-- The code of a gearbox mode text ("P", "R", "N", "D", "S", "1" .. "9", "M1" .. "M20"); 0 for
-- any other (a gearbox that shifts by gear, or an unknown mode).
function P.gearboxCode(mode)
  return type(mode) == 'string' and gearCodes[mode] or 0
end

-- The mode text of a code; nil for 0 and unknown codes.
function P.gearboxMode(code)
  return gearNames[code]
end

---------------------------------------------------------------------------------------------------
-- values for the vehicle's own scripting context

local reserved = {}
for w in gsub([[and break do else elseif end false for function goto if in local nil not or repeat
  return then true until while]], '%s+', ' '):gmatch('%a+') do reserved[w] = true end

local function isName(k)
  return type(k) == 'string' and find(k, '^[A-Za-z_][A-Za-z0-9_]*$') ~= nil and not reserved[k]
end
P.isLuaName = isName

-- A table constructor text of identifier keys in sorted order, numbers with six significant
-- digits and booleans as true or false; every other key or value is left out, so the text can
-- only ever be a plain table.
function P.vehicleTable(t)
  local keys = {}
  if type(t) == 'table' then
    for k, v in pairs(t) do
      if isName(k) and (type(v) == 'boolean' or (type(v) == 'number' and v == v and v ~= huge and v ~= -huge)) then
        keys[#keys + 1] = k
      end
    end
  end
  sort(keys)
  local out = {}
  for i, k in ipairs(keys) do
    local v = t[k]
    if type(v) == 'boolean' then out[i] = k .. '=' .. tostring(v)
    else
      local s = format('%.6g', v)
      if s == '-0' then s = '0' end
      out[i] = k .. '=' .. s
    end
  end
  return '{' .. concat(out, ',') .. '}'
end

---------------------------------------------------------------------------------------------------
-- chat and other texts

-- Cleans a chat text the mod sends: control bytes become spaces, surrounding white space goes,
-- and the text is cut to at most 500 bytes without splitting a UTF-8 sequence.
function P.cleanChat(text)
  if type(text) ~= 'string' then return '' end
  local s = gsub(text, '[%z\1-\31\127]', ' ')
  -- every white space byte is a space by now; trimmed by hand to stay linear on long texts
  local i, j = 1, #s
  while i <= j and byte(s, i) == 32 do i = i + 1 end
  while j >= i and byte(s, j) == 32 do j = j - 1 end
  s = sub(s, i, j)
  if #s > P.chatLimit then
    local cut = P.chatLimit
    -- step back while the byte after the cut continues a sequence, at most over the three
    -- bytes a character can continue for: a run of stray continuation bytes is cut, not dropped
    local lowest = cut - 3
    while cut > lowest do
      local b = byte(s, cut + 1)
      if b < 0x80 or b >= 0xC0 then break end
      cut = cut - 1
    end
    s = sub(s, 1, cut)
  end
  return s
end

-- "C:" + name + ": " + the cleaned message; nil when nothing is left of the message.
function P.buildChat(name, message)
  local m = P.cleanChat(message)
  if m == '' then return nil end
  return 'C:' .. (name or '') .. ': ' .. m
end

-- Reads "C:", "Ca:" and "Cm:" lines. Returns {role = nil, "a" or "m", name, message}.
function P.parseChat(payload)
  if type(payload) ~= 'string' then return nil end
  local role, rest = match(payload, '^C([am]?):(.*)$')
  if not role then return nil end
  local name, message = match(rest, '^(.-): (.*)$')
  if not name then name, message = match(rest, '^([^:]*):(.*)$') end
  if not name then name, message = '', rest end
  return { role = role ~= '' and role or nil, name = name, message = message }
end

-- "Sn" + name.
function P.parseOwnName(payload)
  if type(payload) ~= 'string' or sub(payload, 1, 2) ~= 'Sn' then return nil end
  return sub(payload, 3)
end

-- "Ss" + count + "/" + maximum + ":" + names joined by ",". Returns {count, max, names}.
function P.parsePlayerList(payload)
  if type(payload) ~= 'string' then return nil end
  local count, most, names = match(payload, '^Ss(%d+)/(%d+):(.*)$')
  if not count then return nil end
  local list = {}
  if names ~= '' then
    for n in (names .. ','):gmatch('([^,]*),') do
      if n ~= '' then list[#list + 1] = n end
    end
  end
  return { count = tonumber(count), max = tonumber(most), names = list }
end

-- "Sp" + JSON array of {id, name, ping, udp, synced, role}: at most 255 entries; entries without
-- a text name and a numeric id are skipped; ping in ms, -1 when unknown, at most 60000.
function P.parsePlayerInfo(payload)
  if type(payload) ~= 'string' or sub(payload, 1, 2) ~= 'Sp' then return nil end
  local arr = json.decode(sub(payload, 3))
  if type(arr) ~= 'table' or arr == json.null then return nil end
  local out = {}
  for i = 1, #arr do
    if #out >= P.playerInfoLimit then break end
    local e = arr[i]
    if type(e) == 'table' and type(e.name) == 'string' and finite(e.id) then
      local ping = e.ping
      if not finite(ping) or ping < 0 then ping = -1 elseif ping > P.pingLimitMs then ping = P.pingLimitMs end
      out[#out + 1] = {
        id = e.id, name = e.name, ping = ping, udp = e.udp == true, synced = e.synced == true,
        role = (e.role == 'admin' or e.role == 'moderator') and e.role or nil,
      }
    end
  end
  return out
end

-- "Sm" + JSON: the player's staff state. Returns {role, commands, muted {reason, until}, players}.
function P.parseModeration(payload)
  if type(payload) ~= 'string' or sub(payload, 1, 2) ~= 'Sm' then return nil end
  local t = json.decode(sub(payload, 3))
  if type(t) ~= 'table' or t == json.null then return nil end
  local out = { role = type(t.role) == 'string' and t.role or nil, commands = {}, players = {} }
  if type(t.commands) == 'table' then
    for _, c in ipairs(t.commands) do
      if type(c) == 'string' then out.commands[#out.commands + 1] = c end
    end
  end
  if type(t.muted) == 'table' then
    out.muted = { reason = type(t.muted.reason) == 'string' and t.muted.reason or '',
      ['until'] = finite(t.muted['until']) and t.muted['until'] or 0 }
  end
  if type(t.players) == 'table' then
    for _, p in ipairs(t.players) do
      if type(p) == 'table' and finite(p.id) and type(p.name) == 'string' then
        out.players[#out.players + 1] = { id = p.id, name = p.name,
          steamId = type(p.steamId) == 'string' and p.steamId or nil,
          role = type(p.role) == 'string' and p.role or nil, muted = p.muted == true }
      end
    end
  end
  return out
end

-- "n" + category + ":" + icon + ":" + message; without two colons the whole rest is the message.
function P.parseNotification(payload)
  if type(payload) ~= 'string' or sub(payload, 1, 1) ~= 'n' then return nil end
  local rest = sub(payload, 2)
  local category, icon, message = match(rest, '^([^:]*):([^:]*):(.*)$')
  if not category then return { category = '', icon = '', message = rest } end
  return { category = category, icon = icon, message = message }
end

-- "E:" + name + ":" + data; the name is 1 to 128 bytes without ":".
function P.parseEvent(payload)
  if type(payload) ~= 'string' then return nil end
  local name, data = match(payload, '^E:([^:]+):(.*)$')
  if not name or #name > P.eventNameLimit then return nil end
  return name, data
end

-- "E:" + name + ":" + data; a table is sent as JSON. nil for a bad name.
function P.buildEvent(name, data)
  if type(name) ~= 'string' or name == '' or #name > P.eventNameLimit or find(name, ':', 1, true) then
    return nil, 'bad event name'
  end
  if type(data) == 'table' then
    local text, err = json.encode(data)
    if not text then return nil, err end
    data = text
  end
  return 'E:' .. name .. ':' .. tostring(data == nil and '' or data)
end

---------------------------------------------------------------------------------------------------
-- maps

-- A level name that may name a folder under levels/: not "." or "..", no "/", "\", ":" or
-- control bytes, so that a server's text cannot lead the level path out of levels/.
local function safeLevel(name)
  if name == '' or name == '.' or name == '..' then return false end
  return not find(name, '[/\\:%z\1-\31\127]')
end

-- The level name of a map path: the first folder after a leading "levels/" (after any number of
-- leading slashes), or a bare name made only of letters, digits, "_", "-" and "."; nil when the
-- text is not a map.
function P.levelName(path)
  if type(path) ~= 'string' then return nil end
  local p = match(path, '^/*(.*)$')
  local inLevels = match(p, '^levels/(.*)$')
  if inLevels then
    local name = match(inLevels, '^([^/]*)')
    if safeLevel(name) then return name end
    return nil
  end
  if find(p, '^[A-Za-z0-9_.%-]+$') and safeLevel(p) then return p end
  return nil
end

-- "M" + map path.
function P.parseMap(payload)
  if type(payload) ~= 'string' or sub(payload, 1, 1) ~= 'M' then return nil end
  return sub(payload, 2)
end

-- "H" + map path: the world is ready on that map.
function P.buildReady(map)
  return 'H' .. (map or '')
end

---------------------------------------------------------------------------------------------------
-- the mod's own events

P.spotEvent, P.roadsEvent, P.roadsDataEvent = 'DrovelinSpot', 'DrovelinRoads', 'DrovelinRoadsData'

-- The spot request: {"id", "taken": spot numbers among the first 64}.
function P.buildSpotRequest(id, taken)
  local list = {}
  for _, n in ipairs(taken or {}) do
    if type(n) == 'number' and n >= 0 and n < 64 and n == floor(n) then list[#list + 1] = n end
  end
  return P.buildEvent(P.spotEvent, { id = id, taken = json.array(list) })
end

-- The server's spot answer {"id", "spot"}; nil when either is not a whole number.
function P.parseSpotAnswer(data)
  local t = type(data) == 'string' and json.decode(data) or data
  if type(t) ~= 'table' or t == json.null then return nil end
  if not finite(t.id) or not finite(t.spot) or t.spot < 0 or t.spot ~= floor(t.spot) then return nil end
  return { id = t.id, spot = t.spot }
end

-- The server's road network request {"id", "map"}; nil unless "id" is a number and "map" a
-- text. Its "v" is not looked at: the answer carries the one format there is.
function P.parseRoadsRequest(data)
  local t = type(data) == 'string' and json.decode(data) or data
  if type(t) ~= 'table' or t == json.null then return nil end
  if not finite(t.id) or type(t.map) ~= 'string' then return nil end
  return { id = t.id, map = t.map }
end

-- One piece of the road network: id + ":" + index + ":" + count + ":" + piece.
function P.buildRoadsPiece(id, index, count, piece)
  return P.buildEvent(P.roadsDataEvent, format('%d:%d:%d:%s', id, index, count, piece))
end

-- The answer for a map without AI roads: id + ":0:0:" + reason.
function P.buildRoadsNone(id, reason)
  return P.buildEvent(P.roadsDataEvent, format('%d:0:0:%s', id, reason or ''))
end

return P
