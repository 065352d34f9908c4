// Without real OpenVINO, this stand-in runs ONNX model bytes through ONNX Runtime.
#ifndef VADER_WITH_OPENVINO

#include "infer_core/openvino_shim/ov_compat.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>

#include "infer_core/ops/onnx_runtime_env.h"

namespace vader::ovcompat {

// ---- element types ----------------------------------------------------------------------

namespace element {

// These names also reach callers: Any::as<std::string>() returns them for a stored element type,
// and typedData() puts them in its mismatch message.
std::string Type::get_type_name() const {
  switch (t_) {
    case Type_t::boolean: return "boolean";
    case Type_t::bf16: return "bf16";
    case Type_t::f16: return "f16";
    case Type_t::f32: return "f32";
    case Type_t::f64: return "f64";
    case Type_t::i8: return "i8";
    case Type_t::i16: return "i16";
    case Type_t::i32: return "i32";
    case Type_t::i64: return "i64";
    case Type_t::u8: return "u8";
    case Type_t::u16: return "u16";
    case Type_t::u32: return "u32";
    case Type_t::u64: return "u64";
    case Type_t::string: return "string";
    default: return "undefined";
  }
}

// Bytes per element. Types without a fixed width here, string and undefined, give 0 rather than
// throwing.
std::size_t Type::size() const {
  switch (t_) {
    case Type_t::boolean:
    case Type_t::i8:
    case Type_t::u8: return 1;
    case Type_t::bf16:
    case Type_t::f16:
    case Type_t::i16:
    case Type_t::u16: return 2;
    case Type_t::f32:
    case Type_t::i32:
    case Type_t::u32: return 4;
    case Type_t::f64:
    case Type_t::i64:
    case Type_t::u64: return 8;
    default: return 0;
  }
}

}  // namespace element

namespace {

// An ONNX type without a counterpart in the list, such as a complex one, becomes undefined instead
// of failing, so a model using it can still have its ports listed.
element::Type fromOnnx(ONNXTensorElementDataType t) {
  using element::Type_t;
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return Type_t::f32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return Type_t::f16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return Type_t::bf16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return Type_t::f64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return Type_t::i8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return Type_t::i16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return Type_t::i32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return Type_t::i64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return Type_t::u8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return Type_t::u16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return Type_t::u32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return Type_t::u64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return Type_t::boolean;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return Type_t::string;
    default: return Type_t::undefined;
  }
}

// Inverse of fromOnnx() for the numeric and boolean types. A string type has no case and ends as
// UNDEFINED, because infer() hands tensors over as raw bytes, which cannot carry strings.
ONNXTensorElementDataType toOnnx(element::Type t) {
  using element::Type_t;
  switch (static_cast<Type_t>(t)) {
    case Type_t::f32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case Type_t::f16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case Type_t::bf16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
    case Type_t::f64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case Type_t::i8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
    case Type_t::i16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16;
    case Type_t::i32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case Type_t::i64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case Type_t::u8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
    case Type_t::u16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
    case Type_t::u32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
    case Type_t::u64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
    case Type_t::boolean: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    default: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
}

// The spelling is shared with Any::as<hint::PerformanceMode>(), which compares against the same
// three words; change both together or a stored mode can no longer be read back.
const char* modeName(hint::PerformanceMode m) {
  switch (m) {
    case hint::PerformanceMode::THROUGHPUT: return "THROUGHPUT";
    case hint::PerformanceMode::CUMULATIVE_THROUGHPUT: return "CUMULATIVE_THROUGHPUT";
    default: return "LATENCY";
  }
}

// Builds a port description from the runtime's type information. Sequences, maps and other
// non-tensor values are refused, since the shape and element type below exist only for tensors.
Port portOf(const std::string& name, const Ort::TypeInfo& typeInfo) {
  if (typeInfo.GetONNXType() != ONNX_TYPE_TENSOR) throw Exception("Port '" + name + "' is not a tensor");
  auto info = typeInfo.GetTensorTypeAndShapeInfo();
  Shape shape;
  // The runtime reports a dynamic dimension as a negative number, which an unsigned size cannot
  // hold, so it is stored as 0: [-1, 80] becomes {0, 80}. A 0 in a port shape may therefore mean
  // "any length".
  for (int64_t d : info.GetShape()) shape.push_back(d < 0 ? 0 : static_cast<std::size_t>(d));
  return Port(name, std::move(shape), fromOnnx(info.GetElementType()));
}

// The match is exact and case-sensitive, so "cpu" or "AUTO" throws. Every Core method that takes a
// device name calls this before it touches properties or models.
void requireCpu(const std::string& device) {
  if (device != "CPU") throw Exception("Device with \"" + device + "\" name is not registered in the OpenVINO Runtime");
}

}  // namespace

// ---- Any --------------------------------------------------------------------------------

Any::Any(hint::PerformanceMode v) : v_(std::string(modeName(v))) {}

// Integers are returned as stored and strings are parsed, so "4" reads as 4. Text that does not
// parse or is out of range makes std::stoll throw; that is swallowed so that every unreadable
// value ends in the one Exception below.
template <>
int64_t Any::as<int64_t>() const {
  if (const auto* v = std::get_if<int64_t>(&v_)) return *v;
  if (const auto* s = std::get_if<std::string>(&v_)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
    }
  }
  throw Exception("Property value is not an integer");
}

