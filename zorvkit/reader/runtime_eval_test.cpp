/*
 * Drives the reader and its shared decoder pool against a fake runtime that counts calls, injects
 * failures and supplies reference answers. A typical test binds the fake, builds a reader, loads
 * weights, arms a failure with fail_next and then compares device, fallback reason, kept weights
 * and output. Pooled loads and queries travel under a key of owner id and load generation, and the
 * pool turns a miss into an upload under its lock. A failed WGPU upload or forward can move a
 * reader to the CPU. The fixture's teardown checks the lock and overlap counters after the test
 * body.
 */
#include "zorvkit/reader/runtime_eval.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/fake_native_runtime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/runtime_eval_internal.hpp"

namespace zorvkit::reader {

// Reads the reader's private state that the tests pin down.
struct RuntimeEvalTestPeer {
  // An empty optional means that the reader holds no weights of its own, so a later retry or pool
  // miss has to get them from the loader.
  static const std::optional<HostWeights>& weights(const RuntimeEval& r) { return r.weights_; }
  static bool has_loader(const RuntimeEval& r) { return static_cast<bool>(r.weight_loader_); }
  // Tests compare this pointer with decoder() to prove that a moved reader evaluates on its
  // fallback decoder and doesn't hold a second one.
  static const native::RuntimeDecoder* cpu_decoder(const RuntimeEval& r) { return r.cpu_decoder_; }
  static const native::RuntimeDecoder* decoder(const RuntimeEval& r) { return r.decoder_.get(); }
  // The pair is the owner id handed out by the pool and a generation that grows with each load,
  // for example (1, 0) before the first load and (1, 1) after it.
  static OwnerKey owner_key(const RuntimeEval& r) { return r.pool_owner_key(); }
  static core::Json pool_info(RuntimeEval& r) { return r.pool_info(); }
  static const native::RuntimeDecoder& decoder_for_query(RuntimeEval& r, std::int64_t n) {
    return r.decoder_for_query(n);
  }
};

namespace {

using core::Json;
using testing::FakeNativeRuntime;
using Op = FakeNativeRuntime::Op;
using Kind = FakeNativeRuntime::ErrorKind;
using Peer = RuntimeEvalTestPeer;

// The two configs differ in band count, so they give different output sizes (2 and 3) and
// different config texts. The pool tests use the second one to force a decoder rebuild.
const Json kConfig = {{"n_bands", 2}};
const Json kOtherConfig = {{"n_bands", 3}};

FloatWeights flat_weights(std::vector<float> values) {
  return std::make_shared<const std::vector<float>>(std::move(values));
}

// The lengths differ on purpose: 6 floats are 24 bytes and 4 floats are 16, so the pool's byte
// counters reveal which set sits in which slot.
const FloatWeights kWeightsA = flat_weights({0.5f, -1.0f, 2.0f, 0.25f, 3.0f, 1.5f});
const FloatWeights kWeightsB = flat_weights({1.0f, 2.0f, 3.0f, 4.0f});
const std::vector<float> kCoords = {0.1f, 0.2f, 0.3f, 0.9f, 0.8f, 0.7f};

// The expected answer comes straight from the weights, without any decoder. The last argument is
// the output count per point and must match the config's n_bands, hence the default of 2.
std::vector<float> reference(const FloatWeights& w, std::span<const float> coords,
                             std::int64_t q = 2) {
  return FakeNativeRuntime::reference_forward(*w, coords, q);
}

// The worked example's packed record (9 weights from 12 encoded bytes).
SharedPackedWeights packed_example() {
  // The two int8 tensors take 4 + 2 bytes and the three half-float decoder weights take 6, which
  // makes 12 bytes for 9 weights. The string below needs its explicit length because it contains
  // zero bytes.
  const Json info = {{"mode", "int8_per_tensor_f16dec"},
                     {"sizes", {4, 2}},
                     {"scales", {2.0, 0.5}},
                     {"decoder_size", 3}};
  // Half floats 1.5, -2.0, 0.25.
  const std::string raw("\x01\x02\xfe\x7f\x80\x05\x00\x3e\x00\xc0\x00\x34", 12);
  return std::make_shared<const PackedWeights>(
      packed_weights(std::make_shared<const std::string>(raw), info));
}

// The first four values belong to the tensor with scale 2.0, the next two to the one with scale
// 0.5, and the last three are the half floats. Tests load this list as plain floats to check what
// a packed upload decodes to.
const std::vector<float> kPackedDecoded = {0.5f, 1.0f, -1.0f, 63.5f, -256.0f,
                                           10.0f, 1.5f, -2.0f, 0.25f};

// Checks both the type and the exact text. A class derived from E is accepted too, while an
// unrelated exception passes through and fails the test in the framework.
template <typename E, typename F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Binds a fake runtime for the whole test, so readers and pools built in the body reach it without
// being handed it.
class RuntimeEvalTest : public ::testing::Test {
 protected:
  explicit RuntimeEvalTest(FakeNativeRuntime::Options options = {})
      : runtime_(std::move(options)), binding_(&runtime_) {}

  // Installs a guard for the whole fake runtime, not only for this pool. From here on a direct
  // WGPU reader that uploads or dispatches would count as a violation, so tests load such readers
  // before calling this or remove the guard first. A second call makes the newer pool's lock the
  // one that is checked.
  std::shared_ptr<NativeWgpuDecoderPool> make_pool(std::int64_t slots = 2) {
    auto pool = std::make_shared<NativeWgpuDecoderPool>(slots);
    // Every WGPU upload and dispatch must run under the pool's lock.
    runtime_.set_dispatch_guard([p = pool.get()] { return p->lock_held_by_current_thread(); });
    return pool;
  }

  // Runs after the test body has ended, so threads and readers local to the body are already gone
  // and the counters are final.
  void TearDown() override {
    EXPECT_EQ(runtime_.counters().guard_violations, 0);
    EXPECT_EQ(runtime_.counters().overlapping_calls, 0);
  }

