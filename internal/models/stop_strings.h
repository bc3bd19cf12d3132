#pragma once
// Cutting a generated reply at its stop strings while it streams.
//
// Generated text arrives piece by piece. Push() returns the part that is now known not to belong
// to a stop string: a tail that could still grow into one is held back until the next pieces
// decide it. A stop string is complete when its last byte arrives; the first one to complete
// (the longest, when several complete on the same byte) ends the reply, and neither it nor
// anything after it is ever returned. So the concatenation of everything returned is the plain
// reply cut before that stop string, however the text was split into pieces: a stream and a
// plain reply built with this filter hold the same text.
//
// Pieces are whole UTF-8 characters, and so is every returned text: a cut never falls inside a
// character. Empty stop strings are ignored. Work per byte is linear in the number of stop
// strings (a Knuth–Morris–Pratt automaton per stop string), and the text held back is shorter
// than the longest stop string plus one character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::models {

class StopStringFilter {
 public:
  explicit StopStringFilter(std::vector<std::string> stops);

  // Feeds the next piece; returns the text released by it. After stopped(), returns "".
  std::string Push(std::string_view text);
  // The end of generation: returns the text still held back (none once stopped()).
  std::string Flush();
  // Whether a stop string has completed.
  bool stopped() const { return stopped_; }

 private:
  struct Stop {
    std::string text;
    std::vector<size_t> failure;  // KMP: failure[i] = longest proper border of text[0..i]
    size_t matched = 0;           // length of the longest prefix of text ending the input
  };

  std::vector<Stop> stops_;
  std::string held_;  // input received but not yet released
  bool stopped_ = false;
};

}  // namespace tw::models
