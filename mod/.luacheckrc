-- luacheck over the in-game mod: LuaJIT's standard library plus the game services that the game
-- stand-in (tools/game_standin) offers, and nothing else.
std = 'luajit'
max_line_length = 130
read_globals = {
  os = { fields = { 'clockhp' } },
  -- extensions and hooks
  'extensions', 'setExtensionUnloadMode',
  -- logging and version
  'log', 'beamng_versiond', 'beamng_version',
  -- files and network
  'readFile', 'FS', 'socket',
  -- interface
  'guihooks', 'ui_message',
  -- camera, vehicles, world, level, mod manager, single player, input, layouts, drawing
  'core_camera', 'commands', 'be', 'getObjectByID', 'core_vehicles', 'core_vehiclePaints', 'spawn', 'map',
  'getMissionFilename', 'core_levels', 'freeroam_freeroam', 'simTimeAuthority', 'core_modmanager',
  'gameplay_missions_missionManager', 'gameplay_drag_core', 'gameplay_playmodeMarkers',
  'gameplay_drift_freeroam_driftSpots', 'gameplay_speedTraps', 'gameplay_rawPois', 'freeroam_bigMapPoiProvider',
  'core_input_bindings', 'core_input_actionFilter', 'setCEFTyping', 'scenetree', 'ui_appLayouts', 'ui_apps',
  'debugDrawer',
  -- the mod's own extensions, global by name once loaded
  'drovelin_util', 'drovelin_bridge',
}
