-- s = (s * 31 + i) mod 1000003 for i = 1..n; prints the checksum and the
-- seconds of CPU time the loop took.
local n = tonumber(arg[1]) or 10000000
local t0 = os.clock()
local s = 0
for i = 1, n do
  s = (s * 31 + i) % 1000003
end
local t1 = os.clock()
print(s, t1 - t0)
