-- The game's input and interface-layout services in the stand-in: input actions read from the
-- action files of the game's file system (a key press runs an action's code as the game would),
-- key maps behind core_input_bindings, the action filter, the interface's typing switch and its
-- view ("maincef"), and the interface layouts with their apps, kept as layout files in the game's
-- file system. Loaded by game.lua; see README.md ("Input and layouts").

local cjson = require('cjson')

local Input = {}

-- The folders whose "*.uilayout.json" files are the interface layouts: the game's own and the
-- player's saved ones.
Input.layoutFolders = { 'ui/layouts/', 'settings/ui_apps/layouts/' }

-- `fs`: read(path) -> text or nil; list(prefix, real) -> the game paths of the built-in files below
-- the folder, with `real` those of the user folder too; write(path, text) into the user folder (the
-- player's side of the game's file system).
function Input.new(S, record, fs)
  local readFile, listFiles = fs.read, fs.list
  local state = {
    overrides = {},        -- action -> key ("" unbinds) set by tests
    groups = {},           -- group name -> list of actions
    filters = {},          -- filter number -> {group -> true}
    cefTyping = false,
    firstResponder = false,
    current = nil,         -- the current layout's file name
    editing = false,
  }

  local function decode(text)
    local ok, v = pcall(cjson.decode, text or '')
    return ok and type(v) == 'table' and v or nil
  end

  -- every input action of the action files: name -> definition
  local function actions()
    local out = {}
    for _, path in ipairs(listFiles('lua/ge/extensions/core/input/actions/')) do
      if path:match('%.json$') then
        for name, def in pairs(decode(readFile(path)) or {}) do out[name] = def end
      end
    end
    return out
  end

  -- key -> action and action -> key from the keyboard maps, then the tests' own bindings
  local function bindings()
    local byAction = {}
    for _, path in ipairs(listFiles('settings/inputmaps/')) do
      if path:match('^settings/inputmaps/keyboard[^/]*%.json$') then
        local map = decode(readFile(path)) or {}
        for _, b in ipairs(map.bindings or {}) do
          if type(b.control) == 'string' and type(b.action) == 'string' then byAction[b.action] = b.control end
        end
      end
    end
    for action, key in pairs(state.overrides) do byAction[action] = key ~= '' and key or nil end
    return byAction
  end

  local function blocked(action)
    for _, groups in pairs(state.filters) do
      for group in pairs(groups) do
        for _, a in ipairs(state.groups[group] or {}) do
          if a == action then return true end
        end
      end
    end
    return false
  end

  local function copy(t) return cjson.decode(cjson.encode(t)) end

  -- layout files: {"type", "apps": [{"appName", "placement"}]}; the file's game path is its name
  local function isLayoutFile(path)
    if type(path) ~= 'string' or not path:match('%.uilayout%.json$') then return false end
    for _, folder in ipairs(Input.layoutFolders) do
      if path:sub(1, #folder) == folder then return true end
    end
    return false
  end

  local function readLayout(file)
    if not isLayoutFile(file) then return nil end
    local l = decode(readFile(file))
    if not l then return nil end
    l.filename = file
    if type(l.apps) ~= 'table' then l.apps = {} end
    return l
  end

  local function writeLayout(l)
    local out = { type = l.type, apps = {} }
    for i, a in ipairs(l.apps or {}) do out.apps[i] = a end
    local text = cjson.encode(out):gsub('"apps":{}', '"apps":[]')
    fs.write(l.filename, text)
  end

  local function layoutFiles()
    local seen, out = {}, {}
    for _, folder in ipairs(Input.layoutFolders) do
      for _, path in ipairs(listFiles(folder, true)) do
        if isLayoutFile(path) and not seen[path] then
          seen[path] = true
          out[#out + 1] = path
        end
      end
    end
    table.sort(out)
    return out
  end

  -- standin.input.state.layouts[file] reads the layout file (for tests)
  state.layouts = setmetatable({}, { __index = function(_, file) return readLayout(file) end })

  local services = {
    core_input_bindings = {
      getControlForAction = function(action) return bindings()[action] or '' end,
    },
    core_input_actionFilter = {
      setGroup = function(name, list) state.groups[name] = copy(list) end,
      addAction = function(filter, group, on)
        state.filters[filter] = state.filters[filter] or {}
        state.filters[filter][group] = on and true or nil
        record('action_filter', { filter = filter, group = group, on = on == true })
      end,
    },
    setCEFTyping = function(on)
      state.cefTyping = on == true
      -- typing ended: the game's own view takes the keys back
      if not on then state.firstResponder = false end
      record('cef_typing', { on = on == true })
    end,
    scenetree = {
      findObject = function(name)
        if name ~= 'maincef' then return nil end
        return {
          setFirstResponder = function()
            -- keepKeys: the game keeps its keys (the view does not become first responder)
            if not state.keepKeys then state.firstResponder = true end
            record('first_responder', { taken = not state.keepKeys })
          end,
          isFirstResponder = function() return state.firstResponder end,
        }
      end,
    },
    ui_appLayouts = {
      getCurrentLayout = function()
        return state.current and readLayout(state.current) or nil
      end,
      getAvailableLayouts = function()
        local out = {}
        for _, file in ipairs(layoutFiles()) do out[#out + 1] = readLayout(file) end
        return out
      end,
      -- the game saves the layout with the new app at once
      addApp = function(file, app, placement)
        local l = readLayout(file)
        if not l then error('no layout ' .. tostring(file)) end
        l.apps[#l.apps + 1] = { appName = app, placement = copy(placement or {}) }
        writeLayout(l)
        record('layout_add', { file = file, app = app, placement = placement })
      end,
      isEditing = function() return state.editing end,
    },
    ui_apps = {
      notifyLayoutsChanged = function() record('layouts_changed', {}) end,
    },
  }

  -- what tests do: press and release keys, bind, and edit layouts as the player would
  local handle = { state = state }

  -- A key press (down true) or release: runs the bound action's onDown or onUp code in the game
  -- engine, unless a filter blocks the action. Returns the action, or nil.
  function handle.key(key, down)
    local action
    for a, k in pairs(bindings()) do if k == key then action = a end end
    if not action then return nil end
    local def = actions()[action]
    local code = def and (down and def.onDown or def.onUp)
    local isBlocked = blocked(action)
    record('input', { key = key, action = action, down = down == true, blocked = isBlocked })
    if code and not isBlocked then
      -- a game key only reaches the game while the interface does not type
      if state.cefTyping then return action end
      local chunk, err = loadstring(code, '=action ' .. action)
      local ok = chunk ~= nil
      if chunk then ok, err = xpcall(chunk, debug.traceback) end
      if not ok then record('action_error', { action = action, error = tostring(err) }) end
    end
    return action
  end
  function handle.bind(action, key) state.overrides[action] = key or '' end
  -- writes a layout file ({filename, type, apps}) as the player's layout editor saves one
  function handle.setLayout(layout)
    if not isLayoutFile(layout.filename) then error('not a layout file: ' .. tostring(layout.filename)) end
    writeLayout(layout)
  end
  function handle.useLayout(file) state.current = file end
  function handle.removeApp(file, app)
    local l = readLayout(file)
    if not l then error('no layout ' .. tostring(file)) end
    for i = #l.apps, 1, -1 do
      if l.apps[i].appName == app then table.remove(l.apps, i) end
    end
    writeLayout(l)
  end
  handle.layoutFiles = layoutFiles
  function handle.blocked(action) return blocked(action) end
  -- the interface gives the keyboard back (its text field lost the focus)
  function handle.loseFocus() state.firstResponder = false end
  return services, handle
end

return Input