  // Declared before the binding so that it is built first and destroyed last; in the other order
  // the binding would outlive the runtime it points to.
  FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding binding_;
};

// Runs the same fixture on a runtime whose WGPU decoders lack the recipe upload and area reduction
// and report no status values, so the defaults become visible.
class BareRuntimeEvalTest : public RuntimeEvalTest {
 protected:
  // Must be static: it runs while the base class is still to be constructed, when no member of
  // this object exists yet.
  static FakeNativeRuntime::Options bare() {
    FakeNativeRuntime::Options o;
    o.wgpu_recipe = false;
    o.wgpu_area = false;
    o.adapter_name.reset();
    o.area_query_limit.reset();
    o.weight_buffer_count.reset();
    o.cache_allocation_count.reset();
    o.cooperative_decode_enabled.reset();
    o.fused_decode_enabled.reset();
    o.fused_decode_min_batch.reset();
    return o;
  }
  BareRuntimeEvalTest() : RuntimeEvalTest(bare()) {}
};

// ---- construction -----------------------------------------------------------

TEST_F(RuntimeEvalTest, ConstructionChecksInOrder) {
  const Json outside = {{"type", "MLP"}};
  const std::string device_message = "native device must be 'cpu', 'wgpu', or 'cuda'";
  // Built while the fake is still bound, because the pool's own constructor refuses to work
  // without a runtime.
  auto pool = make_pool();
  {
    // With no runtime bound, the calls below carry up to three faults at once, and the error that
    // surfaces shows which check comes first. The fixture's runtime is bound again when this block
    // ends.
    native::ScopedRuntimeBinding missing(nullptr);
    // Profile first, then the device name, then the runtime.
    EXPECT_THROW(RuntimeEval(outside, "WGPU"), core::NativeCapabilityError);
    expect_error<core::ValueError>([&] { RuntimeEval(kConfig, "WGPU"); }, device_message);
    expect_error<core::ValueError>([&] { RuntimeEval(kConfig, "gpu"); }, device_message);
    EXPECT_THROW(RuntimeEval(kConfig, "cpu"), core::RuntimeError);
    // A config that isn't an object is a type error, reported ahead of the missing runtime.
    EXPECT_THROW(RuntimeEval(Json::array(), "cpu"), core::TypeError);
  }
  expect_error<core::ValueError>([&] { RuntimeEval(kConfig, "cpu", pool); },
                                 "decoder_pool is only valid for device='wgpu'");
  // The fake has no CUDA device here, so getting the pool error instead of the creation error
  // shows that the pool check runs before a decoder is built. The zero counters below confirm it.
  expect_error<core::ValueError>([&] { RuntimeEval(kConfig, "cuda", pool); },
                                 "decoder_pool is only valid for device='wgpu'");
  EXPECT_EQ(runtime_.counters().created_cpu, 0);
  EXPECT_EQ(runtime_.counters().created_cuda, 0);
}

TEST_F(RuntimeEvalTest, DevicesAndConstructionFallback) {
  RuntimeEval cpu(kConfig, "cpu");
  EXPECT_EQ(cpu.device(), "cpu");
  EXPECT_EQ(cpu.last_device(), "cpu");
  EXPECT_EQ(cpu.adapter_name(), "CPU");
  EXPECT_EQ(cpu.out_dim(), 2);
  EXPECT_EQ(cpu.decoder_in_dim(), 16);
  EXPECT_FALSE(cpu.fallback_reason());
  // This text is also what pool calls receive as configuration, and the pool compares it when it
  // looks for a resident slot. Its spacing therefore matters, not only its meaning.
  EXPECT_EQ(cpu.config_json(), "{\"n_bands\": 2}");

  RuntimeEval wgpu(kConfig, "wgpu");
  EXPECT_EQ(wgpu.device(), "wgpu");
  EXPECT_EQ(wgpu.adapter_name(), "Fake WGPU adapter");
  EXPECT_FALSE(wgpu.uses_shared_wgpu_pool());

  // A WGPU decoder that cannot be created leaves a working CPU reader.
  runtime_.fail_next(Op::kCreateWgpu, 1, Kind::kRuntime, "no adapter found");
  RuntimeEval fell_back(kConfig, "wgpu");
  EXPECT_EQ(fell_back.device(), "cpu");
  EXPECT_EQ(fell_back.requested_device(), "wgpu");
  // The runtime's message is kept word for word, so users can see why the reader isn't on the
  // device they asked for.
  EXPECT_EQ(fell_back.fallback_reason(), "no adapter found");
  EXPECT_EQ(fell_back.adapter_name(), "CPU");
  fell_back.load_weights(kWeightsA);
  EXPECT_EQ(fell_back.forward(kCoords), reference(kWeightsA, kCoords));

  // CPU and CUDA decoders that cannot be created fail the construction.
  expect_error<core::RuntimeError>([&] { RuntimeEval(kConfig, "cuda"); },
                                   "fake runtime has no CUDA device");
  runtime_.fail_next(Op::kCreateCpu, 1, Kind::kRuntime, "cpu broken");
  expect_error<core::RuntimeError>([&] { RuntimeEval(kConfig, "cpu"); }, "cpu broken");
  // ... and so does the pooled reader's temporary CPU decoder.
  auto pool = make_pool();
  runtime_.fail_next(Op::kCreateCpu, 1, Kind::kRuntime, "cpu broken");
  expect_error<core::RuntimeError>([&] { RuntimeEval(kConfig, "wgpu", pool); }, "cpu broken");
}

TEST_F(RuntimeEvalTest, PooledReaderBeforeItsFirstLoad) {
  auto pool = make_pool();
  // Taken as a baseline so that the check below measures this constructor alone.
  const auto cpu_before = runtime_.counters().created_cpu;
  RuntimeEval reader(kOtherConfig, "wgpu", pool);
  EXPECT_EQ(reader.device(), "wgpu");
  EXPECT_EQ(reader.last_device(), "wgpu");
  EXPECT_EQ(reader.adapter_name(), "Shared WGPU decoder pool");
  EXPECT_EQ(reader.out_dim(), 3);
  EXPECT_TRUE(reader.uses_shared_wgpu_pool());
  EXPECT_EQ(Peer::decoder(reader), nullptr);
  // Generation 0 means that nothing has been loaded. The id is 1 because this is the first owner
  // of a new pool.
  EXPECT_EQ(Peer::owner_key(reader), OwnerKey(1, 0));
  EXPECT_EQ(runtime_.counters().created_cpu, cpu_before + 1);  // the dimension probe only
  // The output size came from a short-lived CPU decoder, so constructing a pooled reader neither
  // touches the GPU nor takes a slot.
  EXPECT_EQ(runtime_.counters().created_wgpu, 0);
  EXPECT_EQ(pool->cache_info()["slots"], 0);
}

// ---- weight loading ---------------------------------------------------------

TEST_F(RuntimeEvalTest, KeptWeightsPerReader) {
  RuntimeEval cpu(kConfig, "cpu");
  EXPECT_EQ(cpu.load_weights(kWeightsA), 6);
  EXPECT_FALSE(Peer::weights(cpu));  // CPU readers keep nothing

  RuntimeEval shared(kConfig, "wgpu");
  // The reader shares the caller's buffer, as the pointer comparison shows. It costs no copy, but
  // the kept fallback weights are then the caller's own object.
  shared.load_weights(kWeightsA, {.copy_fallback = false});
  EXPECT_EQ(std::get<FloatWeights>(*Peer::weights(shared)).get(), kWeightsA.get());

  RuntimeEval copied(kConfig, "wgpu");
  // With the copy requested, the pointers differ and the contents match, so the fallback no longer
  // depends on the caller's buffer.
  copied.load_weights(kWeightsA, {.copy_fallback = true});
  const auto& kept = std::get<FloatWeights>(*Peer::weights(copied));
  EXPECT_NE(kept.get(), kWeightsA.get());
  EXPECT_EQ(*kept, *kWeightsA);

  // Double precision is converted once; the reader owns the converted buffer.
  const std::vector<double> doubles = {0.5, -1.0, 2.0, 0.25, 3.0, 1.5};
  RuntimeEval converted(kConfig, "wgpu");
  EXPECT_EQ(converted.load_weights(std::span<const double>(doubles)), 6);
  EXPECT_EQ(*std::get<FloatWeights>(*Peer::weights(converted)), *kWeightsA);
  EXPECT_EQ(converted.forward(kCoords), reference(kWeightsA, kCoords));

  // Both alternatives of the variant can hold a null pointer, and each one is refused with a type
  // error.
  EXPECT_THROW(cpu.load_weights(HostWeights(FloatWeights())), core::TypeError);
  EXPECT_THROW(cpu.load_weights(HostWeights(SharedPackedWeights())), core::TypeError);
}

TEST_F(RuntimeEvalTest, UploadTriple) {
  const auto packed = packed_example();
  // In this fake the CPU decoder offers no recipe upload and the WGPU one does, so one record
  // exercises both routes.
  auto cpu = runtime_.create_decoder("cpu", "{}");
  auto wgpu = runtime_.create_decoder("wgpu", "{}");

  const auto as_float = detail::upload_native_weights(*cpu, packed);
  EXPECT_EQ(as_float.loaded, 9);
  EXPECT_FALSE(as_float.quantized);
  // Nine weights at 4 bytes each, because the record was expanded to float32 first.
  EXPECT_EQ(as_float.upload_bytes, 36);

  const auto as_recipe = detail::upload_native_weights(*wgpu, packed);
  EXPECT_EQ(as_recipe.loaded, 9);
  EXPECT_TRUE(as_recipe.quantized);
  // The recipe route counts the encoded payload, so the same nine weights cost 12 bytes instead of
  // 36.
  EXPECT_EQ(as_recipe.upload_bytes, 12);

  const auto flat = detail::upload_native_weights(*wgpu, kWeightsA);
  EXPECT_EQ(flat.loaded, 6);
  EXPECT_FALSE(flat.quantized);
  EXPECT_EQ(flat.upload_bytes, 24);

  // A refused recipe goes up as float32 on the same decoder, for value and
  // runtime errors; any other error propagates.
  for (Kind kind : {Kind::kValue, Kind::kRuntime}) {
    // The failure is armed for one call only, so the float32 upload that follows on the same
    // decoder goes through.
    runtime_.fail_next(Op::kRecipeWgpu, 1, kind);
    const auto refused = detail::upload_native_weights(*wgpu, packed);
    EXPECT_FALSE(refused.quantized);
    EXPECT_EQ(refused.upload_bytes, 36);
    // Checks the decoder's contents after the refusal: it must answer with the decoded record and
    // not with weights from the previous upload.
    EXPECT_EQ(wgpu->forward(kCoords),
              reference(flat_weights(kPackedDecoded), kCoords));
  }
  runtime_.fail_next(Op::kRecipeWgpu, 1, Kind::kType, "bad recipe type");
  EXPECT_THROW(detail::upload_native_weights(*wgpu, packed), core::TypeError);
}

TEST_F(RuntimeEvalTest, LoadFailuresPerDevice) {
  // A refused recipe keeps the reader on WGPU, without a fallback record.
  RuntimeEval recipe_refused(kConfig, "wgpu");
  // The refusal is absorbed inside the upload helper, so the reader never sees an error and has no
  // reason to leave WGPU.
  runtime_.fail_next(Op::kRecipeWgpu, 1, Kind::kRuntime);
  EXPECT_EQ(recipe_refused.load_weights(packed_example()), 9);
  EXPECT_EQ(recipe_refused.device(), "wgpu");
  EXPECT_FALSE(recipe_refused.fallback_reason());

  // A failed WGPU upload moves the reader to the CPU, whatever the error.
  RuntimeEval moved(kConfig, "wgpu");
  // A type error is used here because the recipe path doesn't absorb that kind; the reader's own
  // fallback still does.
  runtime_.fail_next(Op::kUploadWgpu, 1, Kind::kType, "bad buffer type");
  EXPECT_EQ(moved.load_weights(kWeightsA), 6);
  EXPECT_EQ(moved.device(), "cpu");
  EXPECT_EQ(moved.last_device(), "cpu");
  EXPECT_EQ(moved.fallback_reason(), "bad buffer type");
  EXPECT_EQ(Peer::cpu_decoder(moved), Peer::decoder(moved));
  // A direct reader keeps its weights after a failed load has moved it. A pooled reader in the
  // same situation does not.
  EXPECT_TRUE(Peer::weights(moved));
  EXPECT_EQ(moved.forward(kCoords), reference(kWeightsA, kCoords));
  // Loading it again goes straight to its CPU decoder and keeps the weights.
  const auto created = runtime_.counters().created_cpu;
  EXPECT_EQ(moved.load_weights(kWeightsB), 4);
  // The creation count is unchanged, so the second load reused the CPU decoder made during the
  // move.
  EXPECT_EQ(runtime_.counters().created_cpu, created);
  EXPECT_EQ(*std::get<FloatWeights>(*Peer::weights(moved)), *kWeightsB);
  // A failure there propagates: no second fallback.
  runtime_.fail_next(Op::kUploadCpu, 1, Kind::kRuntime, "cpu upload failed");
  expect_error<core::RuntimeError>([&] { moved.load_weights(kWeightsA); }, "cpu upload failed");

  // CPU and CUDA readers re-raise unchanged.
  FakeNativeRuntime::Options with_cuda;
  with_cuda.cuda = true;
  // A second runtime is bound over the fixture's one. The order of these locals matters: the
  // reader goes first at scope end, then the binding, then the runtime.
  FakeNativeRuntime cuda_runtime(with_cuda);
  native::ScopedRuntimeBinding bind(&cuda_runtime);
  RuntimeEval cuda(kConfig, "cuda");
  // The fake books CUDA uploads under its CPU operation, so this is the switch that makes a CUDA
  // upload fail.
  cuda_runtime.fail_next(Op::kUploadCpu, 1, Kind::kValue, "cuda upload failed");
  expect_error<core::ValueError>([&] { cuda.load_weights(kWeightsA); }, "cuda upload failed");
  EXPECT_EQ(cuda.device(), "cuda");
  EXPECT_FALSE(cuda.fallback_reason());
}

TEST_F(RuntimeEvalTest, PooledLoads) {
  auto pool = make_pool();
  RuntimeEval reader(kConfig, "wgpu", pool);
  EXPECT_EQ(reader.load_weights(kWeightsA), 6);
  // The generation rises with each load, so a slot filled by an earlier load can never match the
  // key of the current one.
  EXPECT_EQ(Peer::owner_key(reader), OwnerKey(1, 1));
  EXPECT_EQ(reader.adapter_name(), "Fake WGPU adapter");
  EXPECT_TRUE(Peer::weights(reader));

  int calls = 0;
  const WeightProvider loader = [&] {
    ++calls;
    return HostWeights(kWeightsB);
  };
  // Given a callback, the reader drops its own weights and relies on calling it whenever the pool
  // needs them again. The 4 returned is the number of weights loaded.
  EXPECT_EQ(reader.load_weights(kWeightsB, {.reload_callback = loader}), 4);
  EXPECT_EQ(Peer::owner_key(reader), OwnerKey(1, 2));
  EXPECT_FALSE(Peer::weights(reader));
  EXPECT_TRUE(Peer::has_loader(reader));
  EXPECT_EQ(calls, 0);  // prepare uploaded the weights handed to it
  EXPECT_EQ(reader.forward(kCoords), reference(kWeightsB, kCoords));

  // Without a callback the weights are kept and the earlier callback stays.
  reader.load_weights(kWeightsA);
  // Both sources are present now. The answer below must come from the newly loaded weights, not
  // from the older callback, which would give the other set.
  EXPECT_TRUE(Peer::weights(reader));
  EXPECT_TRUE(Peer::has_loader(reader));
  EXPECT_EQ(reader.forward(kCoords), reference(kWeightsA, kCoords));
  EXPECT_EQ(reader.device(), "wgpu");
  EXPECT_EQ(reader.last_device(), "wgpu");
}

TEST_F(RuntimeEvalTest, PooledLoadFailureMovesToCpu) {
  auto pool = make_pool();
  RuntimeEval reader(kConfig, "wgpu", pool);
  runtime_.fail_next(Op::kUploadWgpu, 1, Kind::kRuntime, "device lost");
  EXPECT_EQ(reader.load_weights(kWeightsA), 6);
  EXPECT_EQ(reader.device(), "cpu");
  EXPECT_EQ(reader.fallback_reason(), "device lost");
  // The pooled reader releases its weights once the CPU decoder holds them, since no further move
  // can need them.
  EXPECT_FALSE(Peer::weights(reader));
  EXPECT_EQ(Peer::cpu_decoder(reader), Peer::decoder(reader));
  EXPECT_FALSE(reader.uses_shared_wgpu_pool());
  EXPECT_EQ(Peer::pool_info(reader), Json::object());
  // Saved so that an unchanged count after the query proves that the answer did not come from
  // WGPU.
  const auto wgpu_forwards = runtime_.counters().forwards_wgpu;
  EXPECT_EQ(reader.forward(kCoords), reference(kWeightsA, kCoords));
  EXPECT_EQ(runtime_.counters().forwards_wgpu, wgpu_forwards);
  // The slot whose upload failed is left free.
  EXPECT_EQ(pool->cache_info()["uploads"], 0);
  // The failed load had already taken generation 1, so this is its key. A key that isn't resident
  // yields only this one field.
  EXPECT_EQ(pool->owner_info({1, 1}), Json({{"resident", false}}));
}

// ---- evaluation and CPU retry -------------------------------------------------

struct RetryCase {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* device;  // "wgpu", "pooled", "cpu", "cuda"
  // CUDA rows use the CPU operation, because the fake counts CUDA calls there.
  Op failing;
  // Without loaded weights there is nothing to put on a CPU decoder, so the original error must
  // reach the caller and the reader must stay where it is.
  bool load;           // weights loaded before the query
  bool retried;        // answered from the CPU after a move
};

// Checks one rule over several kinds of reader: a failed query is repeated on the CPU only for a
// WGPU reader that has weights to move.
class RetryMatrix : public RuntimeEvalTest, public ::testing::WithParamInterface<RetryCase> {
 protected:
  static FakeNativeRuntime::Options with_cuda() {
    FakeNativeRuntime::Options o;
    // Needed for the CUDA row, whose reader could not be constructed otherwise.
    o.cuda = true;
    return o;
  }
  RetryMatrix() : RuntimeEvalTest(with_cuda()) {}
};

TEST_P(RetryMatrix, ForwardAndWindow) {
  const RetryCase& c = GetParam();
  const bool pooled = std::string(c.device) == "pooled";
  auto pool = pooled ? make_pool() : nullptr;
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "forward_window" : "forward");
    // Built anew for each pass, since the first query may have moved the previous reader to the
    // CPU for good. The pool is shared by both passes.
    RuntimeEval reader(kConfig, pooled ? "wgpu" : c.device, pooled ? pool : nullptr);
    if (c.load) reader.load_weights(kWeightsA);
    const std::string device_before = reader.device();
    runtime_.fail_next(c.failing, 1, Kind::kRuntime, "dispatch failed");
    // The window of 4 points at columns 2..3, rows 5..6.
    auto query = [&] {
      // Both entry points go through the same expectations, so a retry present in only one of them
      // would show up.
      return window ? reader.forward_window(2, 5, 10.0, 20.0, 2, 4, 0.5) : reader.forward(kCoords);
    };
    // Each triple is x, y and time. With divisors 10 and 20, x is (2 + 0.5) / 10 = 0.25 and then
    // 0.35, y is (5 + 0.5) / 20 = 0.275 and then 0.325.
    const std::vector<float> window_coords = {0.25f, 0.275f, 0.5f, 0.35f, 0.275f, 0.5f,
                                              0.25f, 0.325f, 0.5f, 0.35f, 0.325f, 0.5f};
    if (c.retried) {
      EXPECT_EQ(query(), reference(kWeightsA, window ? window_coords : kCoords));
      EXPECT_EQ(reader.device(), "cpu");
      EXPECT_EQ(reader.last_device(), "cpu");
      EXPECT_EQ(reader.fallback_reason(), "dispatch failed");
      EXPECT_FALSE(reader.uses_shared_wgpu_pool());
      // After a successful move the host copy is released; the CPU decoder has its own weights
      // from then on.
      EXPECT_FALSE(Peer::weights(reader));
      EXPECT_EQ(Peer::cpu_decoder(reader), Peer::decoder(reader));
    } else {
      EXPECT_THROW(query(), core::RuntimeError);
      EXPECT_EQ(reader.device(), device_before);
      EXPECT_FALSE(reader.fallback_reason());
    }
    // Drops a failure that the query did not use up, which would otherwise strike the reader of
    // the second pass.
    runtime_.clear_failures();
  }
}

