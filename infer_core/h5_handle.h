#pragma once
// Owning wrapper of one HDF5 identifier, closed with the matching close function.
#include <utility>

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

namespace vader::h5 {

template <herr_t (*Close)(hid_t)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  void reset() {
    if (id_ >= 0) Close(id_);
    id_ = H5I_INVALID_HID;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
};

using File = Handle<H5Fclose>;
using Group = Handle<H5Gclose>;
using Dataset = Handle<H5Dclose>;
using Dataspace = Handle<H5Sclose>;
using Datatype = Handle<H5Tclose>;
using Attribute = Handle<H5Aclose>;

// Opens a child group; std::runtime_error "Invalid hdf5 id" when it cannot be opened.
Group openGroup(hid_t location, const char* name);
// Opens a file read-only after HDF5's version check and initialisation;
// std::runtime_error "Invalid hdf5 id" on failure.
File openFileReadOnly(const char* path);
// True when a link of that name exists (a failed test counts as absent). Never prints
// HDF5's error stack.
bool linkExists(hid_t location, const char* name);
// True only when the existence test answers "no such link" (not when it fails); quiet.
bool absentLink(hid_t location, const char* name);

// Checks the extent a dataset or attribute declares before anything is allocated for it:
// `elements` of `memElementSize` bytes each in memory. Its stored bytes must fit in the
// file (for a filtered, i.e. compressed, dataset: within deflate's largest ratio of it) and
// no read may take more than kMaxReadBytes. Throws std::runtime_error naming `name`.
inline constexpr uint64_t kMaxReadBytes = uint64_t{1} << 31;  // 2 GiB, ONNX's own model limit
void checkDatasetExtent(hid_t dataset, hssize_t elements, size_t memElementSize, const char* name);
void checkAttributeExtent(hid_t attribute, hssize_t elements, size_t memElementSize, const char* name);

}  // namespace vader::h5
