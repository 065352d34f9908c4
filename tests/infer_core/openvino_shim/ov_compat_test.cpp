// The OpenVINO stand-in over ONNX Runtime: ports, tensors, properties and its errors.
#include "infer_core/openvino_shim/ov_compat.h"

#include <gtest/gtest.h>

#include "tests/infer_core/runtime_fixtures.h"

namespace vader::test {
namespace {

namespace ov = vader::ovcompat;

TEST(OvCompat, ElementTypeNamesAndSizes) {
  struct Case {
    ov::element::Type type;
    const char* name;
    size_t size;
  };
  for (const Case& c : {Case{ov::element::f32, "f32", 4}, Case{ov::element::i64, "i64", 8},
                        Case{ov::element::f16, "f16", 2}, Case{ov::element::u8, "u8", 1},
                        Case{ov::element::boolean, "boolean", 1}}) {
    EXPECT_EQ(c.type.get_type_name(), c.name);
    EXPECT_EQ(c.type.size(), c.size) << c.name;
  }
}

TEST(OvCompat, PortsTensorsAndInference) {
  ov::Core core;
  core.set_property("CPU", {ov::inference_num_threads(2), ov::hint::performance_mode(ov::hint::PerformanceMode::LATENCY),
                            ov::num_streams(1), ov::hint::inference_precision(ov::element::f32)});
  // Setting calls the property key with a value, while reading passes the bare key and gets a
  // typed value back, so one object serves both directions.
  EXPECT_EQ(core.get_property("CPU", ov::inference_num_threads), 2);
  EXPECT_EQ(core.get_property("CPU", ov::hint::performance_mode), ov::hint::PerformanceMode::LATENCY);
  EXPECT_EQ(core.get_property("CPU", ov::hint::inference_precision), ov::element::f32);

  uint8_t weights[4] = {0};
  auto model = core.read_model(OnnxModel("ov_rank3"), ov::Tensor(ov::element::u8, ov::Shape{4}, weights));
  ASSERT_EQ(model->inputs().size(), 3u);
  EXPECT_EQ(model->inputs()[0].get_any_name(), "input");
  EXPECT_EQ(model->inputs()[0].get_shape(), (ov::Shape{1, 1, 0}));  // symbolic dimension
  EXPECT_EQ(model->inputs()[2].get_element_type(), ov::element::i64);
  EXPECT_EQ(model->outputs()[1].get_any_name(), "h_out");

  ov::InferRequest request = core.compile_model(model, "CPU").create_infer_request();
  // An unknown name is refused at once by set_tensor, while a declared input left unset is found
  // only by infer.
  EXPECT_THROW(request.set_tensor("nope", ov::Tensor()), ov::Exception);
  std::vector<float> x{1, 2, 3};
  std::vector<float> h(4, 0.5f);
  int64_t counter = 3;
  request.set_tensor("input", ov::Tensor(ov::element::f32, ov::Shape{1, 1, 3}, x.data()));
  request.set_tensor("h", ov::Tensor(ov::element::f32, ov::Shape{1, 4}, h.data()));
  EXPECT_THROW(request.infer(), ov::Exception);  // "counter" not set
  request.set_tensor("counter", ov::Tensor(ov::element::i64, ov::Shape{1}, &counter));
  // The same request runs once "counter" is bound: the failed infer has not spoiled it, and the
  // tensors set before it still count.
  request.infer();
  const ov::Tensor out = request.get_tensor("output");
  EXPECT_EQ(out.get_shape(), (ov::Shape{1, 1, 3}));
  // The model adds the sum of h and the counter to each element: x[2] is 3, h sums to 4 * 0.5 = 2
  // and the counter is 3, which gives 8.
  EXPECT_FLOAT_EQ(out.data<float>()[2], 3.0f + 2.0f + 3.0f);
  // data<T>() checks T against the element type, so int64 memory cannot be read as floats by
  // mistake.
  EXPECT_THROW(request.get_tensor("counter_out").data<float>(), ov::Exception);
  EXPECT_EQ(request.get_tensor("counter_out").data<int64_t>()[0], 3);

  // A tensor whose shape does not fit the model is refused by the runtime.
  request.set_tensor("h", ov::Tensor(ov::element::f32, ov::Shape{1, 2}, h.data()));
  // set_tensor accepted the two-element h, so a wrong shape surfaces at infer, not when it is
  // bound.
  EXPECT_THROW(request.infer(), ov::Exception);
}

TEST(OvCompat, UnknownDevicesAndUnreadableModelsFail) {
  ov::Core core;
  uint8_t weights[1] = {0};
  const ov::Tensor w(ov::element::u8, ov::Shape{1}, weights);
  // Text that is no model already fails in read_model, before any device is chosen.
  EXPECT_THROW(core.read_model("<net/>", w), ov::Exception);
  auto model = core.read_model(OnnxModel("ov_rank2"), w);
  // The device name is checked when compiling, and the refusal leaves the model usable for the CPU
  // compile below.
  EXPECT_THROW(core.compile_model(model, "GPU"), ov::Exception);
  // Another thread count than the model was read with gets a session of its own.
  EXPECT_TRUE(static_cast<bool>(core.compile_model(model, "CPU", {ov::inference_num_threads(3)})));
}

}  // namespace
}  // namespace vader::test
