-- A different prompt on every request, so each one takes a slot and runs the driver.
local counter = 0
local salt = 0
init = function(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
  salt = math.random(1, 1000000000)
end
request = function()
  counter = counter + 1
  local body = string.format('{"model":"tarnwick-llama3","prompt":"unique prompt %d-%d"}', salt, counter)
  return wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end