// Five rows, each run through both query forms. Only the two WGPU rows with loaded weights expect
// a CPU answer.
INSTANTIATE_TEST_SUITE_P(
    Readers, RetryMatrix,
    ::testing::Values(RetryCase{"wgpu", "wgpu", Op::kForwardWgpu, true, true},
                      RetryCase{"pooled", "pooled", Op::kForwardWgpu, true, true},
                      RetryCase{"wgpu_without_weights", "wgpu", Op::kForwardWgpu, false, false},
                      RetryCase{"cpu", "cpu", Op::kForwardCpu, true, false},
                      RetryCase{"cuda", "cuda", Op::kForwardCpu, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeEvalTest, RetryFailures) {
  // A reader that has already fallen back fails without a second move.
  RuntimeEval moved(kConfig, "wgpu");
  moved.load_weights(kWeightsA);
  runtime_.fail_next(Op::kForwardWgpu, 1, Kind::kRuntime, "first");
  moved.forward(kCoords);
  runtime_.fail_next(Op::kForwardCpu, 1, Kind::kRuntime, "second");
  expect_error<core::RuntimeError>([&] { moved.forward(kCoords); }, "second");
  // The recorded reason is that of the move. A later CPU error is thrown to the caller and doesn't
  // overwrite it.
  EXPECT_EQ(moved.fallback_reason(), "first");

  // The CPU decoder cannot be built: that error, the reader stays on WGPU.
  RuntimeEval no_cpu(kConfig, "wgpu");
  no_cpu.load_weights(kWeightsA);
  // Two failures are armed for different operations: the forward consumes the first, and the retry
  // it triggers consumes the second.
  runtime_.fail_next(Op::kForwardWgpu, 1, Kind::kRuntime, "wgpu failed");
  runtime_.fail_next(Op::kCreateCpu, 1, Kind::kRuntime, "no cpu");
  expect_error<core::RuntimeError>([&] { no_cpu.forward(kCoords); }, "no cpu");
  // The reason is recorded before the CPU decoder is built. It therefore survives a failed build,
  // and a reader still on WGPU can carry a fallback reason.
  EXPECT_EQ(no_cpu.fallback_reason(), "wgpu failed");
  EXPECT_EQ(no_cpu.device(), "wgpu");
  // Both failures are used up, so the next query simply succeeds on the WGPU decoder that was
  // never given up.
  EXPECT_EQ(no_cpu.forward(kCoords), reference(kWeightsA, kCoords));

  // The CPU upload fails: that error; the reader is on the CPU and keeps
  // its weights, and no later fallback happens.
  RuntimeEval upload_fails(kConfig, "wgpu");
  upload_fails.load_weights(kWeightsA);
  runtime_.fail_next(Op::kForwardWgpu, 1, Kind::kRuntime, "wgpu failed");
  runtime_.fail_next(Op::kUploadCpu, 1, Kind::kRuntime, "cpu upload failed");
  expect_error<core::RuntimeError>([&] { upload_fails.forward(kCoords); }, "cpu upload failed");
  // The reader switches device before it uploads and drops its weights only after the upload
  // succeeds. That order explains why it reports the CPU yet still holds the weights.
  EXPECT_EQ(upload_fails.device(), "cpu");
  EXPECT_TRUE(Peer::weights(upload_fails));
  // The CPU decoder holds no weights after its failed upload and refuses.
  EXPECT_THROW(upload_fails.forward(kCoords), core::RuntimeError);

  // The repeat itself fails on the CPU: that error, no further retry.
  RuntimeEval repeat_fails(kConfig, "wgpu");
  repeat_fails.load_weights(kWeightsA);
  runtime_.fail_next(Op::kForwardWgpu, 1, Kind::kRuntime, "wgpu failed");
  // Here the move itself completes, and the error comes from the repeated query on the CPU.
  runtime_.fail_next(Op::kForwardCpu, 1, Kind::kRuntime, "cpu failed");
  expect_error<core::RuntimeError>([&] { repeat_fails.forward(kCoords); }, "cpu failed");
  EXPECT_EQ(repeat_fails.device(), "cpu");
}

TEST_F(RuntimeEvalTest, PooledRetryUsesTheCallbackOnce) {
  auto pool = make_pool();
  RuntimeEval reader(kConfig, "wgpu", pool);
  int calls = 0;
  reader.load_weights(kWeightsA, {.reload_callback = [&] {
                                    ++calls;
                                    return HostWeights(kWeightsA);
                                  }});
  // The load has filled a slot without calling the callback. Emptying the pool forces the next
  // query to miss and ask for the weights.
  pool->clear();
  runtime_.fail_next(Op::kForwardWgpu, 1, Kind::kRuntime, "dispatch failed");
  // The pool's miss calls the loader, the dispatch fails, the retry calls
  // it once more for the CPU decoder.
  EXPECT_EQ(reader.forward(kCoords), reference(kWeightsA, kCoords));
  EXPECT_EQ(calls, 2);
  // Once the CPU decoder is filled the callback is dropped as well, which releases whatever it
  // captured. The two queries below confirm that it is not called again.
  EXPECT_FALSE(Peer::has_loader(reader));
  reader.forward(kCoords);
  reader.forward_window(0, 0, 4.0, 4.0, 2, 4, 0.0);
  EXPECT_EQ(calls, 2);
}

TEST_F(RuntimeEvalTest, CoordinatesAndWindowArguments) {
  RuntimeEval reader(kConfig, "wgpu");
  reader.load_weights(kWeightsA);
  // These doubles are widened floats, so converting them back loses nothing and exact equality
  // holds.
  const std::vector<double> doubles(kCoords.begin(), kCoords.end());
  EXPECT_EQ(reader.forward(std::span<const double>(doubles)), reference(kWeightsA, kCoords));
  // A width of 0 is accepted when no points are asked for; the same width with n = 5 is an error
  // in the table below.
  EXPECT_TRUE(reader.forward_window(0, 0, 1.0, 1.0, 0, 0, 0.0).empty());

  // Refused before any dispatch: no decoder call, no fallback.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::int64_t width, n;
    double div_w, div_h, t_val;
    const char* message;
  };
  // Each row breaks a single argument, so its message names the check that fired. NaN is listed
  // apart from zero and negatives because it fails ordinary comparisons.
  const Case cases[] = {{0, 5, 1.0, 1.0, 0.0, "width must be > 0 when n > 0"},
                        {-2, 5, 1.0, 1.0, 0.0, "width must be > 0 when n > 0"},
                        {4, -1, 1.0, 1.0, 0.0, "n must be >= 0"},
                        {4, 4, nan, 1.0, 0.0, "divW must be finite and > 0"},
                        {4, 4, 0.0, 1.0, 0.0, "divW must be finite and > 0"},
                        {4, 4, 1.0, inf, 0.0, "divH must be finite and > 0"},
                        {4, 4, 1.0, -2.0, 0.0, "divH must be finite and > 0"},
                        {4, 4, 1.0, 1.0, nan, "t_val must be finite"}};
  // Created only now because the direct reader above uploads without a lock, which the pool's
  // guard would count as a violation.
  auto pool = make_pool();
  RuntimeEval pooled(kConfig, "wgpu", pool);
  pooled.load_weights(kWeightsA);
  // A copy of the counters and not a reference, so it keeps the values from before the loop.
  const auto before = runtime_.counters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error<core::ValueError>(
        [&] { reader.forward_window(0, 0, c.div_w, c.div_h, c.width, c.n, c.t_val); }, c.message);
    expect_error<core::ValueError>(
        [&] { pooled.forward_window(0, 0, c.div_w, c.div_h, c.width, c.n, c.t_val); }, c.message);
    expect_error<core::ValueError>(
        [&] {
          pool->forward_window({1, 1}, pooled.config_json(), HostWeights(kWeightsA), 0, 0,
                               c.div_w, c.div_h, c.width, c.n, c.t_val);
        },
        c.message);
  }
  EXPECT_EQ(runtime_.counters().forwards_wgpu, before.forwards_wgpu);
  // The model is resident under key (1, 1), so a refusal made after the slot lookup would have
  // counted a hit.
  EXPECT_EQ(pool->cache_info()["hits"], 0);
  EXPECT_EQ(reader.device(), "wgpu");
  EXPECT_EQ(pooled.device(), "wgpu");

  // Every query size goes to the current decoder.
  RuntimeEval cpu(kConfig, "cpu");
  // A query size of about a million is passed to show that size plays no part in the choice; the
  // addresses are compared to prove that it is the same decoder.
  EXPECT_EQ(&Peer::decoder_for_query(cpu, 1 << 20), Peer::decoder(cpu));
  EXPECT_EQ(cpu.last_device(), "cpu");
}

