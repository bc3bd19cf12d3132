"""Starts the built tw-server on a free port of 127.0.0.1 with a temporary HOME and one API key,
for the Python client-library tests. stop() kills the server and removes its HOME."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

API_KEY = "sdk-test-key"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self):
        binary = os.environ.get("TW_SERVER_BINARY")
        if not binary:
            raise RuntimeError("TW_SERVER_BINARY is not set")
        self.home = tempfile.mkdtemp(prefix="tw-sdk-py-")
        port = _free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_") and k != "HOME"}
        env.update(HOME=self.home, TW_HOST="127.0.0.1", TW_PORT=str(port), TW_API_KEYS=API_KEY)
        self.process = subprocess.Popen(
            [binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.origin = f"http://127.0.0.1:{port}"
        self.base_url = f"{self.origin}/openai/v1"
        try:
            self._wait_ready()
        except Exception:
            self.stop()
            raise

    def _wait_ready(self):
        # The listening line comes before the socket is bound: the first attempts may be refused.
        for _ in range(200):
            if self.process.poll() is not None:
                raise RuntimeError(
                    f"tw-server exited ({self.process.returncode}): {self.process.stderr.read()}")
            try:
                with urllib.request.urlopen(f"{self.origin}/health", timeout=1) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError):
                pass
            time.sleep(0.05)
        raise RuntimeError(f"server at {self.origin} did not answer")

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def post(self, path, body):
        """POSTs JSON to `path` of the server with the key; returns the decoded reply."""
        req = urllib.request.Request(
            self.origin + path, data=json.dumps(body).encode(), method="POST",
            headers={"Authorization": f"Bearer {API_KEY}", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def engine_answer(self, body):
        """The engine's own answer for a chat request, through this server's /v1 route."""
        return self.post("/v1/chat/completions", body)["choice"]["content"]

    def float_embedding(self, text):
        """The float form of an embedding, through the OpenAI surface without a client library."""
        reply = self.post("/openai/v1/embeddings",
                          {"model": "any", "input": text, "encoding_format": "float"})
        return reply["data"][0]["embedding"]
