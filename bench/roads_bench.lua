-- The road network upload's cost to the game's frame under LuaJIT: the largest script time of one
-- frame while drovelin_roads encodes and sends the stand-in's seeded network of 20,000 nodes,
-- against lua-cjson encoding the whole network at once (what a single-frame upload would cost),
-- measured in the same run. Each is the best of five runs; the largest frame of each kind (phase,
-- build stage, the frame that assembles the text) is shown as well.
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

-- A frame's kind: the job's phase, and its stage while building ("collect", "merge", "encode"),
-- with "+assemble" for the frame that ends the build.
local function kind(job, after)
  local k = job.phase .. (job.stage and ('/' .. job.stage) or '')
  if job.phase == 'build' and (not after or after.phase == 'send') then k = k .. '+assemble' end
  return k
end

local function upload()
  local byKind = {}          -- kind -> the largest frame of that kind
  sent = 0
  collectgarbage('collect')  -- each run starts without the last one's garbage
  _G.drovelin_events.onPacket('E:DrovelinRoads:{"v":1,"id":1,"map":"/levels/gridmap_v2/info.json"}')
  local worst, frames, phase = 0, 0, nil
  while roads.getJob() do
    local before = roads.getJob()
    local t0 = os.clock()
    roads.onUpdate(1 / 60)
    local dt = os.clock() - t0
    if dt > worst then worst, phase = dt, before.phase end
    local k = kind(before, roads.getJob())
    byKind[k] = math.max(byKind[k] or 0, dt)
    frames = frames + 1
  end
  return worst, frames, phase, byKind
end

local function whole()
  local t0 = os.clock()
  local text = cjson.encode(network)
  return os.clock() - t0, #text
end

local worst, frames, phase, base, bytes = math.huge, 0, nil, math.huge, 0
local kinds = {}             -- kind -> the best of the runs' largest frames of that kind
for _ = 1, 5 do
  local w, f, ph, byKind = upload()
  if w < worst then worst, frames, phase = w, f, ph end
  for k, t in pairs(byKind) do kinds[k] = math.min(kinds[k] or math.huge, t) end
  local b, n = whole()
  if b < base then base, bytes = b, n end
end
print(string.format('== roads upload: %d nodes, %d bytes sent over %d frames (%.1f s at 60 fps)', count, sent, frames,
  frames / 60))
print(string.format('   largest frame: %.2f ms (a frame in phase "%s"); lua-cjson encoding the whole network at once: %.2f ms (%d bytes); '
  .. 'ratio %.3f', worst * 1000, phase, base * 1000, bytes, worst / base))
local names = {}
for k in pairs(kinds) do names[#names + 1] = k end
table.sort(names)
local parts = {}
for _, k in ipairs(names) do parts[#parts + 1] = string.format('%s %.2f ms', k, kinds[k] * 1000) end
print('   largest frame of each kind: ' .. table.concat(parts, ', '))
