-- The same prompt every time: after the first request every reply comes from the response cache.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"tarnwick-llama3","messages":[{"role":"user","content":"Explain Quantum Computing in simple terms."}]}'