// Reads through the 64-bit version, so a thread count given as text works here too.
template <>
int32_t Any::as<int32_t>() const {
  return static_cast<int32_t>(as<int64_t>());
}

// The widest conversion: a string comes back as it is, an integer 4 as "4", and an element type by
// its name, such as "f32". Only a value holding none of these throws.
template <>
std::string Any::as<std::string>() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* v = std::get_if<int64_t>(&v_)) return std::to_string(*v);
  if (const auto* t = std::get_if<element::Type>(&v_)) return t->get_type_name();
  throw Exception("Property value is empty");
}

template <>
element::Type Any::as<element::Type>() const {
  if (const auto* t = std::get_if<element::Type>(&v_)) return *t;
  throw Exception("Property value is not an element type");
}

// A mode is stored as its name, so it is read back by way of the string form. An integer 4
// therefore arrives as "4" and is rejected by the last line, while an empty value already throws
// inside as<std::string>().
template <>
hint::PerformanceMode Any::as<hint::PerformanceMode>() const {
  const std::string s = as<std::string>();
  if (s == "LATENCY") return hint::PerformanceMode::LATENCY;
  if (s == "THROUGHPUT") return hint::PerformanceMode::THROUGHPUT;
  if (s == "CUMULATIVE_THROUGHPUT") return hint::PerformanceMode::CUMULATIVE_THROUGHPUT;
  throw Exception("Property value is not a performance mode: " + s);
}

// ---- Tensor -----------------------------------------------------------------------------

Tensor::Tensor(const element::Type& type, const Shape& shape, void* hostPtr)
    : type_(type), shape_(shape), data_(hostPtr) {}

// Element count, not bytes. The product starts at 1, so a scalar with an empty shape counts as one
// element; {2, 3, 4} gives 24, and a zero dimension gives 0.
std::size_t Tensor::get_size() const {
  std::size_t n = 1;
  for (std::size_t d : shape_) n *= d;
  return n;
}

namespace {
// Common check behind the typed data() versions. The element type must match exactly and nothing
// is converted: asking for float on an i64 tensor throws. The result points at the tensor's own
// data and lives no longer than that does.
template <typename T>
T* typedData(const Tensor& t, element::Type expected) {
  if (!(t.get_element_type() == expected)) {
    throw Exception("Tensor data with element type " + t.get_element_type().get_type_name() +
                    ", is not representable as pointer to " + expected.get_type_name());
  }
  return static_cast<T*>(t.data());
}
}  // namespace

template <>
float* Tensor::data<float>() const {
  return typedData<float>(*this, element::f32);
}
template <>
int64_t* Tensor::data<int64_t>() const {
  return typedData<int64_t>(*this, element::i64);
}
template <>
uint8_t* Tensor::data<uint8_t>() const {
  return typedData<uint8_t>(*this, element::u8);
}

// ---- Model ------------------------------------------------------------------------------

struct ModelImpl {
  // State shared by models, compiled models and requests through shared_ptr. It is filled once, by
  // read_model() or compile_model(), and only read afterwards.
  ModelImpl() = default;
  // A copy names its own ports: the name arrays must not point into the source's.
  ModelImpl(const ModelImpl& o)
      : bytes(o.bytes), threads(o.threads), session(o.session), inputs(o.inputs), outputs(o.outputs) {
    // The session pointer is shared with the source, but the ports are new strings at new
    // addresses, so the name pointers have to be taken again from this object's own ports.
    nameThePorts();
  }
  ModelImpl& operator=(const ModelImpl&) = delete;

  // Fills the name arrays once the ports are known.
  void nameThePorts() {
    // The pointers stored here refer to text inside the ports. Growing or editing either port
    // vector later could leave them dangling, so this must run after the last port is added and
    // again after any change. Clearing first makes a repeated call harmless.
    inputNames.clear();
    outputNames.clear();
    for (const Port& p : inputs) inputNames.push_back(p.get_any_name().c_str());
    for (const Port& p : outputs) outputNames.push_back(p.get_any_name().c_str());
  }

