-- Frames of the launcher's game bridge: a 4-byte little-endian signed length, then the payload.
-- Pure script, no game calls.
--
--   framing.encode(payload) -> frame
--   local d = framing.decoder()      -- optional argument: the length limit (default 8 MiB)
--   d:push(bytes)                    -- add received bytes
--   d:next() -> payload | nil | nil, err   -- the next complete payload; nil when none is complete
--   d:buffered() -> bytes held;  d:reset() -> forget everything, errors included
--
-- Zero-length frames are skipped. A negative length is "negative frame length"; a length at or
-- above the limit is "frame too large (<length>)". Both errors are sticky until reset, because the
-- stream has no way to find the next frame boundary after a bad header.
--
-- Received chunks are kept as they came; they are joined only when the frame at the front spans
-- them, so a large frame arriving in many pieces is copied once.

local framing = {}

local byte, char, sub, concat, floor = string.byte, string.char, string.sub, table.concat, math.floor

framing.limit = 8388608

function framing.encode(payload)
  local n = #payload
  return char(n % 256, floor(n / 256) % 256, floor(n / 65536) % 256, floor(n / 16777216) % 256) .. payload
end

local Decoder = {}
Decoder.__index = Decoder

function framing.decoder(limit)
  local d = setmetatable({ limit = limit or framing.limit }, Decoder)
  d:reset()
  return d
end

function Decoder:reset()
  self.chunks = {}  -- chunks[head .. tail]; chunks[head] is read from offset pos
  self.head, self.tail = 1, 0
  self.pos = 1
  self.size = 0     -- bytes held, counted from pos
  self.err = nil
  self.want = nil   -- length of the frame at the front once its header was read
end

function Decoder:buffered()
  return self.size
end

function Decoder:push(bytes)
  if bytes == nil or #bytes == 0 or self.err then return end
  self.tail = self.tail + 1
  self.chunks[self.tail] = bytes
  self.size = self.size + #bytes
end

-- Takes n bytes (n <= size) from the front.
function Decoder:take(n)
  local chunks, head, pos = self.chunks, self.head, self.pos
  local first = chunks[head]
  local avail = #first - pos + 1
  local out
  if n <= avail then
    out = sub(first, pos, pos + n - 1)
    pos = pos + n
    if pos > #first then
      chunks[head] = nil
      head, pos = head + 1, 1
    end
  else
    local parts, np = { sub(first, pos) }, 1
    chunks[head] = nil
    head = head + 1
    local got = avail
    while got < n do
      local c = chunks[head]
      local need = n - got
      if #c <= need then
        np = np + 1; parts[np] = c
        chunks[head] = nil
        head = head + 1
        got = got + #c
        pos = 1
      else
        np = np + 1; parts[np] = sub(c, 1, need)
        got = n
        pos = need + 1
      end
    end
    out = concat(parts, '', 1, np)
  end
  self.head, self.pos = head, pos
  self.size = self.size - n
  if self.size == 0 then
    self.chunks, self.head, self.tail, self.pos = {}, 1, 0, 1
  end
  return out
end

function Decoder:next()
  while true do
    if self.err then return nil, self.err end
    if not self.want then
      if self.size < 4 then return nil end
      local b1, b2, b3, b4 = byte(self:take(4), 1, 4)
      local n = b1 + b2 * 256 + b3 * 65536 + b4 * 16777216
      if n >= 2147483648 then
        self.err = "negative frame length"
        return nil, self.err
      end
      if n >= self.limit then
        self.err = "frame too large (" .. n .. ")"
        return nil, self.err
      end
      self.want = n
    end
    local n = self.want
    if n == 0 then
      self.want = nil
    else
      if self.size < n then return nil end
      self.want = nil
      return self:take(n)
    end
  end
end

return framing
