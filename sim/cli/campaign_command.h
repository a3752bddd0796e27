// `boardsim campaign`: parses the command line, runs or merges a fault
// campaign (sim/campaign/) and prints what came of it.
#pragma once

namespace sim::cli {

// argv[0] is "campaign".
int runCampaignCommand(int argc, char **argv);

}  // namespace sim::cli
