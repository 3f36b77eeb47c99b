-- drovelin_nametags against a scripted game: remote vehicle records, game vehicles, a camera, the
-- voice state and a debug drawer that keeps what it is asked to draw.
local function game(remotes, talking)
  local g = { lines = {}, draws = {}, synced = true }
  _G.log = function(level, _, msg) g.lines[#g.lines + 1] = { level, msg } end
  _G.vec3, _G.ColorF, _G.ColorI = nil, nil, nil
  _G.core_camera = { getPosition = function() return { x = 0, y = 0, z = 0 } end }
  local objects = {}
  for _, r in pairs(remotes) do
    if r.at then
      objects[r.id] = { getPosition = function() return { x = r.at[1], y = r.at[2], z = r.at[3] } end }
    end
  end
  _G.be = { getObjectByID = function(_, id) return objects[id] end }
  _G.debugDrawer = { drawTextAdvanced = function(_, pos, text, fg, adv, twod, bg)
    if g.fail then error('drawer broke') end
    g.draws[#g.draws + 1] = { text = text, pos = pos, fg = fg, bg = bg, adv = adv, twod = twod }
  end }
  _G.drovelin_vehicles = { getRemotes = function() return remotes end }
  _G.drovelin_session = { isSynced = function() return g.synced end }
  _G.drovelin_voice = { isTalking = function(pid) return talking and talking[pid] == true end }
  for _, n in ipairs({ 'drovelin/util', 'drovelin/nametags' }) do package.loaded[n] = nil end
  _G.drovelin_util = require('drovelin/util')
  g.tags = require('drovelin/nametags')
  g.tags.onExtensionLoaded()
  function g.frame()
    g.draws = {}
    g.tags.onPreRender(1 / 60)
    local byText = {}
    for _, d in ipairs(g.draws) do byText[d.text] = d end
    return byText
  end
  return g
end

local function newest(x, y, z)
  return { newest = function() return { pos = { x, y, z } } end }
end

return {
  { 'tags: distance, fading, bots, far copies, talking', function(t)
    local g = game({
      ['1-0'] = { pid = 1, owner = 'ann', id = 11, at = { 450, 0, -2 } },
      ['2-0'] = { pid = 2, owner = 'bob', id = 12, at = { 0, 30, -2 } },
      ['255-0'] = { pid = 255, owner = 'bot', id = 13, at = { 41, 0, -2 } },
      ['255-1'] = { pid = 255, owner = 'bot2', id = 14, at = { 0, -39, -2 } },
      ['3-0'] = { pid = 3, owner = 'cat', id = 15, hidden = true, buffer = newest(550, 0, -2) },
      ['4-0'] = { pid = 4, owner = 'dan', id = 16, hidden = true, buffer = newest(700, 0, -2) },
      ['7-0'] = { pid = 7, owner = '', id = 17, at = { 10, 0, -2 } },
      ['8-0'] = { pid = 8, owner = 'gone', id = 18 },
    }, { [2] = true })
    local tags = g.frame()
    local texts = {}
    for k in pairs(tags) do texts[#texts + 1] = k end
    table.sort(texts)
    t.eq(texts, { '(( bob ))', 'ann (450m)', 'bot2', 'cat (550m)', 'player 7' }, 'tags drawn')
    t.eq(tags['ann (450m)'].fg, { r = 1, g = 1, b = 1, a = 0.5 }, 'ann at 450 m: half faded', 1e-9)
    t.eq(tags['ann (450m)'].bg.a, 0.5 * 160 / 255, 'background', 1e-9)
    t.eq(tags['ann (450m)'].pos, { x = 450, y = 0, z = 0 }, 'raised by 2 m')
    t.eq(tags['cat (550m)'].fg.a, 0.25, 'no fainter than 0.25', 1e-9)
    t.eq(tags['(( bob ))'].fg, { r = 1, g = 0.78, b = 0.24, a = 1 }, 'amber while talking', 1e-9)
    g.synced = false
    t.eq(next(g.frame()), nil, 'nothing when not synced')
  end },

  { 'a failing draw switches the tags off once', function(t)
    local g = game({ ['1-0'] = { pid = 1, owner = 'ann', id = 11, at = { 10, 0, 0 } } })
    g.fail = true
    g.frame()
    g.frame()
    local errors = {}
    for _, l in ipairs(g.lines) do if l[1] == 'E' then errors[#errors + 1] = l[2] end end
    t.eq(#errors, 1, 'logged once')
    t.ok(errors[1]:find('^name tags disabled after error: '), errors[1])
    g.fail = false
    t.eq(next(g.frame()), nil, 'stays off')
  end },
}
