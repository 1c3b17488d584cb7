// The two background threads of streaming training and what they share
// with the training thread (compressor_stream_train.cpp drives them).
//
// The frame-pool loader ("zorv-native-stream-io", one per run) draws
// chunks of consecutive frames, reads them through a PoolReader and hands
// each converted pool over through a one-slot queue. The host batch
// producer ("zorv-native-stream-batches", one per pool trained from host
// batches) draws sample positions of the current pool, gathers them into
// reusable buffer pairs and hands the pairs over through a bounded queue.
//
// Queue items are a payload, a caught error (std::exception_ptr, rethrown
// unchanged by the training thread) or an end marker; every run and every
// pool gets new queues, so a marker can only end what it was queued for.
// Thread bodies catch everything and always deliver, unless their stop
// event is set: then they drop what they hold and end.
//
// Ownership: each thread holds shared ownership of its state (queues,
// arrays, the reader and the source behind it), and the training thread
// joins it without a time-out after setting its stop event: every wait of a
// thread lasts at most 0.1 s (the loader's polls for room 0.05 s) before it
// tests the event again, so a producer ends within 0.1 s plus one gather
// and a loader within one read.
//
// Thread contract: LoaderState and PoolBatches are shared between their
// thread and the training thread only through the queues and the event;
// every other field is fixed before the thread starts.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zorvkit/core/concurrency.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/encoder/host_batches.hpp"
#include "zorvkit/encoder/sampling.hpp"

namespace zorvkit::encoder::stream_train {

inline constexpr const char* kLoaderThreadName = "zorv-native-stream-io";
inline constexpr const char* kProducerThreadName = "zorv-native-stream-batches";
// Seeds of the run's generators: the loader's is fixed, so runs over the
// same source length with the same settings see the same pools; the
// producer's and the resident subset's move on with the completed steps.
inline constexpr std::uint64_t kLoaderSeed = 711;
inline constexpr std::uint64_t kProducerSeedBase = 17000;
inline constexpr std::uint64_t kResidentSeedBase = 29000;

// Ends the items of a queue.
struct EndMarker {};

// ---- Frame-pool loader ---------------------------------------------------

// One pool: the frame numbers (chunk after chunk in draw order, ascending
// inside a chunk) and those frames in training layout.
struct PoolPayload {
  std::vector<std::int64_t> time_indices;
  core::HostArray pool;
};
using PoolItem = std::variant<PoolPayload, std::exception_ptr, EndMarker>;

// Reads frames and converts them to the training layout.
using PoolReader = std::function<core::HostArray(std::span<const std::int64_t> time_indices)>;

// max(1, ceil(frame_count / chunk_size)).
std::int64_t chunk_count(std::int64_t frame_count, std::int64_t chunk_size);
// The frames of `chunks` (chunk c covers [c * chunk_size, min((c + 1) *
// chunk_size, frame_count))), chunk after chunk in the given order.
std::vector<std::int64_t> pool_frames(std::span<const std::uint64_t> chunks,
                                      std::int64_t chunk_size, std::int64_t frame_count);

struct LoaderState {
  LoaderState(std::int64_t frames, std::int64_t chunk_size, std::int64_t chunks,
              PoolReader reader)
      : frame_count(frames),
        chunk_size_t(chunk_size),
        chunks_in_pool(chunks),
        read_pool(std::move(reader)) {}
  const std::int64_t frame_count;
  const std::int64_t chunk_size_t;
  const std::int64_t chunks_in_pool;
  const PoolReader read_pool;
  core::BoundedQueue<PoolItem> pool_queue{1};
  core::StopEvent stop_event;
};

// Places `item` in the pool queue, retrying every 0.1 s while it is full;
// false (item dropped) once the stop event is set.
bool put_pool(LoaderState& state, PoolItem item);
// The loader thread's body: pools until the stop event is set; on an error,
// the error and then the end marker (each unless stopped).
void load_pools(LoaderState& state);

// ---- Host batch producer -------------------------------------------------

using BatchItem = std::variant<host_batches::BatchBuffers, std::exception_ptr, EndMarker>;

// Fills rows 0 .. n-1 of the pair from the drawn pool positions.
using BatchGather =
    std::function<void(const core::HostArray& selected, host_batches::BatchBuffers& pair)>;

struct PoolBatches {
  explicit PoolBatches(std::size_t buffer_count) : batch_queue(buffer_count), free_batches(buffer_count) {}
  std::int64_t steps_for_pool = 1;
  std::int64_t batch_size = 1;
  std::int64_t pool_size = 1;  // positions [0, pool_size)
  std::uint64_t seed = kProducerSeedBase;
  // Null: uniform draws.
  std::shared_ptr<const ImportanceSampler> importance_sampler;
  BatchGather gather;
  core::BoundedQueue<BatchItem> batch_queue;
  core::BoundedQueue<host_batches::BatchBuffers> free_batches;
  core::StopEvent batch_stop;
};

// The next idle pair; nullopt once batch_stop is set (tested before every
// 0.1 s wait, so a set stop wins over an idle pair).
std::optional<host_batches::BatchBuffers> get_free_batch(PoolBatches& state);
// Queues `item`, retrying every 0.1 s while the queue is full; false (item
// dropped) once batch_stop is set.
bool put_batch(PoolBatches& state, BatchItem item);
// The producer thread's body: steps_for_pool batches, then (after a
// failure) the error, then the end marker.
void make_pool_batches(PoolBatches& state);

}  // namespace zorvkit::encoder::stream_train
