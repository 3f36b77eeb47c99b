-- The mod's JSON module: decoding against lua-cjson on valid documents, no error escaping on
-- broken ones, encode-then-decode round trips, and the encoder's refusals.
local json = require('drovelin/json')
local cjson = require('cjson').new()
cjson.decode_invalid_numbers(false)
cjson.decode_max_depth(1000)

-- lua-cjson's null is a light userdata; ours is json.null.
local function fromCjson(v)
  if v == cjson.null then return json.null end
  if type(v) ~= 'table' then return v end
  local out = {}
  for k, x in pairs(v) do out[k] = fromCjson(x) end
  return out
end

local function toCjson(v)
  if v == json.null then return cjson.null end
  if type(v) ~= 'table' then return v end
  local out = {}
  for k, x in pairs(v) do out[k] = toCjson(x) end
  return out
end

-- A deterministic random generator (the same documents on every run).
local seed = 12345
local function rnd(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n
end

local pieces = { 'a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\1', '\127', 'é', '€', '😀', 'x:y', '{', ']' }
local function randomString()
  local out = {}
  for i = 1, rnd(8) do out[i] = pieces[rnd(#pieces) + 1] end
  return table.concat(out)
end

local function randomNumber()
  local k = rnd(6)
  if k == 0 then return rnd(1000) - 500 end
  if k == 1 then return (rnd(2000001) - 1000000) / 1000 end
  if k == 2 then return (rnd(1000) + 1) * 1e-7 end
  if k == 3 then return (rnd(1000) + 1) * 1e20 end
  if k == 4 then return 2 ^ 53 - rnd(5) end
  return (rnd(100000) + 1) / 7
end

local function randomValue(depth)
  local k = rnd(depth > 3 and 5 or 7)
  if k == 0 then return randomString() end
  if k == 1 then return randomNumber() end
  if k == 2 then return rnd(2) == 0 end
  if k == 3 then return json.null end
  if k == 4 then return randomString() end
  if k == 5 then
    local t = {}
    for i = 1, rnd(5) + 1 do t[i] = randomValue(depth + 1) end
    return t
  end
  local t = {}
  for _ = 1, rnd(5) + 1 do t['k' .. randomString()] = randomValue(depth + 1) end
  return t
end

local handwritten = {
  '{}', '[]', '0', '-0', '1.5e3', '-1E-2', '1e+2', '"x"', 'true', 'false', 'null',
  ' \t\r\n[1 , 2 ,\n3 ] ', '{"a":{"b":[{"c":null}]}}', '"\\u00e9\\u20ac\\ud83d\\ude00"',
  '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\u0000x"', '{"a":1,"a":2}', '[1e308, -1e-308, 123456789012345678]',
  '"é€😀"', '[[[[[[[[[[]]]]]]]]]]', '[3333e33333333333333333333,-2e99999999999999999999,2e-99999999999999999999]', '{"":""}', '"\127"', '[-0.0, 0.5, 100]',
}

local broken = {
  '', ' ', '{', '}', '[', ']', '[1,]', '{"a":}', '{"a" 1}', '{a:1}', '[01]', '[1.]', '[.5]', '[1e]',
  '[+1]', '"abc', '"\\x"', '"\\u12"', '"\\u12g4"', 'tru', 'nul', 'nan', 'NaN', 'Infinity', '-',
  '[1] [2]', '{"a":1,}', '"a\nb"', '\0', '[' .. string.rep('[', 2000) .. string.rep(']', 2001),
  '{"a":[1,2,{"b":"c"]}', '0x10', '[1,,2]',
}

return {
  { 'valid documents decode as lua-cjson decodes them', function(t)
    local docs = {}
    for _, d in ipairs(handwritten) do docs[#docs + 1] = d end
    for _ = 1, 400 do
      local v = randomValue(0)
      docs[#docs + 1] = cjson.encode(toCjson(randomValue(0)))
    end
    for _, d in ipairs(docs) do
      local want = fromCjson(cjson.decode(d))
      local got, err = json.decode(d)
      t.ok(err == nil, 'decode ' .. t.show(d) .. ' gave ' .. tostring(err))
      t.eq(got, want, 'decode ' .. t.show(d))
    end
  end },

  { 'broken documents give nil and an error text, never a raised error', function(t)
    for _, d in ipairs(broken) do
      local ok, v, err = pcall(json.decode, d)
      t.ok(ok, 'decode raised for ' .. t.show(d))
      t.ok(v == nil and type(err) == 'string', 'decode accepted ' .. t.show(d))
    end
    -- damaged copies of valid documents: whatever both accept must agree
    local agreed, refused = 0, 0
    for _ = 1, 2000 do
      local d = cjson.encode(toCjson(randomValue(0)))
      local d2 = d
      local k = rnd(3)
      local at = rnd(#d) + 1
      if k == 0 then d2 = d:sub(1, at - 1)
      elseif k == 1 then d2 = d:sub(1, at - 1) .. string.char(rnd(256)) .. d:sub(at)
      else d2 = d:sub(1, at - 1) .. d:sub(at + 1) end
      local ok, v, err = pcall(json.decode, d2)
      t.ok(ok, 'decode raised for ' .. t.show(d2))
      local cok, cv = pcall(cjson.decode, d2)
      if v == nil then
        t.ok(type(err) == 'string', 'no error text for ' .. t.show(d2))
        refused = refused + 1
      elseif cok then
        t.eq(v, fromCjson(cv), 'decode of damaged ' .. t.show(d2))
        agreed = agreed + 1
      end
    end
    t.ok(refused > 100 and agreed > 10, 'damage mix (' .. refused .. ' refused, ' .. agreed .. ' agreed)')
  end },

  { 'random bytes never raise', function(t)
    for _ = 1, 3000 do
      local b = {}
      for i = 1, rnd(24) do b[i] = string.char(({ 91, 93, 123, 125, 34, 58, 44, 48, 49, 45, 46, 101, 92, 117, 116, 110, rnd(256) })[rnd(17) + 1]) end
      local d = table.concat(b)
      local ok = pcall(json.decode, d)
      t.ok(ok, 'decode raised for ' .. t.show(d))
    end
  end },

  { 'encode then decode gives the same value; numbers exactly', function(t)
    for _ = 1, 500 do
      local v = randomValue(0)
      local text, err = json.encode(v)
      t.ok(text, 'encode failed: ' .. tostring(err))
      t.eq(json.decode(text), v, 'round trip of ' .. text)
      -- lua-cjson reads our text the same way
      t.eq(fromCjson(cjson.decode(text)), v, 'lua-cjson reading ' .. text)
    end
    for _, n in ipairs({ 0.1, 1 / 3, -2.5e-300, 1.7976931348623157e308, 2 ^ 53 + 2, -123456789 }) do
      t.eq(json.decode(json.encode({ n })), { n }, 'number ' .. tostring(n))
    end
  end },

  { 'encoder output: stable key order, arrays, escapes', function(t)
    t.cases({
      { { b = 1, a = 2, [3] = true }, '{"3":true,"a":2,"b":1}' },
      { { 1, 2, 3 }, '[1,2,3]' },
      { json.array(), '[]' },
      { {}, '{}' },
      { { [1] = 1, [3] = 3 }, '{"1":1,"3":3}' },
      { 'a"b\\c\n\1\127', '"a\\"b\\\\c\\n\\u0001\\u007f"' },
      { { a = json.null }, '{"a":null}' },
      { -0.0, '0' },
      { 1e300, '1e+300' },
    }, function(row)
      t.eq(json.encode(row[1]), row[2], 'encode')
    end)
  end },

  { 'encoder refuses what JSON cannot hold', function(t)
    local cyclic = {}
    cyclic.self = cyclic
    t.cases({
      { 0 / 0 }, { math.huge }, { { x = -math.huge } }, { print }, { cyclic }, { { [true] = 1 } },
    }, function(row)
      local ok, text, err = pcall(json.encode, row[1])
      t.ok(ok, 'encode raised')
      t.ok(text == nil and type(err) == 'string', 'encode accepted')
    end)
  end },
}