  // The model bytes are kept after loading because compile_model() needs them to build a second
  // session with another thread count.
  std::string bytes;
  int32_t threads = 0;  // 0: the runtime's default
  std::shared_ptr<Ort::Session> session;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  // The port names as the runtime takes them, made once rather than on every infer().
  std::vector<const char*> inputNames;
  std::vector<const char*> outputNames;
};

namespace {
// A count of 0 or less leaves the runtime's own choice in place. All sessions share one
// environment; a model the runtime cannot load surfaces as Ort::Exception, which the callers
// translate.
std::shared_ptr<Ort::Session> makeSession(const std::string& bytes, int32_t threads) {
  Ort::SessionOptions options;
  if (threads > 0) options.SetIntraOpNumThreads(threads);
  return std::make_shared<Ort::Session>(ort::sharedEnv(), bytes.data(), bytes.size(), options);
}
}  // namespace

Model::Model(std::shared_ptr<ModelImpl> impl) : impl_(std::move(impl)) {}
const std::vector<Port>& Model::inputs() const { return impl_->inputs; }
const std::vector<Port>& Model::outputs() const { return impl_->outputs; }

// ---- Inference request ------------------------------------------------------------------

struct RequestImpl {
  // Holding the model keeps its session and name arrays alive for as long as the request exists.
  std::shared_ptr<ModelImpl> model;
  std::unordered_map<std::string, Tensor> inputs;
  // Results of the last successful run, empty before the first. Shared ownership lets tensors
  // handed out by get_tensor() outlive both a later run and the request.
  std::shared_ptr<std::vector<Ort::Value>> outputs;
  // Per input, the bound shape as the runtime takes it; kept to reuse the storage.
  std::vector<std::vector<int64_t>> shapes;
};

// Only input names are accepted; an output name throws like an unknown one. Binding the same name
// again replaces the earlier tensor, and a binding stays in place across runs until then.
void InferRequest::set_tensor(const std::string& name, const Tensor& tensor) {
  if (!impl_) throw Exception("Inference request is not created");
  const auto& ports = impl_->model->inputs;
  const bool known = std::any_of(ports.begin(), ports.end(), [&](const Port& p) { return p.get_any_name() == name; });
  if (!known) throw Exception("Port for tensor name " + name + " was not found.");
  impl_->inputs[name] = tensor;
}

// Bound inputs are searched first, then the model's outputs. An input that has not been bound yet
// matches neither and ends in the "not found" error.
Tensor InferRequest::get_tensor(const std::string& name) const {
  if (!impl_) throw Exception("Inference request is not created");
  if (auto it = impl_->inputs.find(name); it != impl_->inputs.end()) return it->second;
  const auto& ports = impl_->model->outputs;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].get_any_name() != name) continue;
    if (!impl_->outputs) throw Exception("Output tensor " + name + " is not available before infer()");
    // The port index selects the result directly, because infer() requests the outputs in the
    // order of the port list.
    Ort::Value& v = (*impl_->outputs)[i];
    auto info = v.GetTensorTypeAndShapeInfo();
    Shape shape;
    // This shape comes from the actual result, so dimensions that were dynamic in the port, and
    // shown there as 0, have their real size here.
    for (int64_t d : info.GetShape()) shape.push_back(static_cast<std::size_t>(d));
    Tensor t(fromOnnx(info.GetElementType()), shape, v.GetTensorMutableRawData());
    // The tensor only points into the runtime's result. Without this reference the next infer()
    // would release that memory while the caller still reads it.
    t.keepAlive_ = impl_->outputs;
    return t;
  }
  throw Exception("Port for tensor name " + name + " was not found.");
}

// Runs the model on the bound inputs. Every input must have been set, otherwise this throws before
// the runtime is called. The previous results are replaced only when the run succeeds, so after a
// failed run get_tensor() still returns the older ones.
void InferRequest::infer() {
  if (!impl_) throw Exception("Inference request is not created");
  const ModelImpl& m = *impl_->model;
  const Ort::MemoryInfo& mem = ort::cpuMemoryInfo();
  // Each value wraps the bound tensor's memory without copying it, so those buffers must stay
  // valid until Run() returns. Values are added in port order because Run() pairs them with
  // inputNames by index.
  std::vector<Ort::Value> values;
  values.reserve(m.inputs.size());
  impl_->shapes.resize(m.inputs.size());
  for (std::size_t i = 0; i < m.inputs.size(); ++i) {
    const std::string& name = m.inputs[i].get_any_name();
    auto it = impl_->inputs.find(name);
    if (it == impl_->inputs.end()) throw Exception("Input tensor " + name + " is not set");
    const Tensor& t = it->second;
    std::vector<int64_t>& shape = impl_->shapes[i];
    shape.assign(t.get_shape().begin(), t.get_shape().end());
    // The byte count is the tensor's own, so the runtime checks it against the shape.
    values.push_back(Ort::Value::CreateTensor(mem, t.data(), t.get_byte_size(), shape.data(), shape.size(),
                                              toOnnx(t.get_element_type())));
  }
  try {
    impl_->outputs = std::make_shared<std::vector<Ort::Value>>(
        m.session->Run(Ort::RunOptions{nullptr}, m.inputNames.data(), values.data(), values.size(),
                       m.outputNames.data(), m.outputNames.size()));
  } catch (const Ort::Exception& e) {
    throw Exception(e.what());
  }
}

