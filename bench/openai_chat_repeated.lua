-- The request of chat_repeated.lua through the OpenAI-compatible surface: after the first request
-- every reply comes from the response cache, so what differs is the surface's own cost.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"tarnwick-llama3","messages":[{"role":"user","content":"Explain Quantum Computing in simple terms."}]}'
