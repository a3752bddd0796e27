// `boardsim campaign`: parses the command line, runs or merges a fault
// campaign (sim/campaign/) and prints what came of it.
#pragma once

namespace sim::cli {

// The status when a case fell in a class of --fail-on.
constexpr int kCampaignFailOn = 10;

// argv[0] is "campaign".
int runCampaignCommand(int argc, char **argv);

}  // namespace sim::cli
