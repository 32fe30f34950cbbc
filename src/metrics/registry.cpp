/*
 * Turns recorded metrics into exposition text and makes the families and children that hold them.
 * The Add calls check a name, build a family and hand back a pointer to it; With finds or creates
 * a child, which callers then record on through atomics. Registry::Render walks the families under
 * the registry's mutex, and they append their header and samples to one shared string. Children
 * are published with a release store and found with acquire loads, so lookups and rendering take
 * no family lock.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

namespace vandrel::metrics {
namespace {

// Declared without a body, so a Family of another metric type does not build until it gets a
// specialization here.
template <class M>
constexpr std::string_view TypeName();
template <>
constexpr std::string_view TypeName<Counter>() {
  return "counter";
}
template <>
constexpr std::string_view TypeName<Gauge>() {
  return "gauge";
}
template <>
constexpr std::string_view TypeName<Histogram>() {
  return "histogram";
}

// Written once per family, before its samples, and also for a family that has no children yet.
void AppendHeader(std::string& out, const std::string& name, const std::string& help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += EscapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `{a="x",b="y"}`, with `extra` (already formatted, like `le="0.5"`) last; nothing at all
// when there are no labels.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra = {}) {
  if (names.empty() && extra.empty()) return;
  out += '{';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // Indexing `values` by the position of the name is in range because With resizes a child's
    // values to the number of label names.
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  if (!extra.empty()) {
    if (!names.empty()) out += ',';
    out += extra;
  }
  out += '}';
}

// For example, name "x", suffix "_bucket", label a="1", extra le="0.5" and value "3" give
// `x_bucket{a="1",le="0.5"} 3`.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& label_names,
                  const std::vector<std::string>& values, std::string_view value,
                  std::string_view extra = {}) {
  out += name;
  out += suffix;
  AppendLabels(out, label_names, values, extra);
  out += ' ';
  out += value;
  out += '\n';
}

// Has no children: the value is computed while rendering. Registry::Render holds the registry's
// mutex at that moment, so `read_` must not add to or render the same registry, or it would
// deadlock.
class GaugeFuncFamily final : public internal::FamilyBase {
 public:
  GaugeFuncFamily(std::string name, std::string help, std::function<double()> read)
      : FamilyBase(std::move(name), std::move(help), {}), read_(std::move(read)) {}
  void Render(std::string& out) const override {
    AppendHeader(out, name_, help_, "gauge");
    AppendSample(out, name_, "", {}, {}, FormatValue(read_()));
  }

 private:
  const std::function<double()> read_;
};

}  // namespace

// ---- Histogram ----

Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(*bounds), buckets_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// Upper bounds are inclusive, since the scan stops at the first bound that is not below `v`. With
// bounds {0.1, 0.5, 1}, 0.5 lands in slot 1 and 2.0 passes all three into slot 3, the +Inf bucket.
void Histogram::Observe(double v) {
  // Buckets are few (a dozen or so): a linear scan beats a binary search here.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Slots hold separate counts and are summed up here, which keeps Observe to a single bucket
// increment. Slots {2, 0, 3} become {2, 2, 5}, and the last entry is the total.
Histogram::Snapshot Histogram::Take() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// ---- Family ----

template <class M>
Family<M>::~Family() {
  // Takes no lock, so no thread may still be using the family or its children. Deleting a node
  // frees its metric too, which ends the life of references that With returned.
  Node* n = head_.load(std::memory_order_acquire);
  while (n != nullptr) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

// Needs no lock because a node's values and `next` are set before it is published and do not
// change afterwards. The acquire load pairs with the release store in With, so a node that is seen
// is seen complete.
template <class M>
typename Family<M>::Node* Family<M>::Find(std::span<const std::string_view> values) const {
  // Values beyond the label names are ignored and missing ones count as empty, the same way
  // a child is made, so a caller with the wrong count still finds its one child.
  const auto same = [&values](const Node& n) {
    for (size_t i = 0; i < n.values.size(); ++i) {
      if (n.values[i] != (i < values.size() ? values[i] : std::string_view())) return false;
    }
    return true;
  };
  for (Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (same(*n)) return n;
  }
  return nullptr;
}

// Looks twice: first without the lock for the common case of an existing child, then under it, so
// that two threads asking for the same new values end up with one child.
template <class M>
M& Family<M>::With(std::span<const std::string_view> values) {
  if (Node* n = Find(values)) return *n->metric;
  std::lock_guard lock(create_mu_);
  // Another thread may have made it while this one waited for the lock.
  if (Node* n = Find(values)) return *n->metric;
  auto node = std::make_unique<Node>();
  // A caller that breaks the one-value-per-label rule still gets a well-formed child.
  const size_t n = std::min(values.size(), label_names_.size());
  // Copies the text, as the caller's views may not outlive the call. With two label names, {"a"}
  // is stored as {"a", ""} and {"a", "b", "c"} as {"a", "b"}.
  node->values.assign(values.begin(), values.begin() + n);
  node->values.resize(label_names_.size());
  node->metric = make_();
  // Relaxed is enough here: the head is written only under `create_mu_`, which this thread holds.
  node->next = head_.load(std::memory_order_relaxed);
  Node* published = node.release();
  // Must come last. Once the head points to the node, other threads can reach it without a lock.
  head_.store(published, std::memory_order_release);
  return *published->metric;
}

// Works on the list as it stood when the head was loaded; a child added later shows up in the next
// rendering.
template <class M>
void Family<M>::Render(std::string& out) const {
  AppendHeader(out, name_, help_, TypeName<M>());
  std::vector<const Node*> nodes;
  for (const Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    nodes.push_back(n);
  }
  // The list runs newest first, so sorting gives an order that does not depend on which child was
  // made first.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node* a, const Node* b) { return a->values < b->values; });
  for (const Node* n : nodes) {
    if constexpr (std::is_same_v<M, Counter>) {
      AppendSample(out, name_, "", label_names_, n->values, std::to_string(n->metric->Value()));
    } else if constexpr (std::is_same_v<M, Gauge>) {
      AppendSample(out, name_, "", label_names_, n->values, FormatValue(n->metric->Value()));
    } else {
      const Histogram::Snapshot s = n->metric->Take();
      const std::vector<double>& bounds = n->metric->bounds();
      for (size_t i = 0; i < s.cumulative.size(); ++i) {
        // The snapshot has one entry more than there are bounds, and that last one is labelled
        // +Inf.
        const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
        AppendSample(out, name_, "_bucket", label_names_, n->values,
                     std::to_string(s.cumulative[i]), "le=\"" + le + "\"");
      }
      AppendSample(out, name_, "_sum", label_names_, n->values, FormatValue(s.sum));
      // Taken from the last cumulative entry rather than a counter of its own, so it equals the
      // +Inf bucket even while other threads observe.
      AppendSample(out, name_, "_count", label_names_, n->values,
                   std::to_string(s.cumulative.back()));
    }
  }
}

// The member templates are defined in this source file, so other sources can link against just the
// metric types instantiated here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- Registry ----

Error Registry::Check(const std::string& name, const std::vector<std::string>& label_names) const {
  // The caller must hold `mu_`, since the name search below reads `families_`.
  if (!ValidMetricName(name)) return Error("invalid metric name \"" + name + "\"");
  for (const std::string& label : label_names) {
    // "le" is refused for all metric types, because histogram rendering adds a label of that name
    // itself.
    if (!ValidLabelName(label) || label == "le" || label.starts_with("__")) {
      return Error("invalid label name \"" + label + "\" for metric " + name);
    }
  }
  for (const auto& f : families_) {
    if (f->name() == name) return Error("metric " + name + " is already registered");
  }
  return {};
}

Result<Family<Counter>*> Registry::AddCounter(std::string name, std::string help,
                                              std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  // Has to run before the strings are moved into the family. On an error nothing has been added.
  if (Error err = Check(name, label_names)) return err;
  auto family =
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(label_names),
                                        [] { return std::make_unique<Counter>(); });
  // Taken before ownership moves into `families_`. The pointer stays valid as that vector grows,
  // because the family itself is on the heap.
  Family<Counter>* out = family.get();
  families_.push_back(std::move(family));
  return out;
}

Result<Family<Gauge>*> Registry::AddGauge(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  if (Error err = Check(name, label_names)) return err;
  auto family =
      std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(label_names),
                                      [] { return std::make_unique<Gauge>(); });
  Family<Gauge>* out = family.get();
  families_.push_back(std::move(family));
  return out;
}

Result<Family<Histogram>*> Registry::AddHistogram(std::string name, std::string help,
                                                  std::vector<std::string> label_names,
                                                  std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  if (Error err = Check(name, label_names)) return err;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Equal neighbours are refused as well: {1, 1} fails, {1, 2} passes. An empty list passes and
    // leaves just the +Inf bucket.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      return Error("bucket bounds of " + name + " must be finite and ascending");
    }
  }
  // Histograms keep a reference to these bounds, so the vector gets a heap allocation of its own
  // whose address survives growth of `bounds_`. All children of the family share it.
  bounds_.push_back(std::make_unique<std::vector<double>>(std::move(bounds)));
  const std::vector<double>* kept = bounds_.back().get();
  auto family =
      std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(label_names),
                                          [kept] { return std::make_unique<Histogram>(kept); });
  Family<Histogram>* out = family.get();
  families_.push_back(std::move(family));
  return out;
}

Error Registry::AddGaugeFunc(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  if (Error err = Check(name, {})) return err;
  families_.push_back(
      std::make_unique<GaugeFuncFamily>(std::move(name), std::move(help), std::move(read)));
  return {};
}

// Holds the mutex throughout, so adding a family waits for a rendering to finish. Recording and
// With do not take this mutex.
std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) f->Render(out);
  return out;
}

// ---- Text pieces ----

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, since help text is not written between quotes.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Large enough that the conversion cannot run out of room: the longest result is 24 characters,
  // a sign, 17 digits, a point and an exponent such as e-308.
  char buf[32];
  // Plain decimals for everyday magnitudes (whole counts up to 2^53 stay whole), an exponent
  // for tiny and huge ones; always the fewest digits that read back as `v`.
  const double a = std::fabs(v);
  // Zero is named separately because it lies below 1e-4. So 1500000 gives "1500000", 0.00005 gives
  // "5e-05" and 1e16 gives "1e+16".
  const bool plain = a == 0 || (a >= 1e-4 && a < 1e16);
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               plain ? std::chars_format::fixed : std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

// Colons are allowed here but not in label names. A digit is accepted from the second character
// on, so "a1" passes and "1a" does not.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace vandrel::metrics
