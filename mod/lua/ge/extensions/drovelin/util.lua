-- drovelin_util: the services every Drovelin extension shares: logging (with warnings and errors
-- forwarded to the launcher within a budget), protected calls, toasts, the game's version and the
-- clocks. It updates first in every frame, so the clocks are current for every other extension.
--
-- Game services are used only when they exist: log, os.clockhp, guihooks, the version globals
-- and simTimeAuthority.

local M = {}

local format, min, abs = string.format, math.min, math.abs
local xpcall, traceback, tostring, type = xpcall, debug.traceback, tostring, type

M.version = '1.0.0'
M.tag = 'drovelin'
M.toastTitle = 'Drovelin'
M.toastTimeoutMs = 5000

-- warnings and errors forwarded to the launcher: at most `budget` per `budgetSeconds` of real time
M.budget = 20
M.budgetSeconds = 60

-- clock constants (seconds)
M.slack = 0.015          -- realTime may run this far ahead of the true time, or fall this far behind before it jumps
M.pull = 0.5             -- share of the gap to the true time closed per second
M.longFrame = 0.25       -- a frame this long is a stall
M.longFrameWatch = 10    -- a stall is followed this long before it is logged
M.trustWindow = 10       -- the high-resolution clock is compared over this much raw frame time
M.trustTolerance = 0.10  -- a difference above this share is a stray

-- clocks (see the README): realTime never goes back and never pauses
M.realTime, M.gameTime, M.simTime = 0, 0, 0
M.readAt = nil

local budgetLeft, budgetStart = M.budget, 0
local forwarding = false

local function gameLog(level, msg)
  local f = rawget(_G, 'log')
  if type(f) == 'function' then pcall(f, level, M.tag, msg) end
end

-- Logs one line under the tag "drovelin"; "W" and "E" lines also go to the launcher as the
-- control message "log" while the bridge is connected and the budget lasts.
function M.log(level, msg)
  msg = tostring(msg)
  gameLog(level, msg)
  if (level == 'W' or level == 'E') and not forwarding then
    local bridge = rawget(_G, 'drovelin_bridge')
    if type(bridge) == 'table' and bridge.isConnected and bridge.isConnected() then
      if M.realTime - budgetStart >= M.budgetSeconds then
        budgetStart, budgetLeft = M.realTime, M.budget
      end
      if budgetLeft > 0 then
        budgetLeft = budgetLeft - 1
        forwarding = true
        pcall(bridge.sendControl, 'log', { level = level, msg = msg })
        forwarding = false
      end
    end
  end
end

local function onError(e)
  return traceback(tostring(e), 2)
end

local function finish(where, ok, ...)
  if not ok then
    M.log('E', 'error in ' .. tostring(where) .. ': ' .. tostring((...)))
  end
  return ok, ...
end

-- Calls fn(...) protected. An error is logged as "error in <where>: <error>" with a traceback.
-- Returns the call's success and its results. Builds no closure or table per call.
function M.safeCall(where, fn, ...)
  return finish(where, xpcall(fn, onError, ...))
end

-- Sends an event to the game's interface; false when the game offers no interface hooks or the
-- call failed.
function M.trigger(event, data)
  local gh = rawget(_G, 'guihooks')
  if type(gh) ~= 'table' or type(gh.trigger) ~= 'function' then return false end
  return (pcall(gh.trigger, event, data))
end

-- Shows a toast in the game's interface. kind: "info", "warning", "error" or "success".
function M.toast(kind, message, timeoutMs)
  return M.trigger('toastrMsg', {
    type = kind or 'info', title = M.toastTitle, msg = tostring(message),
    config = { timeOut = timeoutMs or M.toastTimeoutMs },
  })
end

-- The session extension while it is loaded, else nil.
function M.session()
  local s = rawget(_G, 'drovelin_session')
  return type(s) == 'table' and s or nil
end

function M.gameVersion()
  local v = rawget(_G, 'beamng_versiond')
  if type(v) == 'string' and v ~= '' then return v end
  v = rawget(_G, 'beamng_version')
  if type(v) == 'string' and v ~= '' then return v end
  return 'unknown'
end

-- The key the game binds to an input action, as the game names it ("t", "lshift"), or nil when
-- the action is unbound or the game cannot say.
function M.boundKey(action)
  local b = rawget(_G, 'core_input_bindings')
  if type(b) ~= 'table' or type(b.getControlForAction) ~= 'function' then return nil end
  local ok, key = pcall(b.getControlForAction, action)
  if not ok or type(key) ~= 'string' or key == '' then return nil end
  return key
end

-- The key text of an action: a one-character key in upper case, another as the game names it;
-- nil when unbound.
function M.keyText(action)
  local key = M.boundKey(action)
  if not key then return nil end
  if #key == 1 then return key:upper() end
  return key
end

---------------------------------------------------------------------------------------------------
-- clocks

