-- drovelin_roads: the level's road network for a server that drives traffic bots. The server asks
-- with the event "DrovelinRoads" {"id", "map"}; the answer is the game's AI road graph as compact
-- JSON, encoded over several frames (at most 1,000 node steps a frame) and sent as
-- "DrovelinRoadsData" pieces of 60,000 bytes at 180,000 bytes a second, so that a large level
-- neither stalls the game nor trips the server's flood guard (256 KiB a second).
--
-- Job phases: "wait" (for the game's road network, at most 30 s) -> "build" -> "send" -> done.
-- A new request replaces a running job.

local M = {}
M.dependencies = { 'drovelin_util', 'drovelin_bridge', 'drovelin_events' }

local json = require('drovelin/json')
local protocol = require('drovelin/protocol')

local type, tostring, pairs, next, format, gsub, sub = type, tostring, pairs, next, string.format, string.gsub,
  string.sub
local floor, min, max, abs, huge = math.floor, math.min, math.max, math.abs, math.huge
local concat, sort, find = table.concat, table.sort, string.find

M.formatVersion = 1
M.pieceSize = 60000
M.sendRate = 180000
M.burst = 2 * M.pieceSize
M.nodeBudget = 1000
M.waitSeconds = 30
M.maxCoordinate = 99999
M.minHalfWidth, M.maxHalfWidth, M.defaultHalfWidth = 0.1, 200, 2
M.endsTolerance = 0.05
M.maxSpeedLimit = 150
M.noRoadsText = 'the game has no AI roads on this map'

local util, bridge = nil, nil
local job = nil

local function log(level, msg)
  if util then util.log(level, msg) end
end

local function finite(x)
  return type(x) == 'number' and x == x and x ~= huge and x ~= -huge
end

-- A number with at most `decimals` decimals, as short as that allows ("12.3", "5", never "-0").
local function numText(x, decimals)
  local s = format('%.' .. decimals .. 'f', x)
  if decimals > 0 then s = gsub(gsub(s, '0+$', ''), '%.$', '') end
  if s == '-0' then s = '0' end
  return s
end
M.numText = numText

local function flag(v)
  return v == true or v == 1 or v == '1' or v == 'true'
end

-- A position {x, y, z} whose axes are finite and within the largest accepted coordinate.
local function validPos(p)
  if type(p) ~= 'table' and type(p) ~= 'userdata' then return false end
  local x, y, z = p.x, p.y, p.z
  local lim = M.maxCoordinate
  return finite(x) and finite(y) and finite(z) and abs(x) <= lim and abs(y) <= lim and abs(z) <= lim
end

local function halfWidth(r)
  if not finite(r) then return nil end
  return min(max(r, M.minHalfWidth), M.maxHalfWidth)
end

local function nodeHalfWidth(node)
  return halfWidth(node.radius) or M.defaultHalfWidth
end

---------------------------------------------------------------------------------------------------
-- the game's road network

local function readMap()
  local map = rawget(_G, 'map')
  if type(map) ~= 'table' or type(map.getMap) ~= 'function' then return nil end
  local ok, data = pcall(map.getMap)
  if not ok or type(data) ~= 'table' or type(data.nodes) ~= 'table' then return nil end
  if next(data.nodes) == nil then return nil end
  return data
end

local function rightHandDrive()
  local map = rawget(_G, 'map')
  if type(map) ~= 'table' or type(map.getRoadRules) ~= 'function' then return false end
  local ok, rules = pcall(map.getRoadRules)
  return ok and type(rules) == 'table' and rules.rightHandDrive == true
end

local function loadedLevel()
  local f = rawget(_G, 'getMissionFilename')
  if type(f) ~= 'function' then return nil end
  local ok, file = pcall(f)
  if not ok or type(file) ~= 'string' or file == '' then return nil end
  return protocol.levelName(file)
end

---------------------------------------------------------------------------------------------------
-- encoding, a budget of node steps at a time

local function byText(a, b) return tostring(a) < tostring(b) end

-- Sorts names by their text; the game's names are texts, which sort fastest without a comparator.
local function sortNames(names)
  for i = 1, #names do
    if type(names[i]) ~= 'string' then
      sort(names, byText)
      return
    end
  end
  sort(names)
end

-- The build starts by gathering and sorting the node names a budget at a time: the nodes are
-- walked 1,000 a frame, each such run of valid names sorted on its own ("collect"), and the runs
-- are then merged into the one sorted list, numbering the names as they come ("merge"). A whole
-- level's names sorted and numbered in one frame would stall it as long as the encoding does.
local function startBuild(data)
  job.phase = 'build'
  job.stage = 'collect'
  job.data = data
  job.cursor = nil          -- the last node looked at
  job.runs = {}             -- sorted runs of valid names
  job.texts = true          -- every name is a text (sorted without a comparator)
  job.names, job.index = {}, {}
  -- the entries are joined a frame's worth at a time, so that assembling the text only joins
  -- these chunks
  job.nodeChunks, job.edgeChunks, job.endChunks = {}, {}, {}
  job.edgeParts, job.endParts = {}, {}
  job.lanes, job.laneIndex = {}, {}
  job.done = {}            -- roads already encoded, by the pair of node indexes
  job.edgeCount = 0
  job.nextNode, job.nextRoads = 1, 1
end

local function makeSiftDown(less)
  return function(heap, i)
    local n = #heap
    while true do
      local l, r, m = 2 * i, 2 * i + 1, i
      if l <= n and less(heap[l][1][heap[l][2]], heap[m][1][heap[m][2]]) then m = l end
      if r <= n and less(heap[r][1][heap[r][2]], heap[m][1][heap[m][2]]) then m = r end
      if m == i then return end
      heap[i], heap[m] = heap[m], heap[i]
      i = m
    end
  end
end

local function lessText(a, b) return a < b end

local function collect(budget)
  local nodes = job.data.nodes
  local run = {}
  local key = job.cursor
  while budget > 0 do
    local node
    key, node = next(nodes, key)
    if key == nil then break end
    budget = budget - 1
    if type(node) == 'table' and validPos(node.pos) then
      run[#run + 1] = key
      if type(key) ~= 'string' then job.texts = false end
    end
  end
  job.cursor = key
  if #run > 0 then
    sortNames(run)
    job.runs[#job.runs + 1] = run
  end
  if key == nil then
    -- a heap of the runs by their first unmerged name: {run, position}
    local heap = {}
    for _, r in ipairs(job.runs) do heap[#heap + 1] = { r, 1 } end
    job.heap = heap
    job.stage = 'merge'
    job.siftDown = makeSiftDown(job.texts and lessText or byText)
    for i = floor(#heap / 2), 1, -1 do job.siftDown(heap, i) end
  end
  return budget
end

local function merge(budget)
  local heap, names, index = job.heap, job.names, job.index
  local siftDown = job.siftDown
  while budget > 0 and #heap > 0 do
    local top = heap[1]
    local name = top[1][top[2]]
    names[#names + 1] = name
    index[name] = #names - 1
    budget = budget - 1
    top[2] = top[2] + 1
    if top[2] > #top[1] then
      heap[1] = heap[#heap]
      heap[#heap] = nil
    end
    if #heap > 0 then siftDown(heap, 1) end
  end
  if #heap == 0 then
    job.heap, job.runs, job.cursor = nil, nil, nil
    job.stage = 'encode'
  end
  return budget
end

local function encodeNode(node)
  local p = node.pos
  local nx, ny = 0, 0
  local n = node.normal
  if (type(n) == 'table' or type(n) == 'userdata') and finite(n.x) and finite(n.y) then nx, ny = n.x, n.y end
  return numText(p.x, 2) .. ',' .. numText(p.y, 2) .. ',' .. numText(p.z, 2) .. ',' ..
    numText(nodeHalfWidth(node), 2) .. ',' .. numText(nx, 3) .. ',' .. numText(ny, 3)
end

local function laneOf(lanes)
  if type(lanes) ~= 'string' or lanes == '' or find(lanes, '[^+-]') then return -1 end
  local i = job.laneIndex[lanes]
  if not i then
    i = #job.lanes
    job.lanes[i + 1] = json.quote(lanes)
    job.laneIndex[lanes] = i
  end
  return i
end

local function dist1(a, b)
  return abs(a.x - b.x) + abs(a.y - b.y) + abs(a.z - b.z)
end

local function encodeRoads(name)
  local nodes = job.data.nodes
  local node = nodes[name]
  local links = type(node) == 'table' and node.links
  if type(links) ~= 'table' then return end
  -- the links in name order, so that the same network always gives the same text
  local others = {}
  for other in pairs(links) do others[#others + 1] = other end
  sortNames(others)
  local index = job.index
  for _, other in ipairs(others) do
    local link = links[other]
    if type(link) == 'table' and other ~= name then
      local from, to = name, other
      if link.inNode == other then from, to = other, name end
      local a, b = index[from], index[to]
      if a and b and a ~= b then
        local key = a < b and (a * 1048576 + b) or (b * 1048576 + a)
        if not job.done[key] then
          job.done[key] = true
          local flags = 0
          if flag(link.oneWay) then flags = flags + 1 end
          if link.type == 'private' or flag(link.gatedRoad) then flags = flags + 2 end
          if flag(link.hiddenInNavi) then flags = flags + 4 end
          local drivability = finite(link.drivability) and min(max(link.drivability, 0), 100) or 1
          local speed = link.speedLimit
          if not finite(speed) or speed < 0 or speed > M.maxSpeedLimit then speed = 0 end
          local road = job.edgeCount
          job.edgeCount = road + 1
          local edges = job.edgeParts
          edges[#edges + 1] = a .. ',' .. b .. ',' .. numText(drivability, 3) .. ',' .. numText(speed, 2) ..
            ',' .. flags .. ',' .. laneOf(link.lanes)
          -- the road's own junction ends, when they lie apart from its nodes
          local fromNode, toNode = nodes[from], nodes[to]
          local sp = link.inPos ~= nil and link.inPos or fromNode.pos
          local ep = link.outPos ~= nil and link.outPos or toNode.pos
          local fw, tw = nodeHalfWidth(fromNode), nodeHalfWidth(toNode)
          local sw = halfWidth(link.inRadius) or fw
          local ew = halfWidth(link.outRadius) or tw
          if validPos(sp) and validPos(ep) then
            local tol = M.endsTolerance
            if dist1(sp, fromNode.pos) > tol or dist1(ep, toNode.pos) > tol or abs(sw - fw) > tol or abs(ew - tw) > tol then
              local parts = job.endParts
              parts[#parts + 1] = road .. ',' .. numText(sp.x, 2) .. ',' .. numText(sp.y, 2) .. ',' .. numText(sp.z, 2) ..
                ',' .. numText(sw, 2) .. ',' .. numText(ep.x, 2) .. ',' .. numText(ep.y, 2) .. ',' ..
                numText(ep.z, 2) .. ',' .. numText(ew, 2)
            end
          end
        end
      end
    end
  end
end

local function assemble()
  local text = '{"v":' .. M.formatVersion .. ',"map":' .. json.quote(job.map) .. ',"gv":' ..
    json.quote(util and util.gameVersion() or 'unknown') .. ',"rhd":' .. tostring(rightHandDrive()) ..
    ',"nodes":[' .. concat(job.nodeChunks, ',') .. '],"edges":[' .. concat(job.edgeChunks, ',') ..
    '],"lanes":[' .. concat(job.lanes, ',') .. '],"ends":[' .. concat(job.endChunks, ',') .. ']}'
  job.text = text
  job.pieces = max(1, math.ceil(#text / M.pieceSize))
  job.nextPiece = 0
  job.budget = M.pieceSize
  job.data, job.names, job.index, job.nodeChunks, job.edgeChunks, job.endChunks = nil, nil, nil, nil, nil, nil
  job.edgeParts, job.endParts, job.lanes, job.laneIndex, job.done = nil, nil, nil, nil, nil
  job.phase, job.stage = 'send', nil
  log('I', 'sending the roads of ' .. job.map .. ' to the server: ' .. #text .. ' bytes in ' .. job.pieces .. ' pieces')
end

-- Moves the entries made so far into one chunk of text.
local function chunk(parts, chunks)
  if #parts > 0 then
    chunks[#chunks + 1] = concat(parts, ',')
    for i = #parts, 1, -1 do parts[i] = nil end
  end
end

-- One frame's share of the build, 1,000 node steps: gathering and sorting the names, numbering
-- them, then node entries first and the roads of that many nodes.
local function buildStep()
  local budget = M.nodeBudget
  if job.stage == 'collect' then budget = collect(budget) end
  if job.stage == 'merge' then budget = merge(budget) end
  if job.stage == 'encode' then
    local names, nodes = job.names, job.data.nodes
    local n = #names
    local parts = {}
    while budget > 0 and job.nextNode <= n do
      parts[#parts + 1] = encodeNode(nodes[names[job.nextNode]])
      job.nextNode = job.nextNode + 1
      budget = budget - 1
    end
    chunk(parts, job.nodeChunks)
    while budget > 0 and job.nextRoads <= n do
      encodeRoads(names[job.nextRoads])
      job.nextRoads = job.nextRoads + 1
      budget = budget - 1
    end
    chunk(job.edgeParts, job.edgeChunks)
    chunk(job.endParts, job.endChunks)
    if job.nextRoads > n then
      M.stepsLastFrame = M.nodeBudget - budget
      assemble()
      return
    end
  end
  M.stepsLastFrame = M.nodeBudget - budget
end

---------------------------------------------------------------------------------------------------
-- sending

local function sendPieces(dt)
  job.budget = min(job.budget + dt * M.sendRate, M.burst)
  while job.nextPiece < job.pieces and job.budget >= M.pieceSize do
    local first = job.nextPiece * M.pieceSize
    local piece = sub(job.text, first + 1, first + M.pieceSize)
    if not bridge or not bridge.isConnected() then
      log('W', 'roads upload stopped: not connected')
      job = nil
      return
    end
    local payload = protocol.buildRoadsPiece(job.id, job.nextPiece, job.pieces, piece)
    if not payload or not bridge.send(payload) then
      log('W', 'roads upload stopped: not connected')
      job = nil
      return
    end
    job.budget = job.budget - #piece
    job.nextPiece = job.nextPiece + 1
  end
  if job.nextPiece >= job.pieces then job = nil end
end

local function sendNone()
  local payload = protocol.buildRoadsNone(job.id, M.noRoadsText)
  if bridge and bridge.isConnected() and payload then bridge.send(payload) end
end

---------------------------------------------------------------------------------------------------
-- requests and frames

local function synced()
  local session = rawget(_G, 'drovelin_session')
  return type(session) == 'table' and type(session.isSynced) == 'function' and session.isSynced() == true
end

local function onRequest(data)
  local t = type(data) == 'string' and protocol.parseRoadsRequest(data) or nil
  if not t then
    log('W', 'invalid roads request from the server')
    return
  end
  local loaded = loadedLevel()
  local wanted = protocol.levelName(t.map)
  -- the level names are compared as written: a request spelt differently from the loaded level is
  -- for another level
  if loaded and wanted ~= loaded then
    log('W', 'the server asked for the roads of ' .. t.map .. ', but ' .. loaded .. ' is loaded')
    return
  end
  job = { id = floor(t.id), map = t.map, phase = 'wait', waited = 0 }
  log('I', 'the server asked for the roads of ' .. t.map)
end
M.onRequest = onRequest

local function update(dt)
  if not job then return end
  if not synced() then
    job = nil
    return
  end
  if job.phase == 'wait' then
    local data = readMap()
    if data then
      startBuild(data)
    else
      job.waited = job.waited + dt
      if job.waited > M.waitSeconds then
        sendNone()
        log('W', 'no AI roads on this map: no traffic bots')
        job = nil
      end
    end
  elseif job.phase == 'build' then
    local ok, err = pcall(buildStep)
    if not ok then
      log('W', "could not read the map's roads: " .. tostring(err))
      job = nil
    end
  elseif job.phase == 'send' then
    sendPieces(dt)
  end
end

function M.onUpdate(dtReal)
  local dt = (type(dtReal) == 'number' and dtReal == dtReal and dtReal > 0) and dtReal or 0
  if util then util.safeCall('drovelin_roads.onUpdate', update, dt) else update(dt) end
end

-- The running job's phase and progress, for diagnostics and tests.
function M.getJob()
  if not job then return nil end
  return { id = job.id, map = job.map, phase = job.phase, stage = job.stage, waited = job.waited, pieces = job.pieces,
    nextPiece = job.nextPiece, bytes = job.text and #job.text or nil }
end

function M.onExtensionLoaded()
  util = rawget(_G, 'drovelin_util')
  bridge = rawget(_G, 'drovelin_bridge')
  local events = rawget(_G, 'drovelin_events')
  if events then events.register(protocol.roadsEvent, onRequest) end
end

function M.onExtensionUnloaded()
  local events = rawget(_G, 'drovelin_events')
  if events then events.unregister(protocol.roadsEvent, onRequest) end
  job = nil
end

return M
