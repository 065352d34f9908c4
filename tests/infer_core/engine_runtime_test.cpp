// Whole containers through the exported voice converter: ONNX leaves with state and
// trimming, encrypted copies, and a gate followed by a shared model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "infer_core/engine_interfaces.h"
#include "tests/infer_core/runtime_fixtures.h"

namespace vader::test {
namespace {

using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Starting at i + 1 keeps the first sample away from zero. For 160 samples the angle runs from
// 0.01 to 1.6, where the sine is positive, so with a positive scale no input sample can be
// mistaken for trimmed silence.
std::vector<float> Block(size_t n, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.01f * static_cast<float>(i + 1));
  return v;
}

class EngineRuntimeTest : public RuntimeOpTest {
 protected:
  // A one-model container whose graph is a stateful ONNX leaf trimming 200 samples.
  void WriteStateful(const std::string& file, const std::string& modelBytes, bool encrypted) {
    // The writer is local, so it is destroyed before a test loads the file.
    H5Writer w(path(file));
    hid_t key = w.group("models/voice");
    w.i64(key, "in_fs", 16000);
    hid_t op = w.op("models/voice/model", "OnnxRuntimeOp");
    // The state holds four values. The expected outputs below show each of them growing by one per
    // block, which adds 4 to the sum every time.
    WriteOnnxGroup(w, op, modelBytes, {{"input_shape", {1, 0}}, {"state_shape", {1, 4}}});
    w.i64(op, "total_trims", 200);
    // This sets the attribute and encrypts nothing: with `encrypted` true, the caller must already
    // pass a finished blob as modelBytes.
    if (encrypted) w.attrInt(op, "encrypted", 1);
  }
  // The factory returns a raw pointer, which the unique_ptr takes over. Without a key the
  // converter can load plain containers, but not encrypted ones.
  std::unique_ptr<IVoiceConverter> Converter(std::vector<uint8_t> key = {}) {
    std::unique_ptr<IVoiceConverter> vc(InferCoreVoiceConverter_Create(std::move(key)));
    vc->SetModelsDirectory(dir_.path().string());
    return vc;
  }
  // Feeds the same 160 samples in each block, so a difference between two output blocks comes from
  // state or trimming and never from the input. ProcessSamples works in place, hence the fresh
  // vector for each block.
  static std::vector<std::vector<float>> Run(IVoiceConverter& vc, int blocks) {
    std::vector<std::vector<float>> out;
    for (int b = 0; b < blocks; ++b) {
      std::vector<float> samples = Block(160, 0.5f);
      vc.ProcessSamples(samples);
      out.push_back(samples);
    }
    return out;
  }
};

// The trim of 200 spans two blocks, 160 + 40. The state moves on during the silenced block too:
// block 2 already adds 4 and block 3 adds 8. Trimming therefore hides output and does not skip the
// model's run.
TEST_F(EngineRuntimeTest, StatefulLeafCarriesStateAndTrimsTheStreamStart) {
  WriteStateful("plain.h5", OnnxModel("stateful"), false);
  auto vc = Converter();
  vc->LoadUnifiedModel("plain.h5", "", nullptr, nullptr);
  const auto out = Run(*vc, 3);
  const std::vector<float> in = Block(160, 0.5f);
  EXPECT_EQ(out[0], std::vector<float>(160, 0.0f));  // 160 of the 200 trimmed samples
  for (size_t i = 0; i < 160; ++i) {
    // Block 2: the last 40 trimmed samples, then input + sum(state) = input + 4.
    EXPECT_EQ(out[1][i], i < 40 ? 0.0f : in[i] + 4.0f) << i;
    EXPECT_EQ(out[2][i], in[i] + 8.0f) << i;
  }
}

// Four blocks take the comparison past the trimmed start, so it covers carried state as well as
// the graph itself.
TEST_F(EngineRuntimeTest, EncryptedCopyConvertsIdenticallyWithTheKeyOnly) {
  const Pkey key = MakeRsaKey();
  const std::string model = OnnxModel("stateful");
  WriteStateful("plain.h5", model, false);
  // The blob goes into the dataset that otherwise holds the plain graph; the attribute tells the
  // loader to decrypt it.
  WriteStateful("secret.h5", ToString(MakeBlob(key.get(), ToBytes(model))), true);

  auto plain = Converter();
  plain->LoadUnifiedModel("plain.h5", "", nullptr, nullptr);
  auto secret = Converter(PrivateDer(key.get()));
  secret->LoadUnifiedModel("secret.h5", "", nullptr, nullptr);
  EXPECT_EQ(Run(*secret, 4), Run(*plain, 4));

  // Capturing has to start before the load, because the hint about the unset key goes to stderr
  // while the exception carries the text of the step that failed.
  testing::internal::CaptureStderr();
  auto keyless = Converter();
  EXPECT_THAT([&] { keyless->LoadUnifiedModel("secret.h5", "", nullptr, nullptr); },
              ThrowsMessage<std::exception>(StrEq("Error creating BIO for private key")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Private key not set in InferenceContext."), std::string::npos);

  const Pkey other = MakeRsaKey();
  auto wrong = Converter(PrivateDer(other.get()));
  EXPECT_THAT([&] { wrong->LoadUnifiedModel("secret.h5", "", nullptr, nullptr); },
              ThrowsMessage<std::exception>(StartsWith("RSA decryption error: ")));
}

// The gate works on windows of 512 samples. The first window is at 0.1 and comes out as zeros; the
// second is at 0.8, passes, and is doubled to 1.6 by the shared model.
TEST_F(EngineRuntimeTest, GateThenSharedOpenVinoModelInOneGraph) {
  {
    H5Writer w(path("graph.h5"));
    const std::string shared = OnnxModel("shared_stateful");
    hid_t ov = w.group("onnx_models/m_ov");
    w.bytes(ov, "model_graph", shared);
    w.bytes(ov, "model_weights", std::string(4, '\0'));
    // The gate finds its model under this fixed name. A container without it is rejected at load,
    // as the last case of the table below shows.
    WriteOnnxGroup(w, w.group("onnx_models/silero_vad"), OnnxModel("vad_max"),
                   {{"input_shape", {1, 0}}, {"sr_shape", {1}}, {"state_shape", {2, 1, 128}}});
    hid_t key = w.group("models/voice");
    w.i64(key, "in_fs", 16000);
    // The children are named by position: "0" is the gate and "1" the model that receives the
    // gate's output.
    w.op("models/voice/model", "DynamicSequentialOp");
    w.op("models/voice/model/0", "SileroVadOp");
    hid_t second = w.op("models/voice/model/1", "SharedONNXModelOp");
    w.text(second, "runtime_type", "openvino");
    // This operator stores no graph of its own. The name has to match the group written under
    // onnx_models above.
    w.text(second, "model_name", "m_ov");
  }
  auto vc = Converter();
  // The block of 1024 samples is above the default limit of 800, so the limit is raised first.
  vc->SetMaxBufferSize(1024);
  vc->LoadUnifiedModel("graph.h5", "", nullptr, nullptr);
  std::vector<float> samples(1024, 0.1f);
  std::fill(samples.begin() + 512, samples.end(), 0.8f);
  vc->ProcessSamples(samples);
  ASSERT_EQ(samples.size(), 1024u);
  EXPECT_EQ(samples[0], 0.0f);             // quiet window gated, then 2 * 0 + sum(h) = 0
  EXPECT_FLOAT_EQ(samples[600], 1.6f);    // loud window passed, doubled
}

// A container is outside input. Each of these used to corrupt memory or to load and then
// fail every block; each now fails its load with its own error and leaves no model behind.
TEST_F(EngineRuntimeTest, HostileContainersFailAtLoadWithTheirOwnError) {
  const std::string vad = OnnxModel("vad_max");
  // A gate before a stateful ONNX leaf; `vadShapes` describe the gate's model.
  const auto gated = [&](const Shapes& vadShapes, bool withModels = true) {
    return [=](H5Writer& w) {
      if (withModels) WriteOnnxGroup(w, w.group("onnx_models/silero_vad"), vad, vadShapes);
      w.op("models/voice/model", "DynamicSequentialOp");
      w.op("models/voice/model/0", "SileroVadOp");
    };
  };
  const Shapes vadShapes = {{"input_shape", {1, 0}}, {"sr_shape", {1}}, {"state_shape", {2, 1, 128}}};
  struct Case {
    const char* name;
    std::function<void(H5Writer&)> write;
    // Null for the cases whose fault is already in what `write` puts into the container.
    const char* damagedByte;  // a 1-byte dataset whose stored precision is set to 65528 bits
    const char* message;
  };
  const Case cases[] = {
      {"mapping precision",
       [&](H5Writer& w) {
         w.bytes(w.group("models/voice"), "opNameParamMapping", R"({"a":{"b":1}})");
         w.op("models/voice/model", "CopyOp");
       },
       "models/voice/opNameParamMapping",
       "Dataset 'opNameParamMapping' stores 1-byte integers of 65528 bits at bit offset 0"},
      {"graph precision",
       [&](H5Writer& w) {
         WriteOnnxGroup(w, w.op("models/voice/model", "OnnxRuntimeOp"), OnnxModel("stateful"),
                        {{"input_shape", {1, 0}}, {"state_shape", {1, 4}}});
       },
       "models/voice/model/model_graph", "Dataset 'model_graph' stores 1-byte integers of 65528 bits at bit offset 0"},
      {"sample rate not fed", gated({{"input_shape", {1, 0}}, {"state_shape", {2, 1, 128}}}), nullptr,
       "Operator group does not feed ONNX model input 'sr'"},
      {"state shape", gated({{"input_shape", {1, 0}}, {"sr_shape", {1}}, {"state_shape", {2, 1, 64}}}), nullptr,
       "ONNX model takes input 'state' in shape [2, 1, 128], the operator group feeds [2, 1, 64]"},
      {"no shared models", gated(vadShapes, false), nullptr,
       "Voice-activity operator needs the model 'silero_vad' of 'onnx_models', which the container lacks"},
  };
  for (const Case& c : cases) {
    const std::string file = std::string(c.name) + ".h5";
    {
      H5Writer w(path(file));
      w.i64(w.group("models/voice"), "in_fs", 16000);
      c.write(w);
    }
    // The damage is done to the finished file, after the writer's scope has closed. 65528 bits are
    // 8191 bytes, claimed for an element of one byte.
    if (c.damagedByte) DamageByteType(path(file), c.damagedByte, 0, 65528);
    auto vc = Converter();
    // A model from an earlier load is dropped too.
    WriteStateful("good.h5", OnnxModel("stateful"), false);
    // A sound model is loaded first. Without it the last check of the loop would pass even if a
    // failed load left the old model in place.
    vc->LoadUnifiedModel("good.h5", "", nullptr, nullptr);
    EXPECT_THAT([&] { vc->LoadUnifiedModel(file, "", nullptr, nullptr); },
                ThrowsMessage<std::runtime_error>(StrEq(c.message)))
        << c.name;
    EXPECT_THROW(vc->GetInputFrequency(), std::logic_error) << c.name;
  }
  // The gate's container as the table's cases change it, whole: it loads and runs.
  {
    H5Writer w(path("gate.h5"));
    w.i64(w.group("models/voice"), "in_fs", 16000);
    // `gated` returns a writer function, which is called here at once with the open file.
    gated(vadShapes)(w);
  }
  auto vc = Converter();
  vc->LoadUnifiedModel("gate.h5", "", nullptr, nullptr);
  // One loud window of 512 samples, within the default limit of 800. With no model after the gate,
  // the samples must come back unchanged.
  std::vector<float> samples(512, 0.8f);
  vc->ProcessSamples(samples);
  EXPECT_EQ(samples, std::vector<float>(512, 0.8f));
}

}  // namespace
}  // namespace vader::test
