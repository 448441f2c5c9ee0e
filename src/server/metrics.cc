/*
 * Builds the text of the metrics page from one MetricsSources, keeping no state between calls.
 * Each metric is a family (name, help, type) that is filled with labelled samples and then moved
 * into a vector, which the Prometheus serializer turns into text at the end. The families that
 * walk the call statistics have helpers of their own, while the rest are put together inside
 * MetricsText. The stats are read through a reference while the page is built, whereas the
 * connection, instance and accumulator numbers are values the caller has filled in beforehand.
 */
#include "server/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <vector>

namespace server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The type decides which field of a sample the serializer prints, so a Gauge family has to be
// filled with AddGauge and a Counter family with AddCounter. A mismatch compiles but prints the
// untouched field instead of the value.
MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Without labels the sample is the family's single bare line. Values are doubles, so the counts
// cast for it stay exact up to 2^53.
void AddGauge(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

void AddCounter(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  f.metric.push_back(std::move(m));
}

MetricFamily Calls(const MetricsSources& s) {
  MetricFamily f =
      Family("vornhold_calls_total", "Remote calls ended, by transport, method and outcome.",
             MetricType::Counter);
  // The stats know a method by its index and a transport by its channel index; the table supplies
  // the name for the label.
  for (const auto& cls : s.table.classes()) {
    for (const datasnap::Method& m : cls->methods) {
      for (const datasnap::ChannelNames& c : datasnap::kChannels) {
        const size_t t = datasnap::ChannelIndex(c.channel);
        const uint64_t ok = s.stats.calls(t, m.index, true);
        const uint64_t failed = s.stats.calls(t, m.index, false);
        // Skips a method on a transport only when both counts are zero. Three successes over one
        // transport and no failure give two lines, 3 and 0, so the failed series is there before
        // its first failure.
        if (ok == 0 && failed == 0) continue;
        const std::string name = m.remote_name();
        AddCounter(f, static_cast<double>(ok),
                   {{"method", name}, {"outcome", "ok"}, {"transport", c.name}});
        AddCounter(f, static_cast<double>(failed),
                   {{"method", name}, {"outcome", "failed"}, {"transport", c.name}});
      }
    }
  }
  // Such a call can only fail.
  for (const datasnap::ChannelNames& c : datasnap::kChannels) {
    // kUnknownMethod takes the place of a method's index here, so these calls are not found by the
    // walk over the table above.
    const uint64_t failed =
        s.stats.calls(datasnap::ChannelIndex(c.channel), rtl::LiveStats::kUnknownMethod, false);
    if (failed == 0) continue;
    AddCounter(f, static_cast<double>(failed),
               {{"method", kUnknownMethodLabel}, {"outcome", "failed"}, {"transport", c.name}});
  }
  return f;
}

MetricFamily Durations(const MetricsSources& s) {
  MetricFamily f = Family("vornhold_call_duration_seconds",
                          "How long remote calls took, by transport.", MetricType::Histogram);
  // Unlike the call counts, a transport without calls is not skipped: it gets its histogram with
  // zeros.
  for (const datasnap::ChannelNames& c : datasnap::kChannels) {
    const rtl::LiveStats::Durations d = s.stats.durations(datasnap::ChannelIndex(c.channel));
    ClientMetric m;
    m.label = {{"transport", c.name}};
    m.histogram.sample_count = d.count;
    m.histogram.sample_sum = d.seconds;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < rtl::LiveStats::kDurationBounds.size(); ++i) {
      // The stats count each call in one bucket, while Prometheus wants each bucket to include the
      // ones below it. Counts of 2, 3 and 1 are written as 2, 5 and 6; with a sample count of 7,
      // the +Inf bucket shows 7.
      cumulative += d.buckets[i];
      m.histogram.bucket.push_back({cumulative, rtl::LiveStats::kDurationBounds[i]});
    }
    // The serializer adds the +Inf bucket from the sample count.
    f.metric.push_back(std::move(m));
  }
  return f;
}

}  // namespace

