-- The recursive fib(n).
local n = tonumber(arg[1]) or 30
local function fib(k)
  if k < 2 then return k end
  return fib(k - 1) + fib(k - 2)
end
local t0 = os.clock()
local r = fib(n)
local t1 = os.clock()
print(r, t1 - t0)
