-- The game's AI road network in the stand-in: `map.getMap()` and `map.getRoadRules()` over a
-- network that tests set or generate from a seed. Loaded by game.lua; see README.md ("Road
-- network").
--
-- A network is {name -> node}; a node is {pos = {x, y, z}, radius, normal = {x, y, z},
-- links = {other name -> road}}; a road is {drivability, speedLimit, oneWay, type, gatedRoad,
-- hiddenInNavi, lanes, inNode, inPos, outPos, inRadius, outRadius}: inNode is the name of the
-- node the road starts at (absent: the node whose links hold it), inPos and outPos the road's own
-- start and end (its junction ends), inRadius and outRadius their half-widths. As in the game,
-- most roads are kept in the links of one of their nodes only.

local Map = {}

local function v(x, y, z) return { x = x, y = y, z = z } end

-- A seeded network of `count` nodes (opts.seed, opts.count) with every kind of road the mod reads:
-- one-way (as true, 1, "1" and "true"), private, gated and hidden roads, lanes good and bad,
-- drivability and speed limits in and out of range, junction ends apart from their nodes (and
-- some only 0.01 m apart), nodes without radius or normal, roads listed in both nodes' links, and
-- a node beyond 99,999 m ("far") with roads to it.
function Map.generate(opts)
  opts = opts or {}
  local seed = opts.seed or 1
  local count = opts.count or 20000
  local function rand()
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed / 2147483648
  end
  local function pick(p) return rand() < p end
  local function round(x, d) local m = 10 ^ d return math.floor(x * m + 0.5) / m end
  local prefixes = { 'b', 'k', 'r', 'x' }
  local nodes, names = {}, {}
  for i = 1, count do
    local name = prefixes[math.floor(rand() * #prefixes) + 1] .. string.format('%05d', (i * 7919) % 100000)
    if nodes[name] then name = name .. '_' .. i end
    local z = pick(0.05) and -0.001 or round(rand() * 300, 4)
    local node = { pos = v(round((rand() - 0.5) * 40000, 4), round((rand() - 0.5) * 40000, 4), z), links = {} }
    local r = rand()
    if r < 0.1 then node.radius = nil
    elseif r < 0.15 then node.radius = 500
    elseif r < 0.18 then node.radius = 0.01
    else node.radius = round(1 + rand() * 9, 3) end
    if not pick(0.1) then node.normal = v(round(rand() * 2 - 1, 4), round(rand() * 2 - 1, 4), round(rand(), 4)) end
    nodes[name] = node
    names[i] = name
  end
  local function road(from, to)
    local rd = {}
    local r = rand()
    if r < 0.1 then rd.drivability = nil
    elseif r < 0.15 then rd.drivability = -3
    elseif r < 0.18 then rd.drivability = 150
    else rd.drivability = round(rand(), 4) end
    r = rand()
    if r < 0.1 then rd.speedLimit = nil
    elseif r < 0.13 then rd.speedLimit = 200
    elseif r < 0.15 then rd.speedLimit = -1
    else rd.speedLimit = round(5 + rand() * 35, 4) end
    if pick(0.12) then rd.oneWay = ({ true, 1, '1', 'true', false, 0 })[math.floor(rand() * 6) + 1] end
    if pick(0.03) then rd.type = 'private' end
    if pick(0.03) then rd.gatedRoad = ({ true, 1, '1', 'true' })[math.floor(rand() * 4) + 1] end
    if pick(0.03) then rd.hiddenInNavi = ({ true, 1, '1', 'true' })[math.floor(rand() * 4) + 1] end
    r = rand()
    if r < 0.3 then rd.lanes = '+-'
    elseif r < 0.4 then rd.lanes = '++--'
    elseif r < 0.45 then rd.lanes = '-'
    elseif r < 0.48 then rd.lanes = 'x+'
    elseif r < 0.5 then rd.lanes = '' end
    r = rand()
    if r < 0.4 then rd.inNode = to elseif r < 0.7 then rd.inNode = from end
    local startName = rd.inNode == to and to or from
    local endName = startName == from and to or from
    r = rand()
    if r < 0.05 then
      local s, e = nodes[startName].pos, nodes[endName].pos
      rd.inPos = v(round(s.x + 0.3 + rand() * 2, 4), s.y, s.z)
      rd.outPos = v(e.x, round(e.y - 0.5, 4), e.z)
      rd.inRadius = round(1 + rand() * 5, 3)
    elseif r < 0.07 then
      local s = nodes[startName].pos
      rd.inPos = v(s.x + 0.01, s.y, s.z)
    elseif r < 0.09 then
      rd.outRadius = 0.5
    end
    return rd
  end
  local function connect(a, b)
    if a == b or nodes[a].links[b] or nodes[b].links[a] then return end
    local rd = road(a, b)
    nodes[a].links[b] = rd
    if pick(0.02) then nodes[b].links[a] = rd end
  end
  for i = 2, count do
    connect(names[i], names[i - 1])
    if i % 5 == 0 then connect(names[i], names[math.floor(rand() * (i - 1)) + 1]) end
  end
  nodes.far = { pos = v(100000.5, 10, 0), radius = 3, links = {} }
  connect('far', names[1])
  nodes[names[2]].links.far = road(names[2], 'far')
  return nodes
end

-- The service and the stand-in's handle on it: `state.network` (nil: no road network) and
-- `state.rightHandDrive`.
function Map.new()
  local state = { network = nil, rightHandDrive = false, calls = 0 }
  local service = {
    getMap = function()
      state.calls = state.calls + 1
      return { nodes = state.network or {} }
    end,
    getRoadRules = function() return { rightHandDrive = state.rightHandDrive } end,
  }
  local handle = {
    state = state,
    set = function(network) state.network = network end,
    generate = function(opts)
      state.network = Map.generate(opts)
      local n = 0
      for _ in pairs(state.network) do n = n + 1 end
      return n
    end,
    setRightHandDrive = function(on) state.rightHandDrive = on == true end,
  }
  return service, handle
end

return Map