std::string MetricsText(const MetricsSources& s) {
  std::vector<MetricFamily> families;
  // The order of these push_back calls is the order of the families on the page. A family is moved
  // in, so its samples must be added before that.
  families.push_back(Calls(s));
  families.push_back(Durations(s));

  MetricFamily connections =
      Family("vornhold_connections", "Open client connections, by transport.", MetricType::Gauge);
  AddGauge(connections, static_cast<double>(s.tcp_connections), {{"transport", "tcp"}});
  AddGauge(connections, static_cast<double>(s.http_connections), {{"transport", "http"}});
  families.push_back(std::move(connections));

  MetricFamily tunnels =
      Family("vornhold_tunnel_sessions", "Live HTTP tunnel sessions.", MetricType::Gauge);
  AddGauge(tunnels, static_cast<double>(s.tunnel_sessions));
  families.push_back(std::move(tunnels));

  MetricFamily instances = Family(
      "vornhold_module_instances",
      "Live module instances (each holds a MySQL connection), by transport.", MetricType::Gauge);
  for (const datasnap::ChannelNames& c : datasnap::kChannels) {
    // The number and its label come from the same kChannels entry, so they stay matched whatever
    // order that list has.
    AddGauge(instances, static_cast<double>(s.instances[datasnap::ChannelIndex(c.channel)]),
             {{"transport", c.name}});
  }
  families.push_back(std::move(instances));

  MetricFamily pairs =
      Family("vornhold_accumulators", "Upload accumulator pairs held (text and bytes), by scope.",
             MetricType::Gauge);
  MetricFamily bytes = Family(
      "vornhold_accumulator_bytes",
      "Bytes the upload accumulators hold (two a text character), by scope.", MetricType::Gauge);
  // One pass fills both families, which are pushed only afterwards because a family's samples
  // belong together under its own header. Scopes must differ, or two samples would carry the same
  // labels.
  for (const MetricsSources::Accumulators& a : s.accumulators) {
    AddGauge(pairs, static_cast<double>(a.pairs), {{"scope", a.scope}});
    AddGauge(bytes, static_cast<double>(a.bytes), {{"scope", a.scope}});
  }
  families.push_back(std::move(pairs));
  families.push_back(std::move(bytes));
  MetricFamily mixed = Family("vornhold_upload_interleavings_total",
                              "Uploads in the process's accumulators that another client's "
                              "pieces or zeroings landed in.",
                              MetricType::Counter);
  AddCounter(mixed, static_cast<double>(s.upload_interleavings));
  families.push_back(std::move(mixed));

  MetricFamily errors = Family("vornhold_mysql_errors_total",
                               "Failed MySQL connects and statements.", MetricType::Counter);
  AddCounter(errors, static_cast<double>(s.stats.database_errors()));
  families.push_back(std::move(errors));
  MetricFamily reachable = Family(
      "vornhold_mysql_reachable",
      "1 while the database serves: a statement on the table succeeded since the last failure.",
      MetricType::Gauge);
  // Refusing, unreachable and not yet known all give 0 here; the next family tells them apart.
  AddGauge(reachable, s.database == db::Health::State::kUp ? 1 : 0);
  families.push_back(std::move(reachable));
  MetricFamily state = Family("vornhold_mysql_state",
                              "1 for the database's state: up, refuses (it answers but will not "
                              "serve), unreachable or unknown (not answered yet).",
                              MetricType::Gauge);
  // Every listed state gets a sample, and the current one alone reads 1: kRefuses gives 0, 1, 0,
  // 0. A state added to the enum has to be added here too, or the page would show 0 for all of
  // them while it holds.
  for (db::Health::State each : {db::Health::State::kUp, db::Health::State::kRefuses,
                                 db::Health::State::kUnreachable, db::Health::State::kUnknown}) {
    AddGauge(state, s.database == each ? 1 : 0, {{"state", db::Health::Name(each)}});
  }
  families.push_back(std::move(state));
  MetricFamily stored = Family("vornhold_stored_bytes_total",
                               "Payload bytes stored in the pictures table.", MetricType::Counter);
  AddCounter(stored, static_cast<double>(s.stats.bytes_stored()));
  families.push_back(std::move(stored));

  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace server
