// Template patterns: an opener, then the shortest run of at least one character that holds
// no line feed, then a closer. Matches are found from left to right and never overlap, which
// is what the regular expressions "\${(.+?)}", "{{(.+?)}}", "{#(.+?)#}" and "<js>(.+?)</js>"
// find; a scanner does it without a regular-expression engine.
//
// Patterns are immutable constants; FindAll may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandrel::flow {

class Pattern {
 public:
  // One match: the whole match text and its inner text (without opener and closer). Both
  // point into the searched text.
  struct Match {
    std::string_view text;
    std::string_view inner;
  };

  constexpr Pattern(std::string_view opener, std::string_view closer)
      : opener_(opener), closer_(closer) {}

  // Every match in `text`, from left to right.
  std::vector<Match> FindAll(std::string_view text) const;

 private:
  std::string_view opener_;
  std::string_view closer_;
};

// The variable forms ${path} and {{path}}, and the script forms {#expression#} and
// <js>expression</js>.
inline constexpr Pattern Reg{"${", "}"};
inline constexpr Pattern RegTemplate{"{{", "}}"};
inline constexpr Pattern RegScripts{"{#", "#}"};
inline constexpr Pattern RegJS{"<js>", "</js>"};

// The distinct inner texts that two patterns find in one text, in order of first
// appearance, each with the distinct match texts that produced it (so "${a}" and "{{a}}" are
// one group with two match texts).
struct TemplateGroup {
  std::string_view inner;
  std::vector<std::string_view> matches;
};
std::vector<TemplateGroup> CollectTemplates(std::string_view text, const Pattern& first,
                                            const Pattern& second);

// `s` with every occurrence of `from` (non-empty) replaced by `to`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace vandrel::flow