local clockhp = nil            -- os.clockhp when the game has it
local hpTrusted = true
local lastHp = nil             -- os.clockhp at the start of the last update
local frameStartHp = nil
local trueTime = 0             -- the real time by the best measure, unsmoothed
local sumRaw, sumHp, strays = 0, 0, 0
local stall = nil              -- the stall being watched: {at, frame, passed, sum2, sum10}

local function findClock()
  local os_ = rawget(_G, 'os')
  local f = type(os_) == 'table' and os_.clockhp
  if type(f) == 'function' then return f end
  return nil
end

local function readHp()
  if not clockhp then return nil end
  local ok, t = pcall(clockhp)
  if ok and type(t) == 'number' and t == t then return t end
  return nil
end

-- How far the game's time fell behind real time through stalls.
function M.warp()
  return M.realTime - M.gameTime
end

-- realTime plus the time since this frame's update began, by the high-resolution clock.
function M.liveTime()
  if hpTrusted and frameStartHp then
    local now = readHp()
    if now and now >= frameStartHp then return M.realTime + (now - frameStartHp) end
  end
  return M.realTime
end

function M.clockUsesRaw()
  return not hpTrusted
end

local function isPaused()
  local sta = rawget(_G, 'simTimeAuthority')
  if type(sta) == 'table' and type(sta.getPause) == 'function' then
    local ok, p = pcall(sta.getPause)
    if ok and type(p) == 'boolean' then return p end
  end
  return nil
end

local function num(x)
  return type(x) == 'number' and x == x and x >= 0 and x < 1e9 and x or nil
end

-- One clock step; runs at the start of each frame.
local function stepClocks(dtReal, dtSim, dtRaw)
  dtReal, dtSim, dtRaw = num(dtReal), num(dtSim), num(dtRaw)
  local now = readHp()
  local hpStep = nil
  if now and lastHp and now >= lastHp then hpStep = now - lastHp end
  lastHp, frameStartHp = now, now

  -- 1. the real time since the last frame
  local step
  if hpTrusted and hpStep then step = hpStep elseif dtRaw then step = dtRaw else step = dtReal or 0 end
  local smooth = dtReal or step

  -- 2. trust check of the high-resolution clock over normal frames
  if hpTrusted and hpStep and dtRaw and dtRaw < M.longFrame and hpStep < M.longFrame then
    sumRaw, sumHp = sumRaw + dtRaw, sumHp + hpStep
    if sumRaw >= M.trustWindow then
      if abs(sumHp - sumRaw) > M.trustTolerance * sumRaw then
        strays = strays + 1
        if strays >= 2 then
          hpTrusted = false
          M.log('W', format('os.clockhp() counted %.1f s while the frames took %.1f s', sumHp, sumRaw) ..
            ', twice in a row: the clock uses dtRaw')
        end
      else
        strays = 0
      end
      sumRaw, sumHp = 0, 0
    end
  end

  -- 3. realTime follows the true time smoothly and never goes back
  trueTime = trueTime + step
  local t = M.realTime + smooth
  if t < trueTime - M.slack then
    t = trueTime
  else
    t = t + (trueTime - t) * min(M.pull * smooth, 1)
    if t > trueTime + M.slack then t = trueTime + M.slack end
  end
  if t > M.realTime then M.realTime = t end

  -- 4. game and simulation time
  local paused = isPaused()
  if paused == nil then paused = (dtSim == 0) end
  local sim = dtSim or 0
  if paused then M.gameTime = M.gameTime + smooth else M.gameTime = M.gameTime + sim end
  M.simTime = M.simTime + sim

  -- 5. stalls: logged once, with what the game passed of them at once and over the next 2 and 10 s
  if stall then
    local since = trueTime - stall.at
    if since <= 2 then stall.sum2 = stall.sum2 + smooth end
    if since <= M.longFrameWatch then stall.sum10 = stall.sum10 + smooth
    else
      M.log('I', format('a frame took %.2f s; the game passed %.2f s of it at once, %.2f s over the next 2 s and '
        .. '%.2f s over the next 10 s', stall.frame, stall.passed, stall.sum2, stall.sum10))
      stall = nil
    end
  elseif step >= M.longFrame then
    stall = { at = trueTime, frame = step, passed = smooth, sum2 = 0, sum10 = 0 }
  end
end

-- Clock state for tests and diagnostics.
function M.clockState()
  return { trueTime = trueTime, trusted = hpTrusted, strays = strays, watchingStall = stall ~= nil }
end

---------------------------------------------------------------------------------------------------
-- extension hooks

local function update(dtReal, dtSim, dtRaw)
  stepClocks(dtReal, dtSim, dtRaw)
end

function M.onUpdate(dtReal, dtSim, dtRaw)
  M.safeCall('drovelin_util.onUpdate', update, dtReal, dtSim, dtRaw)
end

function M.onExtensionLoaded()
  clockhp = findClock()
  lastHp = readHp()
  frameStartHp = lastHp
  budgetStart = M.realTime
end

return M
