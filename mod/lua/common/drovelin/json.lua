-- JSON (RFC 8259) encoder and decoder for the Drovelin mod. Pure script, no game calls: loaded by
-- the game-engine and the vehicle contexts alike.
--
-- Neither function ever raises an error: bad input gives nil and an error text.
--   json.decode(text)  -> value | nil, err   (null is json.null; objects and arrays are tables)
--   json.encode(value) -> text  | nil, err   (object keys in byte order, so the text is stable)
-- A table with only the keys 1..n (n > 0) is an array; any other table is an object. Tables
-- marked with json.array() are arrays even when empty. Numbers that are not finite, functions,
-- cycles and keys that are not texts or numbers are errors for the encoder.

local json = {}

local byte, char, sub, find, match = string.byte, string.char, string.sub, string.find, string.match
local format, concat = string.format, table.concat
local floor, huge = math.floor, math.huge
local type, pairs, ipairs, tostring, tonumber = type, pairs, ipairs, tostring, tonumber
local setmetatable, getmetatable, pcall, error = setmetatable, getmetatable, pcall, error

-- The value of a JSON null (a unique table, so that an object keeps a key whose value is null).
json.null = setmetatable({}, { __tostring = function() return "null" end })

local arrayMark = {}
-- Marks a table as a JSON array (an empty one is written as []).
function json.array(t)
  return setmetatable(t or {}, arrayMark)
end

-- Deepest nesting the decoder accepts; deeper documents are refused instead of exhausting the stack.
json.maxDepth = 1000

---------------------------------------------------------------------------------------------------
-- encoding

