-- Spots for the player's car at a spawn point, pure script: three lanes 4.5 m apart (the spawn
-- lane, then right, then left) and rows 8 m apart behind the spawn point, numbered lane first
-- (spot 0 is the spawn point itself, 1 beside it on the right, 2 on the left, 3 behind spot 0, ...).
-- A spot is taken by a car whose middle is within 1.8 m of the spot's middle sideways and 3.6 m
-- ahead or behind; a car not yet in the game counts with a rough 5.2 by 5.2 m footprint.

local X = require('drovelin/mathx')

local S = {}

S.laneWidth, S.rowLength = 4.5, 8.0
S.sideways, S.lengthways = 1.8, 3.6
S.roughFootprint = 5.2
S.count = 64                -- spots a request describes
S.reach = 22 * 8 + 4.5 + 15 -- cars farther from the spawn point than this take no spot (195.5 m)
S.coordinateLimit = 100000  -- no position beyond this on any axis

local LANES = { 0, 1, -1 }  -- spawn lane, right, left (in lane widths to the right)

-- The frame of a spawn point: its position and the car's basis there (from the game's rotation).
function S.frame(pos, rot)
  local b = X.basis(rot or { 0, 0, 0, 1 })
  return { pos = { pos[1], pos[2], pos[3] }, rot = rot or { 0, 0, 0, 1 }, f = b.f, r = b.r, u = b.u }
end

-- Sideways (right) and lengthways (forward) offsets of spot n from the spawn point.
function S.offsets(n)
  local lane = LANES[n % 3 + 1]
  local row = math.floor(n / 3)
  return lane * S.laneWidth, -row * S.rowLength
end

-- The world position of spot n in frame fr.
function S.position(fr, n)
  local side, ahead = S.offsets(n)
  return { fr.pos[1] + fr.r[1] * side + fr.f[1] * ahead, fr.pos[2] + fr.r[2] * side + fr.f[2] * ahead,
    fr.pos[3] + fr.r[3] * side + fr.f[3] * ahead }
end

-- Does a car at `p` (its middle) take spot n? `rough`: a car not yet in the game (5.2 m square).
function S.takes(fr, n, p, rough)
  local c = S.position(fr, n)
  local d = { p[1] - c[1], p[2] - c[2], p[3] - c[3] }
  local side, ahead = math.abs(X.dot(d, fr.r)), math.abs(X.dot(d, fr.f))
  local grow = rough and S.roughFootprint / 2 or 0
  return side <= S.sideways + grow and ahead <= S.lengthways + grow
end

-- The spots among the first 64 taken by `cars` ({pos, rough}), plus the spots in `tried`, in
-- ascending order.
function S.taken(fr, cars, tried)
  local set = {}
  for _, n in ipairs(tried or {}) do set[n] = true end
  for _, car in ipairs(cars) do
    local p = car.pos
    local dx, dy, dz = p[1] - fr.pos[1], p[2] - fr.pos[2], p[3] - fr.pos[3]
    if math.sqrt(dx * dx + dy * dy + dz * dz) <= S.reach then
      for n = 0, S.count - 1 do
        if not set[n] and S.takes(fr, n, p, car.rough) then set[n] = true end
      end
    end
  end
  local out = {}
  for n = 0, S.count - 1 do if set[n] then out[#out + 1] = n end end
  for n in pairs(set) do if n >= S.count then out[#out + 1] = n end end
  table.sort(out)
  return out
end

-- The first spot not in the ascending list `taken`.
function S.firstFree(taken)
  local n = 0
  for _, t in ipairs(taken) do
    if t == n then n = n + 1 elseif t > n then break end
  end
  return n
end

-- The server's answer as a spot, or nil when it counts as no answer: not a whole number from
-- 0, or a spot that would put the car beyond the coordinate limit.
function S.checkAnswer(fr, spot)
  if type(spot) ~= 'number' or spot ~= spot or spot < 0 or spot ~= math.floor(spot) or spot >= 2 ^ 31 then
    return nil
  end
  local p = S.position(fr, spot)
  for i = 1, 3 do
    local a = math.abs(p[i])
    if a ~= a or a > S.coordinateLimit then return nil end
  end
  return spot
end

return S
