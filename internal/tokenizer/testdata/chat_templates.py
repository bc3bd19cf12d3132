#!/usr/bin/env python3
"""Renders chat templates the way a Hugging Face tokenizer's apply_chat_template does (Jinja2,
sandboxed, trim_blocks and lstrip_blocks, the special tokens passed by name) and writes the
expected prompts as a C++ table for chat_template_test.cpp.

    python3 internal/tokenizer/testdata/chat_templates.py > internal/tokenizer/testdata/chat_template_cases.inc

SmolLM2's template is the one in HuggingFaceTB/SmolLM2-135M-Instruct's tokenizer_config.json,
byte for byte. The others are written from their families' published templates. A conversation
that a template rejects (raise_exception) is left out of the table.
"""
import json
import sys

from jinja2.exceptions import TemplateError
from jinja2.sandbox import ImmutableSandboxedEnvironment

TEMPLATES = {
    "smollm2": (
        "{% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}"
        "{{ '<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face"
        "<|im_end|>\n' }}{% endif %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + "
        "'<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}"
        "{% endif %}",
        "<|im_start|>", "<|im_end|>"),
    "qwen2.5": (r"""{%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0]['role'] == 'system' %}
        {{- messages[0]['content'] }}
    {%- else %}
        {{- 'You are Qwen, created by Alibaba Cloud. You are a helpful assistant.' }}
    {%- endif %}
    {{- "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.<|im_end|>\n" }}
{%- else %}
    {%- if messages[0]['role'] == 'system' %}
        {{- '<|im_start|>system\n' + messages[0]['content'] + '<|im_end|>\n' }}
    {%- else %}
        {{- '<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- for message in messages %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) or (message.role == "assistant" and not message.tool_calls) %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>' + '\n' }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
{%- endif %}
""", "", "<|im_end|>"),
    "llama3": (r"""{% set loop_messages = messages %}{% for message in loop_messages %}{% set content = '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' %}{% if loop.index0 == 0 %}{% set content = bos_token + content %}{% endif %}{{ content }}{% endfor %}{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}""",
               "<|begin_of_text|>", "<|eot_id|>"),
    "llama3.1": (r"""{{- bos_token }}
{%- if not date_string is defined %}
    {%- set date_string = "26 Jul 2024" %}
{%- endif %}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content']|trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}
{{- "<|start_header_id|>system<|end_header_id|>\n\n" }}
{{- "Cutting Knowledge Date: December 2023\n" }}
{{- "Today Date: " + date_string + "\n\n" }}
{{- system_message }}
{{- "<|eot_id|>" }}
{%- for message in messages %}
    {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' }}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
""", "<|begin_of_text|>", "<|eot_id|>"),
    "llama2": (r"""{% if messages[0]['role'] == 'system' %}{% set loop_messages = messages[1:] %}{% set system_message = messages[0]['content'] %}{% else %}{% set loop_messages = messages %}{% set system_message = false %}{% endif %}{% for message in loop_messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}{% if loop.index0 == 0 and system_message != false %}{% set content = '<<SYS>>\n' + system_message + '\n<</SYS>>\n\n' + message['content'] %}{% else %}{% set content = message['content'] %}{% endif %}{% if message['role'] == 'user' %}{{ bos_token + '[INST] ' + content.strip() + ' [/INST]' }}{% elif message['role'] == 'assistant' %}{{ ' '  + content.strip() + ' ' + eos_token }}{% endif %}{% endfor %}""",
               "<s>", "</s>"),
    "mistral": (r"""{{ bos_token }}{% for message in messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}{% if message['role'] == 'user' %}{{ '[INST] ' + message['content'] + ' [/INST]' }}{% elif message['role'] == 'assistant' %}{{ message['content'] + eos_token + ' ' }}{% else %}{{ raise_exception('Only user and assistant roles are supported!') }}{% endif %}{% endfor %}""",
                "<s>", "</s>"),
    "gemma": (r"""{{ bos_token }}
{%- if messages[0]['role'] == 'system' -%}
    {%- set first_user_prefix = messages[0]['content'] + '\n\n' -%}
    {%- set loop_messages = messages[1:] -%}
{%- else -%}
    {%- set first_user_prefix = "" -%}
    {%- set loop_messages = messages -%}
{%- endif -%}
{%- for message in loop_messages -%}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}
        {{ raise_exception("Conversation roles must alternate user/assistant/user/assistant/...") }}
    {%- endif -%}
    {%- if (message['role'] == 'assistant') -%}
        {%- set role = "model" -%}
    {%- else -%}
        {%- set role = message['role'] -%}
    {%- endif -%}
    {{ '<start_of_turn>' + role + '\n' + (first_user_prefix if loop.first else "") }}
    {%- if message['content'] is string -%}
        {{ message['content'] | trim }}
    {%- endif -%}
    {{ '<end_of_turn>\n' }}
{%- endfor -%}
{%- if add_generation_prompt -%}
    {{'<start_of_turn>model\n'}}
{%- endif -%}
""", "<bos>", "<eos>"),
    "phi3": (r"""{% for message in messages %}{% if message['role'] == 'system' %}{{'<|system|>\n' + message['content'] + '<|end|>\n'}}{% elif message['role'] == 'user' %}{{'<|user|>\n' + message['content'] + '<|end|>\n'}}{% elif message['role'] == 'assistant' %}{{'<|assistant|>\n' + message['content'] + '<|end|>\n'}}{% endif %}{% endfor %}{% if add_generation_prompt %}{{ '<|assistant|>\n' }}{% else %}{{ eos_token }}{% endif %}""",
             "<s>", "<|endoftext|>"),
    "phi3.5": (r"""{% for message in messages %}{% if message['role'] == 'system' and message['content'] %}{{'<|system|>\n' + message['content'] + '<|end|>\n'}}{% elif message['role'] == 'user' %}{{'<|user|>\n' + message['content'] + '<|end|>\n'}}{% elif message['role'] == 'assistant' %}{{'<|assistant|>\n' + message['content'] + '<|end|>\n'}}{% endif %}{% endfor %}{% if add_generation_prompt %}{{ '<|assistant|>\n' }}{% else %}{{ eos_token }}{% endif %}""",
               "<s>", "<|endoftext|>"),
    "zephyr": ("{% for message in messages %}\n{% if message['role'] == 'user' %}\n{{ '<|user|>\\n' + message['content'] + eos_token }}\n{% elif message['role'] == 'system' %}\n{{ '<|system|>\\n' + message['content'] + eos_token }}\n{% elif message['role'] == 'assistant' %}\n{{ '<|assistant|>\\n'  + message['content'] + eos_token }}\n{% endif %}\n{% if loop.last and add_generation_prompt %}\n{{ '<|assistant|>' }}\n{% endif %}\n{% endfor %}",
               "<s>", "</s>"),
}

