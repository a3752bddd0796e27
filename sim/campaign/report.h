// A campaign's files, written from its records alone, so that shards
// merged and a campaign run on one machine give the same bytes:
//   cases.jsonl   one record a case, in id order
//   junit.xml     one test case a fault case; the classes in --fail-on fail
//   report.html   one page, nothing fetched: class totals, a heat map of bus
//                 step by fault kind, each case's console, bus trace and
//                 waveform around its fault
//   gold.json     the gold run's record, which the shards of one campaign share
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/campaign.h"

namespace sim::campaign {

class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "silent,crash,hang" (ReportError on a name that is no class).
std::set<std::string> parseClasses(const std::string &text);

// How many cases of each class (every class named, in severity order).
std::vector<std::pair<std::string, std::size_t>> classTotals(const std::vector<nlohmann::json> &cases);

void writeOutputs(const std::string &dir, const Outcome &outcome, const std::set<std::string> &failOn);

// The shards' records as one campaign's: ReportError where the shards are
// not of one campaign, or some case is missing or there twice.
Outcome merge(const std::vector<std::string> &shardDirs);

}  // namespace sim::campaign
