-- The bridge's frame format: byte-by-byte delivery, several frames per chunk, empty frames, the
-- 8 MiB limit and the sticky errors.
local framing = require('drovelin/framing')

local function header(n)
  return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256, math.floor(n / 16777216) % 256)
end

return {
  { 'a frame fed one byte at a time is delivered once, complete', function(t)
    local payload = 'Zp:3-12:{"pos":[1,2,3]}' .. string.rep('x', 300)
    local frame = framing.encode(payload)
    local d = framing.decoder()
    local got = {}
    for i = 1, #frame do
      d:push(frame:sub(i, i))
      local p, err = d:next()
      t.ok(err == nil, 'error ' .. tostring(err))
      if p then got[#got + 1] = { i, p } end
    end
    t.eq(got, { { #frame, payload } }, 'deliveries')
    t.eq({ d:next() }, {}, 'nothing more')
    t.eq(d:buffered(), 0, 'buffered')
  end },

  { 'frames split at every point and joined in any chunking arrive in order', function(t)
    local payloads = { 'a', '', 'DV:hello{}', string.rep('y', 70000), '', 'last' }
    local stream = {}
    for i, p in ipairs(payloads) do stream[i] = framing.encode(p) end
    stream = table.concat(stream)
    for _, size in ipairs({ 1, 3, 4, 5, 7, 4096, 65536, #stream }) do
      local d = framing.decoder()
      local got = {}
      for i = 1, #stream, size do
        d:push(stream:sub(i, i + size - 1))
        while true do
          local p, err = d:next()
          t.ok(err == nil, 'error ' .. tostring(err))
          if not p then break end
          got[#got + 1] = p
        end
      end
      -- empty frames are skipped
      t.eq(got, { 'a', 'DV:hello{}', string.rep('y', 70000), 'last' }, 'chunks of ' .. size)
    end
  end },

  { 'lengths at the limit and negative lengths are sticky errors until reset', function(t)
    t.cases({
      { 8388608, 'frame too large (8388608)' },
      { 2147483647, 'frame too large (2147483647)' },
      { 4294967295, 'negative frame length' },
      { 2147483648, 'negative frame length' },
    }, function(row)
      local d = framing.decoder()
      d:push(header(row[1]))
      t.eq({ d:next() }, { nil, row[2] }, 'first read')
      d:push(framing.encode('ok'))
      t.eq({ d:next() }, { nil, row[2] }, 'sticky')
      d:reset()
      d:push(framing.encode('ok'))
      t.eq({ d:next() }, { 'ok' }, 'after reset')
    end)
    -- the largest length below the limit is read as a frame (not delivered until complete)
    local d = framing.decoder()
    d:push(header(8388607) .. 'abc')
    t.eq({ d:next() }, {}, 'waiting for 8388607 bytes')
  end },

  { 'encode writes the length little-endian', function(t)
    t.eq(framing.encode(''), '\0\0\0\0', 'empty')
    t.eq(framing.encode(string.rep('a', 258)):sub(1, 4), '\2\1\0\0', '258')
  end },
}