// ---- status attributes and area reduction ------------------------------------

TEST_F(RuntimeEvalTest, StatusAttributes) {
  auto pool = make_pool();
  RuntimeEval pooled(kConfig, "wgpu", pool);
  pooled.load_weights(kWeightsA);
  // Takes the model off the device while the reader keeps its weights, so the attributes are read
  // without a decoder behind them.
  pool->clear();
  const auto uploads = pool->cache_info()["uploads"];
  // Not resident: defaults, and reading them uploads nothing.
  EXPECT_EQ(pooled.cache_allocation_count(), 0);
  EXPECT_EQ(pooled.weight_buffer_count(), 0);
  EXPECT_FALSE(pooled.cooperative_decode_enabled());
  EXPECT_FALSE(pooled.fused_decode_enabled());
  EXPECT_EQ(pooled.fused_decode_min_batch(), 0);
  EXPECT_EQ(pool->cache_info()["uploads"], uploads);

  // The query misses, uploads the kept weights again and so makes the decoder's own values
  // available.
  pooled.forward(kCoords);
  EXPECT_EQ(pooled.cache_allocation_count(), 5);
  EXPECT_EQ(pooled.weight_buffer_count(), 3);
  EXPECT_TRUE(pooled.cooperative_decode_enabled());
  EXPECT_TRUE(pooled.fused_decode_enabled());
  EXPECT_EQ(pooled.fused_decode_min_batch(), 256);

  RuntimeEval direct(kConfig, "wgpu");
  // A direct reader owns its decoder and can report these values before weights are loaded.
  EXPECT_EQ(direct.weight_buffer_count(), 3);
  EXPECT_EQ(Peer::pool_info(direct), Json::object());
  RuntimeEval cpu(kConfig, "cpu");  // the CPU class reports none of them
  EXPECT_EQ(cpu.cache_allocation_count(), 0);
  EXPECT_FALSE(cpu.cooperative_decode_enabled());
  EXPECT_EQ(cpu.fused_decode_min_batch(), 0);
}

