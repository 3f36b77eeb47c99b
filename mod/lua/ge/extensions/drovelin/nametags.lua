-- drovelin_nametags: the remote players' names above their cars, drawn before each rendered frame
-- while the session is synced. Far tags fade; a traffic bot's tag shows only close by; a player
-- who talks on voice chat gets an amber "(( name ))".
--   setEnabled(boolean)

local M = {}
M.dependencies = { 'drovelin_util' }

local type, tostring, pairs, pcall, floor, max, sqrt = type, tostring, pairs, pcall, math.floor, math.max, math.sqrt

M.enabled = true
M.maxDistance = 600
M.height = 2.0
M.fadeStart = 300
M.botDistance = 40
M.botId = 255
M.distanceShownFrom = 50
M.amber = { 1, 0.78, 0.24 }

local util = nil
local broken = false

local function log(level, msg)
  if util then util.log(level, msg) end
end

function M.setEnabled(on)
  M.enabled = on == true
end

local function synced()
  local s = rawget(_G, 'drovelin_session')
  return type(s) == 'table' and type(s.isSynced) == 'function' and s.isSynced() == true
end

local function xyz(v)
  if type(v) == 'table' and type(v[1]) == 'number' then return v[1], v[2], v[3] end
  if (type(v) == 'table' or type(v) == 'userdata') and type(v.x) == 'number' then return v.x, v.y, v.z end
  return nil
end

-- Where the tag of a remote record goes: the game vehicle's place, or for a hidden far copy the
-- place its last packets gave; nil when there is none.
local function placeOf(rec)
  if not rec.hidden and rec.id then
    local b = rawget(_G, 'be')
    local veh = b and b:getObjectByID(rec.id)
    if veh then return xyz(veh:getPosition()) end
  end
  if rec.hidden and rec.buffer and rec.buffer.newest then
    local s = rec.buffer:newest()
    if s then return xyz(s.pos) end
  end
  return nil
end

local function draw()
  local vehicles = rawget(_G, 'drovelin_vehicles')
  if type(vehicles) ~= 'table' or type(vehicles.getRemotes) ~= 'function' then return end
  local dd = rawget(_G, 'debugDrawer')
  if not dd then return end
  local cx, cy, cz
  local cam = rawget(_G, 'core_camera')
  if type(cam) == 'table' and type(cam.getPosition) == 'function' then cx, cy, cz = xyz(cam.getPosition()) end
  local voice = rawget(_G, 'drovelin_voice')
  local vec3, colorF, colorI = rawget(_G, 'vec3'), rawget(_G, 'ColorF'), rawget(_G, 'ColorI')
  for _, rec in pairs(vehicles.getRemotes()) do
    local x, y, z = placeOf(rec)
    if x then
      z = z + M.height
      local d = cx and sqrt((x - cx) ^ 2 + (y - cy) ^ 2 + (z - cz) ^ 2) or 0
      local bot = rec.pid == M.botId
      if d <= (bot and M.botDistance or M.maxDistance) then
        local alpha = 1
        if not bot and d > M.fadeStart then alpha = max(0.25, 1 - (d - M.fadeStart) / M.fadeStart) end
        local name = type(rec.owner) == 'string' and rec.owner ~= '' and rec.owner or ('player ' .. tostring(rec.pid))
        local r, g, b = 1, 1, 1
        local text = name
        if voice and type(voice.isTalking) == 'function' and voice.isTalking(rec.pid) then
          text = '(( ' .. name .. ' ))'
          r, g, b = M.amber[1], M.amber[2], M.amber[3]
          alpha = max(alpha, 0.75)
        end
        if not bot and d > M.distanceShownFrom then text = text .. ' (' .. floor(d) .. 'm)' end
        local bg = alpha * 160 / 255
        local pos = vec3 and vec3(x, y, z) or { x = x, y = y, z = z }
        local fg = colorF and colorF(r, g, b, alpha) or { r = r, g = g, b = b, a = alpha }
        local back = colorI and colorI(0, 0, 0, floor(bg * 255 + 0.5)) or { r = 0, g = 0, b = 0, a = bg }
        dd:drawTextAdvanced(pos, text, fg, true, false, back)
      end
    end
  end
end

function M.onPreRender()
  if not M.enabled or broken or not synced() then return end
  local ok, err = pcall(draw)
  if not ok then
    broken = true
    M.enabled = false
    log('E', 'name tags disabled after error: ' .. tostring(err))
  end
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
end

return M
