/*
 * Reads HDF5 string data into std::string: single text attributes, and two-column tables returned
 * as pairs. The public attribute function tests for existence first and throws std::out_of_range
 * on a miss, which its overload with a default catches; the open, type check and read sit in one
 * shared helper. Table cells and fixed-length attributes go through the same cut at the first NUL.
 * Declared extents are checked before a buffer is sized by them.
 */
#include "infer_core/h5_strings.h"

#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "infer_core/h5_handle.h"

namespace vader::h5 {

namespace {

// A cell filled to its last byte carries no NUL, so the search stops at maxLen: "abcd" in a 4-byte
// cell gives all four characters, "ab" padded with NULs gives "ab".
std::string textUpToNul(const char* p, size_t maxLen) {
  if (p == nullptr) return {};
  const void* nul = std::memchr(p, '\0', maxLen);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : maxLen);
}

std::string readStringAttribute(hid_t location, const char* name) {
  Attribute attr(H5Aopen(location, name, H5P_DEFAULT));
  if (!attr.valid()) throw std::runtime_error("Invalid hdf5 id");

  Datatype type(H5Aget_type(attr.get()));
  if (!type.valid() || H5Tget_class(type.get()) != H5T_STRING) {
    spdlog::error("attribute named: `{}` has wrong type", name);
    throw std::runtime_error("Attribute is not a string.");
  }

  std::string value;
  // The two storage forms need different buffers: HDF5 returns pointers to text it allocates for
  // variable-length strings, but writes the characters themselves for fixed-length ones.
  const htri_t isVariable = H5Tis_variable_str(type.get());
  if (isVariable > 0) {
    // HDF5 writes one pointer per element, so make room for all of them and keep the first.
    Dataspace space(H5Aget_space(attr.get()));
    const hssize_t count = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : -1;
    if (count < 1) {
      spdlog::error("failed to read attribute named: `{}`", name);
      throw std::runtime_error("Failed to read attribute.");
    }
    checkAttributeExtent(attr.get(), count, sizeof(char*), name);
    // HDF5 writes elements of its memory type's size; the buffer holds pointers.
    if (H5Tget_size(type.get()) != sizeof(char*)) throw std::runtime_error("Failed to read attribute.");
    std::vector<char*> ptrs(static_cast<size_t>(count), nullptr);
    if (H5Aread(attr.get(), type.get(), ptrs.data()) < 0) {
      spdlog::error("failed to read attribute named: `{}`", name);
      throw std::runtime_error("Failed to read attribute.");
    }
    value = ptrs[0] ? std::string(ptrs[0]) : std::string();
    // HDF5 allocated these strings during the read, so its own function frees them, and only after
    // value has copied the first.
    for (char* p : ptrs) {
      if (p) H5free_memory(p);
    }
  } else {
    const size_t storage = static_cast<size_t>(H5Aget_storage_size(attr.get()));
    const size_t cell = H5Tget_size(type.get());
    Dataspace space(H5Aget_space(attr.get()));
    const hssize_t count = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : -1;
    checkAttributeExtent(attr.get(), count, cell, name);
    // Storage larger than the declared cells means the attribute contradicts itself: with 2 cells
    // of 8 bytes, 16 stored bytes pass and 17 throw.
    if (count < 0 || storage > static_cast<size_t>(count) * cell) throw std::runtime_error("Failed to read attribute.");
    // Sized by what the read writes (count cells of the stored type), not by the storage size.
    const size_t bytes = static_cast<size_t>(count) * cell;
    auto* buffer = static_cast<char*>(H5allocate_memory(bytes + 1, true));
    if (buffer == nullptr) throw std::runtime_error("Could not allocate memory.");
    // The buffer is a raw HDF5 allocation without an owner, so the failure branch frees it before
    // throwing.
    if (H5Aread(attr.get(), type.get(), buffer) < 0) {
      H5free_memory(buffer);
      spdlog::error("failed to read attribute named: `{}`", name);
      throw std::runtime_error("Failed to read attribute.");
    }
    // Only the first element counts, should the attribute hold several.
    value = textUpToNul(buffer, std::min(storage, cell));
    H5free_memory(buffer);
  }
  spdlog::trace("value for attribute `{}` is `{}`", name, value);
  return value;
}

}  // namespace

std::string retrieve_string_attribute(hid_t location, const char* name) {
  spdlog::trace("retreiving string attribute named: `{}`", name);
  // Only a definite "no" counts as missing. A failed test (negative) goes on to the open, which
  // reports it as std::runtime_error.
  if (H5Aexists(location, name) == 0) {
    spdlog::trace("could not find attribute named: `{}`", name);
    throw std::out_of_range("Attribute was not found.");
  }
  return readStringAttribute(location, name);
}

std::string retrieve_string_attribute(hid_t location, const char* name, const std::string& defaultValue) {
  try {
    return retrieve_string_attribute(location, name);
  } catch (const std::out_of_range&) {
    // Reached for a missing attribute alone: one of the wrong type or an unreadable one throws
    // std::runtime_error, which passes through to the caller.
    return defaultValue;
  }
}

std::vector<std::tuple<std::string, std::string>> retrieve_string_tableX2_dataset(hid_t location,
                                                                                   const char* name) {
  std::vector<std::tuple<std::string, std::string>> rows;
  // A missing table is a normal, empty answer. If the link test itself fails, the code carries on
  // and the open below throws.
  if (absentLink(location, name)) return rows;

  Dataset dset(H5Dopen2(location, name, H5P_DEFAULT));
  if (!dset.valid()) throw std::runtime_error("Invalid hdf5 id");
  Dataspace space(H5Dget_space(dset.get()));
  if (!space.valid()) throw std::runtime_error("Invalid hdf5 id");
  Datatype type(H5Dget_type(dset.get()));
  if (!type.valid() || H5Tget_class(type.get()) != H5T_STRING) throw std::runtime_error("not a string dataset");
  // Comparing with 0 also rejects a negative, failed answer. The row arithmetic below depends on
  // cells of one fixed size.
  if (H5Tis_variable_str(type.get()) != 0) throw std::runtime_error("not fixed length strings");
  if (H5Sget_simple_extent_ndims(space.get()) != 2) throw std::runtime_error("not rank 2");
  // HDF5 writes one value per dimension, so the rank must be known to be 2 before this array is
  // filled.
  hsize_t dims[2] = {0, 0};
  H5Sget_simple_extent_dims(space.get(), dims, nullptr);
  if (dims[1] != 2) throw std::runtime_error("not 2 columns");

  const size_t cell = H5Tget_size(type.get());
  checkDatasetExtent(dset.get(), H5Sget_simple_extent_npoints(space.get()), cell, name);
  // Cells lie row by row: with 3 rows and 16-byte cells the buffer is 96 bytes, row 2 starts at 64
  // and its second column at 80. With no rows the read is skipped and the result is empty.
  std::vector<char> buffer(static_cast<size_t>(dims[0]) * 2 * cell, '\0');
  if (!buffer.empty() && H5Dread(dset.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()) < 0)
    throw std::runtime_error("failed to read the dataset");

  rows.reserve(static_cast<size_t>(dims[0]));
  for (hsize_t r = 0; r < dims[0]; ++r) {
    const char* row = buffer.data() + r * 2 * cell;
    rows.emplace_back(textUpToNul(row, cell), textUpToNul(row + cell, cell));
  }
  return rows;
}

}  // namespace vader::h5
