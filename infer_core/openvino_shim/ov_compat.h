#pragma once
// A small stand-in for the part of the OpenVINO runtime interface the OpenVINO operator
// uses, for builds without OpenVINO. It runs ONNX model bytes through ONNX Runtime on the
// CPU. Names and call shapes follow OpenVINO's so the operator compiles against either;
// genuine OpenVINO model text (IR) cannot be read by it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vader::ovcompat {

// Stands in for ov::Exception.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace element {

enum class Type_t { undefined, boolean, bf16, f16, f32, f64, i8, i16, i32, i64, u8, u16, u32, u64, string };

class Type {
 public:
  constexpr Type() = default;
  constexpr Type(Type_t t) : t_(t) {}  // NOLINT: implicit like OpenVINO's
  // OpenVINO's short names: "f32", "i64", "f16", "u8", "boolean", ...
  std::string get_type_name() const;
  // Bytes per element (0 for undefined and string).
  std::size_t size() const;
  constexpr operator Type_t() const { return t_; }  // NOLINT
  constexpr bool operator==(const Type& o) const { return t_ == o.t_; }

 private:
  Type_t t_ = Type_t::undefined;
};

inline constexpr Type undefined{Type_t::undefined};
inline constexpr Type boolean{Type_t::boolean};
inline constexpr Type bf16{Type_t::bf16};
inline constexpr Type f16{Type_t::f16};
inline constexpr Type f32{Type_t::f32};
inline constexpr Type f64{Type_t::f64};
inline constexpr Type i8{Type_t::i8};
inline constexpr Type i16{Type_t::i16};
inline constexpr Type i32{Type_t::i32};
inline constexpr Type i64{Type_t::i64};
inline constexpr Type u8{Type_t::u8};
inline constexpr Type u16{Type_t::u16};
inline constexpr Type u32{Type_t::u32};
inline constexpr Type u64{Type_t::u64};

}  // namespace element

class Shape : public std::vector<std::size_t> {
 public:
  using std::vector<std::size_t>::vector;
  Shape() = default;
  Shape(const std::vector<std::size_t>& v) : std::vector<std::size_t>(v) {}  // NOLINT
};

namespace hint {
enum class PerformanceMode { LATENCY, THROUGHPUT, CUMULATIVE_THROUGHPUT };
}

// A property value: integer, text or element type.
class Any {
 public:
  Any() = default;
  Any(int v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Any(int64_t v) : v_(v) {}                    // NOLINT
  Any(std::string v) : v_(std::move(v)) {}     // NOLINT
  Any(const char* v) : v_(std::string(v)) {}   // NOLINT
  Any(element::Type v) : v_(v) {}              // NOLINT
  Any(hint::PerformanceMode v);                // NOLINT

  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  // Throws Exception when the value does not hold that kind.
  template <typename T>
  T as() const;

 private:
  std::variant<std::monostate, int64_t, std::string, element::Type> v_;
};

template <>
int64_t Any::as<int64_t>() const;
template <>
int32_t Any::as<int32_t>() const;
template <>
std::string Any::as<std::string>() const;
template <>
element::Type Any::as<element::Type>() const;
template <>
hint::PerformanceMode Any::as<hint::PerformanceMode>() const;

using AnyMap = std::map<std::string, Any>;

// A named, typed property key: key(value) gives an entry of an AnyMap.
template <typename T>
struct Property {
  const char* name;
  std::pair<std::string, Any> operator()(T value) const { return {name, Any(value)}; }
  operator std::string() const { return name; }  // NOLINT
};

inline constexpr Property<int32_t> inference_num_threads{"INFERENCE_NUM_THREADS"};
inline constexpr Property<int32_t> num_streams{"NUM_STREAMS"};
namespace hint {
inline constexpr Property<PerformanceMode> performance_mode{"PERFORMANCE_HINT"};
inline constexpr Property<element::Type> inference_precision{"INFERENCE_PRECISION_HINT"};
}  // namespace hint

// A tensor: element type, shape and data. Made over caller memory (never copied) or
// handed out by an inference request as a view that keeps its output alive.
class Tensor {
 public:
  Tensor() = default;
  Tensor(const element::Type& type, const Shape& shape, void* hostPtr);

  const element::Type& get_element_type() const { return type_; }
  const Shape& get_shape() const { return shape_; }
  std::size_t get_size() const;
  std::size_t get_byte_size() const { return get_size() * type_.size(); }
  void* data() const { return data_; }
  // Typed access; throws Exception when T does not match the element type.
  template <typename T>
  T* data() const;
  explicit operator bool() const { return static_cast<element::Type_t>(type_) != element::Type_t::undefined; }

 private:
  friend class InferRequest;
  element::Type type_;
  Shape shape_;
  void* data_ = nullptr;
  std::shared_ptr<void> keepAlive_;
};

template <>
float* Tensor::data<float>() const;
template <>
int64_t* Tensor::data<int64_t>() const;
template <>
uint8_t* Tensor::data<uint8_t>() const;

// One input or output of a model. A dynamic dimension reads as 0.
class Port {
 public:
  Port(std::string name, Shape shape, element::Type type)
      : name_(std::move(name)), shape_(std::move(shape)), type_(type) {}
  const std::string& get_any_name() const { return name_; }
  const Shape& get_shape() const { return shape_; }
  const element::Type& get_element_type() const { return type_; }

 private:
  std::string name_;
  Shape shape_;
  element::Type type_;
};

struct ModelImpl;
struct RequestImpl;

class Model {
 public:
  explicit Model(std::shared_ptr<ModelImpl> impl);
  const std::vector<Port>& inputs() const;
  const std::vector<Port>& outputs() const;
  const std::shared_ptr<ModelImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ModelImpl> impl_;
};

class InferRequest {
 public:
  InferRequest() = default;
  explicit InferRequest(std::shared_ptr<RequestImpl> impl) : impl_(std::move(impl)) {}
  // Binds a tensor to a model input by name (unknown names throw).
  void set_tensor(const std::string& name, const Tensor& tensor);
  // A bound input, or an output of the last infer().
  Tensor get_tensor(const std::string& name) const;
  void infer();

 private:
  std::shared_ptr<RequestImpl> impl_;
};

class CompiledModel {
 public:
  CompiledModel() = default;
  explicit CompiledModel(std::shared_ptr<ModelImpl> impl) : impl_(std::move(impl)) {}
  InferRequest create_infer_request() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<ModelImpl> impl_;
};

class Core {
 public:
  Core();
  void set_property(const std::string& device, const AnyMap& properties);
  Any get_property(const std::string& device, const std::string& name) const;
  template <typename T>
  T get_property(const std::string& device, const Property<T>& property) const {
    return get_property(device, std::string(property.name)).template as<T>();
  }
  // Reads a model from its bytes (here: an ONNX model) and its weights tensor.
  std::shared_ptr<Model> read_model(const std::string& model, const Tensor& weights) const;
  CompiledModel compile_model(const std::shared_ptr<const Model>& model, const std::string& device,
                              const AnyMap& properties = {}) const;

 private:
  // Engines on different threads share one core, as they may with OpenVINO's.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, AnyMap> properties_;
};

}  // namespace vader::ovcompat
