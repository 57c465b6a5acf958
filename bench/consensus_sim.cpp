// Long runs of the consensus simulation, and the replay of one run.
//   consensus_sim --validators 4 --blocks 200 --seed 7 --fault drops --drop 3   one run
//   consensus_sim --table [--blocks 10000] [--seeds 50]                          the table
// The table runs every fault at 4, 7 and 21 validators over the seed range and prints, per row:
// seed range, blocks, messages, faults injected, invariant checks, failures. Exit status 1 when
// any run failed; each failure prints its replay command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "consensus_sim/sim.hpp"

using namespace networking::consensus_sim;

namespace {

constexpr Fault kFaults[] = {Fault::None,         Fault::Drops,       Fault::LeaderCrash,
                             Fault::Partition,    Fault::TopViewBlock, Fault::FutureFlood,
                             Fault::ForgedVotes};

bool parse_fault(std::string_view text, Fault& fault) {
  for (Fault f : kFaults) {
    if (to_string(f) == text) {
      fault = f;
      return true;
    }
  }
  return false;
}

SimConfig configured(std::size_t validators, std::uint64_t blocks, std::uint64_t seed, Fault fault,
                     unsigned drop) {
  SimConfig config;
  config.validators = validators;
  config.blocks = blocks;
  config.seed = seed;
  config.fault = fault;
  config.drop_percent = fault == Fault::Drops && drop == 0 ? 3 : drop;
  config.time_limit = std::chrono::seconds(3600 + blocks * 10);
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t validators = 4;
  std::uint64_t blocks = 200, seed = 1, seeds = 50;
  unsigned drop = 0;
  Fault fault = Fault::None;
  bool table = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&] {
      ++i;
      return value != nullptr ? std::strtoull(value, nullptr, 10) : 0ULL;
    };
    if (arg == "--table") {
      table = true;
    } else if (arg == "--validators") {
      validators = number();
    } else if (arg == "--blocks") {
      blocks = number();
    } else if (arg == "--seed") {
      seed = number();
    } else if (arg == "--seeds") {
      seeds = number();
    } else if (arg == "--drop") {
      drop = static_cast<unsigned>(number());
    } else if (arg == "--fault" && value != nullptr && parse_fault(value, fault)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: consensus_sim [--table] [--validators N] [--blocks N] "
                           "[--seed N] [--seeds N] [--fault NAME] [--drop PERCENT]\n");
      return 2;
    }
  }
  if (!table) {
    const SimResult r = run_simulation(configured(validators, blocks, seed, fault, drop));
    fmt::print("{} blocks={} messages={} faults={} checks={} view_changes={} virtual={}s\n",
               r.ok ? "ok" : "FAILED", r.final_height, r.messages, r.faults_injected,
               r.invariant_checks, r.view_changes, r.virtual_time.count() / 1000);
    if (!r.ok) fmt::print("{}\n", r.failure);
    return r.ok ? 0 : 1;
  }
  fmt::print("| validators | fault | seeds | blocks | messages | faults injected | invariant checks "
             "| failures |\n|---|---|---|---|---|---|---|---|\n");
  bool all_ok = true;
  for (std::size_t n : {std::size_t{4}, std::size_t{7}, std::size_t{21}}) {
    for (Fault f : kFaults) {
      std::uint64_t messages = 0, faults = 0, checks = 0, failures = 0, height = 0;
      for (std::uint64_t s = 1; s <= seeds; ++s) {
        const SimResult r = run_simulation(configured(n, blocks, s, f, drop));
        messages += r.messages;
        faults += r.faults_injected;
        checks += r.invariant_checks;
        height += r.final_height;
        if (!r.ok) {
          ++failures;
          std::fprintf(stderr, "%s\n", r.failure.c_str());
        }
      }
      all_ok = all_ok && failures == 0;
      fmt::print("| {} | {} | 1-{} | {} | {} | {} | {} | {} |\n", n, to_string(f), seeds, height,
                 messages, faults, checks, failures);
      std::fflush(stdout);
    }
  }
  return all_ok ? 0 : 1;
}