TEST_F(RuntimeEvalTest, AreaReductionOnlyOnWgpu) {
  const std::vector<float> coords = {0.1f, 0.2f, 0.3f, 0.9f, 0.8f, 0.7f, 0.5f, 0.5f, 0.5f};
  // Pairs of first point and point count, one pair per output cell: cell 0 takes points 0 and 1,
  // cell 1 takes point 2.
  const std::vector<std::uint32_t> layout = {0, 2, 2, 1};
  const std::vector<float> areas = {1.0f, 0.5f, 2.0f};
  // One starting value per cell and band: (0, 1) for cell 0 and (2, 3) for cell 1.
  const std::vector<float> corrections = {0.0f, 1.0f, 2.0f, 3.0f};
  const auto outputs = reference(kWeightsA, coords);
  // Each cell yields its two band sums and then its total area. Cell 0 weights its points by 1.0
  // and 0.5, giving an area of 1.5; cell 1 has the single area 2.0. The corrections are added to
  // the band sums only.
  const std::vector<float> expected = {
      outputs[0] + 0.5f * outputs[2], 1.0f + outputs[1] + 0.5f * outputs[3], 1.5f,
      2.0f + 2.0f * outputs[4],       3.0f + 2.0f * outputs[5],             2.0f};

  RuntimeEval direct(kConfig, "wgpu");
  direct.load_weights(kWeightsA);
  EXPECT_EQ(direct.forward_area(coords, layout, areas, corrections), expected);
  EXPECT_EQ(direct.area_query_limit(), 4096);

  auto pool = make_pool(1);  // from here every WGPU call must hold its lock
  RuntimeEval pooled(kConfig, "wgpu", pool);
  pooled.load_weights(kWeightsA);
  RuntimeEval other(kConfig, "wgpu", pool);
  other.load_weights(kWeightsB);  // evicts `pooled` from the only slot
  EXPECT_EQ(pool->owner_info(Peer::owner_key(pooled))["resident"], false);
  // Reading the limit makes the model resident again.
  EXPECT_EQ(pooled.area_query_limit(), 4096);
  EXPECT_EQ(pool->owner_info(Peer::owner_key(pooled))["resident"], true);
  // The first eviction came from loading the other reader. The second came from reading the limit,
  // which had to push that reader out of the only slot.
  EXPECT_EQ(pool->cache_info()["evictions"], 2);
  const auto o = reference(kWeightsB, coords);
  const std::vector<float> expected_b = {o[0] + 0.5f * o[2], 1.0f + o[1] + 0.5f * o[3], 1.5f,
                                         2.0f + 2.0f * o[4], 3.0f + 2.0f * o[5], 2.0f};
  // This reader has just lost the slot, so a right answer also shows that its kept weights were
  // uploaded again before the reduction.
  EXPECT_EQ(other.forward_area(coords, layout, areas, corrections), expected_b);

  // A failing reduction reaches the caller and changes nothing.
  runtime_.fail_next(Op::kAreaWgpu, 1, Kind::kRuntime, "area failed");
  // Unlike forward, the reduction has no CPU counterpart, so its error is passed on and the reader
  // stays on the pool.
  expect_error<core::RuntimeError>(
      [&] { pooled.forward_area(coords, layout, areas, corrections); }, "area failed");
  runtime_.set_dispatch_guard(nullptr);  // the direct reader takes no lock
  runtime_.fail_next(Op::kAreaWgpu, 1, Kind::kRuntime, "area failed");
  expect_error<core::RuntimeError>(
      [&] { direct.forward_area(coords, layout, areas, corrections); }, "area failed");
  EXPECT_EQ(direct.device(), "wgpu");
  EXPECT_FALSE(direct.fallback_reason());
  EXPECT_FALSE(pooled.fallback_reason());
  EXPECT_TRUE(pooled.uses_shared_wgpu_pool());
  direct.forward(kCoords);
  EXPECT_EQ(direct.last_device(), "wgpu");

  // Off WGPU: refused, limit 0 (a CPU reader, and a WGPU reader after its move).
  RuntimeEval cpu(kConfig, "cpu");
  RuntimeEval moved(kConfig, "wgpu");
  // Makes the load below fail on WGPU, which is the quickest way to a reader that asked for WGPU
  // and now runs on the CPU.
  runtime_.fail_next(Op::kUploadWgpu);
  moved.load_weights(kWeightsA);
  for (RuntimeEval* reader : {&cpu, &moved}) {
    expect_error<core::NativeCapabilityError>(
        [&] { reader->forward_area(coords, layout, areas, corrections); },
        "GPU area reduction is unavailable");
    EXPECT_EQ(reader->area_query_limit(), 0);
  }
}

