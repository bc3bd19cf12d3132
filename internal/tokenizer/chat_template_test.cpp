#include "internal/tokenizer/chat_template.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tw::tokenizer {
namespace {

struct TemplateSource {
  const char* name;
  const char* jinja;
  const char* bos;
  const char* eos;
  std::optional<std::string> defaultSystem;
};

struct ConversationSource {
  const char* name;
  std::vector<ChatTurn> turns;
};

struct RenderedCase {
  const char* templateName;
  const char* conversation;
  bool addGenerationPrompt;
  bool prependDefaultSystem;  // the turns lack a system turn; the caller adds DefaultSystem()
  const char* expected;
};

// The templates, conversations and prompts as Jinja2 renders them with the settings chat
// templates are rendered with (testdata/chat_templates.py).
#include "internal/tokenizer/testdata/chat_template_cases.inc"

const TemplateSource& Source(std::string_view name) {
  for (const TemplateSource& t : kTemplates) {
    if (name == t.name) return t;
  }
  ADD_FAILURE() << "no template " << name;
  return kTemplates[0];
}

ChatTemplate Load(std::string_view name) {
  const TemplateSource& t = Source(name);
  return ChatTemplate::FromText(t.jinja, t.bos, t.eos);
}

TEST(ChatTemplateTest, FormatsAsTheTemplateRenders) {
  for (const RenderedCase& c : kRendered) {
    SCOPED_TRACE(std::string(c.templateName) + " / " + c.conversation +
                 (c.addGenerationPrompt ? " / generation prompt" : ""));
    const ChatTemplate tmpl = Load(c.templateName);
    std::vector<ChatTurn> turns;
    for (const ConversationSource& conv : kConversations) {
      if (std::strcmp(conv.name, c.conversation) == 0) turns = conv.turns;
    }
    ASSERT_FALSE(turns.empty());
    if (c.prependDefaultSystem) {
      ASSERT_TRUE(tmpl.DefaultSystem().has_value());
      turns.insert(turns.begin(), ChatTurn{"system", *tmpl.DefaultSystem()});
    }
    EXPECT_EQ(tmpl.Format(turns, c.addGenerationPrompt), c.expected);
  }
}

TEST(ChatTemplateTest, RecognisesTheFamilyAndItsDefaultSystem) {
  struct Case {
    const char* templateName;
    const char* family;
    std::vector<std::string> stops;
  };
  const Case cases[] = {
      {"smollm2", "chatml", {"<|im_end|>"}},
      {"qwen2.5", "chatml", {"<|im_end|>"}},
      {"llama3", "llama3", {"<|eot_id|>"}},
      {"llama3.1", "llama3", {"<|eot_id|>"}},
      {"llama2", "llama2", {"</s>"}},
      {"mistral", "mistral", {"</s>"}},
      {"gemma", "gemma", {"<end_of_turn>", "<eos>"}},
      {"phi3", "phi3", {"<|end|>", "<|endoftext|>"}},
      {"phi3.5", "phi3", {"<|end|>", "<|endoftext|>"}},
      {"zephyr", "zephyr", {"</s>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templateName);
    const ChatTemplate tmpl = Load(c.templateName);
    EXPECT_TRUE(tmpl.recognized());
    EXPECT_EQ(tmpl.FamilyName(), c.family);
    EXPECT_EQ(tmpl.DefaultSystem(), Source(c.templateName).defaultSystem);
    EXPECT_EQ(tmpl.StopTexts(), c.stops);
  }
}

TEST(ChatTemplateTest, EmptyOrUnknownTemplateIsChatML) {
  for (const char* jinja : {"", "{% for m in messages %}{{ m['content'] }}\n{% endfor %}"}) {
    SCOPED_TRACE(jinja);
    const ChatTemplate tmpl = ChatTemplate::FromText(jinja, "<s>", "</s>");
    EXPECT_FALSE(tmpl.recognized());
    EXPECT_EQ(tmpl.FamilyName(), "chatml");
    EXPECT_EQ(tmpl.DefaultSystem(), std::nullopt);
    EXPECT_EQ(tmpl.StopTexts(), (std::vector<std::string>{"<|im_end|>", "</s>"}));
    const std::vector<ChatTurn> turns = {{"system", "S"}, {"user", "U"}};
    EXPECT_EQ(tmpl.Format(turns, true),
              "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n"
              "<|im_start|>assistant\n");
  }
}

// The default system text is read from the template's string constants, escapes decoded and
// constants joined by `+`; a system header whose text comes from the messages is no default.
TEST(ChatTemplateTest, DefaultSystemFromTheTemplateSource) {
  struct Case {
    const char* jinja;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({{ '<|im_start|>system\nYou\'re "kind"\t\u00e9<|im_end|>\n' }})",
       "You're \"kind\"\t\xc3\xa9"},
      {R"({{ "<|im_start|>system\n" + "Be brief." + '<|im_end|>\n' }})", "Be brief."},
      {R"({{ '<|im_start|>system\n' + messages[0]['content'] + '<|im_end|>\n' }})", std::nullopt},
      {R"({# '<|im_start|>system\nIn a comment<|im_end|>' #}{{ '<|im_start|>' }})", std::nullopt},
      {R"(<|im_start|>system\nOutside a tag<|im_end|>)", std::nullopt},
      {R"({{ '<|im_start|>system\nunterminated)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jinja);
    const ChatTemplate tmpl = ChatTemplate::FromText(c.jinja, "", "");
    EXPECT_EQ(tmpl.FamilyName(), "chatml");
    EXPECT_EQ(tmpl.DefaultSystem(), c.expected);
  }
}

// Conversations the reference templates reject are still formatted: a system turn is folded
// into the first user turn, other roles are written as user turns, and a system turn alone still
// reaches the prompt.
TEST(ChatTemplateTest, ConversationsTheTemplatesReject) {
  struct Case {
    const char* templateName;
    std::vector<ChatTurn> turns;
    const char* expected;
  };
  const Case cases[] = {
      {"mistral",
       {{"system", "Be brief."}, {"user", "Hi"}, {"assistant", "Hello"}, {"user", "Bye"}},
       "<s>[INST] Be brief.\n\nHi [/INST]Hello</s> [INST] Bye [/INST]"},
      {"mistral", {{"system", "S"}}, "<s>[INST] S\n\n [/INST]"},
      {"llama2", {{"system", "S"}}, "<s>[INST] <<SYS>>\nS\n<</SYS>> [/INST]"},
      {"llama2",
       {{"user", "a"}, {"system", "late"}, {"tool", "t"}},
       "<s>[INST] a [/INST]<s>[INST] late [/INST]<s>[INST] t [/INST]"},
      {"gemma", {{"system", "S"}}, "<bos><start_of_turn>user\nS\n\n<end_of_turn>\n"},
      {"gemma",
       {{"user", "a"}, {"system", "late"}},
       "<bos><start_of_turn>user\na<end_of_turn>\n<start_of_turn>user\nlate<end_of_turn>\n"},
      {"phi3", {{"tool", "t"}}, "<|user|>\nt<|end|>\n<|endoftext|>"},
      {"zephyr", {{"tool", "t"}}, "<|user|>\nt</s>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templateName);
    EXPECT_EQ(Load(c.templateName).Format(c.turns, false), c.expected);
  }
}

TEST(ChatTemplateTest, EmptyConversation) {
  struct Case {
    const char* templateName;
    const char* expected;
  };
  // As the templates render an empty message list with a generation prompt (llama2's and gemma's
  // fail on one).
  const Case cases[] = {
      {"smollm2", "<|im_start|>assistant\n"},
      {"llama3", "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"llama2", ""},
      {"mistral", "<s>"},
      {"gemma", "<bos><start_of_turn>model\n"},
      {"phi3", "<|assistant|>\n"},
      {"zephyr", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templateName);
    EXPECT_EQ(Load(c.templateName).Format({}, true), c.expected);
  }
}

// Llama 3.2's template prints today's date (strftime_now) where Llama 3.1's prints a fixed one.
TEST(ChatTemplateTest, TodayDateInTheSystemHeader) {
  const std::string jinja =
      R"({{- bos_token }}{%- if strftime_now is defined %}{%- set date_string = strftime_now("%d %b %Y") %})"
      R"({%- else %}{%- set date_string = "26 Jul 2024" %}{%- endif %})"
      R"({{- "<|start_header_id|>system<|end_header_id|>\n\n" }}{{- "Cutting Knowledge Date: December 2023\n" }})"
      R"({{- "Today Date: " + date_string + "\n\n" }})";
  ChatTemplate tmpl = ChatTemplate::FromText(jinja, "<|begin_of_text|>", "<|eot_id|>");
  const std::vector<ChatTurn> turns = {{"system", " S "}, {"user", "U"}};
  const std::string today = tmpl.Format(turns, false);
  // "Today Date: DD Mon YYYY\n\n"
  const size_t at = today.find("Today Date: ");
  ASSERT_NE(at, std::string::npos);
  const std::string date = today.substr(at + 12, 11);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[0])) && date[2] == ' ' && date[6] == ' ')
      << date;
  EXPECT_EQ(today.substr(at + 23, 2), "\n\n");

  tmpl.SetToday("05 Mar 2026");
  EXPECT_EQ(
      tmpl.Format(turns, false),
      "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nCutting Knowledge Date: "
      "December 2023\nToday Date: 05 Mar 2026\n\nS<|eot_id|><|start_header_id|>user<|end_"
      "header_id|>\n\nU<|eot_id|>");
}

}  // namespace
}  // namespace tw::tokenizer
