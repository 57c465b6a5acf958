// The block store against RocksDB itself, same options, same run: put_block of an empty block and
// of one with 100 session records beside raw puts of the same bytes, and get_range of 50 blocks
// beside an iterator read of the same bytes, and beside the same read with the SHA-256 of each
// value, the least a range answer that carries every block's hash can cost. The ratios follow
// the table.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include <rocksdb/db.h>

#include "anchor_ratios.hpp"
#include "session_load.hpp"
#include "networking/block_store.hpp"
#include "platform/digest.hpp"

namespace {

using networking::Block;
using networking::BlockStore;

Block typical_block(std::size_t sessions) {
  Block block;
  block.height = 1;
  block.prev_hash.assign(32, 0xab);
  for (std::size_t i = 0; i < sessions; ++i) {
    block.session_records.push_back(networking::test_support::typical_session_record(i));
  }
  return block;
}

struct Fixture {
  std::filesystem::path dir;
  std::optional<BlockStore> store;
  explicit Fixture(const std::string& name) {
    dir = std::filesystem::temp_directory_path() /
          ("block-store-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    store.emplace(BlockStore::open(dir, "bench-peer").value());
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  rocksdb::DB& db() const { return store->db()->db(); }
  rocksdb::ColumnFamilyHandle* blocks() const { return store->db()->family("blocks"); }
};

std::string key_of(std::uint64_t height) {
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(height >> (56 - 8 * i));
  return key;
}

void BM_PutBlock(benchmark::State& state) {
  Fixture f("put");
  Block block = typical_block(static_cast<std::size_t>(state.range(0)));
  std::uint64_t height = 0;
  for (auto _ : state) {
    block.height = ++height;
    benchmark::DoNotOptimize(f.store->put_block(height, block));
  }
  state.counters["puts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PutBlock)->Arg(0)->Arg(100);

void BM_RawPut(benchmark::State& state) {
  Fixture f("raw-put");
  const std::vector<std::uint8_t> bytes =
      typical_block(static_cast<std::size_t>(state.range(0))).encode();
  const rocksdb::Slice value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::uint64_t height = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.db().Put(rocksdb::WriteOptions(), f.blocks(), key_of(++height), value));
  }
  state.counters["puts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPut)->Arg(0)->Arg(100);

// The same puts, each synced to the device before the next: what one durable commit at a time
// costs on this disk, the anchor of a validator's synced commits. Real time: a sync waits.
void BM_RawPutSynced(benchmark::State& state) {
  Fixture f("raw-put-synced");
  const std::vector<std::uint8_t> bytes =
      typical_block(static_cast<std::size_t>(state.range(0))).encode();
  const rocksdb::Slice value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  rocksdb::WriteOptions synced;
  synced.sync = true;
  std::uint64_t height = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.db().Put(synced, f.blocks(), key_of(++height), value));
  }
  state.counters["puts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPutSynced)->Arg(0)->Arg(100)->UseRealTime();

// Heights 1 to 1000, each a typical block with `sessions` session records.
void fill(const Fixture& f, std::size_t sessions) {
  Block block = typical_block(sessions);
  for (std::uint64_t h = 1; h <= 1000; ++h) {
    block.height = h;
    (void)f.store->put_block(h, block);
  }
}

void BM_GetRange50(benchmark::State& state) {
  Fixture f("range");
  fill(f, static_cast<std::size_t>(state.range(0)));
  std::uint64_t from = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->get_range(from, from + 49));
    from = from % 900 + 1;
  }
}
BENCHMARK(BM_GetRange50)->Arg(0)->Arg(100);

// The values of heights from..from+49 read with one iterator and copied out; with `hash`, each
// also hashed as a range answer must (one SHA-256 context for the whole range).
template <bool hash>
void raw_iterate(benchmark::State& state, const char* name) {
  Fixture f(name);
  fill(f, static_cast<std::size_t>(state.range(0)));
  std::uint64_t from = 1;
  platform::Sha256 hasher;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(f.db().NewIterator(rocksdb::ReadOptions(), f.blocks()));
    const std::string last = key_of(from + 49);
    std::vector<std::pair<std::string, platform::Sha256Digest>> values;
    for (it->Seek(key_of(from)); it->Valid() && it->key().compare(last) <= 0; it->Next()) {
      const rocksdb::Slice value = it->value();
      platform::Sha256Digest digest{};
      if constexpr (hash) {
        digest = hasher
                     .update(platform::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()),
                                                value.size()))
                     .finish();
      }
      values.emplace_back(value.ToString(), digest);
    }
    benchmark::DoNotOptimize(values);
    from = from % 900 + 1;
  }
}

void BM_RawIterate50(benchmark::State& state) { raw_iterate<false>(state, "raw-range"); }
BENCHMARK(BM_RawIterate50)->Arg(0)->Arg(100);

void BM_RawIterateAndHash50(benchmark::State& state) { raw_iterate<true>(state, "raw-range-hash"); }
BENCHMARK(BM_RawIterateAndHash50)->Arg(0)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv,
      {
          {"put_block empty / raw put", "BM_PutBlock/0", "", "BM_RawPut/0", "", 0.7},
          {"put_block 100 records / raw put", "BM_PutBlock/100", "", "BM_RawPut/100", "", 0.7},
          {"get_range 50 empty / raw iterator", "BM_GetRange50/0", "", "BM_RawIterate50/0", "", 0.8},
          {"get_range 50 x 100 records / raw iterator", "BM_GetRange50/100", "",
           "BM_RawIterate50/100", "", 0.8},
          {"get_range 50 empty / iterator + SHA-256", "BM_GetRange50/0", "",
           "BM_RawIterateAndHash50/0", "", 0},
          {"get_range 50 x 100 / iterator + SHA-256", "BM_GetRange50/100", "",
           "BM_RawIterateAndHash50/100", "", 0},
      });
}