TEST_F(BareRuntimeEvalTest, DecoderWithoutOptionalOperations) {
  RuntimeEval direct(kConfig, "wgpu");
  // The name says CPU although the device is still WGPU, so the adapter name can't be used to tell
  // where a reader runs. The pool has a different default, checked further down.
  EXPECT_EQ(direct.adapter_name(), "CPU");  // no adapter name reported
  EXPECT_EQ(direct.area_query_limit(), 0);
  direct.load_weights(kWeightsA);
  // The reader is on WGPU, so the request gets as far as the decoder, and the error differs from
  // the one a CPU reader gives.
  EXPECT_THROW(direct.forward_area(kCoords, std::vector<std::uint32_t>{0, 2},
                                   std::vector<float>{1, 1}, std::vector<float>{0, 0}),
               core::NotImplementedError);

  auto pool = make_pool();
  RuntimeEval pooled(kConfig, "wgpu", pool);
  pooled.load_weights(packed_example());
  EXPECT_EQ(pooled.adapter_name(), "WGPU");
  // The whole record is compared: a resident decoder that reports nothing still yields every
  // field, with zero or false in place of the values.
  EXPECT_EQ(pool->owner_info(Peer::owner_key(pooled)),
            Json({{"resident", true},
                  {"adapter_name", "WGPU"},
                  {"weight_buffer_count", 0},
                  {"cache_allocation_count", 0},
                  {"cooperative_decode_enabled", false},
                  {"fused_decode_enabled", false},
                  {"fused_decode_min_batch", 0}}));
  // The packed record went up as float32: a quantized fallback.
  const Json info = pool->cache_info();
  // The uploaded bytes are 9 * 4 = 36, equal to the resident figure, because the 12-byte encoding
  // could not be used.
  EXPECT_EQ(info["quantized_uploads"], 0);
  EXPECT_EQ(info["quantized_fallbacks"], 1);
  EXPECT_EQ(info["uploaded_bytes"], 36);
  EXPECT_EQ(info["resident_weight_bytes"], 36);
  EXPECT_EQ(pooled.forward(kCoords), reference(flat_weights(kPackedDecoded), kCoords));
}

// ---- the pool -------------------------------------------------------------------

Json counters(std::int64_t slots, std::int64_t hits, std::int64_t uploads,
              std::int64_t evictions, std::int64_t rebuilds, std::int64_t resident_bytes,
              std::int64_t uploaded_bytes, std::int64_t max_slots = 2) {
  // Builds the complete cache_info record, so one comparison covers all fields. The two quantized
  // counters are fixed at 0, which limits this helper to tests that load plain floats.
  return {{"slots", slots},
          {"max_slots", max_slots},
          {"hits", hits},
          {"uploads", uploads},
          {"quantized_uploads", 0},
          {"quantized_fallbacks", 0},
          {"uploaded_bytes", uploaded_bytes},
          {"evictions", evictions},
          {"decoder_rebuilds", rebuilds},
          {"resident_weight_bytes", resident_bytes}};
}

TEST(NativeWgpuDecoderPool, ConstructorChecks) {
  testing::FakeNativeRuntime runtime;
  for (std::int64_t slots : {0, -3}) {
    // The runtime is missing as well, so the slot message shows that the argument is checked
    // first.
    native::ScopedRuntimeBinding missing(nullptr);
    expect_error<core::ValueError>([&] { NativeWgpuDecoderPool pool(slots); },
                                   "max_slots must be positive");
  }
  {
    native::ScopedRuntimeBinding missing(nullptr);
    expect_error<core::RuntimeError>([] { NativeWgpuDecoderPool pool; },
                                     "shared WGPU decoder pools require the zorvkit._native "
                                     "extension");
  }
  native::ScopedRuntimeBinding bound(&runtime);
  NativeWgpuDecoderPool pool(3);
  EXPECT_EQ(pool.cache_info(), counters(0, 0, 0, 0, 0, 0, 0, 3));
  EXPECT_EQ(pool.new_owner(), 1);
  EXPECT_EQ(pool.new_owner(), 2);
  // Returns how many slots were dropped, here none.
  EXPECT_EQ(pool.clear(), 0);
  // Owner ids go on counting after a clear, so an old reader and a new one can't end up with the
  // same key.
  EXPECT_EQ(pool.new_owner(), 3);
}

