-- luacheck over the in-game mod: LuaJIT's standard library plus exactly the game services that
-- the game stand-in offers (tools/game_standin/README.md); a service added there is added here.
std = 'luajit'
max_line_length = 130
read_globals = {
  os = { fields = { 'clockhp' } },
  'extensions', 'setExtensionUnloadMode',
  'log', 'beamng_versiond', 'beamng_version',
  'readFile', 'FS', 'socket',
  'guihooks', 'ui_message',
  'simTimeAuthority',
  'getMissionFilename', 'core_levels', 'freeroam_freeroam', 'core_modmanager',
  'gameplay_missions_missionManager', 'gameplay_drag_core', 'gameplay_playmodeMarkers',
  'gameplay_drift_freeroam_driftSpots', 'gameplay_rawPois', 'freeroam_bigMapPoiProvider',
  'be', 'getObjectByID', 'core_vehicles', 'core_camera', 'map', 'debugDrawer',
  'core_input_bindings', 'core_input_actionFilter', 'setCEFTyping', 'scenetree', 'ui_appLayouts', 'ui_apps',
  -- the mod's own extensions, global by name once loaded
  'drovelin_util', 'drovelin_bridge', 'drovelin_mods', 'drovelin_vehicles', 'drovelin_session',
  'drovelin_solo', 'drovelin_chat', 'drovelin_events', 'drovelin_roads', 'drovelin_moderation', 'drovelin_voice',
  'drovelin_nametags', 'drovelin_ui',
}
-- the per-vehicle extension runs in a vehicle's own scripting context
files['lua/vehicle/**'] = {
  read_globals = { 'obj', 'electrics', 'input', 'thrusters', 'v', 'FILTER_DIRECT' },
}
