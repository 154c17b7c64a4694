-- t[(i * 7919) mod 1000003] = i for i = 1..n, every entry read back in
-- insertion order through its key, then every key deleted; the sum of the
-- values read mod 1000003, plus the entries left (none).
local n = tonumber(arg[1]) or 1000000
local t0 = os.clock()
local t = {}
local order = {}
for i = 1, n do
  local k = (i * 7919) % 1000003
  t[k] = i
  order[i] = k
end
local sum = 0
for j = 1, n do
  sum = (t[order[j]] + sum) % 1000003
end
for i = 1, n do
  t[(i * 7919) % 1000003] = nil
end
local left = 0
for _ in pairs(t) do left = left + 1 end
local t1 = os.clock()
print(sum + left, t1 - t0)
