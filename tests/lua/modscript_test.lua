-- The entry point: load order, "manual" marks, a failing extension logged and skipped, and a
-- second run that loads nothing twice.
local root = arg[1]

local ORDER = { 'drovelin_util', 'drovelin_bridge', 'drovelin_mods', 'drovelin_events', 'drovelin_chat',
  'drovelin_vehicles', 'drovelin_session', 'drovelin_voice', 'drovelin_moderation', 'drovelin_roads', 'drovelin_nametags',
  'drovelin_solo', 'drovelin_ui' }

local function run(env)
  local chunk = assert(loadfile(root .. '/mod/scripts/drovelin/modScript.lua'))
  for k, v in pairs(env) do _G[k] = v end
  chunk()
end

return {
  { 'loads in order, marks manual, logs a failure and goes on, and is idempotent', function(t)
    local loaded, loads, marks, lines = {}, {}, {}, {}
    local exts = {
      load = function(name)
        loads[#loads + 1] = name
        if name == 'drovelin_util' then error('broken file') end
        loaded[name] = true
        _G[name] = { name = name }
      end,
      isExtensionLoaded = function(name) return loaded[name] == true end,
    }
    run({ extensions = exts, setExtensionUnloadMode = function(m, mode) marks[#marks + 1] = { m.name, mode } end,
      log = function(level, tag, msg) lines[#lines + 1] = { level, tag, msg } end, drovelin_util = false })
    t.eq(loads, ORDER, 'load order')
    t.eq(#lines, 1, 'one line')
    t.eq({ lines[1][1], lines[1][2] }, { 'E', 'drovelin' }, 'level and tag')
    t.ok(lines[1][3]:find('^failed to load extension drovelin_util: .*broken file'), lines[1][3])
    local later = {}
    for i = 2, #ORDER do later[#later + 1] = { ORDER[i], 'manual' } end
    t.eq(marks, later, 'marks')
    -- the second run loads only what is missing
    run({})
    local again = {}
    for _, n in ipairs(ORDER) do again[#again + 1] = n end
    again[#again + 1] = 'drovelin_util'
    t.eq(loads, again, 'second run')
    for i = 1, #ORDER - 1 do later[#later + 1] = later[i] end
    t.eq(marks, later, 'marked again')
    _G.drovelin_mods, _G.drovelin_vehicles, _G.drovelin_session, _G.drovelin_solo = nil, nil, nil, nil
    _G.drovelin_events, _G.drovelin_roads, _G.drovelin_chat, _G.drovelin_moderation = nil, nil, nil, nil
    _G.drovelin_voice, _G.drovelin_nametags, _G.drovelin_ui = nil, nil, nil
    _G.drovelin_bridge, _G.extensions, _G.setExtensionUnloadMode, _G.log = nil, nil, nil, nil
  end },

  { 'without an extension loader it logs and returns', function(t)
    local lines = {}
    run({ extensions = false, log = function(level, _, msg) lines[#lines + 1] = level .. ' ' .. msg end })
    t.eq(lines, { 'E failed to load extension drovelin_util: the game has no extension loader' }, 'line')
    _G.extensions, _G.log = nil, nil
  end },
}
