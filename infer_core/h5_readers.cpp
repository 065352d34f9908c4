#include "infer_core/h5_readers.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "infer_core/assertion.h"
#include "infer_core/h5_handle.h"

namespace vader {

namespace {

struct Shape {
  int rank = 0;
  hsize_t dims[2] = {0, 0};
};

// Opens the dataset and its dataspace and reads the rank before the dimensions, so a
// file of a higher rank cannot overflow the dimension array.
struct OpenedDataset {
  h5::Dataset dset;
  h5::Dataspace space;
  Shape shape;
  hssize_t elements = 0;
};

OpenedDataset openDataset(hid_t location, const char* name, size_t memElementSize) {
  OpenedDataset d;
  if (h5::absentLink(location, name)) throw std::runtime_error("Invalid hdf5 id");
  d.dset = h5::Dataset(H5Dopen2(location, name, H5P_DEFAULT));
  if (!d.dset.valid()) throw std::runtime_error("Invalid hdf5 id");
  d.space = h5::Dataspace(H5Dget_space(d.dset.get()));
  if (!d.space.valid()) throw std::runtime_error("Invalid hdf5 id");
  d.shape.rank = H5Sget_simple_extent_ndims(d.space.get());
  if (d.shape.rank >= 0 && d.shape.rank <= 2) H5Sget_simple_extent_dims(d.space.get(), d.shape.dims, nullptr);
  d.elements = H5Sget_simple_extent_npoints(d.space.get());
  // Before anything is sized by it: a small file may declare any extent.
  h5::checkDatasetExtent(d.dset.get(), d.elements, memElementSize, name);
  return d;
}

// A 1-byte integer dataset is read as the char type of its own sign: HDF5 saturates when it
// converts between signed and unsigned bytes, which would lose every byte >= 0x80. The type
// is never the native one HDF5 derives from the stored type: that follows the stored bit
// precision, which a damaged file can set far beyond its one byte (65528 bits gave an 8-byte
// type, and the read wrote 8 bytes per element into a buffer of 1-byte elements). Bits that
// do not fit in the byte would also make HDF5's conversion read past each element.
h5::Datatype byteMemoryType(hid_t dset, hid_t fallback, const char* name, bool* isByteInteger) {
  h5::Datatype stored(H5Dget_type(dset));
  *isByteInteger = stored.valid() && H5Tget_class(stored.get()) == H5T_INTEGER && H5Tget_size(stored.get()) == 1;
  if (!*isByteInteger) return h5::Datatype(H5Tcopy(fallback));
  const size_t precision = H5Tget_precision(stored.get());
  const int offset = H5Tget_offset(stored.get());
  if (precision == 0 || offset < 0 || precision + static_cast<size_t>(offset) > 8) {
    throw std::runtime_error(std::string("Dataset '") + name + "' stores 1-byte integers of " +
                             std::to_string(precision) + " bits at bit offset " + std::to_string(offset));
  }
  const bool isSigned = H5Tget_sign(stored.get()) == H5T_SGN_2;
  return h5::Datatype(H5Tcopy(isSigned ? H5T_NATIVE_SCHAR : H5T_NATIVE_UCHAR));
}

template <typename Result, typename ShapeFn, typename ReadFn>
Result guardedRead(hid_t location, const char* name, size_t memElementSize, const char* failureLine, ShapeFn shapeFn,
                   ReadFn readFn) {
  try {
    OpenedDataset d = openDataset(location, name, memElementSize);
    Result result = shapeFn(d.shape);
    readFn(d, result);
    return result;
  } catch (const std::runtime_error& e) {
    spdlog::error(fmt::runtime(failureLine), name);
    throw std::runtime_error(e.what());
  }
}

void readOrThrow(herr_t status) {
  if (status < 0) throw std::runtime_error("Failed to read dataset");
}

std::string compressedStringShape(const Shape& s) {
  const int rank = s.rank;
  INFER_CORE_CHECK(rank == 1);
  return std::string(static_cast<size_t>(s.dims[0]) + 1, '\0');
}

template <typename T>
T scalarShape(const Shape& s) {
  const int rank = s.rank;
  INFER_CORE_CHECK(rank == 0);
  return T{};
}

}  // namespace

std::string loadCompressedString(hid_t location, const char* name) {
  return guardedRead<std::string>(location, name, 1, "failed to load string '{}'", compressedStringShape,
                                  [name](OpenedDataset& d, std::string& text) {
                                    if (text.size() == 1) return;  // nothing stored
                                    bool isByte = false;
                                    h5::Datatype mem = byteMemoryType(d.dset.get(), H5T_NATIVE_SCHAR, name, &isByte);
                                    readOrThrow(H5Dread(d.dset.get(), mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                                        text.data()));
                                  });
}

float loadFloat(hid_t location, const char* name) {
  return guardedRead<float>(location, name, sizeof(float), "failed to load float '{}'", scalarShape<float>,
                            [](OpenedDataset& d, float& v) {
                              readOrThrow(H5Dread(d.dset.get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v));
                            });
}

int64_t loadInt64(hid_t location, const char* name) {
  return guardedRead<int64_t>(location, name, sizeof(int64_t), "failed to load int64 '{}'", scalarShape<int64_t>,
                              [](OpenedDataset& d, int64_t& v) {
                                readOrThrow(
                                    H5Dread(d.dset.get(), H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v));
                              });
}

std::vector<std::vector<float>> loadMatrix(hid_t location, const char* name) {
  OpenedDataset d = openDataset(location, name, sizeof(float));
  const int rank = d.shape.rank;
  INFER_CORE_CHECK(rank == 2);
  const auto rows = static_cast<uint32_t>(d.shape.dims[0]);
  const auto cols = static_cast<uint32_t>(d.shape.dims[1]);
  std::vector<float> flat(static_cast<size_t>(d.elements), 0.0f);
  if (!flat.empty() &&
      H5Dread(d.dset.get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, flat.data()) < 0) {
    spdlog::error("failed to load matrix '{}'", name);
    throw std::runtime_error("Failed to read dataset");
  }
  std::vector<std::vector<float>> result(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    const auto begin = flat.begin() + static_cast<std::ptrdiff_t>(size_t{r} * cols);
    result[r].assign(begin, begin + cols);
  }
  return result;
}

template <typename T>
std::vector<T> loadVector(hid_t location, const char* name) {
  OpenedDataset d = openDataset(location, name, sizeof(T));
  const int rank = d.shape.rank;
  INFER_CORE_CHECK(rank == 1);
  std::vector<T> result(static_cast<size_t>(d.shape.dims[0]), T{});
  const hid_t memType = sizeof(T) == 8 ? H5T_NATIVE_LLONG : H5T_NATIVE_INT;
  if (!result.empty() && H5Dread(d.dset.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, result.data()) < 0) {
    spdlog::error("failed to load vector '{}'", name);
    throw std::runtime_error("Failed to read dataset");
  }
  return result;
}

template std::vector<int> loadVector<int>(hid_t, const char*);
template std::vector<long long> loadVector<long long>(hid_t, const char*);

std::string loadBinaryString(hid_t location, const char* name) {
  if (h5::absentLink(location, name)) throw std::runtime_error("Failed to open dataset");
  h5::Dataset dset(H5Dopen2(location, name, H5P_DEFAULT));
  if (!dset.valid()) throw std::runtime_error("Failed to open dataset");
  bool isByte = false;
  h5::Datatype mem = byteMemoryType(dset.get(), H5T_NATIVE_UCHAR, name, &isByte);
  if (!isByte || !mem.valid()) throw std::runtime_error("Unexpected datatype in dataset");
  // Sized by the element count: a compressed dataset holds more elements than its
  // storage size, a chunked one fewer.
  h5::Dataspace space(H5Dget_space(dset.get()));
  const hssize_t elements = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : 0;
  if (elements <= 0 || H5Dget_storage_size(dset.get()) == 0) throw std::runtime_error("Dataset size is zero");
  h5::checkDatasetExtent(dset.get(), elements, 1, name);
  std::string bytes(static_cast<size_t>(elements), '\0');
  const herr_t status = H5Dread(dset.get(), mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
  dset.reset();
  if (status < 0) throw std::runtime_error("Failed to read dataset");
  return bytes;
}

}  // namespace vader
