"""The official openai package for Python, unchanged, against the /openai/v1 surface."""

import base64
import math
import struct
import unittest

import openai

from harness import API_KEY, Server

MODEL = "tarnwick-llama3"
MESSAGES = [
    {"role": "system", "content": "Answer briefly."},
    {"role": "user", "content": "Say hello"},
]

server = None


def setUpModule():
    global server
    server = Server()


def tearDownModule():
    server.stop()


def client(key=API_KEY):
    return openai.OpenAI(base_url=server.base_url, api_key=key, max_retries=0)


def float32(values):
    return [struct.unpack("<f", struct.pack("<f", x))[0] for x in values]


class OpenAIClientTest(unittest.TestCase):
    def assertUnitVector(self, v):
        self.assertEqual(len(v), 384)
        self.assertAlmostEqual(math.sqrt(sum(x * x for x in v)), 1.0, places=5)

    def test_models_list_and_retrieve(self):
        ids = [m.id for m in client().models.list()]
        self.assertIn(MODEL, ids)
        one = client().models.retrieve(MODEL)
        self.assertEqual((one.id, one.object, one.owned_by), (MODEL, "model", "tarnwick"))

    def test_chat_completion(self):
        want = server.engine_answer({"model": MODEL, "messages": MESSAGES})
        r = client().chat.completions.create(model=MODEL, messages=MESSAGES)
        self.assertEqual(r.object, "chat.completion")
        self.assertEqual(r.model, MODEL)
        self.assertEqual(r.choices[0].message.role, "assistant")
        self.assertEqual(r.choices[0].message.content, want)
        self.assertEqual(r.choices[0].finish_reason, "stop")
        self.assertGreater(r.usage.completion_tokens, 0)
        self.assertGreaterEqual(r.usage.total_tokens, r.usage.prompt_tokens)

    def test_streamed_chat_completion(self):
        want = server.engine_answer({"model": MODEL, "messages": MESSAGES})
        stream = client().chat.completions.create(
            model=MODEL, messages=MESSAGES, stream=True, stream_options={"include_usage": True})
        text, finish, usage, pieces = "", None, None, 0
        for chunk in stream:
            self.assertEqual(chunk.object, "chat.completion.chunk")
            self.assertEqual(chunk.model, MODEL)
            if chunk.usage:
                usage = chunk.usage
            if not chunk.choices:
                continue
            if chunk.choices[0].delta.content:
                pieces += 1
                text += chunk.choices[0].delta.content
            finish = chunk.choices[0].finish_reason or finish
        self.assertEqual(text, want)
        self.assertGreater(pieces, 1, "the reply came in one piece")
        self.assertEqual(finish, "stop")
        self.assertIsNotNone(usage)
        self.assertGreater(usage.completion_tokens, 0)

    def test_embeddings_float_and_base64(self):
        floats = server.float_embedding("hello")
        self.assertUnitVector(floats)
        # Asked for floats: the floats as the server writes them.
        r = client().embeddings.create(model="m", input="hello", encoding_format="float")
        self.assertEqual(r.data[0].embedding, floats)
        self.assertEqual(r.usage.prompt_tokens, 1)
        # Asked for base64: little-endian float32 values.
        r = client().embeddings.create(model="m", input="hello", encoding_format="base64")
        raw = base64.b64decode(r.data[0].embedding)
        self.assertEqual(len(raw), 384 * 4)
        self.assertEqual(list(struct.unpack("<384f", raw)), float32(floats))
        # The default: the client asks for base64 and decodes it itself.
        r = client().embeddings.create(model="m", input=["hello", "bye"])
        self.assertEqual([d.index for d in r.data], [0, 1])
        self.assertEqual(r.data[0].embedding, float32(floats))
        self.assertNotEqual(r.data[1].embedding, r.data[0].embedding)

    def test_errors_read_as_the_clients_error_types(self):
        with self.assertRaises(openai.AuthenticationError) as e:
            client("wrong").models.list()
        self.assertEqual(e.exception.status_code, 401)
        with self.assertRaises(openai.NotFoundError) as e:
            client().chat.completions.create(model="gpt-9", messages=MESSAGES)
        self.assertEqual(e.exception.code, "model_not_found")
        self.assertIn("gpt-9", e.exception.message)
        with self.assertRaises(openai.BadRequestError) as e:
            client().embeddings.create(model="m", input=[[1, 2, 3]])
        self.assertEqual(e.exception.status_code, 400)


if __name__ == "__main__":
    unittest.main()
