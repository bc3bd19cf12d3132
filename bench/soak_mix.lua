-- The soak's mixed load: each request is the next one of a fixed cycle of chats (new session ids
-- and unique prompts, repeated prompts from the cache, streamed replies), embeddings of varying
-- length, probes and catalogue reads. `delay` paces each connection so the load stays moderate
-- on a shared machine.
local counter = 0
local salt = 0
local pace_ms = tonumber(os.getenv("SOAK_PACE_MS") or "5")
local json = { ["Content-Type"] = "application/json" }

init = function(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
  salt = math.random(1, 1000000000)
end

local cycle = {
  function(n)  -- a new conversation: new session id, unique prompt
    return wrk.format("POST", "/v1/chat/completions", json, string.format(
      '{"model":"tarnwick-llama3","session_id":"soak-%d-%d","messages":[{"role":"user","content":"question %d about caching"}]}',
      salt, n, n))
  end,
  function(n)  -- the same prompt every time: a cache hit
    return wrk.format("POST", "/v1/chat/completions", json,
      '{"model":"tarnwick-llama3","messages":[{"role":"user","content":"Explain Quantum Computing in simple terms."}]}')
  end,
  function(n)  -- a streamed reply
    return wrk.format("POST", "/v1/chat/completions", json,
      '{"model":"tarnwick-llama3","prompt":"hello there","stream":true}')
  end,
  function(n)  -- embeddings of a length that varies
    return wrk.format("POST", "/v1/embeddings", json, string.format(
      '{"model":"tarnwick-embed","input":"%s"}', string.rep("w", n % 700)))
  end,
  function(n) return wrk.format("GET", "/health") end,
  function(n)  -- a follow-up in a conversation that goes on (bounded set of sessions)
    return wrk.format("POST", "/v1/run", json, string.format(
      '{"model":"tarnwick-llama3","session_id":"soak-kept-%d","prompt":"follow-up %d"}',
      n % 32, n))
  end,
  function(n) return wrk.format("GET", "/metrics") end,
  function(n) return wrk.format("GET", "/api/status") end,
  function(n) return wrk.format("GET", "/v1/models") end,
  function(n) return wrk.format("GET", "/api/models") end,
}

request = function()
  counter = counter + 1
  return cycle[(counter % #cycle) + 1](counter)
end

delay = function()
  return pace_ms
end
