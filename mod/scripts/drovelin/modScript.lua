-- Entry point of the Drovelin mod: the game runs it when it mounts the mod. Loads the mod's
-- extensions in order and marks each "manual" so that it stays loaded across level changes. It
-- may run more than once: an extension already loaded is not loaded again.

local extensionNames = {
  'drovelin_util',
  'drovelin_bridge',
  'drovelin_mods',
  'drovelin_events',
  'drovelin_chat',
  'drovelin_vehicles',
  'drovelin_session',
  'drovelin_voice',
  'drovelin_moderation',
  'drovelin_roads',
  'drovelin_nametags',
  'drovelin_solo',
  'drovelin_ui',
}

local function logError(msg)
  local util = rawget(_G, 'drovelin_util')
  if type(util) == 'table' and type(util.log) == 'function' then
    util.log('E', msg)
    return
  end
  local f = rawget(_G, 'log')
  if type(f) == 'function' then pcall(f, 'E', 'drovelin', msg) end
end

local exts = rawget(_G, 'extensions')
if type(exts) ~= 'table' or type(exts.load) ~= 'function' then
  logError('failed to load extension drovelin_util: the game has no extension loader')
  return
end

for _, name in ipairs(extensionNames) do
  local loaded = type(exts.isExtensionLoaded) == 'function' and exts.isExtensionLoaded(name)
  local ok, err = true, nil
  if not loaded then
    ok, err = pcall(exts.load, name)
    if ok and type(exts.isExtensionLoaded) == 'function' and not exts.isExtensionLoaded(name) then
      ok, err = false, 'not loaded'
    end
  end
  if not ok then
    logError('failed to load extension ' .. name .. ': ' .. tostring(err))
  else
    local module = rawget(_G, name)
    local setMode = rawget(_G, 'setExtensionUnloadMode')
    if type(module) == 'table' and type(setMode) == 'function' then
      pcall(setMode, module, 'manual')
    end
  end
end
