// Long runs of the consensus simulation, and the replay of one run.
//   consensus_sim --validators 4 --blocks 200 --seed 7 --fault drops --drop 3   one run
//                 [--log info]                      the same, with the engines' log lines
//   consensus_sim --table [--blocks 10000] [--seeds 50] [--jobs 3] [--validators N]
//                 [--fault NAME] [--first-seed S]                                the table
// The table runs every fault (or the one named) at 4, 7 and 21 validators (or N) over the seed
// range, `--jobs` runs at a time, and prints, per row: seed range, blocks, messages, faults
// injected, invariant checks, forks (equivocator only), failures; each run ends with RocksDB's
// ldb reading one store from outside. Exit status 1 when any run failed; each failure prints its
// replay command.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "consensus_sim/sim.hpp"
#include "platform/log.hpp"

using namespace networking::consensus_sim;

namespace {

constexpr Fault kFaults[] = {Fault::None,         Fault::Drops,       Fault::LeaderCrash,
                             Fault::Partition,    Fault::TopViewBlock, Fault::FutureFlood,
                             Fault::ForgedVotes,  Fault::Equivocator,  Fault::SnapshotJoin};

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
  config.time_limit = std::chrono::seconds(3600 + blocks * (fault == Fault::Equivocator ? 60 : 10));
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t validators = 4;
  std::uint64_t blocks = 200, seed = 1, seeds = 50, first_seed = 1, jobs = 1;
  unsigned drop = 0;
  Fault fault = Fault::None;
  bool table = false, one_fault = false, one_size = false, ldb = false;
  // The engines' ERROR lines go to standard error, so that standard output holds the results
  // alone (the table's rows); --log replaces this.
  {
    std::vector<std::string> notices;
    platform::log::install({platform::log::parse_filter("error", notices), false, 2});
  }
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
      one_size = true;
    } else if (arg == "--jobs") {
      jobs = std::max<std::uint64_t>(1, number());
    } else if (arg == "--first-seed") {
      first_seed = number();
    } else if (arg == "--ldb") {
      ldb = true;
    } else if (arg == "--blocks") {
      blocks = number();
    } else if (arg == "--seed") {
      seed = number();
    } else if (arg == "--seeds") {
      seeds = number();
    } else if (arg == "--drop") {
      drop = static_cast<unsigned>(number());
    } else if (arg == "--log" && value != nullptr) {
      // The engines' log lines, to standard error, under a filter such as "info".
      std::vector<std::string> notices;
      platform::log::install({platform::log::parse_filter(value, notices), false, 2});
      ++i;
    } else if (arg == "--fault" && value != nullptr && parse_fault(value, fault)) {
      ++i;
      one_fault = true;
    } else {
      std::fprintf(stderr, "usage: consensus_sim [--table] [--validators N] [--blocks N] "
                           "[--seed N] [--seeds N] [--first-seed N] [--jobs N] [--fault NAME] "
                           "[--drop PERCENT] [--ldb] [--log FILTER]\n");
      return 2;
    }
  }
  if (!table) {
    SimConfig config = configured(validators, blocks, seed, fault, drop);
    config.ldb_check = ldb;
    const SimResult r = run_simulation(config);
    fmt::print("{} blocks={} messages={} faults={} checks={} view_changes={} forks={} "
               "stranded={} ldb={} virtual={}s\n",
               r.ok ? "ok" : "FAILED", r.final_height, r.messages, r.faults_injected,
               r.invariant_checks, r.view_changes, r.forks, r.stranded,
               r.ldb_checked ? "checked" : "no", r.virtual_time.count() / 1000);
    if (!r.ok) fmt::print("{}\n", r.failure);
    fmt::print("signatures: {} verified, {} answered from memory\n", r.signatures_verified,
               r.signatures_remembered);
    fmt::print("digest: {:016x}\n", r.digest);
    return r.ok ? 0 : 1;
  }
  fmt::print("| validators | fault | seeds | blocks | messages | faults injected | invariant checks "
             "| forks | stranded | ldb checks | failures |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  bool all_ok = true;
  std::vector<std::size_t> sizes = {4, 7, 21};
  if (one_size) sizes = {validators};
  std::vector<Fault> faults(std::begin(kFaults), std::end(kFaults));
  if (one_fault) faults = {fault};
  const std::uint64_t last_seed = first_seed + seeds - 1;
  for (std::size_t n : sizes) {
    for (Fault f : faults) {
      // Seeds run `jobs` at a time, each on a thread of its own; the sums do not depend on the
      // order in which they finish.
      std::vector<SimResult> results(seeds);
      std::atomic<std::uint64_t> next{0};
      std::vector<std::thread> threads;
      for (std::uint64_t j = 0; j < std::min(jobs, seeds); ++j) {
        threads.emplace_back([&] {
          for (std::uint64_t k; (k = next++) < seeds;) {
            SimConfig config = configured(n, blocks, first_seed + k, f, drop);
            config.ldb_check = true;
            results[k] = run_simulation(config);
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      std::uint64_t messages = 0, injected = 0, checks = 0, failures = 0, height = 0, forks = 0,
                    stranded = 0, ldb_checks = 0;
      for (const SimResult& r : results) {
        messages += r.messages;
        injected += r.faults_injected;
        checks += r.invariant_checks;
        height += r.final_height;
        forks += r.forks;
        stranded += r.stranded;
        ldb_checks += r.ldb_checked ? 1 : 0;
        if (!r.ok) {
          ++failures;
          std::fprintf(stderr, "%s\n", r.failure.c_str());
        }
      }
      all_ok = all_ok && failures == 0;
      fmt::print("| {} | {} | {}-{} | {} | {} | {} | {} | {} | {} | {} | {} |\n", n, to_string(f),
                 first_seed, last_seed, height, messages, injected, checks, forks, stranded,
                 ldb_checks, failures);
      std::fflush(stdout);
    }
  }
  return all_ok ? 0 : 1;
}
