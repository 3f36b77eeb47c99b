-- The stand-in's contacts between vehicles, as the game's services show them: each vehicle's
-- oriented spawn box (getSpawnWorldOOBB), the collision record map.objects[id].objectCollisions
-- (the ids of the vehicles its box overlaps now) and a damage sum (getSectionDamageSum) that grows
-- when two boxes meet at a closing speed. Switched-off vehicles and ghosts touch nothing.
--
-- This is bookkeeping only: the planar plant has no contact forces, so cars pass through each
-- other here; the records, boxes and damage are what the mod can read, not a crash.

local C = {}

-- the box of the plant's car: 1.9 m wide, 4.6 m long, 1.5 m high, its bottom on the ground (the
-- reference point is 0.6 m above the ground)
C.half = { 0.95, 2.3, 0.75 }
C.centreUp = 0.75 - 0.6
C.damagePerSpeed = 100      -- damage per m/s of closing speed when two boxes meet
C.damageFrom = 1.0          -- closing speeds below this leave no damage

local sin, cos, atan2, abs = math.sin, math.cos, math.atan2, math.abs

-- Yaw of the plant's rotation quaternion (0, 0, -sin(yaw / 2), cos(yaw / 2)).
local function yawOf(q) return -2 * atan2(q[3], q[4]) end

-- The box of a vehicle pose: centre, unit axes (right, forward, up), half extents.
function C.box(pose)
  local yaw = yawOf(pose.rot)
  local fx, fy = sin(yaw), -cos(yaw)
  return {
    c = { pose.pos[1], pose.pos[2], pose.pos[3] + C.centreUp },
    a = { { fy, -fx, 0 }, { fx, fy, 0 }, { 0, 0, 1 } },
    h = C.half,
  }
end

-- The box as the game hands it over: an object with getCenter, getAxis(0..2), getHalfExtents.
function C.oobb(pose)
  local b = C.box(pose)
  local function v(p) return { x = p[1], y = p[2], z = p[3] } end
  return {
    getCenter = function() return v(b.c) end,
    getAxis = function(_, i) return b.a[i + 1] and v(b.a[i + 1]) end,
    getHalfExtents = function() return v(b.h) end,
  }
end

-- Whether two upright boxes overlap: their heights and their footprints (4 edge normals).
local function overlap(p, q)
  if abs(p.c[3] - q.c[3]) > p.h[3] + q.h[3] then return false end
  local dx, dy = q.c[1] - p.c[1], q.c[2] - p.c[2]
  for _, axis in ipairs({ p.a[1], p.a[2], q.a[1], q.a[2] }) do
    local d = abs(dx * axis[1] + dy * axis[2])
    local r = 0
    for k = 1, 2 do
      r = r + p.h[k] * abs(p.a[k][1] * axis[1] + p.a[k][2] * axis[2])
        + q.h[k] * abs(q.a[k][1] * axis[1] + q.a[k][2] * axis[2])
    end
    if d > r then return false end
  end
  return true
end
C.overlap = overlap

-- One frame, after the physics: rebuilds every vehicle's collision record in `objects` and adds
-- damage to both vehicles of a pair whose boxes meet this frame. `vehicles` maps id -> vehicle
-- ({pose, active, ghost, damage}); `order` lists the ids; `record(kind, fields)` records lines.
function C.update(vehicles, order, objects, record)
  for id in pairs(objects) do if not vehicles[id] then objects[id] = nil end end
  local boxes = {}
  for _, id in ipairs(order) do
    local veh = vehicles[id]
    objects[id] = objects[id] or {}
    local was = objects[id].objectCollisions or {}
    veh.touchedBefore = was
    objects[id].objectCollisions = {}
    if veh.active and not veh.ghost and veh.pose then boxes[id] = C.box(veh.pose) end
  end
  for i, a in ipairs(order) do
    for j = i + 1, #order do
      local b = order[j]
      if boxes[a] and boxes[b] and overlap(boxes[a], boxes[b]) then
        objects[a].objectCollisions[b] = 1
        objects[b].objectCollisions[a] = 1
        local va, vb = vehicles[a], vehicles[b]
        if not va.touchedBefore[b] then
          local rx, ry = va.pose.vel[1] - vb.pose.vel[1], va.pose.vel[2] - vb.pose.vel[2]
          local speed = math.sqrt(rx * rx + ry * ry)
          if speed >= C.damageFrom then
            va.damage = (va.damage or 0) + C.damagePerSpeed * speed
            vb.damage = (vb.damage or 0) + C.damagePerSpeed * speed
          end
          record('collision', { a = a, b = b, speed = speed })
        end
      end
    end
  end
end

return C
