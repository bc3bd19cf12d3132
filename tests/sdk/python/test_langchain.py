"""langchain-openai for Python, unchanged, against the /openai/v1 surface."""

import struct
import unittest

from langchain_openai import ChatOpenAI, OpenAIEmbeddings

from harness import API_KEY, Server

MODEL = "tarnwick-llama3"

server = None


def setUpModule():
    global server
    server = Server()


def tearDownModule():
    server.stop()


def float32(values):
    return [struct.unpack("<f", struct.pack("<f", x))[0] for x in values]


class LangChainTest(unittest.TestCase):
    def test_embeddings_query_and_documents(self):
        # Without check_embedding_ctx_length=False the client counts tokens with a tokeniser it
        # downloads and sends token ids, which the server refuses.
        embeddings = OpenAIEmbeddings(
            model="text-embedding-3-small", api_key=API_KEY, base_url=server.base_url,
            check_embedding_ctx_length=False, max_retries=0)
        one = embeddings.embed_query("hello")
        self.assertEqual(len(one), 384)
        self.assertEqual(one, float32(server.float_embedding("hello")))
        docs = embeddings.embed_documents(["hello", "bye", "hello"])
        self.assertEqual(len(docs), 3)
        self.assertEqual(docs[0], one)
        self.assertEqual(docs[2], one)
        self.assertNotEqual(docs[1], one)

    def test_chat_invoke_and_stream(self):
        want = server.engine_answer(
            {"model": MODEL, "messages": [{"role": "user", "content": "Say hello"}]})
        chat = ChatOpenAI(model=MODEL, api_key=API_KEY, base_url=server.base_url, max_retries=0)
        reply = chat.invoke("Say hello")
        self.assertEqual(reply.content, want)
        self.assertEqual(reply.response_metadata["finish_reason"], "stop")
        text = "".join(chunk.content for chunk in chat.stream("Say hello"))
        self.assertEqual(text, want)


if __name__ == "__main__":
    unittest.main()
