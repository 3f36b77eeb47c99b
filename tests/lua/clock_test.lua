-- drovelin_util's clocks and services under virtual time: a fake os.clockhp and the game's frame
-- times are driven by the test, so no test waits for real time to pass.

-- Loads a fresh copy of the util extension with the given game services in place.
local function freshUtil(env)
  local lines = {}
  _G.log = function(level, tag, msg) lines[#lines + 1] = { level, tag, msg } end
  _G.drovelin_bridge = nil
  local fakeNow = 0
  os.clockhp = function() return fakeNow end
  for k, v in pairs(env or {}) do _G[k] = v end
  package.loaded['drovelin/util'] = nil
  local util = require('drovelin/util')
  util.onExtensionLoaded()
  local h = { util = util, lines = lines }
  -- one frame: the high-resolution clock moves by hp, the game passes dtReal/dtSim/dtRaw
  function h.frame(hp, dtReal, dtSim, dtRaw)
    fakeNow = fakeNow + hp
    util.onUpdate(dtReal, dtSim == nil and dtReal or dtSim, dtRaw or hp)
  end
  function h.find(pattern)
    local out = {}
    for _, l in ipairs(lines) do if l[3]:find(pattern) then out[#out + 1] = l end end
    return out
  end
  return h
end

return {
  { 'realTime never goes back and stays within the slack of the true time', function(t)
    local h = freshUtil()
    local seed, prev, truth = 7, 0, 0
    for i = 1, 20000 do
      seed = (seed * 1103515245 + 12345) % 2147483648
      local jitter = (seed % 1000) / 1000 * 0.006 - 0.003
      local hp = 1 / 60 + jitter
      -- the game's smoothed step lags behind now and then, and sometimes a stall comes
      local smooth = (i % 97 == 0) and 0.004 or 1 / 60
      if i % 5000 == 0 then hp, smooth = 0.6, 0.1 end
      truth = truth + hp
      h.frame(hp, smooth, smooth, hp)
      t.ok(h.util.realTime >= prev, 'realTime went back at frame ' .. i)
      prev = h.util.realTime
      t.ok(h.util.realTime <= truth + h.util.slack + 1e-9, 'realTime ran ahead at frame ' .. i)
    end
    t.ok(math.abs(h.util.realTime - truth) < 0.05, 'realTime follows the true time: ' .. h.util.realTime .. ' vs ' .. truth)
  end },

  { 'os.clockhp off by 15 % twice in a row switches to dtRaw with one "W" line', function(t)
    local h = freshUtil()
    for _ = 1, 60 * 25 do h.frame(1.15 / 60, 1 / 60, 1 / 60, 1 / 60) end
    local w = h.find('^os%.clockhp%(%) counted')
    t.eq(#w, 1, 'lines about the clock')
    t.eq(w[1][1], 'W', 'level')
    t.eq(w[1][2], 'drovelin', 'tag')
    t.eq(w[1][3], 'os.clockhp() counted 11.5 s while the frames took 10.0 s, twice in a row: the clock uses dtRaw', 'text')
    t.ok(h.util.clockUsesRaw(), 'switched')
    -- one stray between good windows does not switch
    local h2 = freshUtil()
    for _ = 1, 601 do h2.frame(1.15 / 60, 1 / 60, 1 / 60, 1 / 60) end
    for _ = 1, 601 do h2.frame(1 / 60, 1 / 60, 1 / 60, 1 / 60) end
    for _ = 1, 601 do h2.frame(1.15 / 60, 1 / 60, 1 / 60, 1 / 60) end
    t.ok(not h2.util.clockUsesRaw(), 'a single stray keeps the clock')
    t.eq(#h2.find('os%.clockhp'), 0, 'nothing logged')
  end },

  { 'a stall is logged once, with what the game passed at once and over 2 s and 10 s', function(t)
    local h = freshUtil()
    for _ = 1, 64 do h.frame(1 / 64, 1 / 64) end
    h.frame(1.5, 0.2, 0.2, 1.5)        -- the stall: the game passes 0.2 s of it at once
    -- frames of 1/64 s add up exactly, so the windows hold 128 and 640 of them
    for _ = 1, 64 * 12 do h.frame(1 / 64, 0.02, 1 / 64, 1 / 64) end
    local lines = h.find('^a frame took')
    t.eq(#lines, 1, 'stall lines')
    t.eq(lines[1][3], 'a frame took 1.50 s; the game passed 0.20 s of it at once, 2.56 s over the next 2 s and '
      .. '12.80 s over the next 10 s', 'text')
    t.ok(h.util.warp() > 1.0, 'warp counts the time the game fell behind: ' .. h.util.warp())
  end },

  { 'game time follows the simulation, and the real step while paused', function(t)
    local paused = false
    local h = freshUtil({ simTimeAuthority = { getPause = function() return paused end } })
    for _ = 1, 60 do h.frame(1 / 60, 1 / 60, 1 / 120) end
    paused = true
    for _ = 1, 60 do h.frame(1 / 60, 1 / 60, 0) end
    t.eq(h.util.simTime, 0.5, 'simTime', 1e-9)
    t.eq(h.util.gameTime, 1.5, 'gameTime', 1e-9)
  end },

  { 'services missing from the game are skipped', function(t)
    local h = freshUtil()
    _G.log, os.clockhp, _G.guihooks, _G.beamng_versiond, _G.beamng_version = nil, nil, nil, nil, nil
    package.loaded['drovelin/util'] = nil
    local util = require('drovelin/util')
    util.onExtensionLoaded()
    for _ = 1, 120 do util.onUpdate(1 / 60, 1 / 60, 1 / 60) end
    t.eq(util.realTime, 2, 'realTime from dtRaw', 1e-6)
    t.eq(util.gameVersion(), 'unknown', 'game version')
    t.eq(util.toast('info', 'x'), false, 'toast without guihooks')
    util.log('W', 'no log service')
    t.eq(util.liveTime(), util.realTime, 'liveTime without os.clockhp')
    _G.beamng_version = '0.34.2'
    t.eq(util.gameVersion(), '0.34.2', 'beamng_version')
    _G.beamng_versiond = '0.34.2.0.17000'
    t.eq(util.gameVersion(), '0.34.2.0.17000', 'beamng_versiond first')
    local events = {}
    _G.guihooks = { trigger = function(name, data) events[#events + 1] = { name, data } end }
    t.eq(util.toast('warning', 'hi'), true, 'toast')
    t.eq(events, { { 'toastrMsg', { type = 'warning', title = 'Drovelin', msg = 'hi', config = { timeOut = 5000 } } } }, 'toast event')
    t.ok(h ~= nil, 'fixture')
  end },

  { 'safeCall logs errors with a traceback and returns results; the forwarding budget', function(t)
    local h = freshUtil()
    local util = h.util
    t.eq({ util.safeCall('adding', function(a, b) return a + b, 'x' end, 2, 3) }, { true, 5, 'x' }, 'results')
    local ok = util.safeCall('failing', function() error('boom') end)
    t.eq(ok, false, 'failure')
    local e = h.find('^error in failing: ')
    t.eq(#e, 1, 'error lines')
    t.ok(e[1][3]:find('boom', 1, true) and e[1][3]:find('stack traceback', 1, true), 'error with traceback')
    -- warnings go to the launcher while connected: 20 per 60 s of real time
    local sent = {}
    _G.drovelin_bridge = { isConnected = function() return true end,
      sendControl = function(name, data) sent[#sent + 1] = { name, data } end }
    for i = 1, 25 do util.log('W', 'warning ' .. i) end
    util.log('I', 'info is not forwarded')
    t.eq(#sent, 20, 'forwarded within the budget')
    t.eq(sent[1], { 'log', { level = 'W', msg = 'warning 1' } }, 'first')
    for _ = 1, 61 * 60 do h.frame(1 / 60, 1 / 60) end
    util.log('E', 'after a minute')
    t.eq(sent[21], { 'log', { level = 'E', msg = 'after a minute' } }, 'budget refilled')
    _G.drovelin_bridge = nil
  end },
}
