-- t[(i * 7919) mod 1000003] = i for i = 1..n, then the lookups summed
-- mod 1000003.
local n = tonumber(arg[1]) or 200000
local t0 = os.clock()
local t = {}
for i = 1, n do
  t[(i * 7919) % 1000003] = i
end
local sum = 0
for i = 1, n do
  sum = (t[(i * 7919) % 1000003] + sum) % 1000003
end
local t1 = os.clock()
print(sum, t1 - t0)