DEFAULT_SYSTEM = {
    "smollm2": "You are a helpful AI assistant named SmolLM, trained by Hugging Face",
    "qwen2.5": "You are Qwen, created by Alibaba Cloud. You are a helpful assistant.",
}

CONVERSATIONS = {
    "one_user": [("user", "Hello!")],
    "system_and_turns": [("system", "You are terse."), ("user", "What is 2+2?"),
                         ("assistant", " 4 \n"), ("user", "And 3+3?")],
    "spaces_and_unicode": [("user", "\u3000 h\u00e9llo \U0001F600\n\n"), ("assistant", "\u00a0ok\t"),
                           ("user", "  code:\n    x = 1\n")],
    "empty_system": [("system", ""), ("user", "Hi")],
}


def render(source, bos, eos, messages, add_generation_prompt):
    def raise_exception(message):
        raise TemplateError(message)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
    env.globals["raise_exception"] = raise_exception
    tmpl = env.from_string(source)
    return tmpl.render(messages=[{"role": r, "content": c} for r, c in messages],
                       add_generation_prompt=add_generation_prompt, bos_token=bos,
                       eos_token=eos, tools=None)


def cpp_string(s):
    out = '"'
    for b in s.encode("utf-8"):
        c = chr(b)
        if c == "\\":
            out += "\\\\"
        elif c == '"':
            out += '\\"'
        elif c == "\n":
            out += "\\n"
        elif c == "\t":
            out += "\\t"
        elif 0x20 <= b < 0x7F:
            out += c
        else:
            out += '\\x%02x""' % b
    return out + '"'


def main():
    w = sys.stdout.write
    w("// Generated by chat_templates.py: do not edit.\n")
    w("// Template sources: name, Jinja text, BOS text, EOS text, default system text.\n")
    w("inline const TemplateSource kTemplates[] = {\n")
    for name, (src, bos, eos) in TEMPLATES.items():
        default = DEFAULT_SYSTEM.get(name)
        w("    {%s, %s, %s, %s, %s},\n" % (cpp_string(name), cpp_string(src), cpp_string(bos),
                                            cpp_string(eos),
                                            "std::nullopt" if default is None else cpp_string(default)))
    w("};\n\n")
    w("// Conversations: name, turns.\n")
    w("inline const ConversationSource kConversations[] = {\n")
    for conv, messages in CONVERSATIONS.items():
        turns = ", ".join("{%s, %s}" % (cpp_string(r), cpp_string(c)) for r, c in messages)
        w("    {%s, {%s}},\n" % (cpp_string(conv), turns))
    w("};\n\n")
    w("// Rendered prompts: template, conversation, generation prompt, whether the turns lack\n"
      "// the system turn that the caller adds from DefaultSystem(), expected text.\n")
    w("inline const RenderedCase kRendered[] = {\n")
    for name, (src, bos, eos) in TEMPLATES.items():
        for conv, messages in CONVERSATIONS.items():
            # Where the template writes its own system turn, the caller passes it in.
            prepend = name in DEFAULT_SYSTEM and messages[0][0] != "system"
            for gen in (True, False):
                try:
                    text = render(src, bos, eos, messages, gen)
                except TemplateError:
                    continue
                w("    {%s, %s, %s, %s, %s},\n" % (cpp_string(name), cpp_string(conv),
                                                   "true" if gen else "false",
                                                   "true" if prepend else "false", cpp_string(text)))
    w("};\n")


if __name__ == "__main__":
    main()