InferRequest CompiledModel::create_infer_request() const {
  if (!impl_) throw Exception("Compiled model is not created");
  // Requests from one compiled model share its session, but each has its own bound inputs and
  // results.
  auto request = std::make_shared<RequestImpl>();
  request->model = impl_;
  return InferRequest(std::move(request));
}

// ---- Core -------------------------------------------------------------------------------

Core::Core() = default;

void Core::set_property(const std::string& device, const AnyMap& properties) {
  requireCpu(device);
  std::lock_guard<std::mutex> lock(mutex_);
  // Merges key by key: a key given again is overwritten, and keys missing from this call keep
  // their earlier values.
  for (const auto& [key, value] : properties) properties_[device][key] = value;
}

// A value set earlier wins over the built-in defaults below, and is returned even for a name the
// defaults do not know. Without one, only the listed names have an answer.
Any Core::get_property(const std::string& device, const std::string& name) const {
  requireCpu(device);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto dev = properties_.find(device);
    if (dev != properties_.end()) {
      if (auto it = dev->second.find(name); it != dev->second.end()) return it->second;
    }
  }
  // For the thread count, 0 means no explicit setting, which makeSession() turns into the
  // runtime's default.
  if (name == "INFERENCE_NUM_THREADS" || name == "NUM_STREAMS") return Any(0);
  if (name == "PERFORMANCE_HINT") return Any(hint::PerformanceMode::LATENCY);
  if (name == "INFERENCE_PRECISION_HINT") return Any(element::f32);
  throw Exception("Unsupported property " + name + " by CPU plugin");
}

// The string holds the model's content, not a path. A session is created right away because the
// ports can only be listed by asking it, and compile_model() can then reuse that session.
std::shared_ptr<Model> Core::read_model(const std::string& model, const Tensor& /*weights*/) const {
  auto impl = std::make_shared<ModelImpl>();
  impl->bytes = model;
  // Remembers the count in force at reading time. Changing the property later does not alter this
  // model; compile_model() notices the difference.
  impl->threads = get_property("CPU", inference_num_threads);
  try {
    impl->session = makeSession(impl->bytes, impl->threads);
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < impl->session->GetInputCount(); ++i) {
      // The runtime's name buffer is freed at the end of this statement, and portOf() receives it
      // as a std::string made before that.
      impl->inputs.push_back(portOf(impl->session->GetInputNameAllocated(i, alloc).get(),
                                    impl->session->GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < impl->session->GetOutputCount(); ++i) {
      impl->outputs.push_back(portOf(impl->session->GetOutputNameAllocated(i, alloc).get(),
                                     impl->session->GetOutputTypeInfo(i)));
    }
    // Both port vectors are complete at this point, so the addresses taken for the name arrays
    // stay valid.
    impl->nameThePorts();
  } catch (const Ort::Exception& e) {
    throw Exception(std::string("Cannot read the model: ") + e.what());
  }
  return std::make_shared<Model>(std::move(impl));
}

CompiledModel Core::compile_model(const std::shared_ptr<const Model>& model, const std::string& device,
                                  const AnyMap& properties) const {
  requireCpu(device);
  if (!model) throw Exception("Model is null");
  int32_t threads = get_property(device, inference_num_threads);
  // A count passed with this call overrides the one set on the core. It is the only entry of these
  // properties that is read here.
  if (auto it = properties.find("INFERENCE_NUM_THREADS"); it != properties.end()) threads = it->second.as<int32_t>();
  const std::shared_ptr<ModelImpl>& source = model->impl();
  // With equal counts the session from read_model() is shared and nothing is loaded twice. For
  // example, a model read with 0 and compiled with 4 goes on to build a new session, while 4 and 4
  // stops here.
  if (threads == source->threads) return CompiledModel(source);
  // Another thread count than the model was read with: a session of its own.
  auto impl = std::make_shared<ModelImpl>(*source);
  impl->threads = threads;
  try {
    impl->session = makeSession(impl->bytes, threads);
  } catch (const Ort::Exception& e) {
    throw Exception(e.what());
  }
  return CompiledModel(std::move(impl));
}

}  // namespace vader::ovcompat

#endif  // VADER_WITH_OPENVINO
