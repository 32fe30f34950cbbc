// A small metrics registry in the Prometheus text exposition format (version 0.0.4).
//
// A Registry holds families of counters, gauges and histograms. A family has a name, a help
// text and label names; each distinct list of label values is one child of the family, made
// the first time it is asked for and kept for the life of the registry. Recording on a child
// (Counter::Inc, Gauge::Set, Histogram::Observe) is one or two relaxed atomic operations.
// Looking a child up walks a lock-free list; only making a new child takes the family's
// mutex. Render writes the whole registry as exposition text.
//
// Thread safety: families are added during start, under the registry's mutex; afterwards
// children may be looked up, recorded on and rendered from any number of threads at once.
// Children never move or go away while the registry lives, so a reference to one may be kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vandrel::metrics {

// The media type of the text Render writes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds, with their sum.
class Histogram {
 public:
  // REQUIRES: `bounds` is sorted ascending, finite, and outlives the histogram.
  explicit Histogram(const std::vector<double>* bounds);

  void Observe(double v);
  const std::vector<double>& bounds() const { return bounds_; }

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf bucket (= count)
    double sum = 0;
  };
  // The counts as the exposition shows them. Buckets are read one by one, so a snapshot
  // taken while others observe may be a few observations apart from `sum`.
  Snapshot Take() const;

 private:
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1 (the last is +Inf)
  std::atomic<double> sum_{0};
};

namespace internal {

// What the registry needs of every family to render it.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  virtual void Render(std::string& out) const = 0;

 protected:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
};

}  // namespace internal

// All children of one metric, told apart by their label values.
template <class M>
class Family final : public internal::FamilyBase {
 public:
  using MakeFunc = std::function<std::unique_ptr<M>()>;
  Family(std::string name, std::string help, std::vector<std::string> label_names, MakeFunc make)
      : FamilyBase(std::move(name), std::move(help), std::move(label_names)),
        make_(std::move(make)) {}
  ~Family() override;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The child with these label values, made on first use. Values are matched exactly.
  // REQUIRES: one value per label name.
  M& With(std::initializer_list<std::string_view> values) {
    return With(std::span<const std::string_view>(values.begin(), values.size()));
  }
  M& With(std::span<const std::string_view> values);

  void Render(std::string& out) const override;

 private:
  struct Node {
    std::vector<std::string> values;
    std::unique_ptr<M> metric;
    Node* next = nullptr;
  };
  Node* Find(std::span<const std::string_view> values) const;

  const MakeFunc make_;
  std::atomic<Node*> head_{nullptr};  // newest first; nodes are only ever prepended
  std::mutex create_mu_;              // serialises making children
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a family. Errors: a name that is not a valid metric name, a label name that is not
  // valid (or reserved: "le", names beginning with "__"), or a name already taken. Counter
  // names end in "_total" by convention; that is the caller's choice, not checked here.
  Result<Family<Counter>*> AddCounter(std::string name, std::string help,
                                      std::vector<std::string> label_names = {});
  Result<Family<Gauge>*> AddGauge(std::string name, std::string help,
                                  std::vector<std::string> label_names = {});
  // `bounds`: the upper bounds of the buckets, ascending and finite (+Inf is added).
  Result<Family<Histogram>*> AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> label_names,
                                          std::vector<double> bounds);
  // A gauge without labels whose value `read` gives when the registry is rendered. `read`
  // runs on the rendering thread.
  Error AddGaugeFunc(std::string name, std::string help, std::function<double()> read);

  // Every family in the order added, children sorted by their label values.
  std::string Render() const;

 private:
  Error Check(const std::string& name, const std::vector<std::string>& label_names) const;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<internal::FamilyBase>> families_;  // guarded by mu_
  std::vector<std::unique_ptr<std::vector<double>>> bounds_;     // guarded by mu_
};

// ---- Pieces of the exposition text, for the renderer and its tests ----

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: the shortest text that reads back as `v`; "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace vandrel::metrics
