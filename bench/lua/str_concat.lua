-- t = "k" .. (i mod 1000) .. "v" and total += #t for i = 1..n.
local n = tonumber(arg[1]) or 1000000
local t0 = os.clock()
local total = 0
for i = 1, n do
  local t = "k" .. (i % 1000) .. "v"
  total = total + #t
end
local t1 = os.clock()
print(total, t1 - t0)
