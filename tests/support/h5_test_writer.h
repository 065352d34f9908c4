#pragma once
// Writes small HDF5 model containers for tests and benchmarks, over the HDF5 C API.
// Layout conventions of the engine's readers: texts are rank-1 int8, byte blobs rank-1
// uint8, scalars rank 0, "op" a scalar string attribute.
#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vader::test {

class H5Writer {
 public:
  explicit H5Writer(const std::filesystem::path& path) {
    file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file_ < 0) throw std::runtime_error("cannot create " + path.string());
  }
  ~H5Writer() { close(); }
  H5Writer(const H5Writer&) = delete;
  H5Writer& operator=(const H5Writer&) = delete;

  // Closes everything so the file can be opened by the code under test.
  void close() {
    for (auto& [name, id] : groups_) H5Gclose(id);
    groups_.clear();
    if (file_ >= 0) H5Fclose(file_);
    file_ = -1;
  }

  hid_t root() const { return file_; }

  // The group at a '/'-separated path below the root, made with its parents if needed.
  hid_t group(const std::string& path) {
    if (path.empty() || path == "/") return file_;
    if (auto it = groups_.find(path); it != groups_.end()) return it->second;
    hid_t id = -1;
    htri_t exists = -1;
    H5E_BEGIN_TRY { exists = H5Lexists(file_, path.c_str(), H5P_DEFAULT); }  // fails quietly when a parent is missing
    H5E_END_TRY;
    if (exists > 0) {
      id = H5Gopen2(file_, path.c_str(), H5P_DEFAULT);
    } else {
      hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
      H5Pset_create_intermediate_group(lcpl, 1);
      id = H5Gcreate2(file_, path.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT);
      H5Pclose(lcpl);
    }
    if (id < 0) throw std::runtime_error("cannot create group " + path);
    groups_[path] = id;
    return id;
  }

  // An operator group: the group with its scalar variable-length "op" attribute.
  hid_t op(const std::string& path, const std::string& opName) {
    hid_t g = group(path);
    attrVlen(g, "op", opName);
    return g;
  }

  // A DynamicResidualOp of two CopyOps at `path`: doubles every sample.
  hid_t doubling(const std::string& path) { return copyPair(path, "DynamicResidualOp"); }
  // A DynamicMulOp of two CopyOps at `path`: squares every sample.
  hid_t squaring(const std::string& path) { return copyPair(path, "DynamicMulOp"); }

  void text(hid_t loc, const std::string& name, const std::string& value) {
    std::vector<int8_t> data(value.begin(), value.end());
    array1(loc, name, H5T_STD_I8LE, H5T_NATIVE_SCHAR, data.data(), data.size());
  }
  void bytes(hid_t loc, const std::string& name, const std::string& value, bool signedBytes = false) {
    array1(loc, name, signedBytes ? H5T_STD_I8LE : H5T_STD_U8LE, signedBytes ? H5T_NATIVE_SCHAR : H5T_NATIVE_UCHAR,
           value.data(), value.size());
  }
  void i64(hid_t loc, const std::string& name, int64_t v) { scalar(loc, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &v); }
  void f32(hid_t loc, const std::string& name, float v) { scalar(loc, name, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, &v); }
  void i64Vector(hid_t loc, const std::string& name, const std::vector<int64_t>& v) {
    array1(loc, name, H5T_STD_I64LE, H5T_NATIVE_INT64, v.data(), v.size());
  }
  void i32Vector(hid_t loc, const std::string& name, const std::vector<int32_t>& v) {
    array1(loc, name, H5T_STD_I32LE, H5T_NATIVE_INT32, v.data(), v.size());
  }
  void f32Vector(hid_t loc, const std::string& name, const std::vector<float>& v) {
    array1(loc, name, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, v.data(), v.size());
  }
  void f32Matrix(hid_t loc, const std::string& name, hsize_t rows, hsize_t cols, const std::vector<float>& v) {
    hsize_t dims[2] = {rows, cols};
    write(loc, name, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5Screate_simple(2, dims, nullptr), v.data());
  }

  void attrVlen(hid_t loc, const std::string& name, const std::string& value) {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, H5T_CSET_UTF8);
    const char* p = value.c_str();
    attr(loc, name, t, H5Screate(H5S_SCALAR), &p);
    H5Tclose(t);
  }
  void attrFixed(hid_t loc, const std::string& name, const std::string& value) {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, value.size());
    attr(loc, name, t, H5Screate(H5S_SCALAR), value.data());
    H5Tclose(t);
  }
  void attrInt(hid_t loc, const std::string& name, int32_t v) {
    attr(loc, name, H5T_NATIVE_INT32, H5Screate(H5S_SCALAR), &v);
  }

  // Writes a dataset of any space and type (the space is closed here).
  void write(hid_t loc, const std::string& name, hid_t fileType, hid_t memType, hid_t space, const void* data,
             hid_t dcpl = H5P_DEFAULT) {
    hid_t d = H5Dcreate2(loc, name.c_str(), fileType, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    if (d < 0) throw std::runtime_error("cannot create dataset " + name);
    if (data != nullptr && H5Sget_simple_extent_npoints(space) > 0)
      H5Dwrite(d, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
    H5Dclose(d);
    H5Sclose(space);
  }
  void attr(hid_t loc, const std::string& name, hid_t type, hid_t space, const void* data) {
    hid_t a = H5Acreate2(loc, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
    if (a < 0) throw std::runtime_error("cannot create attribute " + name);
    H5Awrite(a, type, data);
    H5Aclose(a);
    H5Sclose(space);
  }

 private:
  hid_t copyPair(const std::string& path, const std::string& opName) {
    hid_t g = op(path, opName);
    op(path + "/primary", "CopyOp");
    op(path + "/residual", "CopyOp");
    return g;
  }
  void scalar(hid_t loc, const std::string& name, hid_t fileType, hid_t memType, const void* v) {
    write(loc, name, fileType, memType, H5Screate(H5S_SCALAR), v);
  }
  void array1(hid_t loc, const std::string& name, hid_t fileType, hid_t memType, const void* data, size_t n) {
    hsize_t dims[1] = {n};
    write(loc, name, fileType, memType, H5Screate_simple(1, dims, nullptr), data);
  }

  hid_t file_ = -1;
  std::map<std::string, hid_t> groups_;
};

// Damages, in the bytes of a closed file, the stored type of a 1-byte integer dataset: sets
// its bit offset and precision, which HDF5's own API never lets exceed the byte (a file can
// claim 65528 bits). The file must use HDF5's default format, whose object headers carry no
// checksum.
inline void DamageByteType(const std::filesystem::path& file, const std::string& dataset, uint16_t offset,
                           uint16_t precision) {
  haddr_t header = HADDR_UNDEF;
  {
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) throw std::runtime_error("cannot open " + file.string());
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info{};
    if (H5Oget_info_by_name3(f, dataset.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0) {
      H5VLnative_token_to_addr(f, info.token, &header);
    }
#else
    H5O_info_t info{};
    if (H5Oget_info_by_name2(f, dataset.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0) header = info.addr;
#endif
    H5Fclose(f);
  }
  if (header == HADDR_UNDEF) throw std::runtime_error("no dataset " + dataset);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The datatype message of the dataset's header: version 1 fixed-point class, little-endian,
  // either sign, size 1, bit offset 0, precision 8.
  const auto isByteType = [&](size_t at) {
    static const unsigned char kPattern[] = {0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00};
    for (size_t i = 0; i < sizeof kPattern; ++i) {
      const auto b = static_cast<unsigned char>(bytes[at + i]);
      if (b != kPattern[i] && !(i == 1 && b == 0x08)) return false;
    }
    return true;
  };
  size_t at = static_cast<size_t>(header);
  while (at + 12 <= bytes.size() && !isByteType(at)) ++at;
  if (at + 12 > bytes.size()) throw std::runtime_error("no 1-byte integer type in the header of " + dataset);
  bytes[at + 8] = static_cast<char>(offset & 0xff);
  bytes[at + 9] = static_cast<char>(offset >> 8);
  bytes[at + 10] = static_cast<char>(precision & 0xff);
  bytes[at + 11] = static_cast<char>(precision >> 8);
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vader::test