TEST_F(RuntimeEvalTest, PoolHitsMissesAndEvictions) {
  auto pool = make_pool(2);
  const std::string cfg = core::json_dumps(kConfig);
  const std::string other_cfg = core::json_dumps(kOtherConfig);
  int loader_calls = 0;
  auto loader = [&](FloatWeights w) {
    // The weights are captured by value, which keeps the buffer alive as long as the provider. The
    // call counter is captured by reference and shared by the loaders made here.
    return WeightSource(WeightProvider([&loader_calls, w] {
      ++loader_calls;
      return HostWeights(w);
    }));
  };

  // Two owners, same configuration: two slots, two uploads.
  pool->forward({1, 1}, cfg, loader(kWeightsA), kCoords);
  pool->forward({2, 1}, cfg, loader(kWeightsB), kCoords);
  // Two misses built two decoders and uploaded 24 + 16 = 40 bytes. Nothing has been replaced, so
  // resident and uploaded bytes agree.
  EXPECT_EQ(pool->cache_info(), counters(2, 0, 2, 0, 2, 40, 40));
  // Repeats are hits: the loaders are not called.
  EXPECT_EQ(pool->forward({1, 1}, cfg, loader(kWeightsA), kCoords),
            reference(kWeightsA, kCoords));
  EXPECT_EQ(pool->forward({2, 1}, cfg, loader(kWeightsB), kCoords),
            reference(kWeightsB, kCoords));
  EXPECT_EQ(loader_calls, 2);
  EXPECT_EQ(pool->cache_info(), counters(2, 2, 2, 0, 2, 40, 40));

  // A third owner takes the least recently used slot (owner 1's) and keeps
  // its decoder; owner 1 comes back as a miss.
  pool->forward({3, 1}, cfg, loader(kWeightsB), kCoords);
  // The 24-byte model gave way to a 16-byte one: 16 + 16 = 32 bytes are resident, and the running
  // upload total is 40 + 16 = 56. The rebuild count stays at 2 because the configuration is the
  // same.
  EXPECT_EQ(pool->cache_info(), counters(2, 2, 3, 1, 2, 32, 56));
  EXPECT_EQ(pool->owner_info({1, 1}), Json({{"resident", false}}));
  // With a different configuration the victim's decoder is rebuilt.
  pool->forward({4, 1}, other_cfg, loader(kWeightsA), kCoords);
  // Owner 2 was now the least recently used. Its 16 bytes are replaced by 24, so 16 + 24 = 40 are
  // resident and 56 + 24 = 80 have been uploaded. The third rebuild comes from the new
  // configuration.
  EXPECT_EQ(pool->cache_info(), counters(2, 2, 4, 2, 3, 40, 80));
  // The same owner key under another configuration text is a miss.
  pool->forward({4, 1}, cfg, loader(kWeightsA), kCoords);
  EXPECT_EQ(pool->cache_info()["hits"], 2);
  EXPECT_EQ(pool->cache_info()["uploads"], 5);
  // The fifth upload went into owner 3's slot, whose decoder already had the requested
  // configuration, so no fourth decoder was needed.
  EXPECT_EQ(runtime_.counters().created_wgpu, 3);

  // clear drops the slots only; the next query builds and uploads again.
  EXPECT_EQ(pool->clear(), 2);
  const Json after = pool->cache_info();
  // Slots and resident bytes describe the present state and drop to 0, while the upload count is a
  // running total and survives the clear.
  EXPECT_EQ(after["slots"], 0);
  EXPECT_EQ(after["resident_weight_bytes"], 0);
  EXPECT_EQ(after["uploads"], 5);
  EXPECT_EQ(pool->owner_info({4, 1}), Json({{"resident", false}}));
  pool->forward({4, 1}, cfg, loader(kWeightsA), kCoords);
  EXPECT_EQ(pool->cache_info()["uploads"], 6);
  // The decoders were discarded along with their slots, so even a configuration seen before needs
  // a new one.
  EXPECT_EQ(pool->cache_info()["decoder_rebuilds"], 4);
}

TEST_F(RuntimeEvalTest, PoolGenerationsAndFailedUploads) {
  auto pool = make_pool(2);
  RuntimeEval reader(kConfig, "wgpu", pool);
  reader.load_weights(kWeightsA);  // (1, 1) in slot 0
  reader.load_weights(kWeightsB);  // (1, 2) uploaded at once into slot 1
  // Both generations are resident side by side, 24 + 16 bytes. The load doesn't free the slot of
  // the generation it replaces.
  EXPECT_EQ(pool->cache_info(), counters(2, 0, 2, 0, 2, 40, 40));
  EXPECT_EQ(reader.forward(kCoords), reference(kWeightsB, kCoords));
  // The stale generation is reclaimed later, as an eviction.
  pool->prepare({9, 1}, reader.config_json(), HostWeights(kWeightsA));
  // The query above was a hit that made (1, 2) the most recently used, so the new owner takes the
  // slot of the stale (1, 1).
  EXPECT_EQ(pool->cache_info()["evictions"], 1);
  EXPECT_EQ(pool->owner_info({1, 1})["resident"], false);
  EXPECT_EQ(pool->owner_info({1, 2})["resident"], true);

  // A source without weights fails the miss and leaves the LRU slot free
  // (slot of (1, 2): its weights are gone, its byte count stays).
  expect_error<core::RuntimeError>(
      [&] { pool->forward({7, 1}, reader.config_json(), WeightProvider(), kCoords); },
      "shared WGPU decoder weights are unavailable");
  // The miss had already evicted (1, 2) when its source turned out to be empty. The eviction is
  // counted, but uploads stay at 3 and uploaded bytes at 40 + 24 = 64. The resident figure still
  // includes the 16 bytes of the emptied slot.
  EXPECT_EQ(pool->cache_info(), counters(2, 1, 3, 2, 2, 40, 64));
  EXPECT_EQ(pool->owner_info({1, 2})["resident"], false);
  // The freed slot is the least recently used: reused, not an eviction.
  pool->forward({8, 1}, reader.config_json(), HostWeights(kWeightsA), kCoords);
  EXPECT_EQ(pool->cache_info()["evictions"], 2);
  pool->forward({5, 1}, reader.config_json(), HostWeights(kWeightsA), kCoords);
  // No free slot is left this time, so the least recently used owner, (9, 1), has to go.
  EXPECT_EQ(pool->cache_info()["evictions"], 3);

  // A failed upload of a new slot: the slot stays, free.
  auto fresh = make_pool(2);
  runtime_.fail_next(Op::kUploadWgpu, 1, Kind::kRuntime, "upload failed");
  expect_error<core::RuntimeError>(
      [&] { fresh->prepare({1, 1}, reader.config_json(), HostWeights(kWeightsA)); },
      "upload failed");
  // The slot and its decoder were created before the upload failed, so they count, while uploads
  // and both byte totals remain 0.
  EXPECT_EQ(fresh->cache_info(), counters(1, 0, 0, 0, 1, 0, 0));
  // While below its bound, a miss still builds a new slot.
  fresh->prepare({1, 1}, reader.config_json(), HostWeights(kWeightsA));
  // The free slot isn't reused as long as there is room for another. The second try therefore
  // gives two slots and two decoders but a single 24-byte upload.
  EXPECT_EQ(fresh->cache_info(), counters(2, 0, 1, 0, 2, 24, 24));
}

TEST_F(RuntimeEvalTest, PoolDecoderFailures) {
  auto pool = make_pool(1);
  const std::string cfg = core::json_dumps(kConfig);
  const std::string other_cfg = core::json_dumps(kOtherConfig);

  // New slot's decoder cannot be built: nothing added, nothing counted.
  runtime_.fail_next(Op::kCreateWgpu, 1, Kind::kRuntime, "no device");
  expect_error<core::RuntimeError>(
      [&] { pool->prepare({1, 1}, cfg, HostWeights(kWeightsA)); }, "no device");
  // The decoder is built before the slot is added, so a failed build leaves the counters as they
  // were.
  EXPECT_EQ(pool->cache_info(), counters(0, 0, 0, 0, 0, 0, 0, 1));

  pool->prepare({1, 1}, cfg, HostWeights(kWeightsA));
  // Replacement decoder cannot be built: the eviction stays counted, the
  // victim stays resident.
  runtime_.fail_next(Op::kCreateWgpu, 1, Kind::kRuntime, "no device");
  expect_error<core::RuntimeError>(
      [&] { pool->prepare({2, 1}, other_cfg, HostWeights(kWeightsB)); }, "no device");
  // The new decoder is built before the old slot is touched. The eviction was counted earlier, so
  // the counter shows 1 although nobody lost a model.
  EXPECT_EQ(pool->cache_info(), counters(1, 0, 1, 1, 1, 24, 24, 1));
  EXPECT_EQ(pool->forward({1, 1}, cfg, HostWeights(kWeightsA), kCoords),
            reference(kWeightsA, kCoords));

  // A failing dispatch leaves the slot resident and its hit counted.
  runtime_.fail_next(Op::kForwardWgpu, 1, Kind::kRuntime, "dispatch failed");
  EXPECT_THROW(pool->forward({1, 1}, cfg, HostWeights(kWeightsA), kCoords), core::RuntimeError);
  // One hit from the query before and one from the failed one: a hit is counted at the lookup,
  // ahead of the dispatch.
  EXPECT_EQ(pool->cache_info()["hits"], 2);
  EXPECT_EQ(pool->owner_info({1, 1})["resident"], true);
  // The exception has to release the lock on its way out, or other threads would wait on this pool
  // forever.
  EXPECT_FALSE(pool->lock_held_by_current_thread());
}

