-- spots: where the player's car may go at a spawn point, which spots other cars take, and which
-- answers of the server count.
local S = require('drovelin/mathx').spots
local X = require('drovelin/mathx')

local function near(got, want, eps, what)
  for i = 1, #want do
    if math.abs(got[i] - want[i]) > eps then
      error(string.format('%s[%d]: got %.4f, want %.4f', what, i, got[i], want[i]), 2)
    end
  end
end

return {
  { 'spots lie in three lanes (spawn, right, left) and rows 8 m behind, along the car', function(t)
    -- facing +x (a quarter yaw to the left turns forward (0, -1, 0) to (1, 0, 0)): right is -y
    local fr = S.frame({ 100, 50, 2 }, X.qFromRotVec({ 0, 0, math.pi / 2 }))
    t.cases({
      { 0, { 100, 50, 2 } }, { 1, { 100, 45.5, 2 } }, { 2, { 100, 54.5, 2 } },
      { 3, { 92, 50, 2 } }, { 4, { 92, 45.5, 2 } }, { 62, { 100 - 20 * 8, 54.5, 2 } }, { 63, { 100 - 21 * 8, 50, 2 } },
    }, function(row) near(S.position(fr, row[1]), row[2], 1e-9, 'spot ' .. row[1]) end)
  end },

  { 'a car takes the spots its middle (or its rough footprint) lies on; tried spots count too', function(t)
    local fr = S.frame({ 0, 0, 0 }, { 0, 0, 0, 1 })   -- facing -y, right is -x
    t.cases({
      -- {case, cars, tried, taken}
      { 'on spot 0', { { pos = { 0.5, -3, 0 } } }, {}, { 0 } },
      { 'just off spot 0 sideways', { { pos = { 1.9, 0, 0 } } }, {}, {} },
      { 'on spot 1 (right)', { { pos = { -4.5, 0, 0 } } }, {}, { 1 } },
      { 'behind, on spot 3', { { pos = { 0, 8, 0 } } }, {}, { 3 } },
      { 'a rough car between lanes takes both', { { pos = { -2.25, 0, 0 }, rough = true } }, {}, { 0, 1 } },
      { 'too far to count', { { pos = { 0, 300, 0 } } }, {}, {} },
      { 'tried', { { pos = { 0, 0, 0 } } }, { 4 }, { 0, 4 } },
    }, function(row)
      local got = S.taken(fr, row[2], row[3])
      t.eq(table.concat(got, ','), table.concat(row[4], ','), row[1])
    end)
    t.eq(S.firstFree({ 0, 1, 3 }), 2, 'first free')
    t.eq(S.firstFree({}), 0, 'none taken')
    t.eq(S.firstFree({ 1, 2 }), 0, 'spot 0 free')
  end },

  { 'the server answer counts only as a whole spot from 0 that keeps the car within 100,000 m', function(t)
    local fr = S.frame({ 0, 99990, 0 }, { 0, 0, 0, 1 })   -- facing -y: rows go towards +y
    t.cases({
      { 'spot 0', 0, 0 }, { 'spot 2', 2, 2 }, { 'negative', -1, nil }, { 'a fraction', 1.5, nil },
      { 'not a number', 'x', nil }, { 'NaN', 0 / 0, nil }, { 'infinite', math.huge, nil },
      -- spot 3 is 8 m behind: 99,998 m; spot 6 is 16 m behind: 100,006 m
      { 'within the limit', 3, 3 }, { 'beyond the limit', 6, nil }, { 'huge', 2 ^ 40, nil },
    }, function(row) t.eq(S.checkAnswer(fr, row[2]), row[3], row[1]) end)
  end },
}
