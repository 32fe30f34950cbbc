#include "flow/pattern.h"

#include <algorithm>

namespace vandrel::flow {

std::vector<Pattern::Match> Pattern::FindAll(std::string_view text) const {
  std::vector<Match> out;
  constexpr size_t npos = std::string_view::npos;
  // The first closer and the first line feed at or after some earlier position. Candidate
  // openers only move right, so a remembered position stays the answer until the search
  // start passes it; this keeps the scan linear even for texts full of openers.
  size_t closer = 0, closer_from = npos;
  size_t feed = 0, feed_from = npos;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find(opener_, pos);
    if (open == npos) break;
    const size_t inner = open + opener_.size();
    // The inner text holds at least one character, so the closer starts one byte later at
    // the earliest. Closers are ASCII, so they never start inside a multi-byte character.
    const size_t from = inner + 1;
    if (from > text.size()) break;
    if (closer_from == npos || closer_from > from || (closer != npos && closer < from)) {
      closer = text.find(closer_, from);
      closer_from = from;
    }
    if (closer == npos) break;  // no later opener can be closed either
    if (feed_from == npos || feed_from > inner || (feed != npos && feed < inner)) {
      feed = text.find('\n', inner);
      feed_from = inner;
    }
    if (feed != npos && feed < closer) {
      pos = open + 1;
      continue;
    }
    const size_t end = closer + closer_.size();
    out.push_back({text.substr(open, end - open), text.substr(inner, closer - inner)});
    pos = end;
  }
  return out;
}

std::vector<TemplateGroup> CollectTemplates(std::string_view text, const Pattern& first,
                                            const Pattern& second) {
  std::vector<TemplateGroup> groups;
  for (const Pattern* p : {&first, &second}) {
    for (const Pattern::Match& m : p->FindAll(text)) {
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const TemplateGroup& x) { return x.inner == m.inner; });
      if (g == groups.end()) {
        groups.push_back({m.inner, {m.text}});
      } else if (std::find(g->matches.begin(), g->matches.end(), m.text) == g->matches.end()) {
        g->matches.push_back(m.text);
      }
    }
  }
  return groups;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

}  // namespace vandrel::flow