TEST_F(RuntimeEvalTest, PackedRecordsThroughThePool) {
  auto pool = make_pool(2);
  RuntimeEval reader(kConfig, "wgpu", pool);
  const auto packed = packed_example();
  EXPECT_EQ(reader.load_weights(packed), 9);
  // Kept by reference, never copied.
  EXPECT_EQ(std::get<SharedPackedWeights>(*Peer::weights(reader)).get(), packed.get());
  Json info = pool->cache_info();
  EXPECT_EQ(info["quantized_uploads"], 1);
  EXPECT_EQ(info["uploaded_bytes"], 12);
  // Resident bytes are the float32 footprint, 9 * 4 = 36, even though only 12 encoded bytes were
  // uploaded.
  EXPECT_EQ(info["resident_weight_bytes"], 36);
  EXPECT_EQ(reader.forward(kCoords), reference(flat_weights(kPackedDecoded), kCoords));

  // A decoder refusing the recipe takes the float32 form.
  runtime_.fail_next(Op::kRecipeWgpu, 1, Kind::kValue, "recipe refused");
  // The same record is uploaded again because the new load has a new generation, and hence a key
  // that isn't resident.
  reader.load_weights(packed);
  info = pool->cache_info();
  EXPECT_EQ(info["quantized_uploads"], 1);
  EXPECT_EQ(info["quantized_fallbacks"], 1);
  // The first load added 12 encoded bytes and this one 36 as float32, 48 together.
  EXPECT_EQ(info["uploaded_bytes"], 48);
  EXPECT_EQ(reader.device(), "wgpu");
}

TEST_F(RuntimeEvalTest, PoolLockIsReentrant) {
  auto pool = make_pool(1);
  const std::string cfg = core::json_dumps(kConfig);
  Json seen;
  // The provider runs under the lock and may call the pool again.
  pool->prepare({1, 1}, cfg, WeightProvider([&] {
                  EXPECT_TRUE(pool->lock_held_by_current_thread());
                  seen = pool->cache_info();
                  return HostWeights(kWeightsA);
                }));
  // The slot is already in the pool when the provider is asked for weights, which fits the failed
  // uploads that leave a free slot behind.
  EXPECT_EQ(seen["slots"], 1);
  EXPECT_FALSE(pool->lock_held_by_current_thread());
}

// ---- threads --------------------------------------------------------------------

// Several threads, each evaluating its own pooled readers with their own
// weights, share one two-slot pool: every answer equals the single-thread
// answer (a reader never decodes with another owner's weights), and the
// device never sees two calls at once.
TEST_F(RuntimeEvalTest, PooledReadersOnSeveralThreads) {
  // Twelve readers compete for two slots, so models are constantly pushed out and uploaded again
  // while other threads are querying.
  auto pool = make_pool(2);
  constexpr int kThreads = 4;
  constexpr int kReadersPerThread = 3;
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<RuntimeEval>> readers;
  std::vector<FloatWeights> weights;
  std::vector<std::vector<float>> expected;
  for (int i = 0; i < kThreads * kReadersPerThread; ++i) {
    std::vector<float> w(7);
    // No two readers share a value: reader 0 runs from -3.0 to -2.25, reader 1 starts at -2.125. A
    // mix-up between owners would therefore change the weights in use. Steps of 0.125 are exact in
    // float.
    for (int j = 0; j < 7; ++j) w[j] = static_cast<float>(i * 7 + j) * 0.125f - 3.0f;
    weights.push_back(flat_weights(std::move(w)));
    readers.push_back(std::make_unique<RuntimeEval>(kConfig, "wgpu", pool));
    // Even readers keep their weights and odd ones use a callback, so misses draw on both kinds of
    // source during the run.
    if (i % 2 == 0) {
      readers.back()->load_weights(weights.back());
    } else {
      const FloatWeights w_i = weights.back();
      readers.back()->load_weights(w_i, {.reload_callback = [w_i] { return HostWeights(w_i); }});
    }
    expected.push_back(reference(weights.back(), kCoords));
  }
  // One counter per thread, so the threads never write to the same element and need no lock for
  // it.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The threads are joined when this vector leaves its block. The block must therefore close
    // before the counters and the pool are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          for (int r = 0; r < kReadersPerThread; ++r) {
            // Gives each thread a range of its own, for example readers 6 to 8 for thread 2, so no
            // reader is used by two threads.
            const int i = t * kReadersPerThread + r;
            if (readers[i]->forward(kCoords) != expected[i]) ++mismatches[t];
            // Mixes a plain status read in with the queries, so it contends for the pool at the
            // same time.
            if (round % 10 == 0) pool->cache_info();
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0);
  for (const auto& reader : readers) EXPECT_EQ(reader->device(), "wgpu");
  const Json info = pool->cache_info();
  EXPECT_EQ(info["slots"], 2);
  // The readers share one configuration, so the two decoders built first serve to the end, however
  // often their weights change.
  EXPECT_EQ(info["decoder_rebuilds"], 2);
}

// In the native_cpu mode several threads evaluate one reader at once.
TEST_F(RuntimeEvalTest, OneCpuReaderOnSeveralThreads) {
  RuntimeEval reader(kConfig, "cpu");
  // Loading is finished before the threads start; they only evaluate, and they share the expected
  // answer read-only.
  reader.load_weights(kWeightsA);
  const auto expected = reference(kWeightsA, kCoords);
  std::vector<int> mismatches(4, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          if (reader.forward(kCoords) != expected) ++mismatches[t];
        }
      });
    }
  }
  for (int m : mismatches) EXPECT_EQ(m, 0);
  EXPECT_EQ(reader.last_device(), "cpu");
}

// ---- adapters ---------------------------------------------------------------------

TEST(ListWgpuAdapters, AsTheRuntimeReportsThem) {
  {
    native::ScopedRuntimeBinding missing(nullptr);
    // Listing is allowed without a runtime and gives an empty array, where constructing a reader
    // would throw.
    EXPECT_EQ(list_wgpu_adapters(), Json::array());
  }
  testing::FakeNativeRuntime silent;
  {
    native::ScopedRuntimeBinding bound(&silent);
    EXPECT_EQ(list_wgpu_adapters(), Json::array());
  }
  testing::FakeNativeRuntime::Options options;
  options.adapters_json = R"([{"index": 0, "name": "A", "preferred": true}])";
  testing::FakeNativeRuntime listing(options);
  {
    native::ScopedRuntimeBinding bound(&listing);
    EXPECT_EQ(list_wgpu_adapters(),
              Json::array({{{"index", 0}, {"name", "A"}, {"preferred", true}}}));
  }
  // Text that isn't valid JSON must surface as an error and not pass for an empty adapter list.
  options.adapters_json = "[{";
  testing::FakeNativeRuntime broken(options);
  native::ScopedRuntimeBinding bound(&broken);
  EXPECT_THROW(list_wgpu_adapters(), core::ValueError);
}

TEST(WgpuAdapterChoice, IsStoredForTheProcessAndReadBack) {
  // The choice belongs to the process, so another test in the same program may have set it before.
  detail::reset_wgpu_adapter_choice();
  EXPECT_EQ(get_wgpu_adapter_index(), std::nullopt);
  EXPECT_EQ(get_wgpu_adapter(), std::nullopt);
  set_wgpu_adapter_index(2);
  set_wgpu_adapter("Vulkan: GPU");
  // The rejected index must not replace the stored one; the read in the thread below still expects
  // 2.
  testing::expect_error<core::ValueError>([] { set_wgpu_adapter_index(-1); }, "index must be >= 0");
  // Read from another thread: one process-wide choice, not a thread's own.
  std::optional<std::int64_t> seen_index;
  std::optional<std::string> seen_name;
  // Joined at once, so both values are written before the checks read them.
  std::thread([&] {
    seen_index = get_wgpu_adapter_index();
    seen_name = get_wgpu_adapter();
  }).join();
  EXPECT_EQ(seen_index, 2);
  EXPECT_EQ(seen_name, "Vulkan: GPU");
  // An empty optional withdraws the name filter instead of storing an empty name.
  set_wgpu_adapter(std::nullopt);
  EXPECT_EQ(get_wgpu_adapter(), std::nullopt);
  // Besides testing the reset itself, this keeps the choice from reaching tests that run later in
  // the process.
  detail::reset_wgpu_adapter_choice();
  EXPECT_EQ(get_wgpu_adapter_index(), std::nullopt);
}

}  // namespace
}  // namespace zorvkit::reader