local escapes = {
  ['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f', ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t',
}
for i = 0, 31 do
  local c = char(i)
  if not escapes[c] then escapes[c] = format('\\u%04x', i) end
end
escapes[char(127)] = '\\u007f'

local function encodeString(s)
  return '"' .. s:gsub('[%c"\\]', escapes) .. '"'
end
json.quote = encodeString

local function encodeNumber(n)
  if n ~= n or n == huge or n == -huge then
    error("cannot encode a number that is not finite", 0)
  end
  if n == floor(n) and n > -1e15 and n < 1e15 then
    return format('%d', n)
  end
  local s = format('%.14g', n)
  if tonumber(s) ~= n then s = format('%.17g', n) end
  return s
end
json.number = function(n)
  local ok, s = pcall(encodeNumber, n)
  if ok then return s end
  return nil, s
end

local encodeValue

local function isArray(t)
  if getmetatable(t) == arrayMark then return true, #t end
  local n = 0
  for k in pairs(t) do
    if type(k) ~= 'number' or k < 1 or k ~= floor(k) then return false end
    if k > n then n = k end
  end
  local count = 0
  for _ in pairs(t) do count = count + 1 end
  if n == 0 or count ~= n then return false end
  return true, n
end

local function keyText(k)
  local tk = type(k)
  if tk == 'string' then return k end
  if tk == 'number' then return encodeNumber(k) end
  error("cannot encode a key of type " .. tk, 0)
end

local function encodeTable(t, out, seen, depth)
  if seen[t] then error("cannot encode a table that contains itself", 0) end
  if depth > json.maxDepth then error("cannot encode: nested too deep", 0) end
  seen[t] = true
  local arr, n = isArray(t)
  if arr then
    out[#out + 1] = '['
    for i = 1, n do
      if i > 1 then out[#out + 1] = ',' end
      local v = t[i]
      if v == nil then out[#out + 1] = 'null' else encodeValue(v, out, seen, depth + 1) end
    end
    out[#out + 1] = ']'
  else
    local keys, texts = {}, {}
    for k in pairs(t) do
      local kt = keyText(k)
      keys[#keys + 1] = kt
      texts[kt] = k
    end
    table.sort(keys)
    out[#out + 1] = '{'
    for i, kt in ipairs(keys) do
      if i > 1 then out[#out + 1] = ',' end
      out[#out + 1] = encodeString(kt)
      out[#out + 1] = ':'
      encodeValue(t[texts[kt]], out, seen, depth + 1)
    end
    out[#out + 1] = '}'
  end
  seen[t] = nil
end

encodeValue = function(v, out, seen, depth)
  local tv = type(v)
  if tv == 'string' then
    out[#out + 1] = encodeString(v)
  elseif tv == 'number' then
    out[#out + 1] = encodeNumber(v)
  elseif tv == 'boolean' then
    out[#out + 1] = v and 'true' or 'false'
  elseif v == nil or v == json.null then
    out[#out + 1] = 'null'
  elseif tv == 'table' then
    encodeTable(v, out, seen, depth)
  else
    error("cannot encode a value of type " .. tv, 0)
  end
end

function json.encode(value)
  local out = {}
  local ok, err = pcall(encodeValue, value, out, {}, 0)
  if not ok then return nil, tostring(err) end
  return concat(out)
end

---------------------------------------------------------------------------------------------------
-- decoding

local decodeValue

local function fail(pos, what)
  error({ pos = pos, msg = what }, 0)
end

local function skipSpace(s, i)
  local _, e = find(s, '^[ \t\r\n]*', i)
  return e + 1
end

local function utf8(cp)
  if cp < 0x80 then return char(cp) end
  if cp < 0x800 then return char(0xC0 + floor(cp / 64), 0x80 + cp % 64) end
  if cp < 0x10000 then
    return char(0xE0 + floor(cp / 4096), 0x80 + floor(cp / 64) % 64, 0x80 + cp % 64)
  end
  return char(0xF0 + floor(cp / 262144), 0x80 + floor(cp / 4096) % 64, 0x80 + floor(cp / 64) % 64, 0x80 + cp % 64)
end

local simpleEscapes = { [34] = '"', [92] = '\\', [47] = '/', [98] = '\b', [102] = '\f', [110] = '\n', [114] = '\r', [116] = '\t' }

local function decodeString(s, i)
  -- i is at the opening quote
  local j = i + 1
  local parts, np = nil, 0
  while true do
    local a = find(s, '["\\%c]', j)
    if not a then fail(i, "unterminated string") end
    local c = byte(s, a)
    if c == 34 then
      if not parts then return sub(s, i + 1, a - 1), a + 1 end
      np = np + 1; parts[np] = sub(s, j, a - 1)
      return concat(parts, '', 1, np), a + 1
    end
    if c ~= 92 then
      if c < 32 then fail(a, "control character in string") end
      -- byte 127 is allowed as it is
      parts = parts or {}
      np = np + 1; parts[np] = sub(s, j, a)
      j = a + 1
    else
      parts = parts or {}
      np = np + 1; parts[np] = sub(s, j, a - 1)
      local e = byte(s, a + 1)
      if e == 117 then
        local hex = sub(s, a + 2, a + 5)
        if not find(hex, '^%x%x%x%x$') then fail(a, "bad unicode escape") end
        local cp = tonumber(hex, 16)
        local nextj = a + 6
        if cp >= 0xD800 and cp <= 0xDBFF then
          local lo = find(s, '^\\u[dD][c-fC-F]%x%x', nextj) and tonumber(sub(s, nextj + 2, nextj + 5), 16)
          if lo then
            cp = 0x10000 + (cp - 0xD800) * 1024 + (lo - 0xDC00)
            nextj = nextj + 6
          end
        end
        np = np + 1; parts[np] = utf8(cp)
        j = nextj
      else
        local r = e and simpleEscapes[e]
        if not r then fail(a, "bad escape") end
        np = np + 1; parts[np] = r
        j = a + 2
      end
    end
  end
end

local function decodeNumber(s, i)
  local _, e = find(s, '^-?%d+', i)
  if not e then fail(i, "unexpected character") end
  -- a leading zero must stand alone
  if find(s, '^-?0%d', i) then fail(i, "bad number") end
  local e2
  _, e2 = find(s, '^%.%d+', e + 1)
  if e2 then e = e2 elseif byte(s, e + 1) == 46 then fail(e + 1, "bad number") end
  _, e2 = find(s, '^[eE][+-]?%d+', e + 1)
  if e2 then e = e2 elseif find(s, '^[eE]', e + 1) then fail(e + 1, "bad number") end
  local text = sub(s, i, e)
  local n = tonumber(text)
  if not n then
    -- LuaJIT refuses exponents beyond its range: such a number is infinite or zero
    local mant, ex = match(text, '^(.-)[eE]([+-]?%d+)$')
    local m = mant and tonumber(mant)
    if m then
      local ev = tonumber(ex) or 0
      if m == 0 then n = 0 elseif ev > 0 then n = m * huge else n = 0 * m end
    end
  end
  if not n then fail(i, "bad number") end
  return n, e + 1
end

local literals = { t = { 'true', true }, f = { 'false', false }, n = { 'null', nil } }

local function decodeArray(s, i, depth)
  local t, n = {}, 0
  i = skipSpace(s, i + 1)
  if byte(s, i) == 93 then return t, i + 1 end
  while true do
    local v
    v, i = decodeValue(s, i, depth)
    n = n + 1
    t[n] = v
    i = skipSpace(s, i)
    local c = byte(s, i)
    if c == 93 then return t, i + 1 end
    if c ~= 44 then fail(i, "expected ',' or ']'") end
    i = skipSpace(s, i + 1)
  end
end

local function decodeObject(s, i, depth)
  local t = {}
  i = skipSpace(s, i + 1)
  if byte(s, i) == 125 then return t, i + 1 end
  while true do
    if byte(s, i) ~= 34 then fail(i, "expected a key") end
    local k
    k, i = decodeString(s, i)
    i = skipSpace(s, i)
    if byte(s, i) ~= 58 then fail(i, "expected ':'") end
    local v
    v, i = decodeValue(s, skipSpace(s, i + 1), depth)
    t[k] = v
    i = skipSpace(s, i)
    local c = byte(s, i)
    if c == 125 then return t, i + 1 end
    if c ~= 44 then fail(i, "expected ',' or '}'") end
    i = skipSpace(s, i + 1)
  end
end

decodeValue = function(s, i, depth)
  local c = byte(s, i)
  if c == 34 then return decodeString(s, i) end
  if c == 123 or c == 91 then
    if depth >= json.maxDepth then fail(i, "nested too deep") end
    if c == 123 then return decodeObject(s, i, depth + 1) end
    return decodeArray(s, i, depth + 1)
  end
  if c == 45 or (c and c >= 48 and c <= 57) then return decodeNumber(s, i) end
  local lit = c and literals[char(c)]
  if lit and sub(s, i, i + #lit[1] - 1) == lit[1] then
    local v = lit[2]
    if v == nil then v = json.null end
    return v, i + #lit[1]
  end
  if not c then fail(i, "unexpected end of input") end
  fail(i, "unexpected character")
end

local function decodeAll(s)
  local v, i = decodeValue(s, skipSpace(s, 1), 0)
  i = skipSpace(s, i)
  if i <= #s then fail(i, "trailing characters") end
  return v
end

function json.decode(text)
  if type(text) ~= 'string' then return nil, "not a text" end
  local ok, v = pcall(decodeAll, text)
  if ok then return v end
  if type(v) == 'table' then return nil, format("%s at byte %d", v.msg, v.pos) end
  return nil, tostring(v)
end

return json
