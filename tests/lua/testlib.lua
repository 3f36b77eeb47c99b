-- A small test runner for the mod's Lua code under LuaJIT.
--   luajit tests/lua/testlib.lua <repository root> <test file>
-- A test file returns a list of {name, function}; each function gets the helpers table `t`.
-- The process exits with 1 when any test failed.
local root, file = arg[1], arg[2]
package.path = root .. '/mod/lua/common/?.lua;' .. root .. '/mod/lua/ge/extensions/?.lua;' ..
  root .. '/mod/lua/vehicle/extensions/?.lua;' .. root .. '/tests/lua/?.lua;' .. package.path

local t = {}

local function show(v, depth)
  depth = depth or 0
  if type(v) == 'string' then return string.format('%q', #v > 200 and v:sub(1, 200) .. '...' or v) end
  if type(v) ~= 'table' or depth > 3 then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. '=' .. show(v[k], depth + 1) end
  return '{' .. table.concat(out, ', ') .. '}'
end
t.show = show

local function deepEq(a, b, eps)
  if type(a) == 'number' and type(b) == 'number' then
    if a ~= a and b ~= b then return true end
    return a == b or (eps ~= nil and math.abs(a - b) <= eps)
  end
  if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end
  for k, v in pairs(a) do if not deepEq(v, b[k], eps) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
t.deepEq = deepEq

function t.eq(got, want, what, eps)
  if not deepEq(got, want, eps) then
    error(string.format('%s: got %s, want %s', what or 'value', show(got), show(want)), 2)
  end
end

function t.ok(cond, what)
  if not cond then error((what or 'condition') .. ' is false', 2) end
end

-- Runs the cases of a table: each row is passed to fn; a failing row names itself.
function t.cases(rows, fn)
  for i, row in ipairs(rows) do
    local ok, err = pcall(fn, row)
    if not ok then error(string.format('case %d (%s): %s', i, show(row[1]), tostring(err)), 2) end
  end
end

local tests = dofile(file)
local failed = 0
for _, tc in ipairs(tests) do
  local ok, err = xpcall(tc[2], debug.traceback, t)
  if ok then
    print('ok    ' .. tc[1])
  else
    failed = failed + 1
    print('FAIL  ' .. tc[1] .. '\n' .. tostring(err))
  end
end
print(string.format('%d tests, %d failed', #tests, failed))
os.exit(failed == 0 and 0 or 1)
