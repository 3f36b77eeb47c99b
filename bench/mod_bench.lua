-- The in-game mod's hot paths under LuaJIT, each against a baseline measured in the same run:
--   "Zp" build + parse (protocol) against lua-cjson encoding and decoding the same state;
--   the frame decoder (framing) against slicing the same stream at lengths known beforehand.
--   luajit bench/mod_bench.lua [repository root] [seconds per measurement]
local root = arg[1] or '.'
local seconds = tonumber(arg[2]) or 1
package.path = root .. '/mod/lua/common/?.lua;' .. package.path
local P = require('drovelin/protocol')
local framing = require('drovelin/framing')
local cjson = require('cjson')

-- Runs fn(n) with growing n until it takes `seconds` of CPU time; the best of three, in runs/s.
local function rate(fn)
  local best = 0
  for _ = 1, 3 do
    local n = 1000
    while true do
      local t0 = os.clock()
      fn(n)
      local dt = os.clock() - t0
      if dt >= seconds then
        best = math.max(best, n / dt)
        break
      end
      n = math.floor(n * math.max(2, seconds / math.max(dt, 1e-3) * 1.2))
    end
  end
  return best
end

local state = { pos = { 1234.567, -890.123, 45.678 }, rot = { 0.01234, -0.02345, 0.70711, 0.70678 },
  vel = { 12.345, -3.21, 0.5 }, rvel = { 0.0123, -0.0456, 0.789 }, tim = 1234.5678, lag = 0.0123, ping = 0.045,
  inputs = { s = -0.25, t = 0.8, b = 0, p = 0, c = 0, g = 4, m = 24 } }
-- the same content as lua-cjson sees it
local plain = { pos = state.pos, rot = state.rot, vel = state.vel, rvel = state.rvel, tim = state.tim,
  lag = state.lag, ping = state.ping, ['in'] = { -0.25, 0.8, 0, 0, 0, 4, 24 } }

local sink = 0
local zp = rate(function(n)
  for _ = 1, n do
    local _, _, _, data = P.parseVehicle(P.buildState(3, 12, state))
    local s = P.parseState(data)
    sink = sink + s.pos[1]
  end
end)
local zpBase = rate(function(n)
  for _ = 1, n do
    local t = cjson.decode(cjson.encode(plain))
    sink = sink + t.pos[1]
  end
end)

-- a stream of 2,000 frames of 60 to 1,500 bytes, received in 64 KiB chunks
local payloads, lengths = {}, {}
local seed = 1
for i = 1, 2000 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  payloads[i] = string.rep('z', 60 + seed % 1441)
  lengths[i] = #payloads[i]
end
local frames = {}
for i, p in ipairs(payloads) do frames[i] = framing.encode(p) end
local stream = table.concat(frames)
local chunks = {}
for i = 1, #stream, 65536 do chunks[#chunks + 1] = stream:sub(i, i + 65535) end

local dec = rate(function(n)
  for _ = 1, math.ceil(n / #payloads) do
    local d = framing.decoder()
    for _, c in ipairs(chunks) do
      d:push(c)
      while true do
        local p = d:next()
        if not p then break end
        sink = sink + #p
      end
    end
  end
end)
local decBase = rate(function(n)
  for _ = 1, math.ceil(n / #payloads) do
    local whole = table.concat(chunks)
    local at = 1
    for _, len in ipairs(lengths) do
      sink = sink + #whole:sub(at + 4, at + 3 + len)
      at = at + 4 + len
    end
  end
end)

print(string.format('Zp build+parse: %.0f/s; lua-cjson encode+decode of the same state: %.0f/s; ratio %.2f',
  zp, zpBase, zp / zpBase))
print(string.format('frame decoder: %.0f frames/s (%.0f MB/s); slicing at known lengths: %.0f frames/s; ratio %.2f',
  dec, dec * #stream / #payloads / 1e6, decBase, dec / decBase))
io.stderr:write(sink > 0 and '' or 'no work done\n')
