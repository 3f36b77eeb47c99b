-- The road network upload's cost to the game's frame under LuaJIT: the largest script time of one
-- frame while drovelin_roads encodes and sends the stand-in's seeded network of 20,000 nodes,
-- against lua-cjson encoding the whole network at once (what a single-frame upload would cost),
-- measured in the same run. Each is the best of five runs.
--   luajit bench/roads_bench.lua [repository root] [nodes]
local root = arg[1] or '.'
local count = tonumber(arg[2]) or 20000
package.path = root .. '/mod/lua/common/?.lua;' .. root .. '/mod/lua/ge/extensions/?.lua;' .. package.path
local cjson = require('cjson')
local Map = dofile(root .. '/tools/game_standin/standin_map.lua')

local network = Map.generate({ seed = 7, count = count })

-- the game services the upload uses: a bridge that takes every frame, a synced session
local sent = 0
_G.log = function() end
_G.beamng_versiond = '0.34.2.0.17000'
_G.getMissionFilename = function() return '/levels/gridmap_v2/main.level.json' end
_G.map = { getMap = function() return { nodes = network } end, getRoadRules = function() return {} end }
_G.drovelin_bridge = { isConnected = function() return true end, send = function(p) sent = sent + #p return true end }
_G.drovelin_session = { isSynced = function() return true end }
_G.drovelin_util = require('drovelin/util')
_G.drovelin_events = require('drovelin/events')
local roads = require('drovelin/roads')
_G.drovelin_events.onExtensionLoaded()
roads.onExtensionLoaded()

local function upload()
  sent = 0
  _G.drovelin_events.onPacket('E:DrovelinRoads:{"v":1,"id":1,"map":"/levels/gridmap_v2/info.json"}')
  local worst, frames, phase = 0, 0, nil
  while roads.getJob() do
    local before = roads.getJob().phase
    local t0 = os.clock()
    roads.onUpdate(1 / 60)
    local dt = os.clock() - t0
    if dt > worst then worst, phase = dt, before end
    frames = frames + 1
  end
  return worst, frames, phase
end

local function whole()
  local t0 = os.clock()
  local text = cjson.encode(network)
  return os.clock() - t0, #text
end

local worst, frames, phase, base, bytes = math.huge, 0, nil, math.huge, 0
for _ = 1, 5 do
  local w, f, ph = upload()
  if w < worst then worst, frames, phase = w, f, ph end
  local b, n = whole()
  if b < base then base, bytes = b, n end
end
print(string.format('== roads upload: %d nodes, %d bytes sent over %d frames (%.1f s at 60 fps)', count, sent, frames,
  frames / 60))
print(string.format('   largest frame: %.2f ms (a frame in phase "%s"); lua-cjson encoding the whole network at once: %.2f ms (%d bytes); '
  .. 'ratio %.3f', worst * 1000, phase, base * 1000, bytes, worst / base))
