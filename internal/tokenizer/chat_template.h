#pragma once
// Chat templates: the prompt text of a conversation, in the form the model was trained on.
//
// A model file carries its chat template as Jinja source. Rather than run Jinja, the template is
// recognised by the markers of its family and the family's layout is written natively, byte for
// byte as the template renders it (with the trim_blocks / lstrip_blocks settings that chat
// templates are rendered with). Families:
//   chatml   <|im_start|>role\n...<|im_end|>\n          (SmolLM2, Qwen2 / 2.5, many others)
//   llama3   <|start_header_id|>role<|end_header_id|>\n\n...<|eot_id|>
//   llama2   <s>[INST] <<SYS>>\n...\n<</SYS>>\n\n... [/INST] ... </s>
//   mistral  <s>[INST] ... [/INST]...</s>
//   gemma    <start_of_turn>user\n...<end_of_turn>\n, the assistant's role written "model"
//   phi3     <|user|>\n...<|end|>\n
//   zephyr   <|user|>\n...</s>\n                          (Zephyr, TinyLlama's chat model)
// Empty or unrecognised template text gets ChatML; recognized() is then false, and the caller
// logs that once per model.
//
// The system turn. The caller chooses the system text (the request's, else the manifest's, else
// DefaultSystem()) and passes it as the first turn, role "system". Format() never inserts one by
// itself, so the default of a template such as SmolLM2's is written only when the caller passes
// it. Families without a system role (llama2, mistral, gemma) fold the first system turn into the
// first user turn the way their templates do; a later system turn, or a turn of any role the
// family does not know, is written as a user turn (the reference templates reject such
// conversations outright), and a conversation of a system turn alone is written as one user turn
// holding the system text (the reference templates drop it).
//
// BOS. Where the family's template writes the BOS token (llama3, llama2, mistral, gemma, and phi3
// templates that name bos_token), Format() writes `bosText` at that place. The caller therefore
// tokenises Format()'s output with special tokens recognised in the text and never adds a BOS
// token of its own, whatever the model file says about adding BOS: that setting is for raw
// prompts (the legacy completions route), which are not templated.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::tokenizer {

struct ChatTurn {
  std::string role;  // "system", "user", "assistant"
  std::string content;
};

class ChatTemplate {
 public:
  enum class Family { ChatML, Llama3, Llama2, Mistral, Gemma, Phi3, Zephyr };

  // Recognises the family from the Jinja text's markers. `bosText` and `eosText` are the texts
  // of the model's BOS and EOS tokens (either may be empty).
  static ChatTemplate FromText(std::string_view jinja, std::string bosText, std::string eosText);

  // The prompt text of `turns`. With `addGenerationPrompt`, ends with the opening of the
  // assistant's turn where the family has one.
  std::string Format(std::span<const ChatTurn> turns, bool addGenerationPrompt) const;

  // The fixed system text the template writes when the messages hold no system turn, read from
  // the template source (SmolLM2's "You are a helpful AI assistant named SmolLM, ..."); nullopt
  // when it writes none.
  std::optional<std::string> DefaultSystem() const { return defaultSystem_; }

  // The texts of the tokens that end the assistant's turn: the family's end-of-turn marker and
  // the EOS text, without duplicates or empty texts. Generation stops at a token whose text is
  // one of them, and that text is not part of the reply.
  std::vector<std::string> StopTexts() const;

  Family family() const { return family_; }
  // "chatml", "llama3", "llama2", "mistral", "gemma", "phi3", "zephyr".
  std::string_view FamilyName() const;
  // False when the template was empty or not recognised and ChatML is used in its place.
  bool recognized() const { return recognized_; }

  // The date that templates printing today's date use (Llama 3.1 / 3.2 write "Today Date: 26 Jul
  // 2024" in their system header), in the templates' "%d %b %Y" form. By default it is the
  // template's own fixed date where it has one, else the current UTC date.
  void SetToday(std::string date) { today_ = std::move(date); }

 private:
  ChatTemplate() = default;

  std::string FormatChatML(std::span<const ChatTurn> turns, bool addGenerationPrompt) const;
  std::string FormatLlama3(std::span<const ChatTurn> turns, bool addGenerationPrompt) const;
  std::string FormatInst(std::span<const ChatTurn> turns) const;
  std::string FormatGemma(std::span<const ChatTurn> turns, bool addGenerationPrompt) const;
  std::string FormatPhi3(std::span<const ChatTurn> turns, bool addGenerationPrompt) const;
  std::string FormatZephyr(std::span<const ChatTurn> turns, bool addGenerationPrompt) const;

  Family family_ = Family::ChatML;
  bool recognized_ = false;
  std::string bos_;
  std::string eos_;
  std::optional<std::string> defaultSystem_;
  // llama3 with the Llama 3.1 system header: "Cutting Knowledge Date: ...\n" then
  // "Today Date: <today>\n\n" before the system text, written even without a system turn.
  bool knowledgeHeader_ = false;
  std::string knowledgeLine_;
  std::string today_;
  // mistral: the text after an assistant turn's EOS (" " in v0.1's template, "" in v0.2's).
  std::string mistralAfterEos_;
  // phi3: whether the template starts with the BOS text, and whether it skips an empty system
  // turn (Phi-3.5's does).
  bool phi3Bos_ = false;
  bool phi3SkipEmptySystem_ = false;
};

}  // namespace tw::tokenizer
